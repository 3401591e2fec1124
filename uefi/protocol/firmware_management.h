// EFI_FIRMWARE_MANAGEMENT_PROTOCOL, its image descriptor, and the firmware management capsule
// (UEFI 2.10 sections 23.1 and 23.3), with the capsule result variable records (section 8.5.6).
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION 4

#define IMAGE_ATTRIBUTE_IMAGE_UPDATABLE 0x0000000000000001ull
#define IMAGE_ATTRIBUTE_RESET_REQUIRED 0x0000000000000002ull
#define IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED 0x0000000000000004ull
#define IMAGE_ATTRIBUTE_IN_USE 0x0000000000000008ull

#define LAST_ATTEMPT_STATUS_SUCCESS 0x00000000
#define LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL 0x00000001
#define LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR 0x00000005

struct EFI_FIRMWARE_IMAGE_DEP {
  UINT8 Dependencies[1];
};

struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16 *ImageIdName;
  UINT32 Version;
  CHAR16 *VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  UINT32 LowestSupportedImageVersion;  // descriptor version 2 on
  UINT32 LastAttemptVersion;           // version 3 on
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
  EFI_FIRMWARE_IMAGE_DEP *Dependencies;  // version 4
};
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4, "descriptor layout");
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageIdName) == 32, "descriptor layout");
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 120, "descriptor layout");

// Completion: 1 to 100.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS)(UINTN Completion);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize, EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo,
    UINT32 *DescriptorVersion, UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
    CHAR16 **PackageVersionName);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This,
                                                                       UINT8 ImageIndex, VOID *Image,
                                                                       UINTN *ImageSize);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const VOID *Image, UINTN ImageSize,
    const VOID *VendorCode, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This,
                                                                         UINT8 ImageIndex, const VOID *Image,
                                                                         UINTN ImageSize, UINT32 *ImageUpdatable);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT32 *PackageVersion, CHAR16 **PackageVersionName,
    UINT32 *PackageVersionNameMaxLen, UINT64 *AttributesSupported, UINT64 *AttributesSetting);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, const VOID *Image, UINTN ImageSize, const VOID *VendorCode,
    UINT32 PackageVersion, const CHAR16 *PackageVersionName);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO GetImageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE GetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE SetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE CheckImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO GetPackageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO SetPackageInfo;
};

// The body of a capsule named gEfiFirmwareManagementCapsuleIdGuid: this header, then the
// embedded drivers and payloads at the offsets of ItemOffsetList (from the header's start;
// drivers first).
#pragma pack(push, 1)
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER {
  UINT32 Version;  // 1
  UINT16 EmbeddedDriverCount;
  UINT16 PayloadItemCount;
  // UINT64 ItemOffsetList[EmbeddedDriverCount + PayloadItemCount];
};
#pragma pack(pop)
#define EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION 1

// One payload: this header, UpdateImageSize bytes of image, then UpdateVendorCodeSize bytes of
// vendor code. Version 1 ends before UpdateHardwareInstance, version 2 before ImageCapsuleSupport.
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER {
  UINT32 Version;
  EFI_GUID UpdateImageTypeId;
  UINT8 UpdateImageIndex;
  UINT8 reserved_bytes[3];
  UINT32 UpdateImageSize;
  UINT32 UpdateVendorCodeSize;
  UINT64 UpdateHardwareInstance;
  UINT64 ImageCapsuleSupport;
};
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER) == 48, "capsule image header layout");
#define EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_INIT_VERSION 3

// "Capsule####" (vendor gEfiCapsuleReportGuid): this header, then for a firmware management
// capsule the FMP record.
struct EFI_CAPSULE_RESULT_VARIABLE_HEADER {
  UINT32 VariableTotalSize;
  UINT32 Reserved;
  EFI_GUID CapsuleGuid;
  EFI_TIME CapsuleProcessed;
  EFI_STATUS CapsuleStatus;
};
static_assert(sizeof(EFI_CAPSULE_RESULT_VARIABLE_HEADER) == 48, "capsule result layout");

#pragma pack(push, 1)
struct EFI_CAPSULE_RESULT_VARIABLE_FMP {
  UINT16 Version;  // 1
  UINT8 PayloadIndex;
  UINT8 UpdateImageIndex;
  EFI_GUID UpdateImageTypeId;
  // CHAR16 CapsuleFileName[]; CHAR16 CapsuleTarget[];
};
#pragma pack(pop)
static_assert(sizeof(EFI_CAPSULE_RESULT_VARIABLE_FMP) == 20, "capsule result FMP layout");

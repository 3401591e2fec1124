// EFI_FIRMWARE_MANAGEMENT_PROTOCOL (UEFI 2.10 section 23.1): image descriptors of a device's
// firmware and the calls that read, check and replace it.
#pragma once
#include <stddef.h>

#include "uefi/base.h"
#include "uefi/status.h"

// Tells a consumer which trailing descriptor fields are present. A producer reporting 1 ends its
// record after Compatibilities, so later fields must not be read.
#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION 4

// These bits are used in both attribute fields of the descriptor. A bit in AttributesSetting has
// meaning only if the same bit is set in AttributesSupported.
#define IMAGE_ATTRIBUTE_IMAGE_UPDATABLE 0x0000000000000001ULL
#define IMAGE_ATTRIBUTE_RESET_REQUIRED 0x0000000000000002ULL
#define IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED 0x0000000000000004ULL
#define IMAGE_ATTRIBUTE_IN_USE 0x0000000000000008ULL

// Stands for a byte string of variable length, so sizeof gives 1 and not the length of the
// expression.
struct EFI_FIRMWARE_IMAGE_DEPENDENCIES {
  UINT8 Dependencies[1];
};

// Step through an array of these by the DescriptorSize that GetImageInfo returns, not by sizeof,
// because the producer may use another version. With this layout version 1 takes 88 bytes, version
// 3 takes 112 and version 4 takes 120.
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  // Counts from 1; this is the value the image calls take as ImageIndex.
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
  UINT32 LowestSupportedImageVersion;  // descriptor version 2
  UINT32 LastAttemptVersion;           // version 3
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
  EFI_FIRMWARE_IMAGE_DEPENDENCIES *Dependencies;  // version 4
};
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4, "descriptor layout");
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId) == 24, "descriptor layout");
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 120, "descriptor layout");

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;

// Completion in percent (1 to 100).
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS)(UINTN Completion);

// Called twice as a rule: a buffer that is too small gives EFI_BUFFER_TOO_SMALL and the needed
// bytes in ImageInfoSize.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize, EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo,
    UINT32 *DescriptorVersion, UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
    CHAR16 **PackageVersionName);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This,
                                                                       UINT8 ImageIndex, VOID *Image,
                                                                       UINTN *ImageSize);
// Progress may be NULL when the caller wants no reports. An AbortReason string is allocated by the
// producer and freed by the caller.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE)(
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const VOID *Image, UINTN ImageSize,
    const VOID *VendorCode, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason);
// The verdict arrives in ImageUpdatable, so a successful status alone does not mean that the image
// can be applied.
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

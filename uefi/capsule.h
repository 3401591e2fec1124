// Capsule flags, the capsule configuration table (UEFI 2.10 section 8.5.3), the firmware
// management capsule (section 23.3) and the capsule result records (section 8.5.6). The capsule
// header itself is declared with the runtime services in uefi/system_table.h.
#pragma once
#include <stddef.h>

#include "uefi/base.h"
#include "uefi/status.h"

#define CAPSULE_FLAGS_PERSIST_ACROSS_RESET 0x00010000
#define CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE 0x00020000
#define CAPSULE_FLAGS_INITIATE_RESET 0x00040000

// Published under the capsule GUID: the capsules of that GUID that PEI handed over.
struct EFI_CAPSULE_TABLE {
  UINT32 CapsuleArrayNumber;
  VOID *CapsulePtr[1];
};
static_assert(offsetof(EFI_CAPSULE_TABLE, CapsulePtr) == 8, "capsule table layout");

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

// EFI_LOAD_OPTION (UEFI 2.10, 3.1.3): the record held by every Boot####, Driver#### and
// SysPrep#### variable. Packed and little-endian; the fields after the fixed header have
// variable sizes:
//
//   UINT32   Attributes
//   UINT16   FilePathListLength        bytes of FilePathList
//   CHAR16   Description[]             NUL-terminated
//   EFI_DEVICE_PATH_PROTOCOL FilePathList[]   one or more device paths, each closed by End Entire
//   UINT8    OptionalData[]            the rest of the variable
#pragma once
#include "uefi/base.h"

#define LOAD_OPTION_ACTIVE 0x00000001
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002
#define LOAD_OPTION_HIDDEN 0x00000008
#define LOAD_OPTION_CATEGORY 0x00001F00
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000
#define LOAD_OPTION_CATEGORY_APP 0x00000100

#pragma pack(push, 1)
struct EFI_LOAD_OPTION_HEADER {
  UINT32 Attributes;
  UINT16 FilePathListLength;
  // CHAR16 Description[] follows.
};
#pragma pack(pop)
static_assert(sizeof(EFI_LOAD_OPTION_HEADER) == 6, "load option header");

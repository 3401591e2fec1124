// EFI_LOADED_IMAGE_PROTOCOL (UEFI 2.10, 9.1): installed by LoadImage on every image handle, with
// the loaded image device path protocol (gEfiLoadedImageDevicePathProtocolGuid) beside it.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/memory.h"
#include "uefi/system_table.h"

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  // Source location of the image.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Image's load options.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  // Location where the image was loaded.
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88, "loaded image protocol layout");

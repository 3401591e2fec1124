// The boot device selection architectural protocol (PI 1.8 volume 2, section 12.2). The DXE core
// calls Entry once, after it has dispatched every driver it could.
#pragma once
#include "uefi/base.h"

struct EFI_BDS_ARCH_PROTOCOL;
typedef VOID(EFIAPI *EFI_BDS_ENTRY)(EFI_BDS_ARCH_PROTOCOL *This);

struct EFI_BDS_ARCH_PROTOCOL {
  EFI_BDS_ENTRY Entry;
};

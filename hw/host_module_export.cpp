// The one symbol a driver's host shared object exports: its module entry, under the fixed name
// the emulator's loader looks up. Everything else in the object stays hidden.
#include "uefi/uefi.h"

extern "C" EFI_STATUS EFIAPI MODULE_ENTRY(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiModuleEntry(EFI_HANDLE ImageHandle,
                                                                                    EFI_SYSTEM_TABLE *SystemTable) {
  return MODULE_ENTRY(ImageHandle, SystemTable);
}

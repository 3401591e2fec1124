/*
 * Holds the image handle and system table in module state; ServicesBind must run before
 * BootServices or RuntimeServices, because both read through the stored table pointer.
 */
#include "foundation/services.h"
#include "foundation/module_state.h"

namespace {
MODULE_STATE EFI_HANDLE gImage;
MODULE_STATE EFI_SYSTEM_TABLE *gSystem;
}  // namespace

void ServicesBind(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  gImage = ImageHandle;
  gSystem = Table;
}

EFI_HANDLE DriverImageHandle(void) { return gImage; }
EFI_SYSTEM_TABLE *SystemTable(void) { return gSystem; }
EFI_BOOT_SERVICES *BootServices(void) { return gSystem->BootServices; }
EFI_RUNTIME_SERVICES *RuntimeServices(void) { return gSystem->RuntimeServices; }

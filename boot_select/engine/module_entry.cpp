// Module entry of the boot device selection driver.
#include "foundation/services.h"
#include "hw/hw.h"

extern "C" EFI_STATUS EFIAPI BootSelectDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  HwBind(SystemTable);
  ServicesBind(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}

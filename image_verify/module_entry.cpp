// Module entry of the image verification driver.
#include "foundation/services.h"
#include "hw/hw.h"

extern "C" EFI_STATUS EFIAPI ImageVerifyDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  HwBind(SystemTable);
  ServicesBind(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}

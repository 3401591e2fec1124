#include "boot_select/boot_options/description.h"

// Filled in with the description builders.
void DescriptionBuild(BootOptionRecord *) {}
UINTN DeviceNameBuild(const BootOptionRecord *, CHAR16 *Buffer, UINTN Capacity) {
  if (Buffer != nullptr && Capacity > 0) Buffer[0] = 0;
  return 0;
}
UINTN DeviceNameFromBbsString(const BootOptionRecord *Record, CHAR16 *Buffer, UINTN Capacity) {
  return DeviceNameBuild(Record, Buffer, Capacity);
}
EFI_STATUS HiiStringGet(EFI_STRING_ID, UINTN *, CHAR16 *) { return EFI_NOT_FOUND; }
void StringPackageRegister(EFI_HII_HANDLE *) {}
void StringPackageUnregister(void) {}

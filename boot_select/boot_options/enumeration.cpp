#include "boot_select/boot_options/enumeration.h"

#include "boot_select/boot_options/driver_strings.h"
#include "boot_select/context/boot_option_list.h"

// Not part of this driver yet: each step does nothing.
void IsaBridgesConnectStep(void) {}
void BootOptionsLoadStep(void) {}
void AbsentMarkerStripStep(void) {}
void BootDevicesCollectStep(void) {}
void BootDevicesFilterStep(void) {}
void BootDevicesMatchStep(void) {}
void FixedDevicesDropStep(void) {}
void NewDeviceOptionsStep(void) {}
void OptionsRefreshStep(void) {}
void ProtectedOptionsAsideStep(void) {}
void AbsentOptionsDeleteStep(void) {}
void ProtectedOptionsRestoreStep(void) {}

void BootListsResetStep(void) {
  // The driver's strings are registered first: descriptions built from here on use them.
  StringPackageRegister(BootStringPackageSlot());
  BootListsEmpty();
}

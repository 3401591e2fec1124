#include "boot_select/boot_options/enumeration.h"

// Not part of this driver yet: each step does nothing.
void IsaBridgesConnectStep(void) {}
void BootListsResetStep(void) {}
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

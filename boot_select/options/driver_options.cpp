#include "boot_select/options/driver_options.h"

// Not part of this driver yet: each step does nothing.
void ConnectAllStep(void) {}
void DriverOptionsStep(void) {}
void SysPrepOptionsStep(void) {}

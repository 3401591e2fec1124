#include "boot_select/console/graphics_output.h"

// Not part of this driver yet: each step does nothing.
EFI_STATUS GopPlatformNotifyRegister(void) { return EFI_SUCCESS; }
void GopPlatformNotifyStep(void) {}
void IntegratedGraphicsStep(void) {}
void GopOutputRestoreStep(void) {}
void GopDriverHookStep(void) {}
void BootStateConsoleHookStep(void) {}

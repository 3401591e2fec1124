#include "boot_select/console/graphics_output.h"

// Not part of this driver yet: each step does nothing.
void GopPlatformNotifyStep(void) {}
void IntegratedGraphicsStep(void) {}
void GopOutputRestoreStep(void) {}
void GopDriverHookStep(void) {}
void BootStateConsoleHookStep(void) {}

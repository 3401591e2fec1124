#include "boot_select/boot/boot_sequence.h"

// Not part of this driver yet: each step does nothing.
void BootNextClassStep(void) {}
void BootNextRedirectStep(void) {}
EFI_STATUS BootStep(void) { return EFI_UNSUPPORTED; }

#include "boot_select/fast_boot/fast_boot.h"

// Not part of this driver yet: each step does nothing.
EFI_STATUS FastBootStep(void) { return EFI_UNSUPPORTED; }

#include "boot_select/platform/security_setup.h"

// Not part of this driver yet: each step does nothing.
EFI_STATUS ManufacturingWindowStep(void) { return EFI_UNSUPPORTED; }
EFI_STATUS SecureBootRequestStep(void) { return EFI_UNSUPPORTED; }

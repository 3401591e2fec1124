// The boot sequence over "BootOrder" and the "BootNext" redirection.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void BootNextClassStep(void);
void BootNextRedirectStep(void);
EFI_STATUS BootStep(void);
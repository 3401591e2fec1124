// The boot sequence over "BootOrder" and the "BootNext" redirection.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void BootNextClassStep(void);     // step 51
void BootNextRedirectStep(void);  // step 76
EFI_STATUS BootStep(void);        // step 84

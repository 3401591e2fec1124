// The platform steps driven by the "Setup" variable.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
EFI_STATUS StartOfBootPlatformStep(void);  // step 3
EFI_STATUS BootDelayStep(void);            // step 33
EFI_STATUS RaidReleaseStep(void);          // step 39
EFI_STATUS PreEnumerationHookStep(void);   // step 54
void BootGroupStep(void);                  // step 64
void NetworkDropStep(void);                // step 70

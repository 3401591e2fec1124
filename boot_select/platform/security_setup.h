// Security setup and manufacturing mode.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
EFI_STATUS ManufacturingWindowStep(void);  // step 4
EFI_STATUS SecureBootRequestStep(void);    // step 5

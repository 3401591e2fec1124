// Security setup and manufacturing mode.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
EFI_STATUS ManufacturingWindowStep(void);
EFI_STATUS SecureBootRequestStep(void);
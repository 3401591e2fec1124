// Legacy boot through the compatibility support module.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void LegacyOpromShadowStep(void);  // step 43
void LegacyRomPhaseEndStep(void);  // step 45

// Legacy boot through the compatibility support module.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void LegacyOpromShadowStep(void);
void LegacyRomPhaseEndStep(void);
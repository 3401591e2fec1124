#include "boot_select/boot/legacy_boot.h"

// Not part of this driver yet: each step does nothing.
void LegacyOpromShadowStep(void) {}
void LegacyRomPhaseEndStep(void) {}

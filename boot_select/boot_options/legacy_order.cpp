#include "boot_select/boot_options/legacy_order.h"

// Not part of this driver yet: each step does nothing.
void LegacyAbsentMarkStep(void) {}
void LegacyDevOrderStep(void) {}
void DefaultOrdersWriteStep(void) {}

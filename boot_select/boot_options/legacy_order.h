// Legacy device order.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void LegacyAbsentMarkStep(void);    // step 74
void LegacyDevOrderStep(void);      // step 75
void DefaultOrdersWriteStep(void);  // step 77

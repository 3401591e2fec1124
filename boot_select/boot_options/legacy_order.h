// Legacy device order.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void LegacyAbsentMarkStep(void);
void LegacyDevOrderStep(void);
void DefaultOrdersWriteStep(void);
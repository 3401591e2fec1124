// Launching a boot option; the load-file device of the built-in images.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void BuiltinLoadFileStep(void);  // step 46

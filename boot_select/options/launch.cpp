#include "boot_select/options/launch.h"

// Not part of this driver yet: each step does nothing.
void BuiltinLoadFileStep(void) {}

#include "boot_select/boot_options/loader_options.h"

// Not part of this driver yet: each step does nothing.
void OsLoaderOptionsStep(void) {}
void BuiltinShellOptionStep(void) {}
void BuiltinShellSecureBootStep(void) {}

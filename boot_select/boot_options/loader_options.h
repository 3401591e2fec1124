// OS loader and built-in shell boot options.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void OsLoaderOptionsStep(void);         // step 57
void BuiltinShellOptionStep(void);      // step 58
void BuiltinShellSecureBootStep(void);  // step 63

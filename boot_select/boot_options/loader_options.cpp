#include "boot_select/boot_options/loader_options.h"

// Not part of this driver yet: each step does nothing, no option is a loader option.
void OsLoaderOptionsStep(void) {}
void BuiltinShellOptionStep(void) {}
void BuiltinShellSecureBootStep(void) {}
BOOLEAN IsRecognisedLoaderOption(const BootOptionRecord *) { return FALSE; }
BOOLEAN ShortFormEqual(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) { return FALSE; }

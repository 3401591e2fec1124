// OS loader and built-in shell boot options.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_option_list.h"

// Boot flow steps.
void OsLoaderOptionsStep(void);
void BuiltinShellOptionStep(void);
void BuiltinShellSecureBootStep(void);
// TRUE when Record is an option for one of the known OS loaders.
BOOLEAN IsRecognisedLoaderOption(const BootOptionRecord *Record);
// TRUE when two paths name the same partition and file in the hard drive short form.
BOOLEAN ShortFormEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

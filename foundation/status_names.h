// Names of EFI_STATUS values as the UEFI and PI specifications spell them ("EFI_NOT_FOUND").
#pragma once
#include "uefi/uefi.h"

// The constant name of Status, or NULL when it has none. Named are EFI_SUCCESS, the warnings 1-5,
// the interrupt-group warnings 0-1 and errors 0-2, the PI database errors 1-2 and the errors
// 1-35. The error code 0 of the error and database groups has the empty name "".
const CHAR8 *StatusName(EFI_STATUS Status);

// The fast boot decision and flow.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
EFI_STATUS FastBootStep(void);
// The fast boot path: the decision whether the last boot device may be booted directly, and
// the shortened boot flow that does it.
#pragma once
#include "uefi/uefi.h"

// Boot flow step: takes the fast path when the policy and the checks allow it. Returns only
// when the path was not taken or gave up (the ordinary flow then goes on).
EFI_STATUS FastBootStep(void);

// The fast boot decision (the policy gates and four checks) and the fast path: its ordered
// operations, the first error stopping them, and the clean-up that lets the ordinary boot flow
// go on as if nothing had happened.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/setup_variables.h"

// Attempts of the tail match that may fail before it gives up.
#define TAIL_MATCH_ATTEMPTS 50

// TRUE when the checks allow fast boot; the first check that says no ends them.
BOOLEAN FastBootChecksPass(const SETUP_VARIABLE *Setup);

// Runs the fast path (nothing without the hook protocol): the operations until the first error,
// then the clean-up. Returns only when the path gave up or the launched image returned.
void FastBootPathRun(void);

// The clean-up after the fast path gave up or a check vetoed it.
void FastBootCleanup(void);

// EFI_SUCCESS when the first active option of "BootOrder" is the recorded one, by number or by a
// device path that is the tail of the recorded path (the recorded number then follows it).
EFI_STATUS BootOrderAgreement(void);

// TRUE when Short (ShortSize bytes with its end node) equals Long (LongSize bytes with its end
// node) from some node of Long on. Gives up after TAIL_MATCH_ATTEMPTS nodes whose type and
// subtype agreed but whose bytes did not; a node shorter than its header ends the walk.
BOOLEAN DevPathTailMatch(const EFI_DEVICE_PATH_PROTOCOL *Short, UINTN ShortSize, const EFI_DEVICE_PATH_PROTOCOL *Long,
                         UINTN LongSize);

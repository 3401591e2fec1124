// State the fast boot operations share for one run of the fast boot step: the platform's policy
// record and hook table, and the flag that tells that control is being handed over.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/fast_boot.h"

// The policy record located by the fast boot step (NULL before it or without the protocol).
FAST_BOOT_POLICY *FastBootPolicy(void);
void FastBootPolicySet(FAST_BOOT_POLICY *Policy);
// The hook table located by the fast path (NULL without one).
FAST_BOOT_HOOK_PROTOCOL *FastBootHooks(void);
void FastBootHooksSet(FAST_BOOT_HOOK_PROTOCOL *Hooks);

// Set just before a launch hands control over; cleared by the last-boot invalidation.
BOOLEAN FastBootLaunching(void);
void FastBootLaunchingSet(BOOLEAN Launching);

// Calls a hook when the table and the member are there.
void FastBootHookCall(FAST_BOOT_HOOK FAST_BOOT_HOOK_PROTOCOL::*Member);

// Reads a variable of exactly Size bytes into Buffer. EFI_BAD_BUFFER_SIZE for a smaller one (the
// buffer may then hold its bytes), EFI_BUFFER_TOO_SMALL for a larger one, other failures as
// GetVariable gives them. Attributes may be NULL.
EFI_STATUS FastBootVariableRead(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Buffer, UINTN Size,
                                UINT32 *Attributes);

// "BootFlow" (volatile, boot service access only): 0 the normal flow, 7 a launch through the
// boot front end.
#define BOOT_FLOW_NORMAL 0
#define BOOT_FLOW_FRONT_END_LAUNCH 7
EFI_STATUS BootFlowWrite(UINT32 Value);

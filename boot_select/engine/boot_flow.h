// The boot flow engine: Entry of the boot device selection protocol, the ordered table of boot
// flow steps with the platform's per-step hook, and the boot-wide state Entry sets up before
// the first step.
#pragma once
#include "uefi/uefi.h"
#include "uefi/pi/bds_arch.h"
#include "uefi/pi/hob.h"

// A boot flow step: no arguments; whatever it returns is discarded.
typedef void (*BOOT_FLOW_STEP)(void);

#define BOOT_FLOW_STEP_COUNT 84

// The EFI_BDS_ARCH_PROTOCOL interface to install (filled on first use).
EFI_BDS_ARCH_PROTOCOL *BdsArchInterface(void);

// EFI_BDS_ARCH_PROTOCOL.Entry: the "Timeout" default, the loader start timestamp notification,
// the boot-wide state, then every step of the table with the hook before each. Returns only
// when the last step returns.
VOID EFIAPI BootFlowEntry(EFI_BDS_ARCH_PROTOCOL *This);

// The step table: BOOT_FLOW_STEP_COUNT steps and a NULL terminator.
const BOOT_FLOW_STEP *BootFlowStepTable(void);
// Runs a NULL-terminated table, calling Hook (when not NULL) with its interface before each step.
struct BOOT_FLOW_STEP_HOOK_PROTOCOL;
void BootFlowRun(const BOOT_FLOW_STEP *Steps, BOOT_FLOW_STEP_HOOK_PROTOCOL *Hook);

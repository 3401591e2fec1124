// The platform's optional boot flow step hook (gBootFlowStepHookGuid), produced by another
// platform driver: its first member runs before every boot flow step.
#pragma once
#include "uefi/base.h"

struct BOOT_FLOW_STEP_HOOK_PROTOCOL;
typedef VOID(EFIAPI *BOOT_FLOW_STEP_HOOK_RUN)(BOOT_FLOW_STEP_HOOK_PROTOCOL *This);

struct BOOT_FLOW_STEP_HOOK_PROTOCOL {
  BOOT_FLOW_STEP_HOOK_RUN BeforeStep;
};

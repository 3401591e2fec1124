// The platform's boot flow step hook (gBootFlowStepHookGuid): counts its calls and runs an
// optional callback with the call number (1 for the call before the first step).
#pragma once
#include <cstddef>
#include <functional>

#include "uefi/uefi.h"
#include "uefi/protocol/boot_flow_step_hook.h"

namespace emu {

class Machine;

struct StepHookModel {
  BOOT_FLOW_STEP_HOOK_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  size_t calls = 0;
  std::function<void(size_t call)> onCall;
};

StepHookModel *AddStepHook(Machine &m, std::function<void(size_t)> onCall = {});

}  // namespace emu

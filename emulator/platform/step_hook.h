// The platform's boot flow step hook (gBootFlowStepHookGuid): counts its calls, records the
// virtual time of each and runs an optional callback with the call number (1 for the call before
// the first step). A description puts it in a machine with "platform": {"step_hook": {}}.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/boot_flow_step_hook.h"

namespace emu {

class Machine;

struct StepHookModel {
  BOOT_FLOW_STEP_HOOK_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  size_t calls = 0;
  std::vector<uint64_t> callTimes;  // virtual time (ns) of each call, in order
  std::vector<size_t> callTraces;   // the trace's length at each call, in order
  std::function<void(size_t call)> onCall;
};

StepHookModel *AddStepHook(Machine &m, std::function<void(size_t)> onCall = {});
// The step hook added last to the machine, or nullptr when it has none.
StepHookModel *FindStepHook(Machine &m);

}  // namespace emu

/*
 * Keeps a per-machine log of platform service calls, appending each record in call order and
 * stamping it with the step hook's call count at that moment.
 */
#include "emulator/platform/platform_calls.h"

#include "emulator/machine.h"
#include "emulator/platform/step_hook.h"

namespace emu {
namespace {

struct PlatformCallLog {
  std::vector<PlatformCall> calls;
};

}  // namespace

void RecordPlatformCall(Machine &m, std::string service, std::string member, std::string arguments,
                        std::string result) {
  m.Ext<PlatformCallLog>().calls.push_back(
      {std::move(service), std::move(member), std::move(arguments), std::move(result), CurrentStep(m)});
}

size_t CurrentStep(Machine &m) {
  const StepHookModel *hook = FindStepHook(m);
  return hook ? hook->calls : 0;
}

// The reference is to the live log, which later calls extend.
const std::vector<PlatformCall> &PlatformCalls(Machine &m) { return m.Ext<PlatformCallLog>().calls; }

}  // namespace emu

#include "emulator/platform/step_hook.h"

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

VOID EFIAPI BeforeStep(BOOT_FLOW_STEP_HOOK_PROTOCOL *This) {
  auto &h = *reinterpret_cast<StepHookModel *>(This);
  h.calls++;
  Call call(TraceKind::kProtocol, "BootFlowStepHook.BeforeStep", std::to_string(h.calls));
  if (h.onCall) h.onCall(h.calls);
  call.RetVoid();
}

}  // namespace

StepHookModel *AddStepHook(Machine &m, std::function<void(size_t)> onCall) {
  auto *h = m.Make<StepHookModel>();
  h->machine = &m;
  h->onCall = std::move(onCall);
  h->protocol.BeforeStep = BeforeStep;
  m.Install(&h->handle, gBootFlowStepHookGuid, &h->protocol);
  return h;
}

}  // namespace emu

/*
 * Installs a protocol whose one call is counted, stamped with time and trace position, and passed
 * on to an optional callback. AddStepHook fills the model before installing it, and the
 * description section does the same without a callback.
 */
#include "emulator/platform/step_hook.h"

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"

namespace emu {
namespace {

VOID EFIAPI BeforeStep(BOOT_FLOW_STEP_HOOK_PROTOCOL *This) {
  // The cast holds because protocol is the first member of StepHookModel; moving it would break
  // this.
  auto &h = *reinterpret_cast<StepHookModel *>(This);
  h.calls++;
  // Time and trace position are taken before the call is traced and before the callback runs, so
  // they describe the state on entry.
  h.callTimes.push_back(h.machine->Ev().Now());
  h.callTraces.push_back(h.machine->GetTrace().Entries().size());
  Call call(TraceKind::kProtocol, "BootFlowStepHook.BeforeStep", std::to_string(h.calls));
  if (h.onCall) h.onCall(h.calls);
  call.RetVoid();
}

struct StepHookSlot {
  StepHookModel *model = nullptr;
};

// "platform.step_hook": an object without fields.
struct StepHookSection {};

StepHookSection ReadStepHookSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields(std::vector<const char *>{});
  return {};
}

void ApplyStepHookSection(const StepHookSection &, Machine &m, const desc::MachineDescription &) { AddStepHook(m); }

[[maybe_unused]] const bool kStepHookSection = desc::RegisterModelSection<StepHookSection>(
    "platform.step_hook", desc::SectionOrder::kPlatform, ReadStepHookSection, ApplyStepHookSection);

}  // namespace

StepHookModel *AddStepHook(Machine &m, std::function<void(size_t)> onCall) {
  auto *h = m.Make<StepHookModel>();
  h->machine = &m;
  h->onCall = std::move(onCall);
  h->protocol.BeforeStep = BeforeStep;
  m.Install(&h->handle, gBootFlowStepHookGuid, &h->protocol);
  m.Ext<StepHookSlot>().model = h;
  return h;
}

StepHookModel *FindStepHook(Machine &m) { return m.Ext<StepHookSlot>().model; }

}  // namespace emu

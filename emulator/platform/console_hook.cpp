/*
 * Publishes a console hook protocol whose one filled-in member records the task priority level it
 * is called at, both as a trace entry and as a platform call. A bare "platform.console_hook"
 * section in a machine description is enough to install it.
 */
#include "emulator/platform/console_hook.h"

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

struct ConsoleHookModel {
  CONSOLE_HOOK_PROTOCOL protocol{};  // first: the interface firmware sees
  EFI_HANDLE handle = nullptr;
};

// The member receives no interface pointer, so it finds its machine through M(). The level is read
// first and the same text goes to both records.
VOID EFIAPI BeforeConsoles(void) {
  Machine &m = M();
  const std::string tpl = TplName(m.Ev().CurrentTpl());
  Call call(TraceKind::kProtocol, "ConsoleHook.BeforeConsoles", tpl);
  RecordPlatformCall(m, "console_hook", "BeforeConsoles", "at " + tpl, "");
  call.RetVoid();
}

struct ConsoleHookSection {};

ConsoleHookSection ReadSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields(std::vector<const char *>{});
  return {};
}

// The section carries no settings: its presence alone adds the hook.
void ApplySection(const ConsoleHookSection &, Machine &m, const desc::MachineDescription &) { AddConsoleHook(m); }

[[maybe_unused]] const bool kSection = desc::RegisterModelSection<ConsoleHookSection>(
    "platform.console_hook", desc::SectionOrder::kPlatform, ReadSection, ApplySection);

}  // namespace

void AddConsoleHook(Machine &m) {
  auto *model = m.Make<ConsoleHookModel>();
  model->protocol.BeforeConsoles = BeforeConsoles;
  m.Install(&model->handle, gConsoleHookProtocolGuid, &model->protocol);
}

}  // namespace emu

// A platform driver with a change of its own that takes effect only after a reset: while its
// pending-change variable exists, it deletes the variable and asks the boot selection driver for
// a reset (ResetRequestProtocol) as soon as that protocol is installed.
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/boot_platform_services.h"
#include "emulator/platform/platform_calls.h"
#include "uefi/protocol/reset_request.h"
#include "uefi/vendor_guids.h"

namespace emu {

const EFI_GUID kPendingChangeVariableGuid = {0x5d1a4b67, 0x3c2e, 0x4f81, {0x9a, 0x07, 0x6e, 0x52, 0xc8, 0x13, 0xb4, 0x9d}};

namespace {

// Context of the notify event. The event keeps a raw pointer to it, so it must live until the
// callback has finished.
struct ResetRequestDriverModel {
  Machine *machine = nullptr;
  ResetRequestDriverConfig config;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
};

VOID EFIAPI ResetRequestArrived(EFI_EVENT Event, VOID *Context) {
  auto &d = *static_cast<ResetRequestDriverModel *>(Context);
  Machine &m = *d.machine;
  VOID *iface = nullptr;
  // Looking up with the registration key asks for the newly installed interface. On failure the
  // callback returns with the event still open, so a later installation can trigger it again.
  if (EFI_ERROR(m.BootServices()->LocateProtocol(const_cast<EFI_GUID *>(&gResetRequestProtocolGuid), d.registration,
                                                 &iface)))
    return;
  // Closing the event makes this a one-shot: a second installation of the protocol cannot ask for
  // another reset.
  m.BootServices()->CloseEvent(Event);
  std::u16string name = d.config.variable;
  UINTN size = 0;
  // A null buffer of size 0 only tests for presence: a variable that holds data answers
  // EFI_BUFFER_TOO_SMALL, and EFI_NOT_FOUND is the answer that means nothing is pending.
  EFI_STATUS probe = m.RuntimeServices()->GetVariable(name.data(), &d.config.guid, nullptr, &size, nullptr);
  if (probe == EFI_NOT_FOUND) return;
  // Zero attributes and zero size delete the variable. This comes before RequestReset, so the next
  // boot does not find the change still pending and ask for a reset again.
  m.RuntimeServices()->SetVariable(name.data(), &d.config.guid, 0, 0, nullptr);
  auto *reset = static_cast<RESET_REQUEST_PROTOCOL *>(iface);
  EFI_STATUS s = reset->RequestReset(reset);
  // Recorded after the call because the entry carries the status that RequestReset returned.
  RecordPlatformCall(m, "reset_request", "RequestReset", "pending change " + Utf16ToUtf8(name), StatusName(s));
}

}  // namespace

// Must run before the protocol is installed, since the notification reports installations made
// after the registration.
void AddResetRequestDriver(Machine &m, const ResetRequestDriverConfig &cfg) {
  auto *d = m.Make<ResetRequestDriverModel>();
  d->machine = &m;
  d->config = cfg;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResetRequestArrived, d, &d->event);
  bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&gResetRequestProtocolGuid), d->event, &d->registration);
}

// ---- Description section "platform.reset_request" ----------------------------------------------

namespace {

ResetRequestDriverConfig ReadResetRequestSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"variable", "guid"});
  ResetRequestDriverConfig cfg;
  cfg.variable = n.Field("variable").Ucs2();
  if (cfg.variable.empty()) n.Field("variable").Fail("a variable name cannot be empty");
  // Without a "guid" field the variable is looked for under the default GUID above.
  cfg.guid = n.Has("guid") ? n.Field("guid").Guid() : kPendingChangeVariableGuid;
  return cfg;
}

void ApplyResetRequestSection(const ResetRequestDriverConfig &cfg, Machine &m, const desc::MachineDescription &) {
  AddResetRequestDriver(m, cfg);
}

[[maybe_unused]] const bool kResetRequestSection = desc::RegisterModelSection<ResetRequestDriverConfig>(
    "platform.reset_request", desc::SectionOrder::kPlatform, ReadResetRequestSection, ApplyResetRequestSection);

}  // namespace

}  // namespace emu

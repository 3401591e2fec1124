// CapsuleDoneProtocol and BeforeBootHookProtocol: platform drivers that only answer.
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/boot_platform_services.h"
#include "emulator/platform/platform_calls.h"
#include "uefi/protocol/platform_boot_hooks.h"
#include "uefi/vendor_guids.h"

namespace emu {

namespace {

// CapsuleDone receives a pointer to `protocol` and casts it straight to this struct. If that
// member moved away from offset zero, the status and the machine would be read from the wrong
// place.
struct CapsuleDoneModel {
  CAPSULE_DONE_PROTOCOL protocol{};  // first: the interface firmware sees
  // Kept here because the call's arguments carry no machine to record the call on.
  Machine *machine = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE handle = nullptr;
};

// Holds no machine pointer: BeforeBoot has no This to cast, so it starts from the current machine
// and gets from there to this model.
struct BeforeBootHookModel {
  BEFORE_BOOT_HOOK_PROTOCOL protocol{};
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE handle = nullptr;
};

EFI_STATUS EFIAPI CapsuleDone(CAPSULE_DONE_PROTOCOL *This, UINTN Argument) {
  auto &c = *reinterpret_cast<CapsuleDoneModel *>(This);
  RecordPlatformCall(*c.machine, "capsule_done", "CapsuleDone", std::to_string(Argument), StatusName(c.status));
  return c.status;
}

// The fifth member takes no arguments: the model finds itself through the machine.
EFI_STATUS EFIAPI BeforeBoot(void) {
  Machine &m = *Machine::Current();
  // A machine with no registered model gets EFI_SUCCESS instead of a null dereference.
  EFI_STATUS status = m.Ext<BeforeBootHookModel *>() != nullptr ? m.Ext<BeforeBootHookModel *>()->status : EFI_SUCCESS;
  RecordPlatformCall(m, "before_boot_hook", "BeforeBoot", "", StatusName(status));
  return status;
}

}  // namespace

void AddCapsuleDone(Machine &m, EFI_STATUS status) {
  auto *c = m.Make<CapsuleDoneModel>();
  c->machine = &m;
  c->status = status;
  c->protocol.CapsuleDone = CapsuleDone;
  m.Install(&c->handle, gCapsuleDoneProtocolGuid, &c->protocol);
}

void AddBeforeBootHook(Machine &m, EFI_STATUS status) {
  auto *h = m.Make<BeforeBootHookModel>();
  h->status = status;
  h->protocol.BeforeBoot = BeforeBoot;
  // The slot holds one pointer, so a second call replaces the first model and BeforeBoot then
  // answers with the newer status. It is filled before the protocol is published, so a caller that
  // finds the protocol also finds the model.
  m.Ext<BeforeBootHookModel *>() = h;
  m.Install(&h->handle, gBeforeBootHookProtocolGuid, &h->protocol);
}

// ---- Description sections "platform.capsule_done" and "platform.before_boot_hook" -------------

namespace {

// Shared by both sections, as each is configured by a status alone. An absent "status" means
// EFI_SUCCESS, the same default as the Add functions declare.
EFI_STATUS ReadAnswerSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"status"});
  return n.Has("status") ? desc::ReadStatus(n.Field("status")) : EFI_SUCCESS;
}

void ApplyCapsuleDoneSection(const EFI_STATUS &status, Machine &m, const desc::MachineDescription &) {
  AddCapsuleDone(m, status);
}
void ApplyBeforeBootHookSection(const EFI_STATUS &status, Machine &m, const desc::MachineDescription &) {
  AddBeforeBootHook(m, status);
}

// The constant exists for its initializer, which registers the section during static
// initialization. Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool kCapsuleDoneSection = desc::RegisterModelSection<EFI_STATUS>(
    "platform.capsule_done", desc::SectionOrder::kPlatform, ReadAnswerSection, ApplyCapsuleDoneSection);
[[maybe_unused]] const bool kBeforeBootHookSection = desc::RegisterModelSection<EFI_STATUS>(
    "platform.before_boot_hook", desc::SectionOrder::kPlatform, ReadAnswerSection, ApplyBeforeBootHookSection);

}  // namespace

}  // namespace emu

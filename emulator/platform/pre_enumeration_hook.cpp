/*
 * Publishes a protocol whose BeforeEnumeration member does no work of its own: it traces and
 * records the call and returns the status the machine description sets. Reading the section yields
 * a config, and applying it makes the model, links it to the machine and installs the interface.
 */
#include "emulator/platform/pre_enumeration_hook.h"

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

struct PreEnumerationHookModel {
  PRE_ENUMERATION_HOOK_PROTOCOL protocol{};  // first: the interface firmware sees
  EFI_HANDLE handle = nullptr;
  PreEnumerationHookConfig config;
};

struct PreEnumerationHookSlot {
  PreEnumerationHookModel *model = nullptr;
};

EFI_STATUS EFIAPI BeforeEnumeration(void) {
  Machine &m = M();
  Call call(TraceKind::kProtocol, "PreEnumerationHook.BeforeEnumeration", "");
  // The member has no parameters, so the machine's slot is its way to the model; the slot must be
  // filled before the first call.
  const EFI_STATUS status = m.Ext<PreEnumerationHookSlot>().model->config.status;
  RecordPlatformCall(m, "pre_enumeration_hook", "BeforeEnumeration", "", StatusName(status));
  return call.Ret(status);
}

PreEnumerationHookConfig ReadSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"status"});
  PreEnumerationHookConfig c;
  // A missing "status" keeps the config's default.
  if (n.Has("status")) c.status = desc::ReadStatus(n.Field("status"));
  return c;
}

void ApplySection(const PreEnumerationHookConfig &c, Machine &m, const desc::MachineDescription &) {
  AddPreEnumerationHook(m, c);
}

[[maybe_unused]] const bool kSection = desc::RegisterModelSection<PreEnumerationHookConfig>(
    "platform.pre_enumeration_hook", desc::SectionOrder::kPlatform, ReadSection, ApplySection);

}  // namespace

void AddPreEnumerationHook(Machine &m, const PreEnumerationHookConfig &c) {
  auto *model = m.Make<PreEnumerationHookModel>();
  model->config = c;
  model->protocol.BeforeEnumeration = BeforeEnumeration;
  // Filled ahead of Install, from which point firmware can find and call the member.
  m.Ext<PreEnumerationHookSlot>().model = model;
  m.Install(&model->handle, gPreEnumerationHookProtocolGuid, &model->protocol);
}

}  // namespace emu

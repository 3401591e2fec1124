/*
 * Publishes a protocol whose Action member returns a status fixed by the machine description and
 * leaves a trace entry and a call record. The section is read into a config; applying it makes the
 * model, stores it in the machine's slot and installs the interface. Action finds its model again
 * through that slot.
 */
#include "emulator/platform/platform_setup_action.h"

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

struct PlatformSetupActionModel {
  PLATFORM_SETUP_ACTION_PROTOCOL protocol{};  // first: the interface firmware sees
  EFI_HANDLE handle = nullptr;
  PlatformSetupActionConfig config;
};

// The member takes no interface pointer, so the model is found through the machine.
struct PlatformSetupActionSlot {
  PlatformSetupActionModel *model = nullptr;
};

EFI_STATUS EFIAPI Action(UINTN A, UINTN B, UINTN C) {
  Machine &m = M();
  const std::string args = Args({std::to_string(A), std::to_string(B), std::to_string(C)});
  Call call(TraceKind::kProtocol, "PlatformSetupAction.Action", args);
  // The slot is read without a null check: Action is reached through the interface, which is
  // installed only after the slot is filled.
  const EFI_STATUS status = m.Ext<PlatformSetupActionSlot>().model->config.status;
  RecordPlatformCall(m, "platform_setup_action", "Action", args, StatusName(status));
  return call.Ret(status);
}

PlatformSetupActionConfig ReadSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"status"});
  PlatformSetupActionConfig c;
  // Without a "status" field the config's default, EFI_SUCCESS, stands.
  if (n.Has("status")) c.status = desc::ReadStatus(n.Field("status"));
  return c;
}

void ApplySection(const PlatformSetupActionConfig &c, Machine &m, const desc::MachineDescription &) {
  AddPlatformSetupAction(m, c);
}

[[maybe_unused]] const bool kSection = desc::RegisterModelSection<PlatformSetupActionConfig>(
    "platform.platform_setup_action", desc::SectionOrder::kPlatform, ReadSection, ApplySection);

}  // namespace

void AddPlatformSetupAction(Machine &m, const PlatformSetupActionConfig &c) {
  auto *model = m.Make<PlatformSetupActionModel>();
  model->config = c;
  model->protocol.Action = Action;
  // The slot and the member are set before Install, so the interface is complete once firmware can
  // find it.
  m.Ext<PlatformSetupActionSlot>().model = model;
  m.Install(&model->handle, gPlatformSetupActionProtocolGuid, &model->protocol);
}

}  // namespace emu

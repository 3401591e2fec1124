// A platform driver that applies the platform's class load policies: as soon as the boot device
// selection driver installs DeviceLoadPolicyProtocol, it sets the policy of each class the
// description gives (SetClassPolicy), the way a security setup driver does before any device is
// connected. Description section "platform.load_policy_settings":
//   {"external_rom": 1, "network": 0}
// external_rom: option ROM images of devices that are not the platform's own (ExternalRomPolicyGuid);
// network: network boot devices (EFI_BOOT_MANAGER_POLICY_NETWORK_GUID). 0 allows, 1 refuses.
#include <optional>
#include <string>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"
#include "uefi/guids.h"
#include "uefi/protocol/device_load_policy.h"
#include "uefi/vendor_guids.h"

namespace emu {

namespace {

struct LoadPolicySettingsConfig {
  std::optional<int32_t> externalRom, network;
};

struct LoadPolicySettingsModel {
  Machine *machine = nullptr;
  LoadPolicySettingsConfig config;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
};

VOID EFIAPI LoadPolicyArrived(EFI_EVENT Event, VOID *Context) {
  auto &d = *static_cast<LoadPolicySettingsModel *>(Context);
  Machine &m = *d.machine;
  VOID *iface = nullptr;
  if (EFI_ERROR(m.BootServices()->LocateProtocol(const_cast<EFI_GUID *>(&gDeviceLoadPolicyProtocolGuid),
                                                 d.registration, &iface)) ||
      iface == nullptr)
    return;
  m.BootServices()->CloseEvent(Event);
  auto *policy = static_cast<DEVICE_LOAD_POLICY_PROTOCOL *>(iface);
  const std::pair<const char *, std::pair<const EFI_GUID *, std::optional<int32_t>>> classes[] = {
      {"external_rom", {&gExternalRomPolicyGuid, d.config.externalRom}},
      {"network", {&gEfiBootManagerPolicyNetworkGuid, d.config.network}}};
  for (const auto &[name, entry] : classes) {
    if (!entry.second) continue;
    const EFI_STATUS s = policy->SetClassPolicy(policy, entry.first, *entry.second);
    RecordPlatformCall(m, "load_policy_settings", "SetClassPolicy",
                       std::string(name) + ", " + std::to_string(*entry.second), StatusName(s));
  }
}

void AddLoadPolicySettings(Machine &m, const LoadPolicySettingsConfig &cfg) {
  auto *d = m.Make<LoadPolicySettingsModel>();
  d->machine = &m;
  d->config = cfg;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LoadPolicyArrived, d, &d->event);
  bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&gDeviceLoadPolicyProtocolGuid), d->event, &d->registration);
}

LoadPolicySettingsConfig ReadSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"external_rom", "network"});
  LoadPolicySettingsConfig c;
  if (n.Has("external_rom")) c.externalRom = static_cast<int32_t>(n.Field("external_rom").Uint(1));
  if (n.Has("network")) c.network = static_cast<int32_t>(n.Field("network").Uint(1));
  return c;
}

void ApplySection(const LoadPolicySettingsConfig &c, Machine &m, const desc::MachineDescription &) {
  AddLoadPolicySettings(m, c);
}

[[maybe_unused]] const bool kSection = desc::RegisterModelSection<LoadPolicySettingsConfig>(
    "platform.load_policy_settings", desc::SectionOrder::kPlatform, ReadSection, ApplySection);

}  // namespace

}  // namespace emu

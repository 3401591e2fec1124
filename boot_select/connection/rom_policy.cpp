#include "boot_select/connection/rom_policy.h"

#include "boot_select/context/setup_variables.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"

namespace {

MODULE_STATE CONNECTION_POLICY gPolicy;
MODULE_STATE CONNECTION_POLICY gSetupPolicy;
MODULE_STATE EFI_EVENT gLegacyBiosEvent;

constexpr CONNECTION_POLICY kUnreadableSetupPolicy = {SETUP_BOOT_FILTER_UEFI_ONLY, SETUP_ROM_POLICY_NONE,
                                                      SETUP_ROM_POLICY_LEGACY_ONLY, SETUP_ROM_POLICY_LEGACY_ONLY,
                                                      SETUP_ROM_POLICY_LEGACY_ONLY};

}  // namespace

void ConnectionPolicyStartup(void) {
  SETUP_VARIABLE *Setup = SetupVariableReadAlloc(SETUP_BYTES_THROUGH(OtherRomPolicy));
  if (Setup != nullptr) {
    gSetupPolicy = {Setup->BootDeviceFilter, Setup->NetworkRomPolicy, Setup->StorageRomPolicy, Setup->VideoRomPolicy,
                    Setup->OtherRomPolicy};
    gPolicy = gSetupPolicy;
  } else {
    gSetupPolicy = {};
    gPolicy = kUnreadableSetupPolicy;
  }
  PoolFree(Setup);
}

void LegacyBiosBindingStartup(void) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Interface))) {
    LegacyBiosArrival(nullptr, nullptr);
    return;
  }
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(CreateProtocolNotifyEvent(&gEfiLegacyBiosProtocolGuid, LegacyBiosArrival, &Event, nullptr)))
    gLegacyBiosEvent = Event;
  // Without a legacy BIOS every boot device is kept and the video policy stays legacy-only.
  gPolicy.BootDeviceFilter = SETUP_BOOT_FILTER_ALL;
  gPolicy.VideoRom = SETUP_ROM_POLICY_LEGACY_ONLY;
}

void ConnectionPolicyEventsClose(void) {
  if (gLegacyBiosEvent != nullptr) BootServices()->CloseEvent(gLegacyBiosEvent);
  gLegacyBiosEvent = nullptr;
}

const CONNECTION_POLICY *ConnectionPolicySettings(void) { return &gPolicy; }
const CONNECTION_POLICY *ConnectionPolicySetupSettings(void) { return &gSetupPolicy; }

// The arrival handler and the option ROM policy protocols are not part of this driver yet.
VOID EFIAPI LegacyBiosArrival(EFI_EVENT, VOID *) {}

void DeviceConnectionListStep(void) {}
BOOLEAN BootDeviceModeFilter(const BootDeviceRecord *) { return FALSE; }

#include "boot_select/console/trusted_device.h"

#include "boot_select/context/driver_context.h"

#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"

namespace {

MODULE_STATE UINT8 *gTrustedData;
MODULE_STATE EFI_EVENT gTrustedInfoEvent;
MODULE_STATE VOID *gTrustedInfoRegistration;

// Copies the interface bytes once; a NULL interface or a failed allocation leaves the data
// absent, so a later installation can still provide it.
void TrustedDataCopy(VOID *Registration) {
  if (gTrustedData != nullptr) return;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gTrustedDeviceInfoProtocolGuid, Registration, &Interface)) ||
      Interface == nullptr)
    return;
  gTrustedData = static_cast<UINT8 *>(PoolAllocCopy(TRUSTED_DEVICE_DATA_SIZE, Interface));
}

VOID EFIAPI TrustedInfoNotify(EFI_EVENT, VOID *) { TrustedDataCopy(gTrustedInfoRegistration); }

}  // namespace

void TrustedDeviceDataStartup(void) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(BootServices()->LocateProtocol(&gTrustedDeviceInfoProtocolGuid, nullptr, &Interface))) {
    TrustedDataCopy(nullptr);
    return;
  }
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(CreateProtocolNotifyEvent(&gTrustedDeviceInfoProtocolGuid, TrustedInfoNotify, &Event,
                                           &gTrustedInfoRegistration)))
    gTrustedInfoEvent = Event;
}

void TrustedDeviceStartupUndo(void) {
  if (gTrustedInfoEvent != nullptr) BootServices()->CloseEvent(gTrustedInfoEvent);
  gTrustedInfoEvent = nullptr;
  PoolFree(gTrustedData);
  gTrustedData = nullptr;
}

const UINT8 *TrustedDeviceData(void) { return gTrustedData; }

BOOLEAN TrustedConsoleInputCondition(void) {
  constexpr UINTN kHobFlagsByte = 28;
  constexpr UINT8 kHobTrustedInput = 0x10;
  const EFI_HOB_GUID_TYPE *Hob = GuidHobFirst(&gTrustedConsoleHobGuid);
  if (Hob == nullptr || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + kHobFlagsByte + 1) return FALSE;
  const auto *HobData = reinterpret_cast<const UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
  if ((HobData[kHobFlagsByte] & kHobTrustedInput) == 0) return FALSE;
  const UINT8 *Data = TrustedDeviceData();
  if (Data == nullptr) return FALSE;
  UINT32 Platform = 0;
  MemCopy(&Platform, Data + 2, sizeof(Platform));
  return Data[0] == 0x16 && Platform == 0x57010000 && Data[6] == 0xC1 && (Data[11] & 0x01) != 0;
}

// The passes are not part of this driver yet: each step does nothing.
void TrustedDevicePass0Step(void) {}
void TrustedDevicePass2Step(void) {}
void TrustedDeviceSupportStep(void) {}
void TrustedConsoleDoneStep(void) {}
void EnumerationHookOnStep(void) {}
void EnumerationHookOffStep(void) {}
void TrustedDeviceConnectStep(void) {}

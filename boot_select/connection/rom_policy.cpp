#include "boot_select/connection/rom_policy.h"

#include "boot_select/connection/pci_devices.h"
#include "boot_select/context/setup_variables.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/rom_policy.h"

namespace {

MODULE_STATE CONNECTION_POLICY gPolicy;
MODULE_STATE CONNECTION_POLICY gSetupPolicy;
MODULE_STATE EFI_EVENT gLegacyBiosEvent;
MODULE_STATE BOOLEAN gSetupRead;

// Legacy BIOS arrival: the flag, the event of the end of the legacy ROM phase, and whether the
// policy protocols are installed (the arrival work is done once).
MODULE_STATE BOOLEAN gLegacyBiosPresent;
MODULE_STATE BOOLEAN gRomPhaseOver;
MODULE_STATE EFI_EVENT gRomPhaseEndEvent;
MODULE_STATE BOOLEAN gPolicyProtocolsInstalled;
MODULE_STATE ROM_CLASS_POLICY_PROTOCOL gClassPolicy;
MODULE_STATE ROM_DEVICE_POLICY_PROTOCOL gDevicePolicy;

// The video check: whether a display controller's UEFI driver was dealt with, and the last
// display controller inspected.
MODULE_STATE BOOLEAN gVideoDriverHandled;
MODULE_STATE EFI_HANDLE gLastDisplayController;

constexpr UINT8 kPciClassStorage = 0x01;
constexpr UINT8 kPciClassNetwork = 0x02;
constexpr UINT8 kPciClassDisplay = 0x03;
constexpr UINT64 kLegacyVideoAttributes =
    EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
static_assert(kLegacyVideoAttributes == 0x700, "I/O, memory and bus master");

constexpr CONNECTION_POLICY kUnreadableSetupPolicy = {SETUP_BOOT_FILTER_UEFI_ONLY, SETUP_ROM_POLICY_NONE,
                                                      SETUP_ROM_POLICY_LEGACY_ONLY, SETUP_ROM_POLICY_LEGACY_ONLY,
                                                      SETUP_ROM_POLICY_LEGACY_ONLY};


// The setting that governs option ROMs of a PCI base class.
UINT8 ClassPolicyValue(UINT8 BaseClass) {
  switch (BaseClass) {
    case kPciClassStorage: return gPolicy.StorageRom;
    case kPciClassNetwork: return gPolicy.NetworkRom;
    case kPciClassDisplay: return gPolicy.VideoRom;
    default: return gPolicy.OtherRom;
  }
}

bool HandleCarries(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  return Handle != nullptr && !EFI_ERROR(BootServices()->HandleProtocol(Handle, Protocol, &Interface));
}

// The handle whose PCI I/O interface is PciIo; NULL when none.
EFI_HANDLE PciHandleOf(const EFI_PCI_IO_PROTOCOL *PciIo) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  EFI_HANDLE Found = nullptr;
  for (UINTN i = 0; i < Count && Found == nullptr; i++)
    if (PciIoOf(Handles[i]) == PciIo) Found = Handles[i];
  PoolFree(Handles);
  return Found;
}

// The image of the driver that manages the display controller's graphics output: the agent of an
// open of its PCI I/O by a driver (or for a child) whose controller carries the graphics output
// protocol. NULL when none.
EFI_HANDLE GraphicsDriverOf(EFI_HANDLE Controller) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(BootServices()->OpenProtocolInformation(Controller, &gEfiPciIoProtocolGuid, &Entries, &Count)))
    return nullptr;
  EFI_HANDLE Driver = nullptr;
  for (UINTN i = 0; i < Count && Driver == nullptr; i++) {
    if ((Entries[i].Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) == 0) continue;
    if (HandleCarries(Entries[i].ControllerHandle, &gEfiGraphicsOutputProtocolGuid)) Driver = Entries[i].AgentHandle;
  }
  PoolFree(Entries);
  return Driver;
}

// Keeps a UEFI graphics driver without the platform's marker off a display controller, so that
// its legacy video ROM can drive the display: the controller is disconnected and its I/O, memory
// and bus master decoding enabled. EFI_SUCCESS when the driver carries the marker.
EFI_STATUS VideoCheck(EFI_PCI_IO_PROTOCOL *PciIo) {
  EFI_HANDLE Controller = PciHandleOf(PciIo);
  if (Controller == nullptr) return EFI_NOT_FOUND;
  gLastDisplayController = Controller;
  EFI_HANDLE Driver = GraphicsDriverOf(Controller);
  if (Driver == nullptr) return EFI_NOT_FOUND;
  if (HandleCarries(Driver, &gGopDriverMarkerGuid)) return EFI_SUCCESS;
  BootServices()->DisconnectController(Controller, nullptr, nullptr);
  UINT64 Supported = 0;
  EFI_STATUS Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported);
  if (EFI_ERROR(Status)) return Status;
  return PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, Supported & kLegacyVideoAttributes, nullptr);
}

EFI_STATUS EFIAPI CheckClass(ROM_CLASS_POLICY_PROTOCOL *, UINT8 BaseClass) {
  return ClassPolicyCheck(BaseClass, TRUE);
}

EFI_STATUS EFIAPI CheckDevice(ROM_DEVICE_POLICY_PROTOCOL *, EFI_HANDLE PciHandle) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices()->HandleProtocol(PciHandle, &gEfiPciIoProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_UNSUPPORTED;
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
  UINT8 BaseClass = 0;
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET + 2, 1, &BaseClass);
  if (EFI_ERROR(Status)) return Status;
  return ClassPolicyCheck(BaseClass, TRUE);
}

VOID EFIAPI RomPhaseEndNotify(EFI_EVENT, VOID *) { gRomPhaseOver = TRUE; }

}  // namespace

void ConnectionPolicyStartup(void) {
  // Read on the stack, not from pool: a refused allocation would count as an unreadable "Setup",
  // whose UEFI-only default drops every stored legacy boot option of the machine.
  SETUP_VARIABLE Setup;
  UINTN Size = 0;
  if (!EFI_ERROR(SetupVariableRead(&Setup, nullptr, &Size)) && Size >= SETUP_BYTES_THROUGH(OtherRomPolicy)) {
    gSetupPolicy = {Setup.BootDeviceFilter, Setup.NetworkRomPolicy, Setup.StorageRomPolicy, Setup.VideoRomPolicy,
                    Setup.OtherRomPolicy};
    gPolicy = gSetupPolicy;
    gSetupRead = TRUE;
  } else {
    gSetupPolicy = {};
    gPolicy = kUnreadableSetupPolicy;
  }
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
  if (gRomPhaseEndEvent != nullptr) BootServices()->CloseEvent(gRomPhaseEndEvent);
  gRomPhaseEndEvent = nullptr;
}

const CONNECTION_POLICY *ConnectionPolicySettings(void) { return &gPolicy; }
const CONNECTION_POLICY *ConnectionPolicySetupSettings(void) { return &gSetupPolicy; }

EFI_STATUS ClassPolicyCheck(UINT8 BaseClass, BOOLEAN Legacy) {
  switch (ClassPolicyValue(BaseClass)) {
    case SETUP_ROM_POLICY_NONE: return EFI_UNSUPPORTED;
    case SETUP_ROM_POLICY_LEGACY_ONLY: return Legacy ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case SETUP_ROM_POLICY_UEFI_ONLY: return Legacy ? EFI_UNSUPPORTED : EFI_SUCCESS;
    default: return EFI_SUCCESS;
  }
}

namespace {

VOID EFIAPI RomPolicyDeviceCallback(ROM_POLICY_DEVICE_RECORD *Record) {
  if (Record == nullptr) {
    // After a driver start: give the display controller set aside back its drivers while the
    // legacy ROM phase lasts.
    if (gVideoDriverHandled && !gRomPhaseOver && gLastDisplayController != nullptr)
      BootServices()->ConnectController(gLastDisplayController, nullptr, nullptr, TRUE);
    return;
  }
  EFI_PCI_IO_PROTOCOL *PciIo = Record->PciIo;
  if (PciIo == nullptr || Record->UefiDriverAllowed == 0) return;
  UINT8 BaseClass = 0;
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET + 2, 1, &BaseClass))) return;
  if (EFI_ERROR(ClassPolicyCheck(BaseClass, FALSE))) {
    Record->UefiDriverAllowed = 0;
    return;
  }
  Record->UefiDriverAllowed = 1;
  if (BaseClass == kPciClassDisplay && !EFI_ERROR(VideoCheck(PciIo))) gVideoDriverHandled = TRUE;
}

}  // namespace

VOID EFIAPI LegacyBiosArrival(EFI_EVENT, VOID *) {
  gLegacyBiosPresent = TRUE;
  if (gPolicyProtocolsInstalled) return;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Interface))) return;
  // The settings Setup gave; when it could not be read, the defaults of an unreadable Setup
  // (a zeroed copy would run no display ROM at all).
  const CONNECTION_POLICY &Restored = gSetupRead ? gSetupPolicy : kUnreadableSetupPolicy;
  gPolicy.BootDeviceFilter = Restored.BootDeviceFilter;
  gPolicy.VideoRom = Restored.VideoRom;

  EFI_EVENT Event = nullptr;
  if (gRomPhaseEndEvent == nullptr &&
      !EFI_ERROR(CreateProtocolNotifyEvent(&gLegacyRomPhaseEndGuid, RomPhaseEndNotify, &Event, nullptr)))
    gRomPhaseEndEvent = Event;
  gClassPolicy = {CheckClass, RomPolicyDeviceCallback};
  gDevicePolicy = {CheckDevice, RomPolicyDeviceCallback};
  EFI_HANDLE Handle = nullptr;
  if (!EFI_ERROR(BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gRomClassPolicyProtocolGuid, &gClassPolicy,
                                                                   &gRomDevicePolicyProtocolGuid, &gDevicePolicy,
                                                                   nullptr)))
    gPolicyProtocolsInstalled = TRUE;
}

BOOLEAN BootDeviceModeFilter(const BootDeviceRecord *Device) {
  if (!gLegacyBiosPresent || Device == nullptr) return FALSE;
  bool Legacy = Device->BbsEntry != nullptr || Device->BbsIndex != kBbsIndexNone;
  switch (gPolicy.BootDeviceFilter) {
    case SETUP_BOOT_FILTER_LEGACY_ONLY: return Legacy ? FALSE : TRUE;
    case SETUP_BOOT_FILTER_UEFI_ONLY: return Legacy ? TRUE : FALSE;
    default: return FALSE;
  }
}

EFI_STATUS PciClassSearch(UINT8 BaseClass, UINT8 SubClass, UINTN *Count, EFI_HANDLE **Handles) {
  if (Count == nullptr || Handles == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Handles = nullptr;
  UINTN Found = 0;
  EFI_HANDLE *Buffer = nullptr;
  EFI_STATUS Status = BootServices()->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Found, &Buffer);
  if (EFI_ERROR(Status)) return Status;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Matched = 0;
  for (UINTN i = 0; i < Found; i++) {
    EFI_PCI_IO_PROTOCOL *PciIo = PciIoOf(Buffer[i]);
    UINT32 ClassCode = 0;
    if (PciIo == nullptr || EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PCI_REVISION_ID_OFFSET, 1, &ClassCode)))
      continue;
    if ((ClassCode >> 24) != BaseClass || ((ClassCode >> 16) & 0xFF) != SubClass) continue;
    EFI_HANDLE Match = Buffer[i];
    Buffer[i] = Buffer[Matched];
    Buffer[Matched++] = Match;
  }
  if (Matched == 0) {
    PoolFree(Buffer);
    return EFI_NOT_FOUND;
  }
  *Count = Matched;
  *Handles = Buffer;
  return EFI_SUCCESS;
}

void DeviceConnectionListStep(void) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gDeviceConnectionListProtocolGuid, nullptr, &Interface)) ||
      Interface == nullptr)
    return;
  auto *List = static_cast<DEVICE_CONNECTION_LIST_PROTOCOL *>(Interface);
  if (List->BeforeEnumeration != nullptr) List->BeforeEnumeration();
}

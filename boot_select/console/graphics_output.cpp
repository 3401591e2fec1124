#include "boot_select/console/graphics_output.h"

#include "boot_select/connection/device_path_connect.h"
#include "boot_select/connection/pci_devices.h"
#include "boot_select/console/console_connect.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/context/setup_variables.h"
#include "boot_select/platform/setup_steps.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/graphics_platform.h"

namespace {

// One graphics driver whose Start the output selection replaced.
struct GOP_HOOK {
  GOP_HOOK *Next;
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
  EFI_DRIVER_BINDING_START Start;  // the driver's own
};

MODULE_STATE GOP_HOOK *gHooks;
MODULE_STATE BOOLEAN gHooked;

constexpr UINT16 kGopPlatformDataValue = 1;
constexpr UINTN kClearScreenByte = 57;

// "KvtGopOutputDp" in a new pool buffer when it holds a well-formed device path within its size;
// NULL otherwise (*Malformed tells a present but unusable variable).
EFI_DEVICE_PATH_PROTOCOL *SavedOutputRead(bool *Malformed = nullptr) {
  if (Malformed != nullptr) *Malformed = false;
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(VarReadAlloc(u"KvtGopOutputDp", &gGopOutputVariableGuid, &Data, &Size))) return nullptr;
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Data);
  if (!DevPathFitsBuffer(Path, Size) || EFI_ERROR(DevPathIsWellFormed(Path))) {
    if (Malformed != nullptr) *Malformed = true;
    PoolFree(Data);
    return nullptr;
  }
  return Path;
}

void SavedOutputDelete(void) {
  RuntimeServices()->SetVariable(u"KvtGopOutputDp", &gGopOutputVariableGuid, 0, 0, nullptr);
}

// TRUE when a graphics output handle carries exactly Path.
bool OutputPresent(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &Count,
                                                  &Handles)))
    return false;
  const UINTN Size = DevPathSize(Path);
  bool Found = false;
  for (UINTN i = 0; i < Count && !Found; i++) {
    const EFI_DEVICE_PATH_PROTOCOL *Own = HandleDevicePath(Handles[i]);
    Found = Own != nullptr && DevPathSize(Own) == Size && MemCompare(Own, Path, Size) == 0;
  }
  PoolFree(Handles);
  return Found;
}

// TRUE when Controller's device path is a prefix of Path (the saved output is one of its outputs).
bool ControllerBeginsPath(EFI_HANDLE Controller, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Own = HandleDevicePath(Controller);
  if (Own == nullptr) return false;
  const UINTN OwnLength = DevPathSize(Own) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  return DevPathSize(Path) > OwnLength && MemCompare(Own, Path, OwnLength) == 0;
}

GOP_HOOK *HookOf(const EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  for (GOP_HOOK *Hook = gHooks; Hook != nullptr; Hook = Hook->Next)
    if (Hook->Binding == Binding) return Hook;
  return nullptr;
}

// The Start that replaces a hooked graphics driver's: on the controller of the saved output, the
// driver starts that output only (and not at all when it is already there).
EFI_STATUS EFIAPI HookedStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  GOP_HOOK *Hook = HookOf(This);
  if (Hook == nullptr || Hook->Start == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *Saved = SavedOutputRead();
  // Other controllers of the same driver start as the driver would.
  if (Saved == nullptr || !ControllerBeginsPath(Controller, Saved)) {
    PoolFree(Saved);
    return Hook->Start(This, Controller, Remaining);
  }
  EFI_STATUS Status = EFI_ALREADY_STARTED;
  if (!OutputPresent(Saved)) {
    Status = Hook->Start(This, Controller, DevPathLastNode(Saved));
    if (EFI_ERROR(Status)) Status = Hook->Start(This, Controller, Remaining);
  }
  PoolFree(Saved);
  return Status;
}

// The driver that holds Device BY_DRIVER (the agent of such an open of one of its protocols).
EFI_HANDLE ManagingDriver(EFI_HANDLE Device) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_GUID **Protocols = nullptr;
  UINTN ProtocolCount = 0;
  if (EFI_ERROR(Bs->ProtocolsPerHandle(Device, &Protocols, &ProtocolCount))) return nullptr;
  EFI_HANDLE Driver = nullptr;
  for (UINTN p = 0; p < ProtocolCount && Driver == nullptr; p++) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    if (EFI_ERROR(Bs->OpenProtocolInformation(Device, Protocols[p], &Entries, &Count))) continue;
    for (UINTN e = 0; e < Count && Driver == nullptr; e++)
      if ((Entries[e].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Entries[e].ControllerHandle == Device)
        Driver = Entries[e].AgentHandle;
    PoolFree(Entries);
  }
  PoolFree(Protocols);
  return Driver;
}

bool CarriesMarker(EFI_HANDLE Driver) {
  return !EFI_ERROR(BootServices()->OpenProtocol(Driver, &gGopDriverMarkerGuid, nullptr, DriverImageHandle(), nullptr,
                                                 EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

// Replaces the Start of the graphics driver that manages Device, once per driver: a driver on two
// controllers would otherwise save the hook as its own Start.
void HookDriverOf(EFI_HANDLE Device) {
  UINT8 BaseClass = 0, SubClass = 0;
  if (!PciClassRead(PciIoOf(Device), &BaseClass, &SubClass) || BaseClass != PCI_CLASS_DISPLAY) return;
  EFI_HANDLE Driver = ManagingDriver(Device);
  if (Driver == nullptr || CarriesMarker(Driver)) return;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->OpenProtocol(Driver, &gEfiDriverBindingProtocolGuid, &Interface, DriverImageHandle(),
                                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      Interface == nullptr)
    return;
  auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
  if (HookOf(Binding) != nullptr || Binding->Start == HookedStart) return;
  auto *Hook = static_cast<GOP_HOOK *>(PoolAllocZero(sizeof(GOP_HOOK)));
  if (Hook == nullptr) return;
  Hook->Binding = Binding;
  Hook->Start = Binding->Start;
  Binding->Start = HookedStart;
  // Appended, so the list keeps the order the drivers were hooked in.
  GOP_HOOK **Tail = &gHooks;
  while (*Tail != nullptr) Tail = &(*Tail)->Next;
  *Tail = Hook;
}

// The platform graphics setting: "NBGopPlatformData", the Setup value clamped to the platform's
// maximum, and the platform told the value when its own differs. The event stays open when the
// work could not be done.
VOID EFIAPI GopPlatformNotify(EFI_EVENT Event, VOID *) {
  auto *Platform = ProtocolLocate<GOP_PLATFORM_PROTOCOL>(gGopPlatformProtocolGuid);
  if (Platform == nullptr) return;
  if (Platform->Revision >= 1) {
    UINT16 Data = kGopPlatformDataValue;
    if (EFI_ERROR(RuntimeServices()->SetVariable(u"NBGopPlatformData", &gSetupVariableGuid,
                                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Data), &Data)))
      return;
    UINT32 Maximum = 0;
    if (Platform->GetMaximum != nullptr && !EFI_ERROR(Platform->GetMaximum(Platform, &Maximum))) {
      auto *Setup = static_cast<SETUP_VARIABLE *>(PoolAlloc(sizeof(SETUP_VARIABLE)));
      if (Setup == nullptr) return;
      UINT32 Attributes = 0;
      UINTN Size = 0;
      // A Setup too short for the setting holds no value to clamp or hand on.
      if (EFI_ERROR(SetupVariableRead(Setup, &Attributes, &Size)) || Size < SETUP_BYTES_THROUGH(GraphicsSetting)) {
        PoolFree(Setup);
        return;
      }
      UINT32 Setting = 0;
      MemCopy(&Setting, &Setup->GraphicsSetting, sizeof(Setting));
      if (Setting > Maximum) {
        Setting = Maximum;
        MemCopy(&Setup->GraphicsSetting, &Setting, sizeof(Setting));
        SetupVariableWrite(Setup, Attributes, Size);
      }
      PoolFree(Setup);
      UINT32 Current = 0;
      if (Platform->GetCurrent != nullptr && !EFI_ERROR(Platform->GetCurrent(Platform, &Current)) &&
          Current != Setting && Platform->SetValue != nullptr)
        Platform->SetValue(Platform, Setting);
    }
  }
  BootServices()->CloseEvent(Event);
}

// The embedded display controller at PCI 0/2/0.
bool IsIntegratedGraphics(EFI_HANDLE Handle) {
  EFI_PCI_IO_PROTOCOL *PciIo = PciIoOf(Handle);
  UINT8 BaseClass = 0, SubClass = 0;
  if (!PciClassRead(PciIo, &BaseClass, &SubClass) || BaseClass != PCI_CLASS_DISPLAY) return false;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  if (PciIo->GetLocation == nullptr || EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function)) ||
      Bus != 0 || Device != 2 || Function != 0)
    return false;
  UINT64 Attributes = 0;
  return PciIo->Attributes != nullptr &&
         !EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes)) &&
         (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0;
}

void ScreenClear(void) {
  auto *Gop = ProtocolLocate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(gEfiGraphicsOutputProtocolGuid);
  if (Gop == nullptr || Gop->Mode == nullptr || Gop->QueryMode == nullptr || Gop->Blt == nullptr) return;
  UINTN InfoSize = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  if (EFI_ERROR(Gop->QueryMode(Gop, Gop->Mode->Mode, &InfoSize, &Info)) || Info == nullptr) return;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Black = {};
  Gop->Blt(Gop, &Black, EfiBltVideoFill, 0, 0, 0, 0, Info->HorizontalResolution, Info->VerticalResolution, 0);
  PoolFree(Info);
}

}  // namespace

EFI_STATUS GopPlatformNotifyRegister(void) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, GopPlatformNotify, nullptr, &Event);
  if (EFI_ERROR(Status)) return Status;
  VOID *Registration = nullptr;
  Status = BootServices()->RegisterProtocolNotify(&gGopPlatformProtocolGuid, Event, &Registration);
  if (EFI_ERROR(Status)) BootServices()->CloseEvent(Event);
  return Status;
}

void GopPlatformNotifyStep(void) { GopPlatformNotifyRegister(); }

void IntegratedGraphicsStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  EFI_DEVICE_PATH_PROTOCOL *Paths = nullptr;
  for (UINTN i = 0; i < Count; i++) {
    if (!IsIntegratedGraphics(Handles[i])) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i]);
    if (Path != nullptr) Paths = PathInstanceAppend(Paths, Path);
  }
  PoolFree(Handles);
  if (Paths == nullptr) return;
  DevicePathConnect(Paths);
  PoolFree(Paths);

  auto *SaSetup = static_cast<SA_SETUP_VARIABLE *>(PoolAlloc(sizeof(SA_SETUP_VARIABLE)));
  if (SaSetup == nullptr) return;
  const bool Clear = !EFI_ERROR(SaSetupVariableRead(SaSetup, nullptr)) && SaSetup->ClearScreenOnGop != 0;
  static_assert(offsetof(SA_SETUP_VARIABLE, ClearScreenOnGop) == kClearScreenByte, "SaSetup byte");
  PoolFree(SaSetup);
  if (Clear) ScreenClear();
}

void GopOutputRestoreStep(void) {
  bool Malformed = false;
  EFI_DEVICE_PATH_PROTOCOL *Saved = SavedOutputRead(&Malformed);
  if (Saved == nullptr) {
    if (Malformed) SavedOutputDelete();
    return;
  }
  DevicePathConnect(Saved);
  if (!OutputPresent(Saved)) SavedOutputDelete();
  PoolFree(Saved);
}

void GopDriverHookStep(void) {
  if (gHooked) return;
  gHooked = TRUE;
  EFI_DEVICE_PATH_PROTOCOL *Saved = SavedOutputRead();
  if (Saved == nullptr) return;
  PoolFree(Saved);
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  for (UINTN i = 0; i < Count; i++) HookDriverOf(Handles[i]);
  PoolFree(Handles);
}

void BootStateConsoleHookStep(void) {
  if (!BootStateExists()) BootStateCreate();
  auto *Hook = ProtocolLocate<CONSOLE_HOOK_PROTOCOL>(gConsoleHookProtocolGuid);
  if (Hook == nullptr || Hook->BeforeConsoles == nullptr) return;
  EFI_TPL Old = BootServices()->RaiseTPL(TPL_CALLBACK);
  Hook->BeforeConsoles();
  BootServices()->RestoreTPL(Old);
}

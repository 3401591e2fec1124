#include "boot_select/console/trusted_device.h"

#include "boot_select/connection/device_path_connect.h"
#include "boot_select/connection/pci_devices.h"
#include "boot_select/context/boot_state.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/context/setup_variables.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/protocol/fast_boot.h"
#include "uefi/protocol/trusted_device.h"

namespace {

MODULE_STATE UINT8 *gTrustedData;
MODULE_STATE EFI_EVENT gTrustedInfoEvent;
MODULE_STATE VOID *gTrustedInfoRegistration;
// The LocateHandleBuffer the enumeration hook replaced; NULL while no hook is in place.
MODULE_STATE EFI_LOCATE_HANDLE_BUFFER gSavedLocateHandleBuffer;

// Boolean PCD tokens of the trusted device setup.
constexpr UINTN kPcdTdsNotifyOff = 403;           // TRUE: the platform is not told of the setup level
constexpr UINTN kPcdTrustedDeviceSupported = 591;  // set once the trusted devices are configured

// The values handed to the trusted device setup with the two trusted consoles.
constexpr UINT32 kTrustedInputValue = 0xFF0B2000;
constexpr UINT32 kTrustedOutputValue = 0x005A9000;

constexpr UINTN kTrustedDeviceValueByte = 7;
constexpr UINTN kSetupLevelByte = 1;         // of the TDS configuration HOB's data
constexpr UINTN kPlatformFlagsOffset = 128;  // UINT32 of the TDS platform HOB's data

enum TRUSTED_CONSOLE { kConsoleInput = 0, kConsoleOutput = 1 };

// The two trusted console templates: PciRoot(0)/Pci(0x14,0) for input, PciRoot(0)/Pci(2,0) for
// output, each closed by an end node.
#pragma pack(push, 1)
struct CONSOLE_TEMPLATE {
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Pci;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

constexpr CONSOLE_TEMPLATE MakeTemplate(UINT8 Device) {
  return {{{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, 0x0A0341D0, 0},
          {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, 0, Device},
          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
}
constexpr CONSOLE_TEMPLATE kConsoleTemplates[] = {MakeTemplate(0x14), MakeTemplate(0x02)};
constexpr UINTN kTemplateCompareBytes = sizeof(CONSOLE_TEMPLATE) - sizeof(EFI_DEVICE_PATH_PROTOCOL);

const CHAR16 *const kConsoleVariables[] = {u"ConIn", u"ConOut"};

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

// TRUE when a protocol of Guid is installed (whatever its interface).
bool ProtocolPresent(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(BootServices()->LocateProtocol(&Guid, nullptr, &Interface));
}

// The data of the first GUID HOB named Name when it holds at least Bytes bytes; NULL otherwise (a
// short HOB counts as absent).
const UINT8 *GuidHobData(const EFI_GUID *Name, UINTN Bytes) {
  const EFI_HOB_GUID_TYPE *Hob = GuidHobFirst(Name);
  if (Hob == nullptr || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + Bytes) return nullptr;
  return reinterpret_cast<const UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
}

UINT8 TrustedDeviceValue(void) {
  const UINT8 *Data = TrustedDeviceData();
  return Data != nullptr ? Data[kTrustedDeviceValueByte] : 0;
}

// Bytes of Path before its first end node.
UINTN NodesSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!DevPathIsEndType(Node)) Node = DevPathNextNode(Node);
  return static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(Path));
}

// The first node of Path that is of Type/SubType, or its first end node.
EFI_DEVICE_PATH_PROTOCOL *NodeOrEnd(EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType) {
  EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!DevPathIsEndType(Node) && !(Node->Type == Type && Node->SubType == SubType)) Node = DevPathNextNode(Node);
  return Node;
}

bool IsAcpiAdr(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_ADR_DP;
}

// The remote console the platform reports while a remote console session is active: the first
// instance of its path (closed by End Entire) and its size; NULL when there is none.
EFI_DEVICE_PATH_PROTOCOL *RemoteConsoleInstance(UINTN *Size) {
  auto *Query = ProtocolLocate<PLATFORM_STATE_QUERY_PROTOCOL>(gPlatformStateQueryProtocolGuid);
  if (Query == nullptr || Query->Member10 == nullptr || Query->Member1 == nullptr || !Query->Member10()) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (!Query->Member1(&Path) || Path == nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Cursor = Path;
  return DevPathNextInstance(&Cursor, Size);
}

// Connects Path hop by hop; when a hop makes no progress, runs the DXE dispatcher (only at
// TPL_APPLICATION) and tries again. *Handle is the last handle connected. EFI_SUCCESS once the
// whole path is connected; the first failing lookup, dispatch or connection otherwise.
EFI_STATUS ConnectWithDispatch(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  const EFI_TPL Tpl = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  Bs->RestoreTPL(Tpl);
  EFI_HANDLE Previous = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Found = nullptr;
    EFI_STATUS Status = Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found);
    if (EFI_ERROR(Status)) return Status;
    if (Found == Previous) {
      if (Tpl != TPL_APPLICATION) return EFI_NOT_FOUND;
      EFI_DXE_SERVICES *Dxe = nullptr;
      if (EFI_ERROR(DxeServicesTableGet(&Dxe)) || Dxe == nullptr || Dxe->Dispatch == nullptr) return EFI_NOT_FOUND;
      Status = Dxe->Dispatch();
      if (EFI_ERROR(Status)) return Status;
    }
    Previous = Found;
    Status = Bs->ConnectController(Found, nullptr, Remaining, FALSE);
    if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
    if (Handle != nullptr) *Handle = Found;
    if (EFI_ERROR(Status)) return Status;
    if (DevPathIsEnd(Remaining)) return EFI_SUCCESS;
  }
}

// Connects a trusted console instance: a USB one through every USB controller, any other up to
// its output or controller node (then that device recursively).
void TrustedInstanceConnect(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  if (Instance->Type == MESSAGING_DEVICE_PATH &&
      (Instance->SubType == MSG_USB_CLASS_DP || Instance->SubType == MSG_USB_WWID_DP)) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = PciIoHandles(&Count);
    for (UINTN i = 0; i < Count; i++) {
      UINT8 BaseClass = 0, SubClass = 0;
      if (PciClassRead(PciIoOf(Handles[i]), &BaseClass, &SubClass) && BaseClass == PCI_CLASS_SERIAL &&
          SubClass == PCI_CLASS_SERIAL_USB)
        Bs->ConnectController(Handles[i], nullptr, Instance, FALSE);
    }
    PoolFree(Handles);
    return;
  }
  EFI_DEVICE_PATH_PROTOCOL *Cut = Instance;
  while (!DevPathIsEndType(Cut) && !IsAcpiAdr(Cut) &&
         !(Cut->Type == HARDWARE_DEVICE_PATH && Cut->SubType == HW_CONTROLLER_DP && IsAcpiAdr(DevPathNextNode(Cut))))
    Cut = DevPathNextNode(Cut);
  if (DevPathIsEndType(Cut)) {
    ConnectWithDispatch(Instance, nullptr);
    return;
  }
  EFI_DEVICE_PATH_PROTOCOL Saved = *Cut;
  DevPathSetEnd(Cut);
  EFI_HANDLE Handle = nullptr;
  ConnectWithDispatch(Instance, &Handle);
  *Cut = Saved;
  if (Handle != nullptr) Bs->ConnectController(Handle, nullptr, nullptr, TRUE);
}

// Pass 4: the trusted device setup (connecting the trusted consoles first when it asks to).
void TrustedDeviceSetupPass(void) {
  auto *Setup = ProtocolLocate<TDS_SETUP_PROTOCOL>(gTdsSetupProtocolGuid);
  if (Setup == nullptr) return;
  const UINT8 Value = TrustedDeviceValue();
  if (Setup->ConsolesWanted != nullptr && Setup->ConsolesWanted(Value)) TrustedConsoleConnect();
  if (Setup->Configure == nullptr) return;
  const EFI_STATUS Status = Setup->Configure(kTrustedInputValue, kTrustedOutputValue, Value, 0);
  if (Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED) PcdBoolSet(kPcdTrustedDeviceSupported, TRUE);
}

bool IsToggleProtocol(const EFI_GUID *Protocol) {
  if (Protocol == nullptr) return false;
  UINT64 A[2], B[2];
  MemCopy(A, Protocol, sizeof(A));
  MemCopy(B, &gTdsToggleProtocolGuid, sizeof(B));
  return A[0] == B[0] && A[1] == B[1];
}

// LocateHandleBuffer while the enumeration hook is in place: a search for the toggle protocol
// gets its first and last handles swapped.
EFI_STATUS EFIAPI LocateHandleBufferHook(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                         VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  EFI_LOCATE_HANDLE_BUFFER Locate = gSavedLocateHandleBuffer;
  if (Locate == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = Locate(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  if (EFI_ERROR(Status) || SearchType != ByProtocol || !IsToggleProtocol(Protocol) || NoHandles == nullptr ||
      Buffer == nullptr || *Buffer == nullptr || *NoHandles == 0)
    return Status;
  EFI_HANDLE *Handles = *Buffer;
  EFI_HANDLE First = Handles[0];
  Handles[0] = Handles[*NoHandles - 1];
  Handles[*NoHandles - 1] = First;
  return Status;
}

// Hands "TdsToggleState" (one byte; another size is skipped) to every toggle protocol.
void ToggleStateHandOut(void) {
  UINT8 State = 0;
  UINTN Size = sizeof(State);
  if (EFI_ERROR(RuntimeServices()->GetVariable(u"TdsToggleState", &gTrustedDeviceVariableGuid, nullptr, &Size, &State)) ||
      Size != sizeof(State))
    return;
  EFI_BOOT_SERVICES *Bs = BootServices();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &gTdsToggleProtocolGuid, nullptr, &Count, &Handles))) return;
  for (UINTN i = 0; i < Count; i++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[i], &gTdsToggleProtocolGuid, &Interface)) || Interface == nullptr)
      continue;
    auto *Toggle = static_cast<TDS_TOGGLE_PROTOCOL *>(Interface);
    if (Toggle->Toggle != nullptr) Toggle->Toggle(&State);
  }
  PoolFree(Handles);
}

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
  const UINT8 *HobData = GuidHobData(&gTrustedConsoleHobGuid, kHobFlagsByte + 1);
  if (HobData == nullptr || (HobData[kHobFlagsByte] & kHobTrustedInput) == 0) return FALSE;
  const UINT8 *Data = TrustedDeviceData();
  if (Data == nullptr) return FALSE;
  UINT32 Platform = 0;
  MemCopy(&Platform, Data + 2, sizeof(Platform));
  return Data[0] == 0x16 && Platform == 0x57010000 && Data[6] == 0xC1 && (Data[11] & 0x01) != 0;
}

BOOLEAN TrustedConsoleInstanceTrusted(const EFI_DEVICE_PATH_PROTOCOL *Instance, UINTN Console,
                                      const EFI_DEVICE_PATH_PROTOCOL *Remote, UINTN RemoteSize) {
  if (Console > kConsoleOutput || DevPathSize(Instance) == 0) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevPathDuplicate(Instance);
  if (Copy == nullptr) return FALSE;
  BOOLEAN Trusted = FALSE;
  // The remote console: compared over its own size, never past the instance.
  if (Remote != nullptr && RemoteSize != 0 && DevPathSize(Copy) >= RemoteSize)
    Trusted = MemCompare(Copy, Remote, RemoteSize) == 0;
  if (!Trusted) {
    if (Console == kConsoleOutput) {
      EFI_DEVICE_PATH_PROTOCOL *Adr = NodeOrEnd(Copy, ACPI_DEVICE_PATH, ACPI_ADR_DP);
      if (!DevPathIsEndType(Adr)) DevPathSetEnd(Adr);
    }
    Trusted = NodesSize(Copy) >= kTemplateCompareBytes &&
              MemCompare(Copy, &kConsoleTemplates[Console], kTemplateCompareBytes) == 0;
  }
  PoolFree(Copy);
  return Trusted;
}

BOOLEAN TrustedConsoleConnect(void) {
  bool Found[2] = {false, false};
  for (UINTN Console = kConsoleInput; Console <= kConsoleOutput; Console++) {
    VOID *Data = nullptr;
    UINTN Size = 0;
    if (EFI_ERROR(GlobalVarReadAlloc(kConsoleVariables[Console], &Data, &Size))) continue;
    // Only a well-formed path that ends inside the variable is walked.
    const auto *Cursor = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data);
    if (!DevPathFitsBuffer(Data, Size) || EFI_ERROR(DevPathIsWellFormed(Cursor))) Cursor = nullptr;
    while (Cursor != nullptr) {
      UINTN InstanceSize = 0;
      EFI_DEVICE_PATH_PROTOCOL *Instance = DevPathNextInstance(&Cursor, &InstanceSize);
      if (Instance == nullptr) break;
      UINTN RemoteSize = 0;
      EFI_DEVICE_PATH_PROTOCOL *Remote = RemoteConsoleInstance(&RemoteSize);
      const BOOLEAN Trusted = TrustedConsoleInstanceTrusted(Instance, Console, Remote, RemoteSize);
      PoolFree(Remote);
      if (Trusted) {
        Found[Console] = true;
        TrustedInstanceConnect(Instance);
      }
      PoolFree(Instance);
    }
    PoolFree(Data);
  }
  return Found[kConsoleInput] && Found[kConsoleOutput];
}

void TrustedDevicePass0Step(void) {
  auto *PchSetup = static_cast<PCH_SETUP_VARIABLE *>(PoolAlloc(sizeof(PCH_SETUP_VARIABLE)));
  if (PchSetup == nullptr) return;
  PchSetupVariableRead(PchSetup, nullptr);
  PoolFree(PchSetup);
}

void TrustedDevicePass2Step(void) {
  const UINT8 *Config = GuidHobData(&gTdsConfigHobGuid, kSetupLevelByte + 1);
  const UINT8 Level = Config != nullptr ? Config[kSetupLevelByte] : 0;
  if (Level != 0 && !PcdBoolGet(kPcdTdsNotifyOff)) {
    const UINT8 *Platform = GuidHobData(&gTdsPlatformHobGuid, kPlatformFlagsOffset + sizeof(UINT32));
    UINT32 Flags = 0;
    if (Platform != nullptr) MemCopy(&Flags, Platform + kPlatformFlagsOffset, sizeof(Flags));
    auto *Notify = (Flags & 1) != 0 ? ProtocolLocate<TDS_NOTIFY_PROTOCOL>(gTdsNotifyProtocolGuid) : nullptr;
    if (Notify != nullptr && Notify->Notify != nullptr) Notify->Notify(Notify);
  }
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &gTdsPhaseEventGuid, &Event)))
    return;
  Bs->SignalEvent(Event);
  Bs->CloseEvent(Event);
}

void TrustedDeviceSupportStep(void) {
  if (!ProtocolPresent(gTrustedDeviceInfoProtocolGuid)) return;
  TrustedDeviceSetupPass();
  if (!PcdBoolGet(kPcdTrustedDeviceSupported)) return;
  UINT8 Supported = 1;
  RuntimeServices()->SetVariable(u"TrustedDeviceSupported", &gTrustedDeviceVariableGuid,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Supported), &Supported);
}

void TrustedConsoleDoneStep(void) {
  EFI_HANDLE Handle = nullptr;
  BootServices()->InstallProtocolInterface(&Handle, &gTrustedConsoleDoneGuid, EFI_NATIVE_INTERFACE, nullptr);
}

void EnumerationHookOnStep(void) {
  if (gSavedLocateHandleBuffer != nullptr || !ProtocolPresent(gTdsGateProtocolGuid)) return;
  EFI_BOOT_SERVICES *Bs = BootServices();
  gSavedLocateHandleBuffer = Bs->LocateHandleBuffer;
  Bs->LocateHandleBuffer = LocateHandleBufferHook;
}

void EnumerationHookOffStep(void) {
  // The hook goes whenever it is in place (also when the gate went meanwhile); nothing is written
  // back when none was installed (a gate that appeared after the hook step).
  if (gSavedLocateHandleBuffer != nullptr) {
    BootServices()->LocateHandleBuffer = gSavedLocateHandleBuffer;
    gSavedLocateHandleBuffer = nullptr;
  }
  if (ProtocolPresent(gTdsGateProtocolGuid)) ToggleStateHandOut();
}

void TrustedDeviceConnectStep(void) {
  if (!PcdBoolGet(kPcdTrustedDeviceSupported)) return;
  EFI_BOOT_SERVICES *Bs = BootServices();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &gTdsConnectProtocolGuid, nullptr, &Count, &Handles))) return;
  for (UINTN i = 0; i < Count; i++)
    if (!EFI_ERROR(Bs->OpenProtocol(Handles[i], &gTdsConnectProtocolGuid, nullptr, DriverImageHandle(), nullptr,
                                    EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
      Bs->ConnectController(Handles[i], nullptr, nullptr, TRUE);
  PoolFree(Handles);
}

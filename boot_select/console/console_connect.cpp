#include "boot_select/console/console_connect.h"

#include "boot_select/console/trusted_device.h"
#include "boot_select/options/driver_options.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/variables.h"
#include "uefi/protocol/pci_io.h"

namespace {

MODULE_STATE EFI_BOOT_MANAGER_POLICY_PROTOCOL gBootManagerPolicy;
// The InstallProtocolInterface the console-input hook replaced; NULL while no hook is in place.
MODULE_STATE EFI_INSTALL_PROTOCOL_INTERFACE gSavedInstallProtocolInterface;

constexpr UINT64 kBootManagerPolicyRevision = 0x0000000000010001ULL;
constexpr UINT32 kPersistentAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kVolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// True when Path, read from a buffer of Size bytes, ends with an End Entire node inside the
// buffer and every node before it lies inside the buffer too.
bool PathFitsBuffer(const VOID *Path, UINTN Size) {
  const auto *Bytes = static_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    UINTN Length = DevPathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - Offset) return false;
    if (DevPathIsEnd(Node)) return true;
    Offset += Length;
  }
  return false;
}

// The PCI I/O handles (count 0, NULL when there are none or the lookup fails).
EFI_HANDLE *PciIoHandles(UINTN *Count) {
  *Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, Count, &Handles)) ||
      Handles == nullptr) {
    *Count = 0;
    return nullptr;
  }
  return Handles;
}

EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiPciIoProtocolGuid, &Interface))) return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
}

// Configuration bytes 0x0A (subclass) and 0x0B (base class); FALSE when they cannot be read.
BOOLEAN PciClassRead(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 *BaseClass, UINT8 *SubClass) {
  UINT8 Class[2] = {0, 0};
  if (PciIo == nullptr ||
      EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_SUBCLASS_OFFSET, sizeof(Class), Class)))
    return FALSE;
  *SubClass = Class[0];
  *BaseClass = Class[1];
  return TRUE;
}

// The handle's device path when it has a well-formed one; NULL otherwise.
EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface)) ||
      Interface == nullptr)
    return nullptr;
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  return EFI_ERROR(DevPathIsWellFormed(Path)) ? nullptr : Path;
}

// The caller of a boot manager policy member must run at TPL_APPLICATION: raising to the top
// level and back tells the current level without changing it.
bool AtApplicationLevel(void) {
  EFI_TPL Current = BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices()->RestoreTPL(Current);
  return Current == TPL_APPLICATION;
}

bool IsConInStarted(const EFI_GUID *Protocol) {
  return Protocol == &gConInStartedProtocolGuid ||
         (Protocol != nullptr && MemCompare(Protocol, &gConInStartedProtocolGuid, sizeof(EFI_GUID)) == 0);
}

// The console-input hook: ConInStartedProtocol installations are answered with success and
// dropped; everything else goes to the replaced service.
EFI_STATUS EFIAPI InstallProtocolInterfaceFilter(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  if (IsConInStarted(Protocol)) return EFI_SUCCESS;
  EFI_INSTALL_PROTOCOL_INTERFACE Install = gSavedInstallProtocolInterface;
  if (Install == nullptr) return EFI_NOT_READY;  // never reached: the filter is only in place with a saved service
  return Install(Handle, Protocol, InterfaceType, Interface);
}

}  // namespace

// ---- Device path connection -------------------------------------------------------------------

void DevicePathConnect(EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return;
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_DEVICE_PATH_PROTOCOL *Instance = Path;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *End = Instance;
    while (!DevPathIsEndType(End)) {
      // A node shorter than its header would never reach the end: stop the whole walk.
      if (DevPathNodeLength(End) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return;
      End = DevPathNextNode(End);
    }
    const UINT8 EndSubType = End->SubType;
    End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;

    const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
    for (;;) {
      EFI_DEVICE_PATH_PROTOCOL *Remaining = Instance;
      EFI_HANDLE Handle = nullptr;
      if (EFI_ERROR(Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle))) break;
      if (DevPathIsEndType(Remaining)) {
        Bs->ConnectController(Handle, nullptr, nullptr, TRUE);
        break;
      }
      if (Remaining == Previous) break;
      if (EFI_ERROR(Bs->ConnectController(Handle, nullptr, Remaining, FALSE))) break;
      Previous = Remaining;
    }

    End->SubType = EndSubType;
    if (EndSubType == END_ENTIRE_DEVICE_PATH_SUBTYPE || DevPathNodeLength(End) < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      return;
    Instance = DevPathNextNode(End);
  }
}

EFI_DEVICE_PATH_PROTOCOL *PathInstanceAppend(EFI_DEVICE_PATH_PROTOCOL *Accumulated,
                                             const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return Accumulated;
  if (Accumulated == nullptr) return DevPathDuplicateUnchecked(Path);
  EFI_DEVICE_PATH_PROTOCOL *Joined = DevPathAppendInstance(Accumulated, Path);
  if (Joined == nullptr) return Accumulated;
  PoolFree(Accumulated);
  return Joined;
}

void ConsoleVariableConnect(const CHAR16 *Name) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = VarReadGrow(Name, &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer);
  if (!EFI_ERROR(Status) && Buffer != nullptr && PathFitsBuffer(Buffer, Size) &&
      !EFI_ERROR(DevPathIsWellFormed(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer))))
    DevicePathConnect(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer));
  PoolFree(Buffer);
}

void ConsoleStartedSignal(const CHAR16 *VariableName, const EFI_GUID *Signal) {
  if (VariableName != nullptr) {
    UINTN Size = 0;
    if (RuntimeServices()->GetVariable(VariableName, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) ==
        EFI_NOT_FOUND)
      return;
  }
  VOID *Interface = nullptr;
  if (!EFI_ERROR(BootServices()->LocateProtocol(Signal, nullptr, &Interface))) return;
  EFI_HANDLE Handle = DriverImageHandle();
  BootServices()->InstallProtocolInterface(&Handle, Signal, EFI_NATIVE_INTERFACE, nullptr);
}

// ---- Boot manager policy --------------------------------------------------------------------

EFI_BOOT_MANAGER_POLICY_PROTOCOL *BootManagerPolicyInterface(void) {
  gBootManagerPolicy.Revision = kBootManagerPolicyRevision;
  gBootManagerPolicy.ConnectDevicePath = BootManagerConnectDevicePath;
  gBootManagerPolicy.ConnectDeviceClass = BootManagerConnectDeviceClass;
  return &gBootManagerPolicy;
}

EFI_STATUS EFIAPI BootManagerConnectDevicePath(EFI_BOOT_MANAGER_POLICY_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               BOOLEAN Recursive) {
  if (!AtApplicationLevel()) return EFI_UNSUPPORTED;
  if (DevicePath == nullptr) {
    ConnectAllDevices();
    return EFI_SUCCESS;
  }
  // The caller's path is outside input: refuse one that the walk below could run off.
  if (EFI_ERROR(DevPathIsWellFormed(DevicePath))) return EFI_INVALID_PARAMETER;

  EFI_BOOT_SERVICES *Bs = BootServices();
  const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  EFI_HANDLE Handle = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
    EFI_STATUS Status = Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle);
    if (EFI_ERROR(Status)) return Status;
    if (DevPathIsEndType(Remaining)) break;
    if (Remaining == Previous) return EFI_NOT_FOUND;
    Previous = Remaining;
    Status = Bs->ConnectController(Handle, nullptr, Remaining, FALSE);
    if (EFI_ERROR(Status)) return Status;
  }
  return Bs->ConnectController(Handle, nullptr, nullptr, Recursive);
}

EFI_STATUS EFIAPI BootManagerConnectDeviceClass(EFI_BOOT_MANAGER_POLICY_PROTOCOL *This, EFI_GUID *Class) {
  if (!AtApplicationLevel()) return EFI_UNSUPPORTED;
  if (Class == nullptr) return EFI_INVALID_PARAMETER;
  if (GuidEqual(*Class, gEfiBootManagerPolicyConsoleGuid)) {
    ConsoleVariableConnect(u"ConOut");
    ConsoleVariableConnect(u"ConIn");
    return EFI_SUCCESS;
  }
  if (GuidEqual(*Class, gEfiBootManagerPolicyConnectAllGuid)) {
    ConnectAllDevices();
    return EFI_SUCCESS;
  }
  if (!GuidEqual(*Class, gEfiBootManagerPolicyNetworkGuid)) return EFI_NOT_FOUND;

  EFI_STATUS Result = EFI_NOT_FOUND;
  bool Succeeded = false;
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  for (UINTN i = 0; i < Count; i++) {
    UINT8 BaseClass = 0, SubClass = 0;
    if (!PciClassRead(PciIoOf(Handles[i]), &BaseClass, &SubClass) || BaseClass != PCI_CLASS_NETWORK) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i]);
    if (Path == nullptr) continue;
    EFI_STATUS Status = BootManagerConnectDevicePath(This, Path, TRUE);
    if (Succeeded) continue;
    Result = Status;
    Succeeded = !EFI_ERROR(Status);
  }
  PoolFree(Handles);
  return Result;
}

// ---- Steps ------------------------------------------------------------------------------------

void DisplayControllersConnectStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  EFI_DEVICE_PATH_PROTOCOL *AddIn = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Embedded = nullptr;
  for (UINTN i = 0; i < Count; i++) {
    EFI_PCI_IO_PROTOCOL *PciIo = PciIoOf(Handles[i]);
    UINT8 BaseClass = 0, SubClass = 0;
    if (!PciClassRead(PciIo, &BaseClass, &SubClass) || BaseClass != PCI_CLASS_DISPLAY) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i]);
    if (Path == nullptr) continue;
    UINT64 Attributes = 0;
    if (!EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes)) &&
        (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0)
      Embedded = PathInstanceAppend(Embedded, Path);
    else
      AddIn = PathInstanceAppend(AddIn, Path);
  }
  PoolFree(Handles);

  // Add-in controllers first, then the embedded ones, as one multi-instance path.
  EFI_DEVICE_PATH_PROTOCOL *All = AddIn;
  if (Embedded != nullptr) {
    if (All == nullptr) {
      All = Embedded;
      Embedded = nullptr;
    } else {
      All = PathInstanceAppend(All, Embedded);
    }
  }
  DevicePathConnect(All);
  PoolFree(All);
  PoolFree(Embedded);
}

void ConOutConnectStep(void) { ConsoleVariableConnect(u"ConOut"); }

void ConOutStartedStep(void) { ConsoleStartedSignal(u"ConOutDev", &gConOutStartedProtocolGuid); }

void UsbHostConnectStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  for (UINTN i = 0; i < Count; i++) {
    UINT8 BaseClass = 0, SubClass = 0;
    if (!PciClassRead(PciIoOf(Handles[i]), &BaseClass, &SubClass) || BaseClass != PCI_CLASS_SERIAL ||
        SubClass != PCI_CLASS_SERIAL_USB)
      continue;
    BootServices()->ConnectController(Handles[i], nullptr, nullptr, TRUE);
  }
  PoolFree(Handles);
}

void ConInConnectStep(void) { ConsoleVariableConnect(u"ConIn"); }

void ConInHookOnStep(void) {
  if (!TrustedConsoleInputCondition() || gSavedInstallProtocolInterface != nullptr) return;
  EFI_BOOT_SERVICES *Bs = BootServices();
  gSavedInstallProtocolInterface = Bs->InstallProtocolInterface;
  Bs->InstallProtocolInterface = InstallProtocolInterfaceFilter;
}

void ConInStartedStep(void) { ConsoleStartedSignal(u"ConInDev", &gConInStartedProtocolGuid); }

void ConInHookOffStep(void) {
  // The hook comes off whenever it is in place, so that no later step meets the filter even if
  // the condition changed since step 30.
  const bool WasActive = gSavedInstallProtocolInterface != nullptr;
  if (WasActive) {
    BootServices()->InstallProtocolInterface = gSavedInstallProtocolInterface;
    gSavedInstallProtocolInterface = nullptr;
  }
  if (WasActive || TrustedConsoleInputCondition()) ConsoleStartedSignal(u"ConInDev", &gConInStartedProtocolGuid);
}

BOOLEAN ConInHookActive(void) { return gSavedInstallProtocolInterface != nullptr; }

void ConsolesPersistStep(void) {
  ConsoleStartedSignal(nullptr, &gConOutStartedProtocolGuid);
  ConsoleStartedSignal(nullptr, &gConInStartedProtocolGuid);

  EFI_RUNTIME_SERVICES *Rt = RuntimeServices();
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  struct DeviceList {
    const CHAR16 *From;
    const CHAR16 *To;
  };
  static constexpr DeviceList kPersist[] = {{u"ConOutDev", u"ConOut"}, {u"ConInDev", u"ConIn"}};
  for (const DeviceList &List : kPersist) {
    if (!EFI_ERROR(VarReadGrow(List.From, &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer)))
      Rt->SetVariable(List.To, &gEfiGlobalVariableGuid, kPersistentAttributes, Size, Buffer);
  }

  EFI_STATUS Status = VarReadGrow(u"ErrOutDev", &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer);
  if (Status == EFI_NOT_FOUND) {
    Status = VarReadGrow(u"ConOutDev", &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer);
    if (!EFI_ERROR(Status)) Rt->SetVariable(u"ErrOutDev", &gEfiGlobalVariableGuid, kVolatileAttributes, Size, Buffer);
  }
  if (!EFI_ERROR(Status)) Rt->SetVariable(u"ErrOut", &gEfiGlobalVariableGuid, kPersistentAttributes, Size, Buffer);
  PoolFree(Buffer);
}

/*
 * Connects display, USB and input consoles by passing device paths, read from UEFI variables or
 * taken from PCI handles, to the connect routines, and announces them through two signal
 * protocols. The output and input steps share ConsoleVariableConnect and ConsoleStartedSignal. The
 * input hook swaps a boot service between ConInHookOnStep and ConInHookOffStep, and the saved
 * service pointer is the record of whether it is in place. ConsolesPersistStep copies the device
 * lists into the persistent variables, so those lists have to be filled before it runs.
 */
#include "boot_select/console/console_connect.h"

#include "boot_select/console/trusted_device.h"
#include "boot_select/connection/connect_all.h"
#include "boot_select/connection/device_path_connect.h"
#include "boot_select/connection/pci_devices.h"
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
// Used when a missing ErrOutDev is created: without the non-volatile bit that list lasts until the
// next reset, unlike ConOut, ConIn and ErrOut.
constexpr UINT32 kVolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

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

// ---- Console variables ------------------------------------------------------------------------

EFI_DEVICE_PATH_PROTOCOL *PathInstanceAppend(EFI_DEVICE_PATH_PROTOCOL *Accumulated,
                                             const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return Accumulated;
  if (Accumulated == nullptr) return DevPathDuplicateUnchecked(Path);
  EFI_DEVICE_PATH_PROTOCOL *Joined = DevPathAppendInstance(Accumulated, Path);
  if (Joined == nullptr) return Accumulated;
  // Accumulated is freed only once the joined copy exists, so a failed allocation loses the new
  // instance but not the earlier ones. Callers must store the result over their own pointer, as
  // the old buffer may be gone.
  PoolFree(Accumulated);
  return Joined;
}

void ConsoleVariableConnect(const CHAR16 *Name) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = VarReadGrow(Name, &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer);
  // The order matters: DevPathFitsBuffer is given the size and runs first, because
  // DevPathIsWellFormed gets only the pointer and could otherwise walk past the end of a truncated
  // variable.
  if (!EFI_ERROR(Status) && Buffer != nullptr && DevPathFitsBuffer(Buffer, Size) &&
      !EFI_ERROR(DevPathIsWellFormed(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer))))
    DevicePathConnect(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer));
  PoolFree(Buffer);
}

void ConsoleStartedSignal(const CHAR16 *VariableName, const EFI_GUID *Signal) {
  if (VariableName != nullptr) {
    UINTN Size = 0;
    // A zero size and no buffer ask only whether the variable exists. An existing one answers
    // EFI_BUFFER_TOO_SMALL, which counts as present; only EFI_NOT_FOUND suppresses the signal.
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
  // The caller's path is outside input: refuse one that the walk could run off.
  if (EFI_ERROR(DevPathIsWellFormed(DevicePath))) return EFI_INVALID_PARAMETER;
  return DevicePathConnectWhole(DevicePath, Recursive);
}

// The console class connects the ConOut variable before ConIn. Console and connect-all report
// success whatever was connected; the network class passes on the status of its connection, and an
// unknown GUID gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI BootManagerConnectDeviceClass(EFI_BOOT_MANAGER_POLICY_PROTOCOL *, EFI_GUID *Class) {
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
  return ConnectDeviceClass(PCI_CLASS_NETWORK);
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
    // A controller counts as embedded only when its attributes can be read and carry the flag; if
    // the read fails it joins the add-in list rather than being lost.
    if (!EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes)) &&
        (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0)
      Embedded = PathInstanceAppend(Embedded, Path);
    else
      AddIn = PathInstanceAppend(AddIn, Path);
  }
  PoolFree(Handles);

  // Add-in controllers first, then the embedded ones, as one multi-instance path.
  EFI_DEVICE_PATH_PROTOCOL *All = AddIn;
  // Add-in paths A and B with embedded path E give A, B, E. With E alone, All takes over the
  // buffer and Embedded is cleared, so the two frees below do not hit the same memory. When both
  // exist, Embedded still needs its own free.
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
    // TRUE connects recursively, so devices behind the host controller, such as a keyboard, are
    // started too. A controller that fails does not stop the loop.
    BootServices()->ConnectController(Handles[i], nullptr, nullptr, TRUE);
  }
  PoolFree(Handles);
}

void ConInConnectStep(void) { ConsoleVariableConnect(u"ConIn"); }

void ConInHookOnStep(void) {
  // The second test keeps a repeated call from saving the filter as the replaced service; the
  // filter would then call itself without end.
  if (!TrustedConsoleInputCondition() || gSavedInstallProtocolInterface != nullptr) return;
  EFI_BOOT_SERVICES *Bs = BootServices();
  gSavedInstallProtocolInterface = Bs->InstallProtocolInterface;
  Bs->InstallProtocolInterface = InstallProtocolInterfaceFilter;
}

// While the hook is in place this installation goes through the filter and is dropped;
// ConInHookOffStep sends the signal afterwards.
void ConInStartedStep(void) { ConsoleStartedSignal(u"ConInDev", &gConInStartedProtocolGuid); }

void ConInHookOffStep(void) {
  // The hook comes off whenever it is in place, so that no later step meets the filter even if
  // the condition changed since step 30.
  const bool WasActive = gSavedInstallProtocolInterface != nullptr;
  // Restoring comes before the signal below: ConsoleStartedSignal calls InstallProtocolInterface
  // through the same table, and the filter would swallow it. WasActive keeps the earlier state,
  // since clearing the pointer erases it.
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
    // A list that cannot be read leaves the stored ConOut or ConIn as it was. Buffer and Size are
    // reused by each read, and Buffer is freed once at the end.
    if (!EFI_ERROR(VarReadGrow(List.From, &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer)))
      Rt->SetVariable(List.To, &gEfiGlobalVariableGuid, kPersistentAttributes, Size, Buffer);
  }

  EFI_STATUS Status = VarReadGrow(u"ErrOutDev", &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer);
  // Only a missing ErrOutDev falls back to ConOutDev; another read error leaves ErrOut unwritten.
  // Status keeps the result of the read, so ErrOut is still written if creating ErrOutDev fails.
  if (Status == EFI_NOT_FOUND) {
    Status = VarReadGrow(u"ConOutDev", &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer);
    if (!EFI_ERROR(Status)) Rt->SetVariable(u"ErrOutDev", &gEfiGlobalVariableGuid, kVolatileAttributes, Size, Buffer);
  }
  if (!EFI_ERROR(Status)) Rt->SetVariable(u"ErrOut", &gEfiGlobalVariableGuid, kPersistentAttributes, Size, Buffer);
  PoolFree(Buffer);
}

/*
 * Connects the consoles a policy asks for: video first, then USB, PS/2 and serial, with the output
 * signal sent after video and the input signal at the end. Controllers are found by PCI class
 * code, or by protocol for the second group of serial ports. Partial USB support changes state
 * that outlives the call, a byte of the USB stack and its device list, and remembers both in
 * module variables. FastBootUsbRestore undoes the change from these and does nothing if none was
 * recorded.
 */
#include "boot_select/console/fast_boot_console.h"

#include "boot_select/connection/connect_all.h"
#include "boot_select/connection/device_path_connect.h"
#include "boot_select/connection/pci_devices.h"
#include "boot_select/console/console_connect.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/csm/legacy_bios.h"
#include "uefi/guids.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/protocol/platform_setup.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/vendor_guids.h"

namespace {

// Partial USB support, kept for the restore.
MODULE_STATE UINT8 *gUsbStateByte;  // the USB stack's state byte 47; NULL without the protocol
MODULE_STATE UINT8 gUsbStateSaved;
// TRUE from the moment the original list is saved until FastBootUsbRestore drops it; it keeps a
// second call from saving the reduced list as the original.
MODULE_STATE BOOLEAN gDeviceListChanged;
MODULE_STATE VOID *gSavedDeviceList;
MODULE_STATE UINT8 gSavedDeviceCount;

constexpr UINT32 kLocalConsoleProgress = 0x01030000;
constexpr UINT32 kKeyboardProgress = 0x01010000;
constexpr UINT8 kClassDisplay = 0x03;
constexpr UINT8 kClassBridge = 0x06;
constexpr UINT8 kSubClassIsaBridge = 0x01;
constexpr UINT8 kClassCommunication = 0x07;
constexpr UINT8 kSubClassSerial = 0x00;
constexpr UINT8 kClassSerialBus = 0x0C;
constexpr UINT8 kSubClassUsb = 0x03;
constexpr UINT64 kLegacyVideoAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                          EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY |
                                          EFI_PCI_IO_ATTRIBUTE_VGA_IO;
constexpr UINTN kLegacyRomPresent = 2;
// The macro puts the product number above the compressed vendor code for PNP, 0x41D0, so PNP0303
// becomes 0x030341D0, the form an ACPI device path node holds in HID.
constexpr UINT32 kPnpKeyboard = EISA_PNP_ID(0x0303);
constexpr UINT32 kPnpMouse = EISA_PNP_ID(0x0F03);
constexpr UINT32 kPnpSerial = EISA_PNP_ID(0x0501);

// One pass of the legacy video ROM installation; TRUE when a display controller got its ROM
// (or needs none).
BOOLEAN LegacyVideoPass(EFI_LEGACY_BIOS_PROTOCOL *LegacyBios, EFI_HANDLE *Handles, UINTN Count, BOOLEAN Embedded) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = PciIoOf(Handles[Index]);
    UINT8 Base = 0, Sub = 0;
    if (!PciClassRead(PciIo, &Base, &Sub) || Base != kClassDisplay || HandleDevicePath(Handles[Index]) == nullptr)
      continue;
    UINT64 Supported = 0;
    if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported))) continue;
    // Embedded TRUE does not mean embedded only: that pass considers every display controller,
    // while FALSE passes over those that support the embedded-device attribute.
    if (!Embedded && (Supported & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0) continue;
    // Cut down to what the controller supports, since an Enable request containing an unsupported
    // bit is refused.
    UINT64 Enable = Supported & kLegacyVideoAttributes;
    if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, Enable, nullptr))) continue;
    UINTN Flags = 0;
    EFI_STATUS Status = EFI_UNSUPPORTED;
    if (LegacyBios->CheckPciRom != nullptr)
      Status = LegacyBios->CheckPciRom(LegacyBios, Handles[Index], nullptr, nullptr, &Flags);
    if (!EFI_ERROR(Status)) {
      if (Flags != kLegacyRomPresent) return TRUE;
      if (LegacyBios->InstallPciRom != nullptr &&
          !EFI_ERROR(LegacyBios->InstallPciRom(LegacyBios, Handles[Index], nullptr, &Flags, nullptr, nullptr, nullptr,
                                               nullptr)))
        return TRUE;
    }
    // Reached when this controller got no ROM: the bits requested above are switched off before
    // the next one is tried. On the TRUE returns they stay on.
    PciIo->Attributes(PciIo, EfiPciIoAttributeOperationDisable, Enable, nullptr);
  }
  return FALSE;
}

EFI_STATUS VideoConnect(const FAST_BOOT_POLICY *Policy) {
  if (Policy->ConnectVideoUefi != 0 || Policy->UefiBoot == 1) {
    DisplayControllersConnectStep();
    return EFI_SUCCESS;
  }
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, (VOID **)&LegacyBios);
  if (EFI_ERROR(Status)) return Status;
  if (LegacyBios == nullptr) return EFI_NOT_FOUND;
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  // The second pass runs only if the first one failed; if both fail, the display controllers are
  // connected the UEFI way instead.
  BOOLEAN Installed = LegacyVideoPass(LegacyBios, Handles, Count, TRUE) ||
                      LegacyVideoPass(LegacyBios, Handles, Count, FALSE);
  PoolFree(Handles);
  if (!Installed) DisplayControllersConnectStep();
  return EFI_SUCCESS;
}

// Partial USB support: the USB state byte cleared and the USB stack's device list exchanged for
// the policy's reduced one, both saved for the restore.
void UsbPartialSupport(const FAST_BOOT_POLICY *Policy) {
  auto *UsbState = ProtocolLocate<USB_CONNECTION_STATE_PROTOCOL>(gUsbConnectionStateProtocolGuid);
  if (UsbState != nullptr && UsbState->State != nullptr) {
    gUsbStateByte = UsbState->State + USB_CONNECTION_STATE_ENABLE;
    gUsbStateSaved = *gUsbStateByte;
    *gUsbStateByte = 0;
  }
  auto *List = ProtocolLocate<DEVICE_CONNECTION_LIST_PROTOCOL>(gDeviceConnectionListProtocolGuid);
  if (List == nullptr || List->DeviceList == nullptr || gDeviceListChanged) return;
  if (Policy->UsbPartialDeviceList == nullptr && Policy->UsbPartialDeviceCount != 0) return;
  UINT8 Count = 0;
  // The call without a buffer asks for the count alone. 0xFF is refused because the count is later
  // raised by one in a UINT8 and would wrap to 0.
  if (EFI_ERROR(List->DeviceList(nullptr, &Count, TRUE)) || Count == 0xFF) return;
  // Room for one entry more than the reported count: a count of 4 gives 5 entries, and 5 is also
  // the count saved for the restore if the second read reports 4 again.
  UINTN Size = ((UINTN)Count + 1) * DEVICE_CONNECTION_LIST_ENTRY_SIZE;
  VOID *Saved = PoolAllocZero(Size);
  if (Saved == nullptr) return;
  UINT8 ReadCount = Count;
  if (EFI_ERROR(List->DeviceList(Saved, &ReadCount, TRUE)) || ReadCount > Count) {
    PoolFree(Saved);
    return;
  }
  gSavedDeviceList = Saved;
  gSavedDeviceCount = (UINT8)(ReadCount + 1);
  gDeviceListChanged = TRUE;
  // DeviceList takes the count by address, so it gets a local copy and the const policy keeps its
  // own value.
  UINT8 PartialCount = Policy->UsbPartialDeviceCount;
  List->DeviceList(Policy->UsbPartialDeviceList, &PartialCount, FALSE);
}

void Ps2Connect(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Base = 0, Sub = 0;
    EFI_DEVICE_PATH_PROTOCOL *BridgePath = HandleDevicePath(Handles[Index]);
    if (!PciClassRead(PciIoOf(Handles[Index]), &Base, &Sub) || Base != kClassBridge || Sub != kSubClassIsaBridge ||
        BridgePath == nullptr)
      continue;
    // FALSE connects the bridge without recursing into its children; the keyboard and mouse are
    // then connected by path below.
    BootServices()->ConnectController(Handles[Index], nullptr, nullptr, FALSE);
    static constexpr UINT32 kDevices[] = {kPnpKeyboard, kPnpMouse};
    for (UINT32 Hid : kDevices) {
      ACPI_HID_DEVICE_PATH Node;
      Node.Header.Type = ACPI_DEVICE_PATH;
      Node.Header.SubType = ACPI_DP;
      DevPathSetNodeLength(&Node.Header, sizeof(Node));
      Node.HID = Hid;
      Node.UID = 0;
      // Builds a new path and leaves the bridge's own as it is: PciRoot(0)/Pci(31,0) becomes that
      // path followed by the PNP0303 node, and in the next round by PNP0F03.
      EFI_DEVICE_PATH_PROTOCOL *Path = DevPathAppendNode(BridgePath, &Node.Header);
      DevicePathConnect(Path);
      PoolFree(Path);
    }
    IsaBridgeRecord(Handles[Index], BridgePath);
  }
  PoolFree(Handles);
}

BOOLEAN PathHasSerialPort(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node)) {
    if (DevPathNodeType(Node) != ACPI_DEVICE_PATH || DevPathNodeLength(Node) < sizeof(ACPI_HID_DEVICE_PATH)) continue;
    UINT32 Hid = 0;
    // Copied bytewise because device path nodes are packed and HID may lie at an unaligned
    // address.
    MemCopy(&Hid, reinterpret_cast<const UINT8 *>(Node) + offsetof(ACPI_HID_DEVICE_PATH, HID), sizeof(Hid));
    if (Hid == kPnpSerial) return TRUE;
  }
  return FALSE;
}

// Covers two groups of ports: PCI serial controllers, connected by handle and then by path, and
// handles with the SIO protocol whose device path contains a PNP0501 node.
void SerialConnect(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Base = 0, Sub = 0;
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[Index]);
    if (!PciClassRead(PciIoOf(Handles[Index]), &Base, &Sub) || Base != kClassCommunication || Sub != kSubClassSerial ||
        Path == nullptr)
      continue;
    BootServices()->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    DevicePathConnect(Path);
  }
  PoolFree(Handles);

  Count = 0;
  Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiSioProtocolGuid, nullptr, &Count, &Handles)))
    return;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[Index]);
    if (Path != nullptr && PathHasSerialPort(Path))
      BootServices()->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  PoolFree(Handles);
}

}  // namespace

void FastBootConsoleConnect(const FAST_BOOT_POLICY *Policy) {
  if (Policy == nullptr) return;
  ReportProgressCode(kLocalConsoleProgress);
  VideoConnect(Policy);
  ConsoleStartedSignal(u"ConOutDev", &gConOutStartedProtocolGuid);
  ReportProgressCode(kKeyboardProgress);
  if (Policy->UsbSupportMode != FAST_BOOT_USB_NONE) {
    // The list has to be exchanged before UsbHostConnectStep connects the host controllers,
    // otherwise they would be started while the full list is still in place.
    if (Policy->UsbSupportMode == FAST_BOOT_USB_PARTIAL) UsbPartialSupport(Policy);
    UsbHostConnectStep();
  }
  if (Policy->ConnectPs2 != 0) Ps2Connect();
  if (Policy->ConnectSerial != 0) SerialConnect();
  ConsoleStartedSignal(u"ConInDev", &gConInStartedProtocolGuid);
}

void FastBootUsbStateSet(UINT8 Value) {
  // gUsbStateSaved is not touched, so a later restore still brings back the saved byte.
  if (gUsbStateByte != nullptr) *gUsbStateByte = Value;
}

void FastBootUsbRestore(void) {
  if (gUsbStateByte != nullptr) *gUsbStateByte = gUsbStateSaved;
  if (!gDeviceListChanged) return;
  auto *List = ProtocolLocate<DEVICE_CONNECTION_LIST_PROTOCOL>(gDeviceConnectionListProtocolGuid);
  if (List != nullptr && List->DeviceList != nullptr) {
    // The list goes back before the host controllers are disconnected, so that a later connection
    // starts with the saved list in place.
    List->DeviceList(gSavedDeviceList, &gSavedDeviceCount, FALSE);
    UINTN Count = 0;
    EFI_HANDLE *Handles = PciIoHandles(&Count);
    for (UINTN Index = 0; Index < Count; Index++) {
      UINT8 Base = 0, Sub = 0;
      if (PciClassRead(PciIoOf(Handles[Index]), &Base, &Sub) && Base == kClassSerialBus && Sub == kSubClassUsb)
        BootServices()->DisconnectController(Handles[Index], nullptr, nullptr);
    }
    PoolFree(Handles);
  }
  // Done even if the protocol can no longer be found: with the flag cleared, a second call stops
  // at the test above and a new partial setup can save the list again.
  PoolFree(gSavedDeviceList);
  gSavedDeviceList = nullptr;
  gSavedDeviceCount = 0;
  gDeviceListChanged = FALSE;
}

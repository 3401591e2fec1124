/*
 * Connects the devices a fast boot needs and checks that the recorded last boot device still
 * answers. ConnectPciFiltered and ConnectStorageController bring up controllers as the policy
 * asks; the two verify functions then connect the recorded path, locate its block device and test
 * it. BootDeviceConnect leaves SATA and ATAPI paths alone, so the storage controller has to be
 * connected before a verification. Two things outlive a call: the bridge list that lets NVMe
 * controllers past the skip table, and the legacy disk handle that the launch reads later.
 */
#include "boot_select/fast_boot/connection.h"

#include "boot_select/connection/device_path_connect.h"
#include "boot_select/connection/pci_devices.h"
#include "boot_select/context/setup_variables.h"
#include "boot_select/fast_boot/fast_boot_state.h"
#include "boot_select/fast_boot/records.h"
#include "boot_select/options/launch.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/variables.h"
#include "uefi/csm/legacy_bios.h"
#include "uefi/guids.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/vendor_guids.h"

namespace {

// A PCI-to-PCI bridge at bus 0, device 1 remembered by the NVMe rule: its bus numbers.
struct BRIDGE_BUSES {
  UINT8 Primary;
  UINT8 Secondary;
  UINT8 Subordinate;
  // Zeroed by BridgeRemember, because duplicates are found by comparing all 24 bytes of an entry.
  UINT8 Reserved[21];
};
static_assert(sizeof(BRIDGE_BUSES) == 24, "bridge list entry");

// A pool array of gBridgeCount entries. It survives from one ConnectPciFiltered pass to the next,
// so a later pass also matches bridges found earlier.
MODULE_STATE BRIDGE_BUSES *gBridges;
MODULE_STATE UINTN gBridgeCount;
// Set by VerifyLegacyBootDevice as soon as the block device is located, before its remaining
// checks. A non-NULL value therefore does not mean that the verification succeeded.
MODULE_STATE EFI_HANDLE gLegacyDevice;

constexpr UINT8 kClassMassStorage = 0x01;
constexpr UINT8 kSubClassIde = 0x01;
constexpr UINT8 kSubClassRaid = 0x04;
constexpr UINT8 kSubClassSata = 0x06;
constexpr UINT8 kSubClassNvme = 0x08;
constexpr UINT8 kInterfaceNvme = 0x02;
constexpr UINT8 kClassNetwork = 0x02;
constexpr UINT8 kClassBridge = 0x06;
constexpr UINT8 kSubClassPciBridge = 0x04;
constexpr UINT8 kClassSerialBus = 0x0C;
constexpr UINT8 kSubClassUsb = 0x03;
// As the second byte of a skip table pair, this matches whatever subclass the function has.
constexpr UINT8 kSkipAnySubClass = 0xFF;
// In a PCI-to-PCI bridge header the primary, secondary and subordinate bus numbers are consecutive
// bytes from here, so one 32-bit read fetches all three.
constexpr UINT32 kBridgeBusesOffset = 0x18;

// Splits the bus number register and appends it unless the same entry is already there. 0x00030100
// gives primary 0, secondary 1, subordinate 3; the top byte is dropped. When the list cannot grow,
// the bridge is simply not remembered.
void BridgeRemember(UINT32 Buses) {
  BRIDGE_BUSES Entry;
  MemFill(&Entry, sizeof(Entry), 0);
  Entry.Primary = (UINT8)Buses;
  Entry.Secondary = (UINT8)(Buses >> 8);
  Entry.Subordinate = (UINT8)(Buses >> 16);
  for (UINTN Index = 0; Index < gBridgeCount; Index++)
    if (MemCompare(&gBridges[Index], &Entry, sizeof(Entry)) == 0) return;
  // The result goes to a local first: gBridges and the count change only once the larger array
  // exists and its new last entry is filled.
  auto *Grown = static_cast<BRIDGE_BUSES *>(
      PoolRealloc(gBridgeCount * sizeof(Entry), (gBridgeCount + 1) * sizeof(Entry), gBridges));
  if (Grown == nullptr) return;
  Grown[gBridgeCount] = Entry;
  gBridges = Grown;
  gBridgeCount++;
}

// The NVMe rule: TRUE for an NVMe controller on a bus behind a remembered bridge; remembers the
// bridges at bus 0, device 1 on the way.
BOOLEAN NvmeForceConnect(EFI_PCI_IO_PROTOCOL *PciIo, UINTN Bus, UINTN Device, UINT8 Base, UINT8 Sub,
                         UINT8 Interface) {
  // A bridge is only recorded, not forced, so the skip table still applies to it. The controllers
  // behind it match only if the bridge was read before them, in this pass or an earlier one.
  if (Base == kClassBridge && Sub == kSubClassPciBridge && Bus == 0 && Device == 1) {
    UINT32 Buses = 0;
    if (!EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, kBridgeBusesOffset, 1, &Buses))) BridgeRemember(Buses);
    return FALSE;
  }
  if (Base != kClassMassStorage || Sub != kSubClassNvme || Interface != kInterfaceNvme) return FALSE;
  // Both ends of the range count: with secondary 1 and subordinate 3, controllers on buses 1, 2
  // and 3 are forced and one on bus 4 is not.
  for (UINTN Index = 0; Index < gBridgeCount; Index++)
    if (Bus >= gBridges[Index].Secondary && Bus <= gBridges[Index].Subordinate) return TRUE;
  return FALSE;
}

// The table is a run of base class and subclass byte pairs. The bytes 01 FF 0C 03 skip all mass
// storage and the USB controllers. An odd last byte is ignored, since a size of 5 gives 2 pairs,
// and without a table nothing is skipped.
BOOLEAN SkipTableNames(const FAST_BOOT_POLICY *Policy, UINT8 Base, UINT8 Sub) {
  if (Policy->SkipClassTable == nullptr) return FALSE;
  UINT64 Pairs = Policy->SkipClassTableSize / 2;
  for (UINT64 Index = 0; Index < Pairs; Index++) {
    UINT8 SkipBase = Policy->SkipClassTable[2 * Index];
    UINT8 SkipSub = Policy->SkipClassTable[2 * Index + 1];
    if (SkipBase == Base && (SkipSub == Sub || SkipSub == kSkipAnySubClass)) return TRUE;
  }
  return FALSE;
}

// The walk ends at the first end node and checks no lengths itself, so Path must be well formed.
// The callers here get theirs from FastBootLastPath, which tests that.
BOOLEAN PathHasNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node))
    if (DevPathNodeType(Node) == Type && DevPathNodeSubType(Node) == SubType) return TRUE;
  return FALSE;
}

// SATA and ATAPI disks were connected with their controller; everything else is connected here.
void BootDeviceConnect(EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (PathHasNode(Path, MESSAGING_DEVICE_PATH, MSG_SATA_DP) || PathHasNode(Path, MESSAGING_DEVICE_PATH, MSG_ATAPI_DP))
    return;
  DevicePathConnect(Path);
}

// Makes a separate pass over the PCI functions for each subclass: IDE, then SATA, then RAID. NVMe
// is not among them.
void ConnectAllStorage(void) {
  static constexpr UINT8 kSubClasses[] = {kSubClassIde, kSubClassSata, kSubClassRaid};
  for (UINT8 Sub : kSubClasses) ConnectPciClass(kClassMassStorage, Sub);
}

}  // namespace

// The result points into the policy and is not a copy, so callers must not free it. The path is
// tested again on each call.
EFI_DEVICE_PATH_PROTOCOL *FastBootLastPath(void) {
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  if (Policy == nullptr || Policy->LastBootDevicePath == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = Policy->LastBootDevicePath;
  return EFI_ERROR(DevPathIsWellFormed(Path)) ? nullptr : Path;
}

// Looks at the first node only. The length test comes before the GUID is read: the node needs its
// 4-byte header and the 16-byte GUID, 20 bytes in all.
BOOLEAN PathNamesBuiltinImage(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || DevPathNodeType(Path) != MEDIA_DEVICE_PATH || DevPathNodeSubType(Path) != MEDIA_VENDOR_DP ||
      DevPathNodeLength(Path) < sizeof(VENDOR_DEVICE_PATH))
    return FALSE;
  return MemCompare(&reinterpret_cast<const VENDOR_DEVICE_PATH *>(Path)->Guid, &gBuiltinImageMediaGuid,
                    sizeof(EFI_GUID)) == 0;
}

// Takes each PCI function through the exclusions in turn and connects what is left. A function
// whose location or class cannot be read is passed over, and the result of a connection is ignored
// so that one failing controller does not hold up the rest.
void ConnectPciFiltered(void) {
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  if (Policy == nullptr) return;
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  if (Handles == nullptr) return;
  auto *PchSetup = static_cast<PCH_SETUP_VARIABLE *>(PoolAlloc(sizeof(PCH_SETUP_VARIABLE)));
  // Both settings must be 1. If the buffer or the variable cannot be had, the rule is off and the
  // skip table applies without exception.
  BOOLEAN NvmeRule = PchSetup != nullptr && !EFI_ERROR(PchSetupVariableRead(PchSetup, nullptr)) &&
                     PchSetup->NvmeForceConnectA == 1 && PchSetup->NvmeForceConnectB == 1;
  PoolFree(PchSetup);

  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = PciIoOf(Handles[Index]);
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (PciIo == nullptr || EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) continue;
    // Tested before the class is read, so neither the NVMe rule nor the skip table has a say over
    // this function.
    if (Segment == 0 && Bus == 0 && Device == 22 && Function == 4) continue;
    UINT32 ClassDword = 0;
    // The dword holds the revision in its low byte, then interface, subclass and base class.
    // 0x01080203 is revision 3, interface 2, subclass 8, base class 1: an NVMe controller.
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PCI_REVISION_ID_OFFSET, 1, &ClassDword))) continue;
    UINT8 Interface = (UINT8)(ClassDword >> 8);
    UINT8 Sub = (UINT8)(ClassDword >> 16);
    UINT8 Base = (UINT8)(ClassDword >> 24);
    // With the rule off NvmeForceConnect is not called at all, so no bridges are recorded either.
    BOOLEAN Force = NvmeRule && NvmeForceConnect(PciIo, Bus, Device, Base, Sub, Interface);
    if (!Force && SkipTableNames(Policy, Base, Sub)) continue;
    if (Policy->UsbSupportMode == FAST_BOOT_USB_NONE && Base == kClassSerialBus && Sub == kSubClassUsb) continue;
    // Without recursion the network controller gets its own driver, but the child handles that
    // driver creates are not connected in turn.
    BOOLEAN Recursive = !(Base == kClassNetwork && Policy->ConnectNetworkRecursive == 0);
    BootServices()->ConnectController(Handles[Index], nullptr, nullptr, Recursive);
  }
  PoolFree(Handles);
}

void ConnectPciClass(UINT8 BaseClass, UINT8 SubClass) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Base = 0, Sub = 0;
    if (!PciClassRead(PciIoOf(Handles[Index]), &Base, &Sub) || Base != BaseClass || Sub != SubClass) continue;
    BootServices()->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  PoolFree(Handles);
}

// In last-device mode the path leads to the PCI controller, and its class decides how much is
// connected. An unknown mode, an unreadable class or a class other than RAID, SATA or IDE connects
// nothing and still returns EFI_SUCCESS.
EFI_STATUS ConnectStorageController(void) {
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  if (Policy == nullptr) return EFI_NOT_FOUND;
  if (Policy->StorageConnectMode == FAST_BOOT_STORAGE_ALL) {
    ConnectAllStorage();
    return EFI_SUCCESS;
  }
  if (Policy->StorageConnectMode != FAST_BOOT_STORAGE_LAST_DEVICE) return EFI_SUCCESS;

  EFI_DEVICE_PATH_PROTOCOL *Path = FastBootLastPath();
  if (Path == nullptr) return EFI_NOT_FOUND;
  // A built-in image does not sit behind a PCI storage controller, so there is nothing to locate.
  if (PathNamesBuiltinImage(Path)) return EFI_SUCCESS;
  // LocateDevicePath moves the pointer it is given past the part it matched. Path itself must stay
  // at the start for DevicePathConnect below.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Controller = nullptr;
  EFI_STATUS Status = BootServices()->LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &Controller);
  if (EFI_ERROR(Status)) return Status;
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  Status = BootServices()->HandleProtocol(Controller, &gEfiPciIoProtocolGuid, (VOID **)&PciIo);
  if (EFI_ERROR(Status)) return Status;
  UINT16 Class = 0;
  // Read as 16 bits, the subclass is the low byte and the base class the high one, so a SATA
  // controller reads as 0x0106.
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, PCI_SUBCLASS_OFFSET, 1, &Class))) return EFI_SUCCESS;
  // A RAID controller brings up all IDE, SATA and RAID controllers, while SATA and IDE connect
  // only the recorded path.
  if (Class == ((kClassMassStorage << 8) | kSubClassRaid)) {
    ConnectAllStorage();
  } else if (Class == ((kClassMassStorage << 8) | kSubClassSata) || Class == ((kClassMassStorage << 8) | kSubClassIde)) {
    DevicePathConnect(Path);
  }
  return EFI_SUCCESS;
}

// Only the first file path node supplies the name; later ones are not joined to it. Path must be
// well formed, as the name length is the node length less its header, without a check for a
// shorter node.
EFI_STATUS FileOpensOnDevice(EFI_HANDLE Device, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (Node != nullptr && !DevPathIsEndType(Node) &&
         !(DevPathNodeType(Node) == MEDIA_DEVICE_PATH && DevPathNodeSubType(Node) == MEDIA_FILEPATH_DP))
    Node = DevPathNextNode(Node);
  if (Node == nullptr || DevPathIsEndType(Node)) return EFI_DEVICE_ERROR;

  // The node's name, copied aligned and closed by a NUL whatever the node holds.
  UINTN NameBytes = DevPathNodeLength(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  // An odd last byte is dropped: 11 name bytes give 5 characters in a zeroed buffer of 6, so the
  // terminating NUL is there even if the node lacks one.
  UINTN NameChars = NameBytes / sizeof(CHAR16);
  auto *Name = static_cast<CHAR16 *>(PoolAllocZero((NameChars + 1) * sizeof(CHAR16)));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Name, reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), NameChars * sizeof(CHAR16));

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = BootServices()->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  // Each call runs only if the one before it succeeded, so Status keeps the first failure. The
  // root is closed whether or not the file opened.
  if (!EFI_ERROR(Status)) Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (!EFI_ERROR(Status)) {
    Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Status)) File->Close(File);
    Root->Close(Root);
  }
  PoolFree(Name);
  return Status;
}

EFI_STATUS VerifyUefiBootDevice(void) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FastBootLastPath();
  if (Path == nullptr) return EFI_NOT_FOUND;
  // A built-in image has no block device to check. Its load step runs here instead, and its
  // outcome does not affect the result.
  if (PathNamesBuiltinImage(Path)) {
    BuiltinLoadFileStep();
    return EFI_SUCCESS;
  }
  BootDeviceConnect(Path);
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Device = nullptr;
  // This finds the closest handle on the path. If the partition is gone, the whole disk may match
  // instead; the file check then fails unless that handle carries a file system with the file.
  EFI_STATUS Status = BootServices()->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Device);
  if (EFI_ERROR(Status)) return Status;
  return FileOpensOnDevice(Device, Path);
}

// On success with a non-NULL *Serial the caller owns the buffer and must free it. The bytes keep
// the order of the IDENTIFY data, where ATA swaps each pair of characters, so they can be compared
// only with a serial stored the same way.
EFI_STATUS DiskSerialRead(EFI_HANDLE Device, UINT8 **Serial) {
  *Serial = nullptr;
  EFI_DISK_INFO_PROTOCOL *DiskInfo = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Device, &gEfiDiskInfoProtocolGuid, (VOID **)&DiskInfo)) ||
      DiskInfo == nullptr)
    return EFI_SUCCESS;
  if (MemCompare(&DiskInfo->Interface, &gEfiDiskInfoIdeInterfaceGuid, sizeof(EFI_GUID)) != 0 &&
      MemCompare(&DiskInfo->Interface, &gEfiDiskInfoAhciInterfaceGuid, sizeof(EFI_GUID)) != 0)
    return EFI_SUCCESS;
  auto *Copy = static_cast<UINT8 *>(PoolAlloc(FAST_BOOT_HDD_SERIAL_SIZE));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8 Identify[512];
  // Cleared first, so that bytes the device does not fill in read as zero.
  MemFill(Identify, sizeof(Identify), 0);
  UINT32 Size = sizeof(Identify);
  EFI_STATUS Status = DiskInfo->Identify(DiskInfo, Identify, &Size);
  if (EFI_ERROR(Status)) {
    PoolFree(Copy);
    return Status;
  }
  MemCopy(Copy, Identify + FAST_BOOT_HDD_SERIAL_OFFSET, FAST_BOOT_HDD_SERIAL_SIZE);
  *Serial = Copy;
  return EFI_SUCCESS;
}

EFI_HANDLE FastBootLegacyDevice(void) { return gLegacyDevice; }

// Goes from cheap tests to costly ones: path class and USB mode, then the block device, the legacy
// BIOS and finally the disk serial. Failures found before the device is located leave
// gLegacyDevice as it was.
EFI_STATUS VerifyLegacyBootDevice(void) {
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  EFI_DEVICE_PATH_PROTOCOL *Path = FastBootLastPath();
  if (Policy == nullptr || Path == nullptr) return EFI_NOT_FOUND;
  BOOLEAN Usb = FALSE;
  if (!ClassifyFastBootPath(Path, DevPathSizeUnchecked(Path), &Usb, nullptr)) return EFI_NOT_FOUND;
  if (Usb && Policy->UsbSupportMode == FAST_BOOT_USB_NONE) return EFI_NOT_FOUND;
  BootDeviceConnect(Path);

  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Status = BootServices()->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Device);
  if (EFI_ERROR(Status)) return Status;
  gLegacyDevice = Device;
  VOID *BlockIo = nullptr;
  // Only the presence of the protocol matters; the interface is not used.
  Status = BootServices()->HandleProtocol(Device, &gEfiBlockIoProtocolGuid, &BlockIo);
  if (EFI_ERROR(Status)) return Status;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  Status = BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, (VOID **)&LegacyBios);
  if (EFI_ERROR(Status)) return Status;
  UINT16 HddCount = 0, BbsCount = 0;
  HDD_INFO *HddInfo = nullptr;
  BBS_TABLE *Table = nullptr;
  // Called for its status alone. The counts and tables it returns are not read here.
  if (LegacyBios == nullptr || LegacyBios->GetBbsInfo == nullptr ||
      EFI_ERROR(LegacyBios->GetBbsInfo(LegacyBios, &HddCount, &HddInfo, &BbsCount, &Table)))
    return EFI_NOT_FOUND;
  if (Policy->StorageConnectMode == FAST_BOOT_STORAGE_NONE) return EFI_SUCCESS;

  UINT8 *Serial = nullptr;
  Status = DiskSerialRead(Device, &Serial);
  // A disk that offers no serial, such as one without an IDE or AHCI interface, passes here with
  // EFI_SUCCESS and is not compared.
  if (EFI_ERROR(Status) || Serial == nullptr) return Status;
  UINTN StoredSize = 0;
  VOID *Stored = nullptr;
  Status = VarReadGrow(u"FastBootHddSerial", &gFastBootVariableGuid, nullptr, &StoredSize, &Stored);
  if (!EFI_ERROR(Status) && StoredSize == 0) Status = EFI_NOT_FOUND;
  // The size is compared first, so MemCompare runs only on a stored value of the full length. A
  // missing, empty or different serial all fail the verification.
  if (!EFI_ERROR(Status) &&
      (StoredSize != FAST_BOOT_HDD_SERIAL_SIZE || MemCompare(Stored, Serial, FAST_BOOT_HDD_SERIAL_SIZE) != 0))
    Status = EFI_NOT_FOUND;
  PoolFree(Stored);
  PoolFree(Serial);
  return Status;
}

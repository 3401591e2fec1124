#include "boot_select/boot_options/enumeration.h"

#include "boot_select/boot_options/description.h"
#include "boot_select/boot_options/driver_strings.h"
#include "boot_select/boot_options/loader_options.h"
#include "boot_select/connection/rom_policy.h"
#include "boot_select/context/boot_option_list.h"
#include "boot_select/platform/setup_steps.h"
#include "boot_select/context/load_option.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "uefi/csm/legacy_bios.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/vendor_guids.h"

namespace {

// Stored options are deleted: a malformed one at load, one bound to no device after binding. It
// relies on the device-name builders (without them every option with a device name element
// would be unbound) and on the write-back of the boot order (which rewrites the group and
// protected options deleted here). Turned off, a malformed option is skipped and an unbound one
// stays in the list (and so in "BootOrder") as it was.
constexpr BOOLEAN kStoredOptionDeletion = TRUE;

// Set when this boot's picture of the devices may be short of what is there (a lookup failed
// for another reason than absence, the BBS table could not be had, pool ran out): an option
// that found no device is then kept rather than deleted.
MODULE_STATE BOOLEAN gDevicesIncomplete;
// The pool failures counted when the option list was loaded (foundation/pool.h).
MODULE_STATE UINTN gPoolFailuresAtLoad;

BOOLEAN DeletionAllowed(void) {
  return kStoredOptionDeletion && !gDevicesIncomplete && PoolFailureCount() == gPoolFailuresAtLoad;
}

// The handles with Protocol; NULL and 0 when there are none. Any failure but absence marks the
// device picture incomplete.
EFI_HANDLE *HandlesWith(const EFI_GUID *Protocol, UINTN *Count) {
  *Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BootServices()->LocateHandleBuffer(ByProtocol, Protocol, nullptr, Count, &Handles);
  if (EFI_ERROR(Status) || Handles == nullptr) {
    if (Status != EFI_NOT_FOUND) gDevicesIncomplete = TRUE;
    *Count = 0;
    PoolFree(Handles);
    return nullptr;
  }
  return Handles;
}

void DeviceAdd(EFI_HANDLE Handle, UINT16 BbsIndex, BBS_TABLE *Entry) {
  if (BootDeviceAppend(Handle, BbsIndex, Entry) == nullptr) gDevicesIncomplete = TRUE;
}

void DevicesWith(const EFI_GUID *Protocol) {
  UINTN Count;
  EFI_HANDLE *Handles = HandlesWith(Protocol, &Count);
  for (UINTN Index = 0; Index < Count; Index++) DeviceAdd(Handles[Index], kBbsIndexNone, nullptr);
  PoolFree(Handles);
}

EFI_LEGACY_BIOS_PROTOCOL *LegacyBios(void) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(Interface);
}

// The EFI handle a BBS entry names in its IBV1 and IBV2 fields.
EFI_HANDLE BbsEntryHandle(const BBS_TABLE *Entry) {
  UINT64 Value = (UINT64)Entry->IBV1 | (UINT64)Entry->IBV2 << 32;
  return (EFI_HANDLE)(UINTN)Value;
}

void LegacyDevicesAdd(void) {
  EFI_LEGACY_BIOS_PROTOCOL *Bios = LegacyBios();
  if (Bios == nullptr) return;
  UINT16 HddCount = 0, BbsCount = 0;
  HDD_INFO *HddInfo = nullptr;
  BBS_TABLE *Table = nullptr;
  if (EFI_ERROR(Bios->GetBbsInfo(Bios, &HddCount, &HddInfo, &BbsCount, &Table))) {
    gDevicesIncomplete = TRUE;
    return;
  }
  if (Table == nullptr) return;
  for (UINT16 Index = 0; Index < BbsCount; Index++) {
    BBS_TABLE *Entry = &Table[Index];
    if (Entry->BootPriority == BBS_IGNORE_ENTRY) continue;
    DeviceAdd(BbsEntryHandle(Entry), Index, Entry);
  }
}

const EFI_DEVICE_PATH_PROTOCOL *RecordPath(const BootOptionRecord *Record) { return Record->FilePathList; }

// TRUE when Node is a hardware vendor node of at least Length bytes naming Guid.
BOOLEAN IsVendorNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Available, const EFI_GUID &Guid, UINTN Length) {
  if (Available < sizeof(VENDOR_DEVICE_PATH) || DevPathNodeType(Node) != HARDWARE_DEVICE_PATH ||
      DevPathNodeSubType(Node) != HW_VENDOR_DP || DevPathNodeLength(Node) < Length ||
      DevPathNodeLength(Node) > Available)
    return FALSE;
  EFI_GUID Found;
  MemCopy(&Found, reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(Found));
  return GuidEqual(Found, Guid);
}

}  // namespace

BOOLEAN StoredOptionDeletionOn(void) { return kStoredOptionDeletion; }

// ---- ISA bridges ---------------------------------------------------------------------------------

void IsaBridgesConnectStep(void) {
  UINTN Count;
  EFI_HANDLE *Handles = HandlesWith(&gEfiPciIoProtocolGuid, &Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, &Interface))) continue;
    auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
    UINT32 Dword = 0;
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PCI_REVISION_ID_OFFSET, 1, &Dword))) continue;
    // Base class 0x06 (bridge) at byte 0x0B, subclass 0x01 (ISA) at byte 0x0A.
    if ((Dword >> 24) == 0x06 && ((Dword >> 16) & 0xFF) == 0x01)
      BootServices()->ConnectController(Handles[Index], nullptr, nullptr, FALSE);
  }
  PoolFree(Handles);
}

// ---- The lists ---------------------------------------------------------------------------------

void BootListsResetStep(void) {
  // The driver's strings are registered first: descriptions built from here on use them.
  StringPackageRegister(BootStringPackageSlot());
  BootListsEmpty();
  gDevicesIncomplete = FALSE;
}

// ---- Loading "BootOrder" ---------------------------------------------------------------------------------

void BootOptionsLoadStep(void) {
  gPoolFailuresAtLoad = PoolFailureCount();
  OPTION_BUFFER Order = {};
  UINTN OrderSize = 0;
  if (EFI_ERROR(OptionBufferRead(&Order, u"BootOrder", &gEfiGlobalVariableGuid, &OrderSize))) {
    OptionBufferFree(&Order);
    return;
  }
  OPTION_BUFFER Option = {};
  UINT32 Counter = 256;
  const UINTN Entries = OrderEntryCount(OrderSize);
  for (UINTN Index = 0; Index < Entries; Index++) {
    UINT16 Number;
    MemCopy(&Number, static_cast<UINT8 *>(Order.Data) + Index * sizeof(UINT16), sizeof(Number));
    // The upper-case name first; the lower-case one only when that variable is not there.
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    LoadOptionName(LoadOptionBoot, Number, Name);
    UINTN Size = 0;
    EFI_STATUS Status = OptionBufferRead(&Option, Name, &gEfiGlobalVariableGuid, &Size);
    if (Status == EFI_NOT_FOUND) {
      LoadOptionName(LoadOptionBootLower, Number, Name);
      Status = OptionBufferRead(&Option, Name, &gEfiGlobalVariableGuid, &Size);
    }
    if (EFI_ERROR(Status)) continue;
    if (!BootOptionIsValid(Option.Data, Size)) {
      if (kStoredOptionDeletion) RuntimeServices()->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
      continue;
    }
    BootOptionParse(Option.Data, Size, Number, &Counter);
  }
  OptionBufferFree(&Option);
  OptionBufferFree(&Order);
}

// ---- The absent-device marker ---------------------------------------------------------------------------------

void AbsentMarkerStripStep(void) {
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
    const EFI_DEVICE_PATH_PROTOCOL *List = RecordPath(Record);
    if (List == nullptr || !IsVendorNode(List, Record->FilePathListLength, gAbsentDeviceMarkerGuid, sizeof(VENDOR_DEVICE_PATH)))
      continue;
    const UINTN Marker = BootOptionElementSize(List, Record->FilePathListLength);
    if (Marker != 0 && Record->FilePathListLength > Marker) {
      auto *Bytes = reinterpret_cast<UINT8 *>(Record->FilePathList);
      MemCopy(Bytes, Bytes + Marker, Record->FilePathListLength - Marker);
      Record->FilePathListLength -= Marker;
    }
    if (!BootOptionIsLegacy(Record)) Record->Attributes &= ~(UINT32)LOAD_OPTION_HIDDEN;
  }
}

// ---- Boot devices ---------------------------------------------------------------------------------

void BootDevicesCollectStep(void) {
  DevicesWith(&gEfiLoadFileProtocolGuid);
  DevicesWith(&gEfiSimpleFileSystemProtocolGuid);
  LegacyDevicesAdd();
}

// ---- Device filters ---------------------------------------------------------------------------

void BootDevicesFilterStep(void) {
  BootDeviceRecord *Next;
  for (BootDeviceRecord *Device = BootDevices()->First; Device != nullptr; Device = Next) {
    Next = Device->Next;
    if (BootDeviceModeFilter(Device) || BootDeviceFilter(Device)) BootDeviceRemove(Device);
  }
}

// ---- Matching devices to options --------------------------------------------------------------

namespace {

UINT8 NodeU8(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN At) { return reinterpret_cast<const UINT8 *>(Node)[At]; }
UINT16 NodeU16(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN At) {
  return (UINT16)(NodeU8(Node, At) | NodeU8(Node, At + 1) << 8);
}
UINT32 NodeU32(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN At) {
  return (UINT32)NodeU16(Node, At) | (UINT32)NodeU16(Node, At + 2) << 16;
}

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType, UINTN MinLength) {
  return DevPathNodeType(Node) == Type && DevPathNodeSubType(Node) == SubType && DevPathNodeLength(Node) >= MinLength;
}

// The legacy identity node: a vendor node of 26 bytes holding bus, device, function, class,
// subclass and instance number after its GUID.
constexpr UINTN kLegacyIdentityNodeSize = sizeof(VENDOR_DEVICE_PATH) + 6;
// A device name node holds at least its NUL.
constexpr UINTN kDeviceNameNodeMinSize = sizeof(VENDOR_DEVICE_PATH) + sizeof(CHAR16);

struct LEGACY_IDENTITY {
  UINT8 Bus, Device, Function, Class, SubClass, Instance;
};

// The handle's device path when it has a well-formed one; NULL otherwise.
EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(EFI_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface)) || Interface == nullptr)
    return nullptr;
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  return EFI_ERROR(DevPathIsWellFormed(Path)) ? nullptr : Path;
}

template <class T>
T *ProtocolOf(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (Handle == nullptr || EFI_ERROR(BootServices()->HandleProtocol(Handle, Guid, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

// The number of entries right before Entry that describe the same device (bus, device,
// function, class, subclass and EFI handle): it tells several drives of one controller apart.
UINT8 LegacyInstance(const BBS_TABLE *Entry, UINT16 Index) {
  const BBS_TABLE *Table = Entry - Index;
  UINT8 Count = 0;
  for (UINT16 At = Index; At > 0; At--) {
    const BBS_TABLE *Before = &Table[At - 1];
    if (Before->Bus != Entry->Bus || Before->Device != Entry->Device || Before->Function != Entry->Function ||
        Before->Class != Entry->Class || Before->SubClass != Entry->SubClass || Before->IBV1 != Entry->IBV1 ||
        Before->IBV2 != Entry->IBV2)
      break;
    Count++;
  }
  return Count;
}

LEGACY_IDENTITY IdentityOf(const BBS_TABLE *Entry, UINT16 Index) {
  return {(UINT8)Entry->Bus,   (UINT8)Entry->Device,   (UINT8)Entry->Function,
          Entry->Class,        Entry->SubClass,        LegacyInstance(Entry, Index)};
}

BOOLEAN SameIdentity(const EFI_DEVICE_PATH_PROTOCOL *Node, const BootDeviceRecord *Device, BOOLEAN CompareBus) {
  const BBS_TABLE *Entry = Device->BbsEntry;
  const LEGACY_IDENTITY Id = IdentityOf(Entry, Device->BbsIndex);
  const UINTN At = sizeof(VENDOR_DEVICE_PATH);
  if (CompareBus ? (UINT32)NodeU8(Node, At) != Entry->Bus : NodeU8(Node, At) != 0) return FALSE;
  return NodeU8(Node, At + 1) == Id.Device && NodeU8(Node, At + 2) == Id.Function && NodeU8(Node, At + 3) == Id.Class &&
         NodeU8(Node, At + 4) == Id.SubClass && NodeU8(Node, At + 5) == Id.Instance;
}

BOOLEAN IsLegacyIdentityNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsVendorNode(Node, DevPathNodeLength(Node), gLegacyDeviceNodeGuid, kLegacyIdentityNodeSize);
}

// The first media file path node's name opens for reading on the device's volume. A name that
// is not closed by a NUL inside its node is not handed to the file system.
BOOLEAN FileOpensOnVolume(const EFI_DEVICE_PATH_PROTOCOL *Instance, EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Instance;
  while (!DevPathIsEndType(Node) && !IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0)) Node = DevPathNextNode(Node);
  if (DevPathIsEndType(Node)) return FALSE;
  const UINTN Length = DevPathNodeLength(Node);
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(CHAR16) || (Length & 1) != 0 || NodeU16(Node, Length - 2) != 0)
    return FALSE;
  auto *Volume = ProtocolOf<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, &gEfiSimpleFileSystemProtocolGuid);
  if (Volume == nullptr) return FALSE;
  // The node's name may sit unaligned: the file system gets an aligned copy.
  auto *Name = static_cast<CHAR16 *>(PoolAllocCopy(Length - sizeof(EFI_DEVICE_PATH_PROTOCOL),
                                                   reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Name == nullptr) return FALSE;
  EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
  BOOLEAN Opens = FALSE;
  EFI_STATUS Status = Volume->OpenVolume(Volume, &Root);
  if (!EFI_ERROR(Status) && Root != nullptr) {
    Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Status) && File != nullptr) {
      Opens = TRUE;
      File->Close(File);
    }
    Root->Close(Root);
  }
  // A volume that ran out of memory has not said the file is absent.
  if (Status == EFI_OUT_OF_RESOURCES) gDevicesIncomplete = TRUE;
  PoolFree(Name);
  return Opens;
}

typedef BOOLEAN (*DEVICE_MATCHER)(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device);

BOOLEAN MatchDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  if (Device->Handle == nullptr) return FALSE;
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Instance);
  EFI_HANDLE Found = nullptr;
  if (EFI_ERROR(BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found)) ||
      Found != Device->Handle)
    return FALSE;
  return DevPathIsEndType(Remaining) || IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0) ||
         IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 0);
}

BOOLEAN MatchHardDriveFile(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  if (!IsNode(Instance, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH))) return FALSE;
  auto *BlockIo = ProtocolOf<EFI_BLOCK_IO_PROTOCOL>(Device->Handle, &gEfiBlockIoProtocolGuid);
  if (BlockIo == nullptr || BlockIo->Media == nullptr || !BlockIo->Media->LogicalPartition) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(Device->Handle);
  const EFI_DEVICE_PATH_PROTOCOL *Last = Path != nullptr ? DevPathLastNode(Path) : nullptr;
  if (Last == nullptr || !IsNode(Last, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH))) return FALSE;
  const UINTN SignatureAt = offsetof(HARDDRIVE_DEVICE_PATH, Signature);
  if (NodeU32(Instance, offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber)) !=
          NodeU32(Last, offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber)) ||
      NodeU8(Instance, offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)) !=
          NodeU8(Last, offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)) ||
      MemCompare(reinterpret_cast<const UINT8 *>(Instance) + SignatureAt, reinterpret_cast<const UINT8 *>(Last) + SignatureAt,
                 16) != 0)
    return FALSE;
  return FileOpensOnVolume(Instance, Device->Handle);
}

BOOLEAN MatchFileOnVolume(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  return IsNode(Instance, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0) && FileOpensOnVolume(Instance, Device->Handle);
}

BOOLEAN MatchUsbWildcard(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  if (!IsNode(Instance, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH)) ||
      NodeU16(Instance, 4) != 0xFFFF || NodeU16(Instance, 6) != 0xFFFF || NodeU8(Instance, 8) != 0xFF ||
      NodeU8(Instance, 9) != 0xFF || NodeU8(Instance, 10) != 0xFF)
    return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(Device->Handle);
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !DevPathIsEndType(Node); Node = DevPathNextNode(Node))
    if (DevPathNodeType(Node) == MESSAGING_DEVICE_PATH &&
        (DevPathNodeSubType(Node) == MSG_USB_DP || DevPathNodeSubType(Node) == MSG_USB_CLASS_DP ||
         DevPathNodeSubType(Node) == MSG_USB_WWID_DP))
      return TRUE;
  return FALSE;
}

const EFI_DEVICE_PATH_PROTOCOL *LastMessagingNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node))
    if (DevPathNodeType(Node) == MESSAGING_DEVICE_PATH) Last = Node;
  return Last;
}

BOOLEAN SameBytes(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  return DevPathNodeLength(A) == DevPathNodeLength(B) && MemCompare(A, B, DevPathNodeLength(A)) == 0;
}

BOOLEAN MatchUri(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(Device->Handle);
  if (Path == nullptr) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Mine = LastMessagingNode(Instance), *Theirs = LastMessagingNode(Path);
  if (Mine == nullptr || Theirs == nullptr || !IsNode(Mine, MESSAGING_DEVICE_PATH, MSG_URI_DP, 0) ||
      !IsNode(Theirs, MESSAGING_DEVICE_PATH, MSG_URI_DP, 0))
    return FALSE;
  // A URI node alone names any device that asks its server (an empty node) or that very URI.
  if (Mine == Instance && DevPathIsEndType(DevPathNextNode(Mine)))
    return DevPathNodeLength(Theirs) == sizeof(EFI_DEVICE_PATH_PROTOCOL) || SameBytes(Mine, Theirs);
  const EFI_DEVICE_PATH_PROTOCOL *A = Instance, *B = Path;
  for (; !DevPathIsEndType(A) && !DevPathIsEndType(B); A = DevPathNextNode(A), B = DevPathNextNode(B)) {
    if (SameBytes(A, B)) continue;
    if (DevPathNodeType(A) != DevPathNodeType(B) || DevPathNodeSubType(A) != DevPathNodeSubType(B)) return FALSE;
    const UINT8 SubType = DevPathNodeSubType(A);
    if (SubType == MSG_IPv4_DP || SubType == MSG_IPv6_DP) continue;
    if (SubType == MSG_URI_DP && DevPathNodeLength(B) == sizeof(EFI_DEVICE_PATH_PROTOCOL)) continue;
    return FALSE;
  }
  return DevPathIsEndType(A) && DevPathIsEndType(B);
}

BOOLEAN MatchBbsType(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  return IsNode(Instance, BBS_DEVICE_PATH, BBS_BBS_DP, sizeof(BBS_BBS_DEVICE_PATH)) && Device->BbsEntry != nullptr &&
         NodeU16(Instance, offsetof(BBS_BBS_DEVICE_PATH, DeviceType)) == Device->BbsEntry->DeviceType;
}

BOOLEAN MatchLegacyIdentity(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  return IsLegacyIdentityNode(Instance) && Device->BbsEntry != nullptr && SameIdentity(Instance, Device, TRUE);
}

BOOLEAN MatchLegacyPciIdentity(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  if (Device->BbsEntry == nullptr || Device->Handle != nullptr) return FALSE;
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Instance);
  EFI_HANDLE Found = nullptr;
  if (EFI_ERROR(BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found))) return FALSE;
  return !DevPathIsEndType(Remaining) && IsLegacyIdentityNode(Remaining) && SameIdentity(Remaining, Device, FALSE);
}

// A temporary record that holds only what the name builders look at: the device.
BootOptionRecord DeviceOnly(const BootDeviceRecord *Device) {
  BootOptionRecord Record = {};
  Record.DeviceHandle = Device->Handle;
  Record.BbsIndex = Device->BbsIndex;
  Record.BbsEntry = Device->BbsEntry;
  Record.OptionNumber = kOptionNumberNone;
  return Record;
}

// A device name buffer: the longest name and its NUL.
constexpr UINTN kNameCapacity = 1024;

BOOLEAN SameName(const EFI_DEVICE_PATH_PROTOCOL *Node, const CHAR16 *Name, UINTN Characters) {
  if (Characters == 0 || DevPathNodeLength(Node) != 2 * Characters + kDeviceNameNodeMinSize) return FALSE;
  return MemCompare(reinterpret_cast<const UINT8 *>(Node) + sizeof(VENDOR_DEVICE_PATH), Name,
                    2 * Characters) == 0;
}

BOOLEAN MatchDeviceName(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  // A name node is its GUID, the name and a NUL: at least 22 bytes, and a whole number of characters.
  if (!IsVendorNode(Instance, DevPathNodeLength(Instance), gDeviceNameNodeGuid, kDeviceNameNodeMinSize) ||
      (DevPathNodeLength(Instance) & 1) != 0)
    return FALSE;
  auto *Name = static_cast<CHAR16 *>(PoolAlloc(kNameCapacity * sizeof(CHAR16)));
  if (Name == nullptr) return FALSE;
  const BootOptionRecord Record = DeviceOnly(Device);
  BOOLEAN Same = SameName(Instance, Name, DeviceNameBuild(&Record, Name, kNameCapacity));
  if (!Same && Device->BbsIndex != kBbsIndexNone)
    Same = SameName(Instance, Name, DeviceNameFromBbsString(&Record, Name, kNameCapacity));
  PoolFree(Name);
  return Same;
}

constexpr DEVICE_MATCHER kMatchers[] = {
    MatchDevicePath,     MatchHardDriveFile,     MatchFileOnVolume, MatchUsbWildcard, MatchUri, MatchBbsType,
    MatchLegacyIdentity, MatchLegacyPciIdentity, MatchDeviceName,
};

BOOLEAN InstanceMatches(const EFI_DEVICE_PATH_PROTOCOL *Instance, const BootDeviceRecord *Device) {
  for (DEVICE_MATCHER Matcher : kMatchers)
    if (Matcher(Instance, Device)) return TRUE;
  return FALSE;
}

// Every instance of the element (split at each end node) is accepted by a matcher. An instance
// that cannot be copied counts, with the rest of the element, as accepted.
BOOLEAN ElementMatches(const UINT8 *Element, UINTN Size, const BootDeviceRecord *Device) {
  UINTN At = 0;
  while (At < Size) {
    UINTN End = At;
    while (!DevPathIsEndType(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Element + End)))
      End += DevPathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Element + End));
    const BOOLEAN Last = DevPathIsEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Element + End));
    auto *Copy = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAlloc(End - At + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
    if (Copy == nullptr) return TRUE;
    MemCopy(Copy, Element + At, End - At);
    DevPathSetEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Copy) + (End - At)));
    const BOOLEAN Accepted = InstanceMatches(Copy, Device);
    PoolFree(Copy);
    if (!Accepted) return FALSE;
    if (Last) break;
    At = End + DevPathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Element + End));
  }
  return TRUE;
}

// The record's elements match the device: an option the firmware keeps on every element, any
// other on its first. A record without a file path list matches nothing.
BOOLEAN RecordMatches(const BootOptionRecord *Record, const BootDeviceRecord *Device) {
  if (Record->FilePathList == nullptr || Record->FilePathListLength == 0) return FALSE;
  const auto *List = reinterpret_cast<const UINT8 *>(Record->FilePathList);
  for (UINTN At = 0; At < Record->FilePathListLength;) {
    const UINTN Size = BootOptionElementSize(List + At, Record->FilePathListLength - At);
    if (Size == 0 || !ElementMatches(List + At, Size, Device)) return FALSE;
    if (!Record->FwTagged) break;
    At += Size;
  }
  return TRUE;
}

// A legacy device binds only a legacy option; any other device binds any option.
BOOLEAN CanBindDevice(const BootDeviceRecord *Device, const BootOptionRecord *Record) {
  return Device->BbsIndex == kBbsIndexNone || BootOptionIsLegacy(Record);
}

void Bind(BootOptionRecord *Record, const BootDeviceRecord *Device) {
  Record->BbsEntry = Device->BbsEntry;
  Record->BbsIndex = Device->BbsIndex;
  Record->DeviceHandle = Device->Handle;
}

}  // namespace

void BootDevicesMatchStep(void) {
  BootDeviceRecord *Next;
  for (BootDeviceRecord *Device = BootDevices()->First; Device != nullptr; Device = Next) {
    Next = Device->Next;
    BOOLEAN Bound = FALSE;
    for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
      if (Record->GroupHeader || BootOptionIsBound(Record)) continue;
      if (!RecordMatches(Record, Device) || !CanBindDevice(Device, Record)) continue;
      Bind(Record, Device);
      Bound = TRUE;
      // A legacy device boots one option; a UEFI device may serve several.
      if (BootOptionIsLegacy(Record)) break;
    }
    if (Bound) BootDeviceRemove(Device);
  }
}

// ---- Fixed devices ----------------------------------------------------------------------------

void FixedDevicesDropStep(void) {
  BootDeviceRecord *Next;
  for (BootDeviceRecord *Device = BootDevices()->First; Device != nullptr; Device = Next) {
    Next = Device->Next;
    if (Device->Handle == nullptr || Device->BbsEntry != nullptr) continue;
    auto *BlockIo = ProtocolOf<EFI_BLOCK_IO_PROTOCOL>(Device->Handle, &gEfiBlockIoProtocolGuid);
    if (BlockIo != nullptr && BlockIo->Media != nullptr && !BlockIo->Media->RemovableMedia) BootDeviceRemove(Device);
  }
}

// ---- The elements of a firmware-maintained option ---------------------------------------------

namespace {

// A file path list under construction: whole elements appended one after another.
struct PATH_LIST {
  UINT8 *Bytes;
  UINTN Size;
  BOOLEAN Failed;  // an element could not be added: the list is not used
};

void ListAppend(PATH_LIST *List, const VOID *Element, UINTN Size) {
  if (List->Failed || Element == nullptr) {
    List->Failed = TRUE;
    return;
  }
  auto *Grown = static_cast<UINT8 *>(PoolRealloc(List->Size, List->Size + Size, List->Bytes));
  if (Grown == nullptr) {
    List->Failed = TRUE;
    return;
  }
  MemCopy(Grown + List->Size, Element, Size);
  List->Bytes = Grown;
  List->Size += Size;
}

// One node followed by End Entire.
void ListAppendNode(PATH_LIST *List, const VOID *Node, UINTN NodeSize) {
  auto *Element = static_cast<UINT8 *>(PoolAlloc(NodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Element != nullptr) {
    MemCopy(Element, Node, NodeSize);
    DevPathSetEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Element + NodeSize));
  }
  ListAppend(List, Element, NodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  PoolFree(Element);
}

void VendorNodeHeader(UINT8 *Node, const EFI_GUID &Guid, UINTN Length) {
  auto *Header = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  Header->Type = HARDWARE_DEVICE_PATH;
  Header->SubType = HW_VENDOR_DP;
  DevPathSetNodeLength(Header, Length);
  MemCopy(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), &Guid, sizeof(Guid));
}

void LegacyIdentityNode(UINT8 Node[kLegacyIdentityNodeSize], const BootOptionRecord *Record, UINT8 Bus) {
  VendorNodeHeader(Node, gLegacyDeviceNodeGuid, kLegacyIdentityNodeSize);
  const LEGACY_IDENTITY Id = IdentityOf(Record->BbsEntry, Record->BbsIndex);
  UINT8 *Data = Node + sizeof(VENDOR_DEVICE_PATH);
  Data[0] = Bus;
  Data[1] = Id.Device;
  Data[2] = Id.Function;
  Data[3] = Id.Class;
  Data[4] = Id.SubClass;
  Data[5] = Id.Instance;
}

void BuildBbsElement(const BootOptionRecord *Record, PATH_LIST *List) {
  if (List->Size != 0 || Record->BbsEntry == nullptr) return;
  // Device type, status flags 0 and an empty description.
  UINT8 Node[sizeof(BBS_BBS_DEVICE_PATH) + 1] = {BBS_DEVICE_PATH, BBS_BBS_DP, sizeof(Node), 0};
  Node[4] = (UINT8)Record->BbsEntry->DeviceType;
  Node[5] = (UINT8)(Record->BbsEntry->DeviceType >> 8);
  ListAppendNode(List, Node, sizeof(Node));
}

void BuildHandleElement(const BootOptionRecord *Record, PATH_LIST *List) {
  if (List->Size != 0 || Record->BbsEntry != nullptr || Record->DeviceHandle == nullptr) return;
  const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(Record->DeviceHandle);
  if (Path != nullptr) ListAppend(List, Path, DevPathSizeUnchecked(Path));
}

// The PCI I/O handle at segment 0 and the entry's bus, device and function; NULL when none.
EFI_HANDLE PciHandleAt(const BBS_TABLE *Entry) {
  UINTN Count;
  EFI_HANDLE *Handles = HandlesWith(&gEfiPciIoProtocolGuid, &Count);
  EFI_HANDLE Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    auto *PciIo = ProtocolOf<EFI_PCI_IO_PROTOCOL>(Handles[Index], &gEfiPciIoProtocolGuid);
    UINTN Segment, Bus, Device, Function;
    if (PciIo != nullptr && !EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function)) && Segment == 0 &&
        Bus == Entry->Bus && Device == Entry->Device && Function == Entry->Function)
      Found = Handles[Index];
  }
  PoolFree(Handles);
  return Found;
}

void BuildLegacyIdentityElement(const BootOptionRecord *Record, PATH_LIST *List) {
  if (Record->BbsEntry == nullptr) return;
  const EFI_HANDLE Pci = Record->DeviceHandle != nullptr ? Record->DeviceHandle : PciHandleAt(Record->BbsEntry);
  const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(Pci);
  UINT8 Node[kLegacyIdentityNodeSize];
  if (Path != nullptr && Record->DeviceHandle != nullptr) {
    ListAppend(List, Path, DevPathSizeUnchecked(Path));
  } else if (Path != nullptr) {
    LegacyIdentityNode(Node, Record, 0);
    EFI_DEVICE_PATH_PROTOCOL *Element = DevPathAppendNode(Path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node));
    ListAppend(List, Element, Element != nullptr ? DevPathSizeUnchecked(Element) : 0);
    PoolFree(Element);
  } else {
    LegacyIdentityNode(Node, Record, (UINT8)Record->BbsEntry->Bus);
    ListAppendNode(List, Node, sizeof(Node));
  }
}

void BuildNameElement(const BootOptionRecord *Record, PATH_LIST *List) {
  auto *Node = static_cast<UINT8 *>(PoolAlloc(sizeof(VENDOR_DEVICE_PATH) + kNameCapacity * sizeof(CHAR16)));
  if (Node == nullptr) {
    List->Failed = TRUE;
    return;
  }
  auto *Name = reinterpret_cast<CHAR16 *>(Node + sizeof(VENDOR_DEVICE_PATH));
  const UINTN Characters = DeviceNameBuild(Record, Name, kNameCapacity);
  if (Characters > 0 && Characters < kNameCapacity) {
    Name[Characters] = 0;
    const UINTN Length = sizeof(VENDOR_DEVICE_PATH) + 2 * (Characters + 1);
    VendorNodeHeader(Node, gDeviceNameNodeGuid, Length);
    ListAppendNode(List, Node, Length);
  }
  PoolFree(Node);
}

// Runs the four builders for Record into a new list; FALSE when nothing was built or an element
// could not be allocated (no partial identity is kept).
BOOLEAN PathListBuild(const BootOptionRecord *Record, PATH_LIST *List) {
  *List = {};
  BuildBbsElement(Record, List);
  BuildHandleElement(Record, List);
  BuildLegacyIdentityElement(Record, List);
  BuildNameElement(Record, List);
  if (List->Failed || List->Size == 0 || List->Size > 0xFFFF) {
    PoolFree(List->Bytes);
    *List = {};
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOLEAN BootOptionPathsBuild(BootOptionRecord *Record) {
  PATH_LIST List;
  if (!PathListBuild(Record, &List)) return FALSE;
  Record->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(List.Bytes);
  Record->FilePathListLength = List.Size;
  return TRUE;
}

// ---- New options ------------------------------------------------------------------------------

void NewDeviceOptionsStep(void) {
  while (BootDevices()->First != nullptr) {
    BootDeviceRecord *Device = BootDevices()->First;
    BootOptionRecord *Record = BootOptionCreate();
    if (Record == nullptr) {
      BootDeviceRemove(Device);
      continue;
    }
    Bind(Record, Device);
    BootDeviceRemove(Device);
    Record->FwTagged = 1;
    DescriptionBuild(Record);
    BootOptionPathsBuild(Record);
  }
}

// ---- Refreshing firmware-maintained options ---------------------------------------------------

void OptionsRefreshStep(void) {
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
    if (!Record->FwTagged || !BootOptionIsBound(Record) || Record->OptionNumber == kOptionNumberNone) continue;
    if (!BootOptionIsLegacy(Record) && IsRecognisedLoaderOption(Record)) continue;
    // The builders see a record without a list; the old list stays unless a new one is built.
    EFI_DEVICE_PATH_PROTOCOL *Old = Record->FilePathList;
    const UINT64 OldLength = Record->FilePathListLength;
    Record->FilePathList = nullptr;
    Record->FilePathListLength = 0;
    PATH_LIST List;
    if (PathListBuild(Record, &List)) {
      Record->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(List.Bytes);
      Record->FilePathListLength = List.Size;
      PoolFree(Old);
    } else {
      Record->FilePathList = Old;
      Record->FilePathListLength = OldLength;
    }
    DescriptionBuild(Record);
  }
}

// ---- Protected options ------------------------------------------------------------------------

namespace {

// Options that keep their place while their device is away, known by their description.
constexpr const CHAR16 *kProtectedDescriptions[] = {
    u"USB Entry for Windows To Go",
    u"USB Entry for Windows To Go Logo Test",
    u"Restoria PBA",
};
constexpr UINTN kProtectedMax = 3;

MODULE_STATE BootOptionRecord *gProtected[kProtectedMax];
MODULE_STATE UINTN gProtectedCount;

BOOLEAN SameText(const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 && *A == *B; A++, B++) {
  }
  return *A == *B;
}

BOOLEAN IsProtected(const BootOptionRecord *Record) {
  if (Record->Description == nullptr) return FALSE;
  for (const CHAR16 *Text : kProtectedDescriptions)
    if (SameText(Record->Description, Text)) return TRUE;
  return FALSE;
}

UINTN TextBytes(const CHAR16 *Text) {
  UINTN Characters = 0;
  while (Text[Characters] != 0) Characters++;
  return (Characters + 1) * sizeof(CHAR16);
}

// A copy of Record with its own buffers, unlinked; NULL when pool runs out.
BootOptionRecord *RecordCopy(const BootOptionRecord *Record) {
  auto *Copy = static_cast<BootOptionRecord *>(PoolAllocCopy(sizeof(*Record), Record));
  if (Copy == nullptr) return nullptr;
  Copy->Next = Copy->Previous = nullptr;
  Copy->Description = static_cast<CHAR16 *>(PoolAllocCopy(TextBytes(Record->Description), Record->Description));
  Copy->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      Record->FilePathList != nullptr ? PoolAllocCopy(Record->FilePathListLength, Record->FilePathList) : nullptr);
  Copy->OptionalData =
      static_cast<UINT8 *>(Record->OptionalData != nullptr ? PoolAllocCopy(Record->OptionalDataSize, Record->OptionalData) : nullptr);
  if (Copy->Description == nullptr || (Record->FilePathList != nullptr && Copy->FilePathList == nullptr) ||
      (Record->OptionalData != nullptr && Copy->OptionalData == nullptr)) {
    BootOptionFree(Copy);
    return nullptr;
  }
  return Copy;
}

BOOLEAN NumberInList(UINT16 Number) {
  for (const BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next)
    if (Record->OptionNumber == Number) return TRUE;
  return FALSE;
}

UINT16 OrderEntry(const OPTION_BUFFER *Order, UINTN Index) {
  UINT16 Number;
  MemCopy(&Number, static_cast<const UINT8 *>(Order->Data) + Index * sizeof(UINT16), sizeof(Number));
  return Number;
}

// Where Copy goes: after the last record whose number stands before Copy's in "BootOrder".
void ProtectedInsert(BootOptionRecord *Copy, const OPTION_BUFFER *Order, UINTN Entries) {
  UINTN Position = Entries;
  for (UINTN Index = 0; Index < Entries && Position == Entries; Index++)
    if (OrderEntry(Order, Index) == Copy->OptionNumber) Position = Index;
  if (Position == Entries) {
    BootOptionFree(Copy);
    return;
  }
  BootOptionRecord *Anchor = nullptr;
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr && Position > 0; Record = Record->Next) {
    BOOLEAN Before = FALSE;
    for (UINTN Index = 0; Index < Position && !Before; Index++) Before = OrderEntry(Order, Index) == Record->OptionNumber;
    if (!Before) break;
    Anchor = Record;
    // A legacy group is anchored after its last member.
    if (BootOptionIsLegacy(Record))
      while (Anchor->Next != nullptr && Anchor->Next->OptionNumber == Record->OptionNumber) Anchor = Anchor->Next;
    if (Record->OptionNumber == OrderEntry(Order, Position - 1)) break;
    Record = Anchor;
  }
  BootOptionInsertAfter(Position == 0 ? nullptr : Anchor, Copy);
}

}  // namespace

void ProtectedOptionsAsideStep(void) {
  gProtectedCount = 0;
  for (const BootOptionRecord *Record = BootOptions()->First; Record != nullptr && gProtectedCount < kProtectedMax;
       Record = Record->Next) {
    if (BootOptionIsLegacy(Record) || BootOptionIsBound(Record) || !IsProtected(Record)) continue;
    BootOptionRecord *Copy = RecordCopy(Record);
    if (Copy != nullptr) gProtected[gProtectedCount++] = Copy;
  }
}

// ---- Options without a device -----------------------------------------------------------------

void AbsentOptionsDeleteStep(void) {
  if (!DeletionAllowed()) return;
  BootOptionRecord *Next;
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Next) {
    Next = Record->Next;
    if (!Record->GroupHeader && !BootOptionIsBound(Record)) BootOptionDelete(Record);
  }
}

void ProtectedOptionsRestoreStep(void) {
  OPTION_BUFFER Order = {};
  for (UINTN Index = 0; Index < gProtectedCount; Index++) {
    BootOptionRecord *Copy = gProtected[Index];
    gProtected[Index] = nullptr;
    // The option is still there (nothing was deleted): the copy is not needed.
    if (NumberInList(Copy->OptionNumber)) {
      BootOptionFree(Copy);
      continue;
    }
    UINTN Size = 0;
    EFI_STATUS Status = OptionBufferRead(&Order, u"BootOrder", &gEfiGlobalVariableGuid, &Size);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      // Its variable is gone and its place unknown: kept at the end rather than lost.
      BootOptionInsertAfter(BootOptions()->Last, Copy);
      continue;
    }
    ProtectedInsert(Copy, &Order, EFI_ERROR(Status) ? 0 : OrderEntryCount(Size));
  }
  gProtectedCount = 0;
  OptionBufferFree(&Order);
}

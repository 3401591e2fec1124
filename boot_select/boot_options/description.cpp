#include "boot_select/boot_options/description.h"

#include "boot_select/boot_options/device_names.h"
#include "boot_select/boot_options/loader_options.h"
#include "boot_select/connection/pci_devices.h"
#include "foundation/device_path.h"
#include "foundation/format.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/strings.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/usb_io.h"

namespace {

constexpr UINTN kWorkChars = DESCRIPTION_MAX_CHARACTERS + 1;

// A text under construction: every piece appended is cut to the space left.
struct TEXT {
  CHAR16 Chars[kWorkChars];
  UINTN Length;
};

void Append(TEXT &Text, const CHAR16 *Piece, UINTN PieceChars) {
  for (UINTN i = 0; i < PieceChars && Piece[i] != 0 && Text.Length < kWorkChars - 1; i++)
    Text.Chars[Text.Length++] = Piece[i];
  Text.Chars[Text.Length] = 0;
}
void Append(TEXT &Text, const TEXT &Piece) { Append(Text, Piece.Chars, Piece.Length); }
void Append(TEXT &Text, const CHAR16 *Piece) { Append(Text, Piece, kWorkChars); }

void TrimTrailingBlanks(TEXT &Text) {
  while (Text.Length > 0 && Text.Chars[Text.Length - 1] == u' ') Text.Length--;
  Text.Chars[Text.Length] = 0;
}

// Texts used when the driver's string cannot be read.
struct STRING_FALLBACK {
  EFI_STRING_ID Id;
  const CHAR16 *Text;
};
constexpr STRING_FALLBACK kFallbacks[] = {
    {StrUefiPrefix, u"UEFI: "}, {StrIpv4, u"IP4 "}, {StrIpv6, u"IP6 "},
    {StrHttp, u"HTTP "},        {StrPxe, u"PXE "},  {StrUnknownDevice, u"Unknown Device"},
};

// Appends the driver's string Id (or its fallback); FALSE when neither is there.
bool DriverStringAppend(TEXT &Text, EFI_STRING_ID Id) {
  CHAR16 String[kWorkChars];
  UINTN Size = sizeof(String);
  if (!EFI_ERROR(HiiStringGet(Id, &Size, String))) {
    Append(Text, String, Size / sizeof(CHAR16));
    return true;
  }
  for (const STRING_FALLBACK &Fallback : kFallbacks) {
    if (Fallback.Id == Id) {
      Append(Text, Fallback.Text);
      return true;
    }
  }
  return false;
}

// ---- Device paths --------------------------------------------------------------------------

EFI_DEVICE_PATH_PROTOCOL *PathOf(EFI_HANDLE Handle) { return Handle != nullptr ? HandleDevicePath(Handle) : nullptr; }

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevPathNodeType(Node) == Type && DevPathNodeSubType(Node) == SubType;
}

// The first node of Path (well formed) that is Type/SubType, before the first end node.
const EFI_DEVICE_PATH_PROTOCOL *FindNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node))
    if (IsNode(Node, Type, SubType)) return Node;
  return nullptr;
}

// String ids of node words, in lookup order.
struct NODE_WORD {
  UINT8 Type;
  UINT8 SubType;
  EFI_STRING_ID Id;
};
constexpr NODE_WORD kNodeWords[] = {
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, StrAtapi},   {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, StrScsi},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, StrUsb},       {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, StrNetworkCard},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, StrHardDrive}, {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, StrCdDvdDrive},
};

// The word of a BBS device type.
EFI_STRING_ID BbsTypeWord(UINT16 DeviceType) {
  if (DeviceType >= BBS_TYPE_FLOPPY && DeviceType <= BBS_TYPE_EMBEDDED_NETWORK)
    return static_cast<EFI_STRING_ID>(StrRemovableDrive + (DeviceType - BBS_TYPE_FLOPPY));
  return DeviceType == BBS_TYPE_BEV ? StrBevDevice : StrUnknownDevice;
}

// The words of the nodes of Path (Size bytes, well formed) up to its first end node, one blank
// between them.
bool PathWords(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size, TEXT &Text) {
  const UINT8 *End = reinterpret_cast<const UINT8 *>(Path) + Size;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node)) {
    const UINTN Left = static_cast<UINTN>(End - reinterpret_cast<const UINT8 *>(Node));
    EFI_STRING_ID Id = 0;
    if (IsBuiltinShellPath(Node, Left)) {
      Id = StrBuiltinShell;
    } else if (IsNode(Node, BBS_DEVICE_PATH, BBS_BBS_DP) && DevPathNodeLength(Node) >= sizeof(BBS_BBS_DEVICE_PATH)) {
      UINT16 DeviceType = 0;
      MemCopy(&DeviceType, reinterpret_cast<const UINT8 *>(Node) + offsetof(BBS_BBS_DEVICE_PATH, DeviceType),
              sizeof(DeviceType));
      Id = BbsTypeWord(DeviceType);
    } else {
      for (const NODE_WORD &Word : kNodeWords)
        if (IsNode(Node, Word.Type, Word.SubType)) Id = Word.Id;
    }
    if (Id != 0 && DriverStringAppend(Text, Id)) Append(Text, u" ");
  }
  TrimTrailingBlanks(Text);
  return Text.Length > 0;
}

// ---- Text builders -------------------------------------------------------------------------

typedef bool (*TEXT_BUILDER)(const BootOptionRecord *Record, TEXT &Text);

// "PXE "/"HTTP ", "IPv4 "/"IPv6 " for a network boot device, then the name its controller's
// driver reports.
bool ControllerNameText(const BootOptionRecord *Record, TEXT &Text) {
  EFI_HANDLE Handle = Record->DeviceHandle;
  if (Handle == nullptr) return false;
  EFI_HANDLE Named = WholeDiskHandle(Handle);
  TEXT Words = {};
  VOID *LoadFile = nullptr;
  if (Named == Handle && !EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, &LoadFile))) {
    NETWORK_BOOT_KIND Kind = {};
    EFI_HANDLE Parent = NetworkParentHandle(Handle, &Kind);
    if (Parent != Handle) {
      DriverStringAppend(Words, Kind.Http ? StrHttp : StrPxe);
      if (Kind.IpVersion == 4) DriverStringAppend(Words, StrIpv4);
      if (Kind.IpVersion == 6) DriverStringAppend(Words, StrIpv6);
      Named = Parent;
    }
  }
  const CHAR16 *Name = ControllerNameGet(Named);
  if (Name == nullptr) return false;
  Append(Text, Words);
  Append(Text, Name);
  TrimTrailingBlanks(Text);
  return Text.Length > 0;
}

// The description string of a legacy device: 8-bit text at the real-mode address of its BBS
// entry, read up to its NUL, the space left or the end of real-mode memory.
bool BbsDescriptionText(const BootOptionRecord *Record, TEXT &Text) {
  if (Record->BbsEntry == nullptr) return false;
  constexpr UINTN kRealModeTop = 0x10FFEF;  // FFFF:FFFF
  const UINTN Address =
      static_cast<UINTN>(Record->BbsEntry->DescStringSegment) * 16 + Record->BbsEntry->DescStringOffset;
  if (Address == 0) return false;
  const auto *String = reinterpret_cast<const UINT8 *>(Address);
  for (UINTN i = 0; Address + i <= kRealModeTop && String[i] != 0 && Text.Length < kWorkChars - 1; i++)
    Text.Chars[Text.Length++] = String[i];
  Text.Chars[Text.Length] = 0;
  TrimTrailingBlanks(Text);
  return Text.Length > 0;
}

bool HandlePathWordsText(const BootOptionRecord *Record, TEXT &Text) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = PathOf(Record->DeviceHandle);
  return Path != nullptr && PathWords(Path, DevPathSizeUnchecked(Path), Text);
}

bool OptionPathWordsText(const BootOptionRecord *Record, TEXT &Text) {
  if (Record->FilePathList == nullptr || Record->FilePathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
  return PathWords(Record->FilePathList, static_cast<UINTN>(Record->FilePathListLength), Text);
}

// ---- Name builders -------------------------------------------------------------------------

// 8-bit bytes widened, up to the first NUL.
void AppendBytes(TEXT &Text, const UINT8 *Bytes, UINTN Count) {
  for (UINTN i = 0; i < Count && Bytes[i] != 0 && Text.Length < kWorkChars - 1; i++) Text.Chars[Text.Length++] = Bytes[i];
  Text.Chars[Text.Length] = 0;
}

// The serial number field of ATA identify data (bytes 20-39, as the device returns them) of an
// IDE or AHCI disk. Identify data too short to hold the field gives no name.
bool DiskInfoSerialText(const BootOptionRecord *Record, TEXT &Text) {
  constexpr UINTN kSerialOffset = 20, kSerialBytes = 20;
  if (Record->DeviceHandle == nullptr) return false;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(WholeDiskHandle(Record->DeviceHandle), &gEfiDiskInfoProtocolGuid,
                                               &Interface)) ||
      Interface == nullptr)
    return false;
  auto *DiskInfo = static_cast<EFI_DISK_INFO_PROTOCOL *>(Interface);
  if (MemCompare(&DiskInfo->Interface, &gEfiDiskInfoIdeInterfaceGuid, sizeof(EFI_GUID)) != 0 &&
      MemCompare(&DiskInfo->Interface, &gEfiDiskInfoAhciInterfaceGuid, sizeof(EFI_GUID)) != 0)
    return false;
  UINT8 Identify[512] = {};
  UINT32 Size = sizeof(Identify);
  if (EFI_ERROR(DiskInfo->Identify(DiskInfo, Identify, &Size)) || Size < kSerialOffset + kSerialBytes) return false;
  AppendBytes(Text, Identify + kSerialOffset, kSerialBytes);
  return Text.Length > 0;
}

// The serial number string descriptor (US English) of a USB disk.
bool UsbSerialText(const BootOptionRecord *Record, TEXT &Text) {
  if (Record->DeviceHandle == nullptr) return false;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(WholeDiskHandle(Record->DeviceHandle), &gEfiUsbIoProtocolGuid,
                                               &Interface)) ||
      Interface == nullptr)
    return false;
  auto *UsbIo = static_cast<EFI_USB_IO_PROTOCOL *>(Interface);
  EFI_USB_DEVICE_DESCRIPTOR Device = {};
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device)) || Device.StrSerialNumber == 0) return false;
  CHAR16 *Serial = nullptr;
  if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, 0x0409, Device.StrSerialNumber, &Serial)) || Serial == nullptr)
    return false;
  Append(Text, Serial);
  PoolFree(Serial);  // the USB stack hands the string over
  return Text.Length > 0;
}

// The serial number of an NVMe controller (identify controller data, bytes 4-23, blanks at the
// end removed) behind a namespace. Only a successful completion with the field transferred counts.
bool NvmeSerialText(const BootOptionRecord *Record, TEXT &Text) {
  constexpr UINTN kSerialOffset = 4, kSerialBytes = 20;
  constexpr UINT64 kTimeout = 10000000;  // one second in 100 ns units
  const EFI_DEVICE_PATH_PROTOCOL *Path = PathOf(Record->DeviceHandle);
  if (Path == nullptr) return false;
  const EFI_DEVICE_PATH_PROTOCOL *LastMessaging = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node))
    if (DevPathNodeType(Node) == MESSAGING_DEVICE_PATH) LastMessaging = Node;
  if (LastMessaging == nullptr || DevPathNodeSubType(LastMessaging) != MSG_NVME_NAMESPACE_DP) return false;

  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Controller = nullptr;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateDevicePath(&gEfiNvmExpressPassThruProtocolGuid, &Remaining, &Controller)) ||
      EFI_ERROR(BootServices()->HandleProtocol(Controller, &gEfiNvmExpressPassThruProtocolGuid, &Interface)) ||
      Interface == nullptr)
    return false;
  auto *PassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(Interface);

  // One page: aligned for any controller.
  EFI_PHYSICAL_ADDRESS Page = 0;
  if (EFI_ERROR(BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page))) return false;
  auto *Data = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Page));
  MemFill(Data, NVME_IDENTIFY_DATA_SIZE, 0);
  EFI_NVM_EXPRESS_COMMAND Command = {};
  Command.Cdw0.Value = NVME_ADMIN_IDENTIFY_CMD;
  Command.Nsid = 0;
  Command.Cdw10 = NVME_IDENTIFY_CNS_CONTROLLER;
  Command.Flags = CDW10_VALID;
  EFI_NVM_EXPRESS_COMPLETION Completion = {};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet = {};
  Packet.CommandTimeout = kTimeout;
  Packet.TransferBuffer = Data;
  Packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  Packet.QueueType = NVME_ADMIN_QUEUE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;
  EFI_STATUS Status = PassThru->PassThru(PassThru, 0, &Packet, nullptr);
  if (!EFI_ERROR(Status) && NvmeCompletionStatus(Completion) == NVME_STATUS_SUCCESS &&
      Packet.TransferLength >= kSerialOffset + kSerialBytes) {
    AppendBytes(Text, Data + kSerialOffset, kSerialBytes);
    TrimTrailingBlanks(Text);
  }
  BootServices()->FreePages(Page, 1);
  return Text.Length > 0;
}

// The legacy instance number: how many entries right before this one in the BBS table belong to
// the same PCI function, class and vendor fields.
UINTN LegacyInstance(const BBS_TABLE *Entry, UINT16 Index) {
  const BBS_TABLE *Table = Entry - Index;
  UINTN Instance = 0;
  for (UINTN i = Index; i > 0; i--) {
    const BBS_TABLE &Before = Table[i - 1];
    if (Before.Bus != Entry->Bus || Before.Device != Entry->Device || Before.Function != Entry->Function ||
        Before.Class != Entry->Class || Before.SubClass != Entry->SubClass || Before.IBV1 != Entry->IBV1 ||
        Before.IBV2 != Entry->IBV2)
      break;
    Instance++;
  }
  return Instance;
}

// The PCI I/O of a legacy device: its own handle's, or that of the function at its bus, device
// and function on segment 0.
EFI_PCI_IO_PROTOCOL *LegacyPciIo(const BootOptionRecord *Record) {
  EFI_PCI_IO_PROTOCOL *PciIo = Record->DeviceHandle != nullptr ? PciIoOf(Record->DeviceHandle) : nullptr;
  if (PciIo != nullptr) return PciIo;
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  for (UINTN i = 0; i < Count && PciIo == nullptr; i++) {
    EFI_PCI_IO_PROTOCOL *Candidate = PciIoOf(Handles[i]);
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (Candidate == nullptr || EFI_ERROR(Candidate->GetLocation(Candidate, &Segment, &Bus, &Device, &Function)))
      continue;
    if (Segment == 0 && Bus == Record->BbsEntry->Bus && Device == Record->BbsEntry->Device &&
        Function == Record->BbsEntry->Function)
      PciIo = Candidate;
  }
  PoolFree(Handles);
  return PciIo;
}

// "%x;%x" of the legacy device's PCI vendor and device id dword and its instance number.
bool PciIdText(const BootOptionRecord *Record, TEXT &Text) {
  if (Record->BbsEntry == nullptr || Record->BbsIndex == kBbsIndexNone) return false;
  EFI_PCI_IO_PROTOCOL *PciIo = LegacyPciIo(Record);
  UINT32 Ids = 0;
  if (PciIo == nullptr || EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 1, &Ids))) return false;
  CHAR16 Piece[32];
  FormatUcs2(Piece, sizeof(Piece), u"%x;%x", Ids, static_cast<UINT32>(LegacyInstance(Record->BbsEntry, Record->BbsIndex)));
  Append(Text, Piece);
  return Text.Length > 0;
}

// The first builder that yields text.
bool FirstText(const TEXT_BUILDER *Builders, UINTN Count, const BootOptionRecord *Record, TEXT &Text) {
  for (UINTN i = 0; i < Count; i++) {
    TEXT Piece = {};
    if (Builders[i](Record, Piece)) {
      Append(Text, Piece);
      return true;
    }
  }
  return false;
}

UINTN NameCopy(const TEXT &Name, CHAR16 *Buffer, UINTN Capacity) {
  if (Buffer == nullptr || Capacity == 0) return 0;
  UINTN n = Name.Length < Capacity - 1 ? Name.Length : Capacity - 1;
  MemCopy(Buffer, Name.Chars, n * sizeof(CHAR16));
  Buffer[n] = 0;
  return n;
}

}  // namespace

void DescriptionBuild(BootOptionRecord *Record) {
  if (Record == nullptr) return;
  static constexpr TEXT_BUILDER kBuilders[] = {ControllerNameText, BbsDescriptionText, HandlePathWordsText,
                                               OptionPathWordsText};
  const bool Legacy = BootOptionIsLegacy(Record);
  TEXT Text = {};
  if (!Legacy) DriverStringAppend(Text, StrUefiPrefix);
  if (!FirstText(kBuilders, sizeof(kBuilders) / sizeof(kBuilders[0]), Record, Text))
    DriverStringAppend(Text, StrUnknownDevice);

  const EFI_DEVICE_PATH_PROTOCOL *Path = Legacy ? nullptr : PathOf(Record->DeviceHandle);
  const EFI_DEVICE_PATH_PROTOCOL *Drive = Path != nullptr ? FindNode(Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) : nullptr;
  if (Drive != nullptr && DevPathNodeLength(Drive) >= offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart)) {
    TEXT Word = {};
    if (DriverStringAppend(Word, StrPartition)) {
      UINT32 Partition = 0;
      MemCopy(&Partition, reinterpret_cast<const UINT8 *>(Drive) + offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber),
              sizeof(Partition));
      CHAR16 Suffix[kWorkChars];
      FormatUcs2(Suffix, sizeof(Suffix), u", %s %d", Word.Chars, Partition);
      Append(Text, Suffix);
    }
  }

  auto *Description = static_cast<CHAR16 *>(PoolAllocCopy((Text.Length + 1) * sizeof(CHAR16), Text.Chars));
  if (Description == nullptr) return;
  PoolFree(Record->Description);
  Record->Description = Description;
}

UINTN DeviceNameBuild(const BootOptionRecord *Record, CHAR16 *Buffer, UINTN Capacity) {
  if (Buffer != nullptr && Capacity > 0) Buffer[0] = 0;
  if (Record == nullptr) return 0;
  static constexpr TEXT_BUILDER kBuilders[] = {DiskInfoSerialText, UsbSerialText, NvmeSerialText,
                                               ControllerNameText, PciIdText,     BbsDescriptionText};
  TEXT Name = {};
  if (!FirstText(kBuilders, sizeof(kBuilders) / sizeof(kBuilders[0]), Record, Name)) return 0;
  return NameCopy(Name, Buffer, Capacity);
}

UINTN DeviceNameFromBbsString(const BootOptionRecord *Record, CHAR16 *Buffer, UINTN Capacity) {
  if (Buffer != nullptr && Capacity > 0) Buffer[0] = 0;
  if (Record == nullptr) return 0;
  TEXT Name = {};
  if (!BbsDescriptionText(Record, Name)) return 0;
  return NameCopy(Name, Buffer, Capacity);
}

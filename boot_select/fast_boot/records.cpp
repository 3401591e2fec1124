/*
 * Maintains the variables that describe the last boot. LastBootRecorder is the event entry point:
 * it invalidates the record, raises its count, or builds a new one from the first active boot
 * option. Building splits by the option's first path node: a BBS path leads to
 * RecordLegacyBootDevice, anything else to RecordUefiBootDevice, and both store the device path in
 * "FastBootOption". "LastBoot" is written last and only if that succeeded, so a failed build does
 * not produce a "LastBoot". InvalidateLastBoot and ResetLastBootFailed undo or clear this state,
 * and the launch code uses the latter as well.
 */
#include "boot_select/fast_boot/records.h"

#include "boot_select/context/load_option.h"
#include "boot_select/fast_boot/connection.h"
#include "boot_select/fast_boot/fast_boot_state.h"
#include "boot_select/options/launch.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "foundation/variables.h"
#include "uefi/guids.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/vendor_guids.h"

namespace {

// The removable-media default file as the record appends it (no leading backslash).
constexpr CHAR16 kDefaultBootFile[] = u"EFI\\BOOT\\BOOTx64.EFI";

// "LastBoot", "FastBootOption" and "FastBootHddSerial" are all written through here, so they share
// one GUID and one set of attributes.
EFI_STATUS RecordWrite(const CHAR16 *Name, UINTN Size, const VOID *Data) {
  return VarWriteReplacing(Name, &gFastBootVariableGuid, FAST_BOOT_RECORD_ATTRIBUTES, Size, Data);
}

// A media file path node holding kDefaultBootFile, closed by End Entire.
struct DEFAULT_FILE_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 Name[sizeof(kDefaultBootFile) / sizeof(CHAR16)];
};
// 4 header bytes plus 21 characters of 2 bytes, NUL included, make 46. UefiRecordPath uses sizeof
// as the node length, so padding here would end up in the recorded path.
static_assert(sizeof(DEFAULT_FILE_NODE) == 46, "default boot file node");

// The path to record for a UEFI option whose first path is Path: a new pool path in *Built, or
// NULL in *Built when Path itself is recorded.
EFI_STATUS UefiRecordPath(EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN HardDriveFile, EFI_DEVICE_PATH_PROTOCOL **Built) {
  *Built = nullptr;
  // This test comes before the HardDriveFile one because a path that starts at the hard drive node
  // is a short form: it may well name a file, yet it still has to be expanded to the full path.
  if (DevPathNodeType(Path) == MEDIA_DEVICE_PATH && DevPathNodeSubType(Path) == MEDIA_HARDDRIVE_DP)
    return EFI_ERROR(HardDrivePathExpand(Path, nullptr, Built)) ? EFI_UNSUPPORTED : EFI_SUCCESS;
  if (DevPathNodeType(Path) == MEDIA_DEVICE_PATH && DevPathNodeSubType(Path) == MEDIA_VENDOR_DP) return EFI_SUCCESS;
  if (HardDriveFile) return EFI_SUCCESS;

  DEFAULT_FILE_NODE Node;
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_FILEPATH_DP;
  DevPathSetNodeLength(&Node.Header, sizeof(Node));
  MemCopy(Node.Name, kDefaultBootFile, sizeof(kDefaultBootFile));
  EFI_DEVICE_PATH_PROTOCOL *WithFile = DevPathAppendNode(Path, &Node.Header);
  if (WithFile == nullptr) return EFI_OUT_OF_RESOURCES;
  // LocateDevicePath moves the pointer it is given past the part it matched, so a copy goes in and
  // WithFile still points to the start for the file check, the free and the result.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = WithFile;
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Status = BootServices()->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Device);
  if (!EFI_ERROR(Status) && EFI_ERROR(FileOpensOnDevice(Device, WithFile))) Status = EFI_UNSUPPORTED;
  if (EFI_ERROR(Status)) {
    // The caller returns on an error without freeing, so the appended path has to be released
    // here.
    PoolFree(WithFile);
    return Status;
  }
  *Built = WithFile;
  return EFI_SUCCESS;
}

// The record of a new "LastBoot" for the first active option of "BootOrder".
EFI_STATUS NewRecordBuild(LAST_BOOT_RECORD *Record) {
  OPTION_BUFFER Option = {};
  UINT16 Number = 0;
  UINTN OptionSize = 0;
  EFI_STATUS Status = FirstActiveBootOption(&Number, &Option, &OptionSize);
  LOAD_OPTION_VIEW View;
  // The first active option decides; a malformed one gives no record.
  if (!EFI_ERROR(Status) && EFI_ERROR(LoadOptionParse(Option.Data, OptionSize, &View))) Status = EFI_UNSUPPORTED;
  if (!EFI_ERROR(Status)) {
    Record->BootOptionNumber = Number;
    Record->BootCount = 0;
    if (DevPathNodeType(View.FilePathList) == BBS_DEVICE_PATH) {
      Record->Flags &= (UINT8) ~(LAST_BOOT_FLAG_UEFI | LAST_BOOT_FLAG_RESERVED);
      Status = RecordLegacyBootDevice(Record);
    } else {
      Record->Flags = (UINT8)((Record->Flags | LAST_BOOT_FLAG_UEFI) & ~LAST_BOOT_FLAG_RESERVED);
      Status = RecordUefiBootDevice(Option.Data, OptionSize);
    }
  }
  // The only exit, so that the option buffer is freed whatever the outcome; an early return in the
  // branches above would skip this.
  OptionBufferFree(&Option);
  return Status;
}

}  // namespace

// Option is filled in the caller's buffer and stays there on success and on failure alike, so the
// caller releases it with OptionBufferFree either way. Number may hold the last option tried even
// when the result is an error.
EFI_STATUS FirstActiveBootOption(UINT16 *Number, OPTION_BUFFER *Option, UINTN *OptionSize) {
  UINTN OrderSize = 0;
  VOID *Order = nullptr;
  EFI_STATUS Status = VarReadGrow(u"BootOrder", &gEfiGlobalVariableGuid, nullptr, &OrderSize, &Order);
  if (EFI_ERROR(Status)) {
    PoolFree(Order);
    return Status;
  }
  // This result stands when the order holds no entries. In the loop it is set again after each
  // successful read, so an order with only inactive options ends the same way.
  Status = EFI_UNSUPPORTED;
  const auto *Numbers = static_cast<const UINT8 *>(Order);
  for (UINTN Index = 0; Index < OrderEntryCount(OrderSize); Index++) {
    *Number = (UINT16)(Numbers[2 * Index] | (Numbers[2 * Index + 1] << 8));
    Status = LoadOptionRead(LoadOptionBoot, *Number, Option, OptionSize);
    // An option that is listed but cannot be read ends the search with its read status; it is not
    // skipped in favour of the next one. One too short to hold its attributes ends it too.
    if (EFI_ERROR(Status)) break;
    Status = EFI_UNSUPPORTED;
    if (*OptionSize < sizeof(UINT32)) break;
    UINT32 Attributes;
    MemCopy(&Attributes, Option->Data, sizeof(Attributes));
    if ((Attributes & LOAD_OPTION_ACTIVE) != 0) {
      Status = EFI_SUCCESS;
      break;
    }
  }
  PoolFree(Order);
  return Status;
}

// Accepts a path that reaches a hard drive node or its end node without meeting a BBS, network
// (MAC) or CD-ROM node. The two outputs may be null and are only ever set to TRUE, so the caller
// must start them at FALSE; Usb can be set even when the result is FALSE. For a path of PCI, USB,
// hard drive and file nodes both become TRUE.
BOOLEAN ClassifyFastBootPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size, BOOLEAN *Usb,
                             BOOLEAN *HardDriveFile) {
  if (Path == nullptr) return FALSE;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    UINTN Length = DevPathNodeLength(Node);
    // A length below the header size could keep the walk in place forever, and one beyond the
    // remaining bytes would leave the list: with Size 100 and Offset 60, a length of 44 exceeds
    // the 40 left.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - Offset) return FALSE;
    UINT8 Type = DevPathNodeType(Node);
    UINT8 SubType = DevPathNodeSubType(Node);
    if (Type == END_DEVICE_PATH_TYPE) return TRUE;
    if (Type == BBS_DEVICE_PATH) return FALSE;
    if (Type == MESSAGING_DEVICE_PATH && SubType == MSG_USB_DP && Usb != nullptr) *Usb = TRUE;
    if (Type == MESSAGING_DEVICE_PATH && SubType == MSG_MAC_ADDR_DP) return FALSE;
    if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_CDROM_DP) return FALSE;
    if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_HARDDRIVE_DP) {
      UINTN Next = Offset + Length;
      if (HardDriveFile != nullptr && Next + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size &&
          DevPathNodeSubType(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Next)) == MEDIA_FILEPATH_DP)
        *HardDriveFile = TRUE;
      // The hard drive node settles the answer, so the nodes after it are not walked.
      return TRUE;
    }
    Offset += Length;
  }
  return FALSE;
}

EFI_STATUS RecordUefiBootDevice(const VOID *Option, UINTN OptionSize) {
  LOAD_OPTION_VIEW View;
  if (EFI_ERROR(LoadOptionParse(const_cast<VOID *>(Option), OptionSize, &View))) return EFI_UNSUPPORTED;
  BOOLEAN Usb = FALSE;
  BOOLEAN HardDriveFile = FALSE;
  if (!ClassifyFastBootPath(View.FilePathList, View.FilePathListLength, &Usb, &HardDriveFile)) return EFI_UNSUPPORTED;

  EFI_DEVICE_PATH_PROTOCOL *Built = nullptr;
  EFI_STATUS Status = UefiRecordPath(View.FilePathList, HardDriveFile, &Built);
  if (EFI_ERROR(Status)) return Status;
  const EFI_DEVICE_PATH_PROTOCOL *Path = Built != nullptr ? Built : View.FilePathList;
  UINTN PathSize = DevPathSizeUnchecked(Path);
  UINT32 DataSize = View.OptionalDataSize;
  // LaunchUefi reads this layout back: path, 32-bit length, data. An 80-byte path with 6 bytes of
  // data takes 90 bytes, the length at 80 and the data at 84. The length is stored even when it is
  // zero, so the reader can rely on it.
  UINTN Size = PathSize + sizeof(UINT32) + DataSize;
  auto *Buffer = static_cast<UINT8 *>(PoolAlloc(Size));
  if (Buffer == nullptr) {
    PoolFree(Built);
    return EFI_UNSUPPORTED;
  }
  MemCopy(Buffer, Path, PathSize);
  MemCopy(Buffer + PathSize, &DataSize, sizeof(DataSize));
  if (DataSize != 0) MemCopy(Buffer + PathSize + sizeof(DataSize), View.OptionalData, DataSize);
  Status = RecordWrite(u"FastBootOption", Size, Buffer);
  PoolFree(Buffer);
  PoolFree(Built);
  return Status;
}

// Picks the lowest priority below BBS_DO_NOT_BOOT_FROM; on a tie the earlier entry wins, so 3, 1,
// 1 gives index 1. With no such entry the result is 0, the first entry. An empty or null table
// gives Count, which the caller's range check turns into EFI_NOT_FOUND.
UINTN BbsFirstBootEntry(const BBS_TABLE *Table, UINTN Count) {
  if (Table == nullptr || Count == 0) return Count;
  UINTN Best = Count;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT16 Priority = Table[Index].BootPriority;
    if (Priority >= BBS_DO_NOT_BOOT_FROM) continue;
    if (Best == Count || Priority < Table[Best].BootPriority) Best = Index;
  }
  return Best == Count ? 0 : Best;
}

UINT16 BbsDescriptionChecksum(const BBS_TABLE *Entry) {
  // The description is given as a real-mode segment and offset: 0xF000:0x1234 is address 0xF1234.
  // Address 0 means no description and gives checksum 0.
  UINTN Address = (UINTN)Entry->DescStringSegment * 16 + Entry->DescStringOffset;
  if (Address == 0) return 0;
  const auto *Text = reinterpret_cast<const UINT8 *>(Address);
  UINT16 Sum = 0;
  for (UINTN Index = 0; Index < BBS_DESCRIPTION_CHECKSUM_BYTES && Text[Index] != 0; Index++)
    Sum = (UINT16)(Sum + Text[Index]);
  // LaunchLegacy compares this sum with the one in the policy, so a change to the method makes
  // checksums already stored stop matching. "AB" sums to 0x41 + 0x42 = 0x83.
  return Sum;
}

EFI_STATUS RecordLegacyBootDevice(LAST_BOOT_RECORD *Record) {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, (VOID **)&LegacyBios);
  if (EFI_ERROR(Status)) return Status;
  if (LegacyBios == nullptr || LegacyBios->GetBbsInfo == nullptr) return EFI_NOT_FOUND;
  UINT16 HddCount = 0;
  HDD_INFO *HddInfo = nullptr;
  UINT16 BbsCount = 0;
  BBS_TABLE *Table = nullptr;
  Status = LegacyBios->GetBbsInfo(LegacyBios, &HddCount, &HddInfo, &BbsCount, &Table);
  if (EFI_ERROR(Status)) return Status;
  UINTN Index = BbsFirstBootEntry(Table, BbsCount);
  if (Index >= BbsCount) return EFI_NOT_FOUND;
  const BBS_TABLE *Entry = &Table[Index];
  if (Entry->DeviceType != BBS_HARDDISK) return EFI_UNSUPPORTED;

  EFI_HANDLE Device = BbsEntryHandle(Entry);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  Status = BootServices()->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, (VOID **)&Path);
  if (EFI_ERROR(Status)) return Status;
  // Must come before DevPathSizeUnchecked below, which relies on a well-formed path.
  if (EFI_ERROR(DevPathIsWellFormed(Path))) return EFI_NOT_FOUND;
  Record->LegacyDescriptionChecksum = BbsDescriptionChecksum(Entry);
  Status = RecordWrite(u"FastBootOption", DevPathSizeUnchecked(Path), Path);
  if (EFI_ERROR(Status)) return Status;

  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  // Without a policy record the serial is still read and stored; only an explicit
  // FAST_BOOT_STORAGE_NONE skips it.
  if (Policy != nullptr && Policy->StorageConnectMode == FAST_BOOT_STORAGE_NONE) return EFI_SUCCESS;
  UINT8 *Serial = nullptr;
  Status = DiskSerialRead(Device, &Serial);
  // A disk that reports success but no serial still counts as recorded. A read error goes back to
  // the caller, which then leaves "LastBoot" unwritten.
  if (EFI_ERROR(Status) || Serial == nullptr) return Status;
  Status = RecordWrite(u"FastBootHddSerial", FAST_BOOT_HDD_SERIAL_SIZE, Serial);
  PoolFree(Serial);
  return Status;
}

// Works once, since each path closes the event. After a boot popup the old record is invalidated
// and no new one is made. A readable "LastBoot" only gets its count raised and, with a policy, its
// option number replaced; "FastBootOption" is left alone.
VOID EFIAPI LastBootRecorder(EFI_EVENT Event, VOID *) {
  UINT32 Popup = 0;
  if (!EFI_ERROR(FastBootVariableRead(u"BbsPopupCalled", &gFastBootVariableGuid, &Popup, sizeof(Popup), nullptr)) &&
      Popup == BBS_POPUP_CALLED) {
    InvalidateLastBoot();
    BootServices()->CloseEvent(Event);
    return;
  }
  LAST_BOOT_RECORD Record;
  MemFill(&Record, sizeof(Record), 0);
  if (!EFI_ERROR(FastBootVariableRead(u"LastBoot", &gFastBootVariableGuid, &Record, sizeof(Record), nullptr))) {
    Record.BootCount++;
    const FAST_BOOT_POLICY *Policy = FastBootPolicy();
    if (Policy != nullptr) Record.BootOptionNumber = Policy->BootOptionNumber;
    RecordWrite(u"LastBoot", sizeof(Record), &Record);
    BootServices()->CloseEvent(Event);
    return;
  }
  // A stored record of a smaller size fails the read above but may have left its bytes in Record,
  // so it is zeroed again before the build.
  MemFill(&Record, sizeof(Record), 0);
  if (!EFI_ERROR(NewRecordBuild(&Record))) RecordWrite(u"LastBoot", sizeof(Record), &Record);
  BootServices()->CloseEvent(Event);
}

void ResetLastBootFailed(void) {
  UINT32 Value = 0;
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Value);
  // The read supplies the attributes and size for the write back: a stored single byte is
  // rewritten as a single zero byte. A missing variable is not created, and one larger than 4
  // bytes fails the read and stays as it is.
  if (EFI_ERROR(RuntimeServices()->GetVariable(u"LastBootFailed", &gFastBootVariableGuid, &Attributes, &Size, &Value)))
    return;
  Value = 0;
  RuntimeServices()->SetVariable(u"LastBootFailed", &gFastBootVariableGuid, Attributes, Size, &Value);
}

VOID EFIAPI ResetLastBootFailedNotify(EFI_EVENT, VOID *) { ResetLastBootFailed(); }

void InvalidateLastBoot(void) {
  // The flag and the failure mark are cleared before the policy test, so this happens even when
  // there is no valid record to delete.
  FastBootLaunchingSet(FALSE);
  ResetLastBootFailed();
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  if (Policy == nullptr || Policy->LastBootRecordValid == 0) return;
  // Read whatever size is stored, so that a record of the wrong size goes too.
  UINT32 Attributes = 0;
  UINTN Size = 0;
  VOID *Data = nullptr;
  EFI_STATUS Status = VarReadGrow(u"LastBoot", &gFastBootVariableGuid, &Attributes, &Size, &Data);
  PoolFree(Data);
  // A size of zero deletes the variable. The data itself is not needed; the read serves to find
  // out that the variable exists and with which attributes.
  if (!EFI_ERROR(Status)) RuntimeServices()->SetVariable(u"LastBoot", &gFastBootVariableGuid, Attributes, 0, nullptr);
}

#include "boot_select/boot_options/boot_order.h"

#include "boot_select/boot_options/loader_options.h"
#include "boot_select/context/boot_state.h"
#include "boot_select/context/load_option.h"
#include "boot_select/options/launch.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/strings.h"
#include "uefi/pi/firmware_volume.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/vendor_guids.h"

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The largest order key a placed record gets: kPriorityNone keeps its meaning (left out of
// "BootOrder").
constexpr UINT32 kPriorityMax = kPriorityNone - 1;

// No record came from "BootOrder" this boot (a first boot).
MODULE_STATE BOOLEAN gNoPriorOrder;

INTN Compare32(UINT32 A, UINT32 B) { return A < B ? -1 : (A > B ? 1 : 0); }
// A group header sorts before the records of its group.
INTN CompareHeader(const BootOptionRecord *A, const BootOptionRecord *B) {
  return (INTN)(B->GroupHeader != 0) - (INTN)(A->GroupHeader != 0);
}

// ---- Option numbers -----------------------------------------------------------------------

// TRUE when "Boot%04X" of Number exists under either hexadecimal case.
BOOLEAN BootVariableExists(UINT16 Number) {
  static constexpr LOAD_OPTION_KIND kKinds[] = {LoadOptionBoot, LoadOptionBootLower};
  for (LOAD_OPTION_KIND Kind : kKinds) {
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    LoadOptionName(Kind, Number, Name);
    UINTN Size = 0;
    EFI_STATUS Status = RuntimeServices()->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
    if (Status != EFI_NOT_FOUND) return TRUE;  // present, or unreadable: not ours to take
  }
  return FALSE;
}

BOOLEAN NumberInList(UINT16 Number) {
  for (BootOptionRecord *R = BootOptions()->First; R != nullptr; R = R->Next)
    if (R->OptionNumber == Number) return TRUE;
  return FALSE;
}

// The next number after *Cursor that no record uses and no variable holds (0xFFFF is never an
// option number); FALSE when every number is taken.
BOOLEAN NextFreeNumber(UINT16 *Cursor) {
  UINT16 Candidate = *Cursor;
  for (UINT32 Tries = 0; Tries < 0x10000; Tries++) {
    Candidate = (UINT16)(Candidate + 1);
    if (Candidate == kOptionNumberNone || NumberInList(Candidate) || BootVariableExists(Candidate)) continue;
    *Cursor = Candidate;
    return TRUE;
  }
  return FALSE;
}

// ---- Writing options -------------------------------------------------------------------------

BOOLEAN AddSize(UINTN *Total, UINT64 More) {
  if (More > ~(UINTN)0 - *Total) return FALSE;
  *Total += (UINTN)More;
  return TRUE;
}

// Bytes of Record's EFI_LOAD_OPTION without its optional data; 0 when it has no file path list
// that fits the 16-bit length.
UINTN LoadOptionPartSize(const BootOptionRecord *Record) {
  if (Record->FilePathList == nullptr || Record->FilePathListLength == 0 || Record->FilePathListLength > 0xFFFF)
    return 0;
  UINTN Characters = Record->Description != nullptr ? Ucs2LenBounded(Record->Description, STRING_MAX_CHARACTERS) : 0;
  return sizeof(EFI_LOAD_OPTION_HEADER) + (Characters + 1) * sizeof(CHAR16) + (UINTN)Record->FilePathListLength;
}

UINT8 *Put32(UINT8 *P, UINT32 Value) {
  MemCopy(P, &Value, sizeof(Value));
  return P + sizeof(Value);
}

UINT8 *PutBytes(UINT8 *P, const VOID *Source, UINTN Size) {
  if (Size != 0) MemCopy(P, Source, Size);
  return P + Size;
}

UINT8 *PutLoadOption(UINT8 *P, const BootOptionRecord *Record) {
  EFI_LOAD_OPTION_HEADER Header = {Record->Attributes, (UINT16)Record->FilePathListLength};
  P = PutBytes(P, &Header, sizeof(Header));
  UINTN Characters = Record->Description != nullptr ? Ucs2LenBounded(Record->Description, STRING_MAX_CHARACTERS) : 0;
  P = PutBytes(P, Record->Description, Characters * sizeof(CHAR16));
  *P++ = 0;
  *P++ = 0;
  return PutBytes(P, Record->FilePathList, (UINTN)Record->FilePathListLength);
}

// The members of Record: the records right after it with its number, when it is firmware-kept.
// Returns the first record after them.
BootOptionRecord *MembersEnd(BootOptionRecord *Record) {
  BootOptionRecord *End = Record->Next;
  if (Record->FwTagged)
    while (End != nullptr && End->OptionNumber == Record->OptionNumber) End = End->Next;
  return End;
}

// The stored form of Record and its members [Record->Next, End): its EFI_LOAD_OPTION, the
// firmware tag, one nested block per member that has a file path list, its own optional data.
// A pool buffer; NULL when pool runs out or a size does not fit its field.
UINT8 *OptionVariableBuild(const BootOptionRecord *Record, const BootOptionRecord *End, UINTN *Size) {
  UINTN Total = LoadOptionPartSize(Record);
  if (Total == 0 || !AddSize(&Total, Record->OptionalDataSize)) return nullptr;
  if (Record->FwTagged && !AddSize(&Total, sizeof(UINT32))) return nullptr;
  for (const BootOptionRecord *M = Record->Next; M != End; M = M->Next) {
    UINTN Block = LoadOptionPartSize(M);
    if (Block == 0) continue;
    if (!AddSize(&Block, 3 * sizeof(UINT32)) || !AddSize(&Block, M->OptionalDataSize) || Block > 0xFFFFFFFFu ||
        !AddSize(&Total, Block))
      return nullptr;
  }
  auto *Bytes = static_cast<UINT8 *>(PoolAlloc(Total));
  if (Bytes == nullptr) return nullptr;
  UINT8 *P = PutLoadOption(Bytes, Record);
  if (Record->FwTagged) P = Put32(P, (Record->GroupHeader || Record->Next != End) ? FwGroupTag : FwOptionTag);
  for (const BootOptionRecord *M = Record->Next; M != End; M = M->Next) {
    UINTN Part = LoadOptionPartSize(M);
    if (Part == 0) continue;
    P = Put32(P, FwNestedTag);
    P = Put32(P, (UINT32)(3 * sizeof(UINT32) + Part + (UINTN)M->OptionalDataSize));
    P = PutLoadOption(P, M);
    P = Put32(P, FwOptionTag);
    P = PutBytes(P, M->OptionalData, (UINTN)M->OptionalDataSize);
  }
  PutBytes(P, Record->OptionalData, (UINTN)Record->OptionalDataSize);
  *Size = Total;
  return Bytes;
}

BOOLEAN NumberListed(const UINT16 *Numbers, UINTN Count, UINT16 Number) {
  for (UINTN i = 0; i < Count; i++)
    if (Numbers[i] == Number) return TRUE;
  return FALSE;
}

// Once an option is written under its upper-case name, a copy under the lower-case name (a
// writer's other spelling, read when the upper-case one was missing) would be a second, stale
// option of the same number: it is deleted.
void LowerCaseCopyDelete(UINT16 Number) {
  BOOLEAN Letters = FALSE;
  for (UINTN Shift = 0; Shift < 16; Shift += 4) Letters = Letters || ((Number >> Shift) & 0xF) >= 0xA;
  if (!Letters) return;
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  LoadOptionName(LoadOptionBootLower, Number, Name);
  UINTN Size = 0;
  if (RuntimeServices()->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) == EFI_BUFFER_TOO_SMALL)
    RuntimeServices()->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

// Writes Record with its members [Record->Next, End) to its "Boot%04X" variable. TRUE when the
// variable holds an option afterwards: written now, or, when the write failed (a full store),
// kept from before.
BOOLEAN OptionVariableWrite(const BootOptionRecord *Record, const BootOptionRecord *End) {
  UINTN Size = 0;
  UINT8 *Bytes = OptionVariableBuild(Record, End, &Size);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Bytes != nullptr) {
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    LoadOptionName(LoadOptionBoot, Record->OptionNumber, Name);
    Status = RuntimeServices()->SetVariable(Name, &gEfiGlobalVariableGuid, kNvBsRt, Size, Bytes);
    PoolFree(Bytes);
  }
  if (!EFI_ERROR(Status)) LowerCaseCopyDelete(Record->OptionNumber);
  return !EFI_ERROR(Status) || BootVariableExists(Record->OptionNumber);
}

// ---- Default order ---------------------------------------------------------------------------

// One row of the default order codes: the codes First..Last name devices of Type; Subtype (a
// messaging node subtype) and the port of the first code, kAny for either.
enum DEFAULT_ORDER_CLASS : UINT8 { OrderClassNone, OrderClassLegacy, OrderClassUefi, OrderClassBuiltin };
struct DEFAULT_ORDER_CODE {
  UINT8 First, Last;
  DEFAULT_ORDER_CLASS Class;
  UINT16 Type;     // BBS device type, or the UEFI class value
  UINT8 Subtype;   // messaging node subtype of a legacy device, or kAny
  UINT8 Port;      // port of First (later codes count up), or kAny
};
constexpr UINT8 kAny = 0xFF;

// UEFI class values of a device path.
constexpr UINT16 kClassHardDrive = 0x42, kClassCdRom = 0x43, kClassNetwork = 0x44, kClassUsb = 0x45;

constexpr DEFAULT_ORDER_CODE kDefaultOrderCodes[] = {
    {0x00, 0x01, OrderClassLegacy, 1, kAny, kAny},                      // floppy
    {0x02, 0x02, OrderClassLegacy, 1, MSG_USB_DP, kAny},                // USB floppy
    {0x10, 0x13, OrderClassLegacy, 3, MSG_ATAPI_DP, 0},                 // CD/DVD on IDE 0-3
    {0x14, 0x1B, OrderClassLegacy, 3, MSG_SATA_DP, 0},                  // CD/DVD on SATA port 0-7
    {0x1C, 0x1C, OrderClassLegacy, 3, MSG_USB_DP, kAny},                // USB CD/DVD
    {0x20, 0x23, OrderClassLegacy, 2, MSG_ATAPI_DP, 0},                 // hard disk on IDE 0-3
    {0x24, 0x2B, OrderClassLegacy, 2, MSG_SATA_DP, 0},                  // hard disk on SATA port 0-7
    {0x2C, 0x2C, OrderClassLegacy, 2, MSG_USB_DP, kAny},                // USB hard disk
    {0x2D, 0x2D, OrderClassLegacy, 2, MSG_NVME_NAMESPACE_DP, kAny},     // NVMe disk
    {0x30, 0x30, OrderClassLegacy, 6, kAny, kAny},                      // network
    {0x38, 0x38, OrderClassLegacy, 0x80, kAny, kAny},                   // BEV device
    {0x40, 0x41, OrderClassNone, 0, kAny, kAny},                        // match no device
    {0x42, 0x42, OrderClassUefi, kClassHardDrive, kAny, kAny},
    {0x43, 0x43, OrderClassUefi, kClassCdRom, kAny, kAny},
    {0x44, 0x44, OrderClassUefi, kClassNetwork, kAny, kAny},
    {0x45, 0x45, OrderClassUefi, kClassUsb, kAny, kAny},
    {0x46, 0x46, OrderClassBuiltin, 0, kAny, kAny},                     // the built-in image option
    {0xFF, 0xFF, OrderClassNone, 0, kAny, kAny},
};

const DEFAULT_ORDER_CODE *DefaultOrderCodeFind(UINT16 Code) {
  for (const DEFAULT_ORDER_CODE &Row : kDefaultOrderCodes)
    if (Code >= Row.First && Code <= Row.Last) return &Row;
  return nullptr;
}

// The device path of Handle when it is well formed; NULL otherwise.
const EFI_DEVICE_PATH_PROTOCOL *HandlePath(EFI_HANDLE Handle) {
  VOID *Path = nullptr;
  if (Handle == nullptr || EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path)))
    return nullptr;
  auto *DevicePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
  return EFI_ERROR(DevPathIsWellFormed(DevicePath)) ? nullptr : DevicePath;
}

BOOLEAN NodeIs(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevPathNodeType(Node) == Type && DevPathNodeSubType(Node) == SubType;
}

// The UEFI class of a device path: hard drive, CD-ROM, network, USB (without either medium), or 0.
UINT16 UefiDeviceClass(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  BOOLEAN HardDrive = FALSE, CdRom = FALSE, Mac = FALSE, Usb = FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !DevPathIsEndType(Node);
       Node = DevPathNextNode(Node)) {
    HardDrive = HardDrive || NodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
    CdRom = CdRom || NodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP);
    Mac = Mac || NodeIs(Node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
    Usb = Usb || NodeIs(Node, MESSAGING_DEVICE_PATH, MSG_USB_DP) || NodeIs(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
          NodeIs(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
  }
  if (HardDrive) return kClassHardDrive;
  if (CdRom) return kClassCdRom;
  if (Mac) return kClassNetwork;
  return Usb ? kClassUsb : 0;
}

// TRUE when the first messaging node of Path has Subtype and, unless Port is kAny, that port:
// the HBA port of a SATA node; (2 for secondary) | (1 for slave) of an ATAPI node.
BOOLEAN MessagingPortIs(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Subtype, UINT8 Port) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !DevPathIsEndType(Node);
       Node = DevPathNextNode(Node)) {
    if (DevPathNodeType(Node) != MESSAGING_DEVICE_PATH) continue;
    if (DevPathNodeSubType(Node) != Subtype) return FALSE;
    if (Port == kAny) return TRUE;
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node);
    const UINTN Length = DevPathNodeLength(Node);
    if (Subtype == MSG_SATA_DP && Length >= sizeof(SATA_DEVICE_PATH))
      return (UINT16)(Bytes[4] | (Bytes[5] << 8)) == Port;
    if (Subtype == MSG_ATAPI_DP && Length >= 6) return (UINT8)((Bytes[4] != 0 ? 2 : 0) | (Bytes[5] != 0 ? 1 : 0)) == Port;
    return FALSE;
  }
  return FALSE;
}

// The BBS device type of a record whose file path list starts with a BBS node; 0xFFFF otherwise.
UINT16 BbsNodeType(const BootOptionRecord *Record) {
  if (Record->FilePathList == nullptr || Record->FilePathListLength < 6 ||
      !NodeIs(Record->FilePathList, BBS_DEVICE_PATH, BBS_BBS_DP) || DevPathNodeLength(Record->FilePathList) < 6)
    return 0xFFFF;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Record->FilePathList);
  return (UINT16)(Bytes[4] | (Bytes[5] << 8));
}

constexpr UINT32 kHeaderDefaultPriority = 0xFF00;

BOOLEAN DefaultOrderMatches(const BootOptionRecord *Record, const DEFAULT_ORDER_CODE *Row, UINT16 Code) {
  if (Row->Class == OrderClassNone) return FALSE;
  if (Row->Class == OrderClassBuiltin) {
    const EFI_DEVICE_PATH_PROTOCOL *Builtin = BuiltinImageDevicePath();
    UINTN Length = DevPathNodeLength(Builtin);
    return Record->FilePathList != nullptr && Record->FilePathListLength >= Length &&
           DevPathNodeLength(Record->FilePathList) == Length && MemCompare(Record->FilePathList, Builtin, Length) == 0;
  }
  if (Record->GroupHeader)
    return Row->Class == OrderClassLegacy && Record->Priority == kHeaderDefaultPriority && BbsNodeType(Record) == Row->Type;
  if (BootOptionIsLegacy(Record)) {
    if (Row->Class != OrderClassLegacy || Record->BbsEntry == nullptr || Record->BbsEntry->DeviceType != Row->Type)
      return FALSE;
    if (Row->Subtype == kAny) return TRUE;
    UINT8 Port = Row->Port == kAny ? kAny : (UINT8)(Row->Port + (Code - Row->First));
    return MessagingPortIs(HandlePath(Record->DeviceHandle), Row->Subtype, Port);
  }
  return Row->Class == OrderClassUefi && UefiDeviceClass(HandlePath(Record->DeviceHandle)) == Row->Type;
}

// The data of the first default order section (a freeform subtype-GUID section of the default
// order file that starts with the section GUID) in any firmware volume: a pool buffer the caller
// frees, or NULL.
UINT8 *DefaultOrderSectionRead(UINTN *Size) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count,
                                                   &Handles)))
    return nullptr;
  UINT8 *Found = nullptr;
  for (UINTN i = 0; i < Count && Found == nullptr; i++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[i], &gEfiFirmwareVolume2ProtocolGuid,
                                                 reinterpret_cast<VOID **>(&Fv))) ||
        Fv == nullptr || Fv->ReadSection == nullptr)
      continue;
    for (UINTN Instance = 0; Found == nullptr; Instance++) {
      VOID *Data = nullptr;
      UINTN DataSize = 0;
      UINT32 Authentication = 0;
      if (EFI_ERROR(Fv->ReadSection(Fv, &gDefaultOrderFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, Instance, &Data,
                                    &DataSize, &Authentication)))
        break;
      if (Data != nullptr && DataSize >= sizeof(EFI_GUID) &&
          MemCompare(Data, &gDefaultOrderSectionGuid, sizeof(EFI_GUID)) == 0) {
        Found = static_cast<UINT8 *>(Data);
        *Size = DataSize;
      } else {
        PoolFree(Data);
      }
    }
  }
  PoolFree(Handles);
  return Found;
}

UINT32 AddSaturating(UINT32 Priority, UINT32 Add) {
  if (Priority == kPriorityNone) return Priority;
  return Add >= kPriorityMax - Priority ? kPriorityMax : Priority + Add;
}

// ---- Cleaning the stored options ----------------------------------------------------------

// One valid stored option named in "BootOrder", in "BootOrder" order.
struct STORED_OPTION {
  BOOLEAN Deleted;
  UINT8 *Bytes;  // pool copy of the variable
  UINTN Size;
  LOAD_OPTION_VIEW View;
  // The start of the file path list or, behind an absent-device marker, its first hard drive node.
  const EFI_DEVICE_PATH_PROTOCOL *Path;
  UINT16 Number;
  BOOLEAN LowerCaseName;  // read under "Boot" and lower-case digits
  BOOLEAN FwTagged;
  BOOLEAN FwUpdate;       // the firmware update loader's option (its optional data names it)
};

// How a "BootOrder" entry fared: kept as it stands (unreadable), an option of the table, or
// dropped (malformed and deleted, or a repeat of an earlier entry).
enum ORDER_ENTRY_FATE : UINT8 { OrderEntryKept, OrderEntryStored, OrderEntryDropped };

constexpr CHAR16 kFirmwareUpdateLoader[] = u"\\fwupdx64.efi";
constexpr CHAR16 kWindowsBootManager[] = u"Windows Boot Manager";
constexpr UINTN kHardDriveNodeLength = sizeof(HARDDRIVE_DEVICE_PATH);

BOOLEAN IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return NodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) && DevPathNodeLength(Node) >= kHardDriveNodeLength;
}

// The first hard drive node of Path before its first end node; NULL when there is none.
const HARDDRIVE_DEVICE_PATH *FirstHardDrive(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node))
    if (IsHardDriveNode(Node)) return reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(Node);
  return nullptr;
}

BOOLEAN IsAbsentMarker(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return NodeIs(Node, HARDWARE_DEVICE_PATH, HW_VENDOR_DP) && DevPathNodeLength(Node) >= sizeof(VENDOR_DEVICE_PATH) &&
         MemCompare(&reinterpret_cast<const VENDOR_DEVICE_PATH *>(Node)->Guid, &gAbsentDeviceMarkerGuid,
                    sizeof(EFI_GUID)) == 0;
}

// The path of a stored option as the cleaning compares it.
const EFI_DEVICE_PATH_PROTOCOL *StoredOptionPath(const LOAD_OPTION_VIEW *View) {
  const EFI_DEVICE_PATH_PROTOCOL *List = View->FilePathList;
  if (!IsAbsentMarker(List)) return List;
  const UINT8 *End = reinterpret_cast<const UINT8 *>(List) + View->FilePathListLength;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = List; reinterpret_cast<const UINT8 *>(Node) < End;
       Node = DevPathNextNode(Node))
    if (IsHardDriveNode(Node)) return Node;
  return List;
}

BOOLEAN Ucs2Equal(const CHAR16 *A, const CHAR16 *B) {
  for (;; A++, B++) {
    if (*A != *B) return FALSE;
    if (*A == 0) return TRUE;
  }
}

CHAR16 FoldCase(CHAR16 C) { return C >= u'a' && C <= u'z' ? (CHAR16)(C - u'a' + u'A') : C; }

// TRUE when file path node Node holds Name, ASCII letters compared without case.
BOOLEAN FileNodeNames(const EFI_DEVICE_PATH_PROTOCOL *Node, const CHAR16 *Name) {
  if (Node == nullptr || !NodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return FALSE;
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINTN Characters = (DevPathNodeLength(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
  for (UINTN i = 0;; i++) {
    CHAR16 C = i < Characters ? (CHAR16)(Text[2 * i] | (Text[2 * i + 1] << 8)) : 0;
    if (FoldCase(C) != FoldCase(Name[i])) return FALSE;
    if (C == 0) return TRUE;
  }
}

// The handle of the present partition a hard drive node names: block I/O of a logical partition
// whose path ends in a hard drive node with the same number, signature type and signature.
EFI_HANDLE PresentPartition(const HARDDRIVE_DEVICE_PATH *Node) {
  if (Node == nullptr) return nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  EFI_HANDLE Found = nullptr;
  for (UINTN i = 0; i < Count && Found == nullptr; i++) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[i], &gEfiBlockIoProtocolGuid,
                                                 reinterpret_cast<VOID **>(&BlockIo))) ||
        BlockIo == nullptr || BlockIo->Media == nullptr || !BlockIo->Media->LogicalPartition)
      continue;
    const HARDDRIVE_DEVICE_PATH *Last = nullptr;
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandlePath(Handles[i]);
    for (const EFI_DEVICE_PATH_PROTOCOL *N = Path; N != nullptr && !DevPathIsEndType(N); N = DevPathNextNode(N))
      if (IsHardDriveNode(N)) Last = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(N);
    if (Last != nullptr && Last->PartitionNumber == Node->PartitionNumber &&
        Last->SignatureType == Node->SignatureType && MemCompare(Last->Signature, Node->Signature, 16) == 0)
      Found = Handles[i];
  }
  PoolFree(Handles);
  return Found;
}

// TRUE when FilePath opens for reading on the file system of Handle.
BOOLEAN FileOpensOn(EFI_HANDLE Handle, const CHAR16 *FilePath) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  if (Handle == nullptr ||
      EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs))) ||
      Fs == nullptr)
    return FALSE;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &Root)) || Root == nullptr) return FALSE;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, const_cast<CHAR16 *>(FilePath), EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status) && File != nullptr) File->Close(File);
  Root->Close(Root);
  return !EFI_ERROR(Status);
}

void StoredOptionDelete(STORED_OPTION *Entry) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  LoadOptionName(Entry->LowerCaseName ? LoadOptionBootLower : LoadOptionBoot, Entry->Number, Name);
  RuntimeServices()->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
  Entry->Deleted = TRUE;
}

// Fills Entry from the Size bytes in Bytes (taken over) when they are a valid option.
BOOLEAN StoredOptionFill(STORED_OPTION *Entry, UINT8 *Bytes, UINTN Size) {
  if (EFI_ERROR(LoadOptionParse(Bytes, Size, &Entry->View))) return FALSE;
  Entry->Bytes = Bytes;
  Entry->Size = Size;
  Entry->Path = StoredOptionPath(&Entry->View);
  UINT32 Tag = 0;
  if (Entry->View.OptionalDataSize >= sizeof(Tag)) MemCopy(&Tag, Entry->View.OptionalData, sizeof(Tag));
  Entry->FwTagged = Tag == FwOptionTag || Tag == FwGroupTag;
  Entry->FwUpdate = Entry->View.OptionalDataSize == sizeof(kFirmwareUpdateLoader) &&
                    MemCompare(Entry->View.OptionalData, kFirmwareUpdateLoader, sizeof(kFirmwareUpdateLoader)) == 0;
  return TRUE;
}

// Rewrites Entry, the option of a loader beside which the loader's shim exists, to boot the
// shim: the shim's description, the path with the file name replaced, the rest as it was.
void ShimRewrite(STORED_OPTION *Entry, const SHIM_LOADER_ENTRY *Row) {
  const EFI_DEVICE_PATH_PROTOCOL *File = DevPathLastNode(Entry->Path);
  const UINT8 *List = reinterpret_cast<const UINT8 *>(Entry->View.FilePathList);
  const UINTN Before = (UINTN)(reinterpret_cast<const UINT8 *>(File) - List);
  const UINTN OldNode = DevPathNodeLength(File);
  const UINTN After = Entry->View.FilePathListLength - Before - OldNode;
  const UINTN Characters = Ucs2LenBounded(Row->Shim.FilePath, STRING_MAX_CHARACTERS);
  const UINTN NewNode = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (Characters + 1) * sizeof(CHAR16);
  const UINTN Length = Before + NewNode + After;
  if (Length > 0xFFFF) return;
  auto *Paths = static_cast<UINT8 *>(PoolAlloc(Length));
  if (Paths == nullptr) return;
  MemCopy(Paths, List, Before);
  auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Paths + Before);
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  DevPathSetNodeLength(Node, NewNode);
  MemCopy(Paths + Before + sizeof(EFI_DEVICE_PATH_PROTOCOL), Row->Shim.FilePath, (Characters + 1) * sizeof(CHAR16));
  MemCopy(Paths + Before + NewNode, List + Before + OldNode, After);
  VOID *Option = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = LoadOptionBuild(Entry->View.Attributes, Row->Shim.Description,
                                      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Paths), Length,
                                      Entry->View.OptionalData, Entry->View.OptionalDataSize, &Option, &Size);
  PoolFree(Paths);
  if (EFI_ERROR(Status)) return;
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  LoadOptionName(Entry->LowerCaseName ? LoadOptionBootLower : LoadOptionBoot, Entry->Number, Name);
  UINT8 *Old = Entry->Bytes;
  if (EFI_ERROR(RuntimeServices()->SetVariable(Name, &gEfiGlobalVariableGuid, kNvBsRt, Size, Option)) ||
      !StoredOptionFill(Entry, static_cast<UINT8 *>(Option), Size)) {
    PoolFree(Option);
    return;
  }
  PoolFree(Old);
}

// The first entry boots a loader that has a shim: an option for the same partition naming the
// loader itself goes, or, without one, the first entry is turned into the shim's option.
void ShimPreference(STORED_OPTION *Table, UINTN Count) {
  STORED_OPTION *First = &Table[0];
  if (First->Deleted || First->FwTagged) return;
  const EFI_DEVICE_PATH_PROTOCOL *File = DevPathLastNode(First->Path);
  if (File == nullptr || !NodeIs(File, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return;
  for (const SHIM_LOADER_ENTRY &Row : ShimLoaderTable) {
    if (FileNodeNames(File, Row.Shim.FilePath)) {
      // Only paths that both start with a hard drive node compare by their first 42 bytes.
      if (!IsHardDriveNode(First->Path)) return;
      for (UINTN j = 1; j < Count; j++) {
        STORED_OPTION *Other = &Table[j];
        if (Other->Deleted || Other->FwTagged || !IsHardDriveNode(Other->Path) ||
            MemCompare(Other->Path, First->Path, kHardDriveNodeLength) != 0 ||
            !FileNodeNames(DevPathLastNode(Other->Path), Row.Loader.FilePath))
          continue;
        StoredOptionDelete(Other);
        break;
      }
      return;
    }
    if (FileNodeNames(File, Row.Loader.FilePath)) {
      if (FileOpensOn(PresentPartition(FirstHardDrive(First->Path)), Row.Shim.FilePath)) ShimRewrite(First, &Row);
      return;
    }
  }
}

// Two entries are duplicates when they name one partition and file in the short form, are both
// the firmware update loader or both not, and neither is hidden. An entry without firmware tag passes arguments of its
// own: it is a duplicate only with the same optional data.
BOOLEAN StoredOptionDuplicates(const STORED_OPTION *Entry, const STORED_OPTION *Other) {
  if (Other->FwUpdate != Entry->FwUpdate) return FALSE;
  if (((Entry->View.Attributes | Other->View.Attributes) & LOAD_OPTION_HIDDEN) != 0) return FALSE;
  if (!ShortFormEqual(Other->Path, Entry->Path)) return FALSE;
  if (Other->FwTagged) return TRUE;
  return Other->View.OptionalDataSize == Entry->View.OptionalDataSize &&
         (Other->View.OptionalDataSize == 0 ||
          MemCompare(Other->View.OptionalData, Entry->View.OptionalData, Other->View.OptionalDataSize) == 0);
}

}  // namespace

// ---- Comparisons and the sort ------------------------------------------------------------------

INTN OrderByGroup(const BootOptionRecord *A, const BootOptionRecord *B) {
  if (INTN C = Compare32(A->GroupKey, B->GroupKey)) return C;
  if (INTN C = CompareHeader(A, B)) return C;
  return Compare32(A->Priority, B->Priority);
}

INTN OrderByPriority(const BootOptionRecord *A, const BootOptionRecord *B) {
  if (INTN C = Compare32(A->Priority, B->Priority)) return C;
  if (INTN C = Compare32(A->OptionNumber, B->OptionNumber)) return C;
  return CompareHeader(A, B);
}

INTN OrderByBbsIndex(const BootOptionRecord *A, const BootOptionRecord *B) {
  if (INTN C = Compare32(A->GroupKey, B->GroupKey)) return C;
  return Compare32(A->BbsIndex, B->BbsIndex);
}

void BootOptionSort(BOOT_OPTION_COMPARE Compare) {
  BootOptionList *List = BootOptions();
  if (Compare == nullptr || List->Count < 2) return;
  // Bottom-up: merge neighbouring runs of Width records, doubling Width until one run is left.
  // The left record is taken on a tie, so equal records keep their order.
  BootOptionRecord *Head = List->First;
  for (UINTN Width = 1;; Width *= 2) {
    BootOptionRecord *Left = Head;
    BootOptionRecord *Tail = nullptr;
    UINTN Merges = 0;
    Head = nullptr;
    while (Left != nullptr) {
      Merges++;
      BootOptionRecord *Right = Left;
      UINTN LeftSize = 0;
      while (LeftSize < Width && Right != nullptr) {
        LeftSize++;
        Right = Right->Next;
      }
      UINTN RightSize = Width;
      while (LeftSize > 0 || (RightSize > 0 && Right != nullptr)) {
        BootOptionRecord *Taken;
        if (LeftSize > 0 && (RightSize == 0 || Right == nullptr || Compare(Left, Right) <= 0)) {
          Taken = Left;
          Left = Left->Next;
          LeftSize--;
        } else {
          Taken = Right;
          Right = Right->Next;
          RightSize--;
        }
        Taken->Previous = Tail;
        if (Tail != nullptr) Tail->Next = Taken;
        else Head = Taken;
        Tail = Taken;
      }
      Left = Right;
    }
    Tail->Next = nullptr;
    if (Merges <= 1) {
      List->First = Head;
      List->Last = Tail;
      return;
    }
  }
}

// ---- Steps -------------------------------------------------------------------------------------

void BootOrderCleanStep(void) {
  OPTION_BUFFER Buffer = {};
  UINTN OrderSize = 0;
  if (EFI_ERROR(OptionBufferRead(&Buffer, u"BootOrder", &gEfiGlobalVariableGuid, &OrderSize))) {
    OptionBufferFree(&Buffer);
    return;
  }
  const UINTN Entries = OrderEntryCount(OrderSize);
  auto *Order = static_cast<UINT16 *>(PoolAlloc((Entries + 1) * sizeof(UINT16)));
  if (Order != nullptr) MemCopy(Order, Buffer.Data, Entries * sizeof(UINT16));
  auto *Fate = static_cast<UINT8 *>(PoolAllocZero(Entries + 1));
  auto *Table = static_cast<STORED_OPTION *>(PoolAllocZero((Entries + 1) * sizeof(STORED_OPTION)));
  if (Order == nullptr || Fate == nullptr || Table == nullptr) {
    PoolFree(Order);
    PoolFree(Fate);
    PoolFree(Table);
    OptionBufferFree(&Buffer);
    return;
  }

  // The table, in "BootOrder" order: the upper-case name first, the lower-case one when that is
  // not found; malformed options are deleted, unreadable ones stay as they are.
  UINTN Count = 0;
  BOOLEAN Repeats = FALSE;
  for (UINTN i = 0; i < Entries; i++) {
    for (UINTN j = 0; j < i && Fate[i] == OrderEntryKept; j++)
      if (Order[j] == Order[i]) Fate[i] = OrderEntryDropped;
    if (Fate[i] == OrderEntryDropped) {
      Repeats = TRUE;
      continue;
    }
    UINTN Size = 0;
    BOOLEAN Lower = FALSE;
    EFI_STATUS Status = LoadOptionRead(LoadOptionBoot, Order[i], &Buffer, &Size);
    if (Status == EFI_NOT_FOUND) {
      Status = LoadOptionRead(LoadOptionBootLower, Order[i], &Buffer, &Size);
      Lower = TRUE;
    }
    if (EFI_ERROR(Status)) continue;
    STORED_OPTION *Entry = &Table[Count];
    Entry->Number = Order[i];
    Entry->LowerCaseName = Lower;
    if (!BootOptionIsValid(Buffer.Data, Size)) {
      StoredOptionDelete(Entry);
      *Entry = {};
      Fate[i] = OrderEntryDropped;
      continue;
    }
    auto *Bytes = static_cast<UINT8 *>(PoolAllocCopy(Size, Buffer.Data));
    if (Bytes == nullptr || !StoredOptionFill(Entry, Bytes, Size)) {
      PoolFree(Bytes);
      *Entry = {};
      continue;
    }
    Fate[i] = OrderEntryStored;
    Count++;
  }
  OptionBufferFree(&Buffer);

  BOOLEAN Deleted = FALSE;
  if (Count != 0) {
    // After a resume from hibernation, the Windows option goes ahead of the first entry that
    // names another partition or file.
    if (BootFlowBootMode() == BOOT_ON_S4_RESUME)
      for (UINTN i = 0; i < Count; i++) {
        STORED_OPTION *Entry = &Table[i];
        if (Entry->Deleted || Entry->FwTagged || !Ucs2Equal(Entry->View.Description, kWindowsBootManager) ||
            PresentPartition(FirstHardDrive(Entry->Path)) == nullptr)
          continue;
        for (UINTN j = 0; j < i; j++) {
          if (Table[j].Deleted || ShortFormEqual(Table[j].Path, Entry->Path)) continue;
          STORED_OPTION Swap = Table[j];
          Table[j] = *Entry;
          *Entry = Swap;
          break;
        }
      }

    ShimPreference(Table, Count);
    for (UINTN j = 1; j < Count; j++) Deleted = Deleted || Table[j].Deleted;

    for (UINTN i = 0; i < Count; i++) {
      STORED_OPTION *Entry = &Table[i];
      const HARDDRIVE_DEVICE_PATH *Drive = Entry->Deleted ? nullptr : FirstHardDrive(Entry->Path);
      if (Drive == nullptr) continue;
      if (PresentPartition(Drive) != nullptr) {
        if (Entry->FwTagged) continue;
        for (UINTN j = 0; j < Count; j++) {
          if (j == i || Table[j].Deleted || !StoredOptionDuplicates(Entry, &Table[j])) continue;
          StoredOptionDelete(&Table[j]);
          Deleted = TRUE;
        }
      } else if (Entry->FwTagged && Drive->MBRType == MBR_TYPE_EFI_PARTITION_TABLE_HEADER) {
        // A firmware option on a GUID partition table whose disk is gone.
        StoredOptionDelete(Entry);
        Deleted = TRUE;
      }
    }
  }

  // "BootOrder" without what went: the entries of the table in table order where the table's
  // entries stood, and unreadable numbers where they were.
  if (Deleted || Repeats) {
    UINTN Out = 0, Slot = 0;
    for (UINTN i = 0; i < Entries; i++) {
      if (Fate[i] == OrderEntryKept) {
        Order[Out++] = Order[i];
      } else if (Fate[i] == OrderEntryStored) {
        const STORED_OPTION *Entry = &Table[Slot++];
        if (!Entry->Deleted) Order[Out++] = Entry->Number;
      }
    }
    RuntimeServices()->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, kNvBsRt, Out * sizeof(UINT16), Order);
  }
  for (UINTN i = 0; i < Count; i++) PoolFree(Table[i].Bytes);
  PoolFree(Table);
  PoolFree(Fate);
  PoolFree(Order);
}

void NoPriorOrderStep(void) {
  gNoPriorOrder = TRUE;
  for (BootOptionRecord *R = BootOptions()->First; R != nullptr; R = R->Next)
    if (R->Priority != kPriorityNone) gNoPriorOrder = FALSE;
}

BOOLEAN NoPriorOrder(void) { return gNoPriorOrder; }

void NewOptionsNumberStep(void) {
  BootOptionList *List = BootOptions();
  if (List->First == nullptr) return;
  UINT16 Cursor = 0;
  for (BootOptionRecord *R = List->First; R != nullptr; R = R->Next)
    if (R->OptionNumber != kOptionNumberNone && R->OptionNumber > Cursor) Cursor = R->OptionNumber;
  BootOptionSort(OrderByGroup);
  // A new record goes right after the records before it in its group, numbered after the highest
  // number in use and past every number a variable already holds (an option outside "BootOrder",
  // such as a one-time boot target, keeps its variable).
  UINT32 Previous = 0;
  for (BootOptionRecord *R = List->First; R != nullptr; R = R->Next) {
    if (R->OptionNumber != kOptionNumberNone) {
      Previous = R->Priority;
      continue;
    }
    if (!NextFreeNumber(&Cursor)) return;
    R->OptionNumber = Cursor;
    if (Previous < kPriorityMax) Previous++;
    R->Priority = Previous;
  }
}

void EmptyGroupsStep(void) {
  BootOptionSort(OrderByGroup);
  BootOptionRecord *R = BootOptions()->First;
  while (R != nullptr) {
    BootOptionRecord *Next = R->Next;
    if (R->GroupHeader && (Next == nullptr || Next->GroupKey != R->GroupKey)) BootOptionDelete(R);
    R = Next;
  }
}

void DefaultOrderStep(void) {
  if (!gNoPriorOrder) return;
  UINTN Size = 0;
  UINT8 *Section = DefaultOrderSectionRead(&Size);
  if (Section == nullptr) return;
  // GUID, u16 count, the codes; a count past the end gives the codes that fit.
  constexpr UINTN kCodesOffset = sizeof(EFI_GUID) + sizeof(UINT16);
  if (Size < kCodesOffset) {
    PoolFree(Section);
    return;
  }
  UINTN Codes = (UINTN)(Section[16] | (Section[17] << 8));
  if (Codes > (Size - kCodesOffset) / sizeof(UINT16)) Codes = (Size - kCodesOffset) / sizeof(UINT16);

  BootOptionSort(OrderByPriority);
  BootOptionList *List = BootOptions();
  for (BootOptionRecord *R = List->First; R != nullptr; R = R->Next)
    if (R->GroupHeader && R->Priority != kPriorityNone) R->Priority = kHeaderDefaultPriority;
  // Which records a code placed, by list position (the list keeps its order until the sort).
  auto *Placed = static_cast<UINT8 *>(PoolAllocZero(List->Count != 0 ? List->Count : 1));
  UINT32 Next = 0;
  for (UINTN c = 0; c < Codes; c++) {
    UINT16 Code = (UINT16)(Section[kCodesOffset + 2 * c] | (Section[kCodesOffset + 2 * c + 1] << 8));
    const DEFAULT_ORDER_CODE *Row = DefaultOrderCodeFind(Code);
    if (Row == nullptr) continue;
    UINTN Index = 0;
    for (BootOptionRecord *R = List->First; R != nullptr; R = R->Next, Index++) {
      // A record left out of "BootOrder" stays out.
      if (R->Priority == kPriorityNone || !DefaultOrderMatches(R, Row, Code)) continue;
      R->Priority = Next < kPriorityMax ? Next++ : kPriorityMax;
      if (Placed != nullptr) Placed[Index] = 1;
    }
  }
  PoolFree(Section);
  // The records no code named follow, in their order.
  if (Placed != nullptr) {
    UINTN Index = 0;
    for (BootOptionRecord *R = List->First; R != nullptr; R = R->Next, Index++)
      if (!Placed[Index] && R->Priority != kPriorityNone) R->Priority = Next < kPriorityMax ? Next++ : kPriorityMax;
    PoolFree(Placed);
  }
  // A group keeps together: every record of a run with one number carries the run's first key in
  // its high half.
  BootOptionSort(OrderByPriority);
  for (BootOptionRecord *R = List->First; R != nullptr;) {
    UINT32 Lead = R->Priority == kPriorityNone ? 0xFFFF : (R->Priority & 0xFFFF);
    UINT16 Number = R->OptionNumber;
    for (; R != nullptr && R->OptionNumber == Number; R = R->Next) R->Priority |= Lead << 16;
  }
}

void NewOptionPolicyStep(void) {
  const UINTN NewCount = NewOptionPathCount();
  if (NewCount == 0) {
    NewOptionPathsFree();
    return;
  }
  UINT8 Policy = 0;
  UINTN Size = sizeof(Policy);
  if (EFI_ERROR(RuntimeServices()->GetVariable(u"NewOptionPolicy", &gNewOptionPolicyGuid, nullptr, &Size, &Policy)) ||
      Size != sizeof(Policy))
    Policy = 0;
  if (Policy == 0) {
    NewOptionPathsFree();
    return;
  }
  BootOptionList *List = BootOptions();
  // Smallest and largest order keys in use (kPriorityNone is no place).
  UINT32 Smallest = kPriorityNone, Largest = 0;
  BOOLEAN Any = FALSE;
  for (BootOptionRecord *R = List->First; R != nullptr; R = R->Next) {
    if (R->Priority == kPriorityNone) continue;
    Any = TRUE;
    if (R->Priority < Smallest) Smallest = R->Priority;
    if (R->Priority > Largest) Largest = R->Priority;
  }
  UINT32 Start = 0;
  if (Policy == 1) {
    // Everything moves up to make room in front.
    Start = Any ? Smallest : 0;
    for (BootOptionRecord *R = List->First; R != nullptr; R = R->Next)
      R->Priority = AddSaturating(R->Priority, (UINT32)(NewCount < kPriorityMax ? NewCount : kPriorityMax));
  } else if (Policy == 2) {
    Start = Any ? AddSaturating(Largest, 1) : 0;
  }
  for (UINTN i = 0; i < NewCount; i++)
    for (BootOptionRecord *R = List->First; R != nullptr; R = R->Next)
      if (R->FilePathList == NewOptionPathAt(i) && R->Priority != kPriorityNone) {
        R->Priority = Start;
        Start = AddSaturating(Start, 1);
      }
  NewOptionPathsFree();
}

BOOLEAN BootOptionIsWritable(const BootOptionRecord *Record) {
  return Record->FilePathList != nullptr && Record->FilePathListLength != 0 &&
         Record->OptionNumber != kOptionNumberNone && Record->Priority != kPriorityNone;
}

void BootOptionsWriteStep(void) {
  BootOptionSort(OrderByPriority);
  BootOptionList *List = BootOptions();
  if (List->First == nullptr) {
    RuntimeServices()->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, 0, 0, nullptr);
    return;
  }
  auto *Order = static_cast<UINT16 *>(PoolAlloc(List->Count * sizeof(UINT16)));
  if (Order == nullptr) return;  // "BootOrder" stays as it was
  UINTN Count = 0;
  for (BootOptionRecord *R = List->First; R != nullptr;) {
    BootOptionRecord *End = MembersEnd(R);
    // A number is written once: a later record with a number already listed would overwrite its
    // variable (a number repeated in "BootOrder").
    if (BootOptionIsWritable(R) && !NumberListed(Order, Count, R->OptionNumber) && OptionVariableWrite(R, End))
      Order[Count++] = R->OptionNumber;
    R = End;
  }
  RuntimeServices()->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, kNvBsRt, Count * sizeof(UINT16), Order);
  PoolFree(Order);
}

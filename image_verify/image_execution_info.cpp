// Image execution information table and DbMatchLocationTable.
#include "image_verify/image_execution_info.h"

#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "foundation/strings.h"

namespace {

// Bytes of a NUL-terminated UCS-2 name with its NUL; 2 for no name.
UINTN NameSize(const CHAR16 *Name) {
  // A missing name still takes one NUL character, so the entry format is the same with or without
  // a name.
  if (Name == nullptr) return sizeof(CHAR16);
  // The NUL is counted: "ab" gives (2 + 1) * 2 = 6 bytes.
  return (Ucs2LenBounded(Name, STRING_MAX_CHARACTERS) + 1) * sizeof(CHAR16);
}

// The size of the table: its count and the entries, walked by InfoSize. The table is this
// driver's own; a walk that would leave it ends where it is.
UINTN TableSize(const EFI_IMAGE_EXECUTION_INFO_TABLE *Table, UINTN *Count) {
  UINTN Size = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  const UINT8 *Entry = reinterpret_cast<const UINT8 *>(Table) + Size;
  *Count = 0;
  for (UINTN Index = 0; Index < Table->NumberOfImages; Index++) {
    EFI_IMAGE_EXECUTION_INFO Info;
    // Entries lie back to back with variable lengths, so one may start at an unaligned address;
    // its header is copied out rather than read in place.
    MemCopy(&Info, Entry, sizeof(Info));
    // An InfoSize below the header size would stall the walk at 0 and make the body size in
    // SameEntry wrap. The entry and all after it are left out of both Count and the returned size,
    // so the next append drops them.
    if (Info.InfoSize < sizeof(Info)) break;
    Size += Info.InfoSize;
    Entry += Info.InfoSize;
    (*Count)++;
  }
  return Size;
}

// True when Entry has the same name (NameBytes bytes) and, when a list is given, the same first
// signature (type, signature size and the bytes of the first EFI_SIGNATURE_DATA).
bool SameEntry(const UINT8 *Entry, const CHAR16 *Name, UINTN NameBytes, const EFI_SIGNATURE_LIST *List,
               UINTN ListSize) {
  EFI_IMAGE_EXECUTION_INFO Info;
  MemCopy(&Info, Entry, sizeof(Info));
  // Cannot wrap, because the caller visits only entries that TableSize counted.
  const UINTN Body = Info.InfoSize - sizeof(Info);
  const UINT8 *EntryName = Entry + sizeof(Info);
  if (Body < NameBytes) return false;
  if (Name == nullptr) {
    if (EntryName[0] != 0 || EntryName[1] != 0) return false;
  } else if (MemCompare(EntryName, Name, NameBytes) != 0) {
    return false;
  }
  // Without a list the name alone decides, even if the old entry carries a signature. Action and
  // device path are never compared.
  if (List == nullptr) return true;

  const EFI_DEVICE_PATH_PROTOCOL *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EntryName + NameBytes);
  // The stored list has no offset of its own; it starts where the device path ends, so the path
  // must be measured first.
  const UINTN PathSize = DevPathSize(Path);
  if (PathSize == 0 || Body - NameBytes < PathSize) return false;
  const UINTN OldListSize = Body - NameBytes - PathSize;
  if (OldListSize < sizeof(EFI_SIGNATURE_LIST)) return false;
  const UINT8 *OldList = EntryName + NameBytes + PathSize;
  EFI_SIGNATURE_LIST Old, New;
  MemCopy(&Old, OldList, sizeof(Old));
  MemCopy(&New, List, sizeof(New));
  // Equal signature sizes are required here because the final compare uses one length for both
  // sides.
  if (MemCompare(&Old.SignatureType, &New.SignatureType, sizeof(EFI_GUID)) != 0 ||
      Old.SignatureSize != New.SignatureSize)
    return false;
  // The sums are 64-bit because the 32-bit sizes come from the lists themselves and could wrap
  // past the bounds check.
  const UINT64 OldFirst = (UINT64)sizeof(Old) + Old.SignatureHeaderSize;
  const UINT64 NewFirst = (UINT64)sizeof(New) + New.SignatureHeaderSize;
  if (OldFirst + Old.SignatureSize > OldListSize || NewFirst + New.SignatureSize > ListSize) return false;
  // The compared bytes begin with the owner GUID, so the same hash under another owner counts as a
  // different signature.
  return MemCompare(OldList + OldFirst, reinterpret_cast<const UINT8 *>(List) + NewFirst, New.SignatureSize) == 0;
}

}  // namespace

// The table is never grown in place: a larger copy is built, the new entry is put at its end, and
// the copy is installed before the old table is freed.
void AddImageExecutionInfo(EFI_IMAGE_EXECUTION_ACTION Action, const CHAR16 *Name,
                           const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_SIGNATURE_LIST *SignatureList,
                           UINTN SignatureListSize) {
  if (DevicePath == nullptr) return;
  if (SignatureList == nullptr) SignatureListSize = 0;
  UINTN PathSize = DevPathSize(DevicePath);
  if (PathSize == 0) {
    DevicePath = &gEmptyDevicePath;
    PathSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  }
  const UINTN NameBytes = NameSize(Name);
  const UINT64 InfoSize = (UINT64)sizeof(EFI_IMAGE_EXECUTION_INFO) + NameBytes + PathSize + SignatureListSize;
  // The entry's InfoSize field has 32 bits; a larger entry is dropped, not stored with a truncated
  // size.
  if (InfoSize > 0xFFFFFFFFull) return;

  EFI_IMAGE_EXECUTION_INFO_TABLE *Old =
      static_cast<EFI_IMAGE_EXECUTION_INFO_TABLE *>(ConfigTableLookup(&gEfiImageSecurityDatabaseGuid));
  UINTN OldSize = 0;
  UINTN OldCount = 0;
  if (Old != nullptr) {
    OldSize = TableSize(Old, &OldCount);
    const UINT8 *Entry = reinterpret_cast<const UINT8 *>(Old) + sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
    for (UINTN Index = 0; Index < OldCount; Index++) {
      if (SameEntry(Entry, Name, NameBytes, SignatureList, SignatureListSize)) return;
      EFI_IMAGE_EXECUTION_INFO Info;
      MemCopy(&Info, Entry, sizeof(Info));
      Entry += Info.InfoSize;
    }
  } else {
    // A first table starts as the bare header with OldCount 0, so the count written below is 1.
    OldSize = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  }

  UINT8 *New = nullptr;
  // Runtime memory keeps the table readable for the operating system after boot services end.
  if (EFI_ERROR(BootServices()->AllocatePool(EfiRuntimeServicesData, OldSize + (UINTN)InfoSize,
                                             reinterpret_cast<VOID **>(&New))) ||
      New == nullptr)
    return;
  if (Old != nullptr) {
    MemCopy(New, Old, OldSize);
  }
  EFI_IMAGE_EXECUTION_INFO_TABLE Header;
  Header.NumberOfImages = OldCount + 1;
  // Must follow the copy of the old table, which brings the old count with it.
  MemCopy(New, &Header, sizeof(Header));

  UINT8 *Entry = New + OldSize;
  EFI_IMAGE_EXECUTION_INFO Info;
  Info.Action = Action;
  Info.InfoSize = (UINT32)InfoSize;
  MemCopy(Entry, &Info, sizeof(Info));
  Entry += sizeof(Info);
  if (Name == nullptr) {
    MemFill(Entry, NameBytes, 0);
  } else {
    MemCopy(Entry, Name, NameBytes);
  }
  Entry += NameBytes;
  MemCopy(Entry, DevicePath, PathSize);
  Entry += PathSize;
  if (SignatureListSize != 0) MemCopy(Entry, SignatureList, SignatureListSize);

  // Installing under a GUID already in use replaces the pointer. Until this succeeds the system
  // still refers to Old, so on failure only New is freed.
  if (EFI_ERROR(BootServices()->InstallConfigurationTable(&gEfiImageSecurityDatabaseGuid, New))) {
    PoolFree(New);
    return;
  }
  PoolFree(Old);
}

EFI_SIGNATURE_LIST *BuildSingleEntrySignatureList(const EFI_GUID *Type, const UINT8 *Data, UINTN Length,
                                                  UINTN *ListSize) {
  const UINT64 Size = (UINT64)sizeof(EFI_SIGNATURE_LIST) + EFI_SIGNATURE_DATA_HEADER_SIZE + Length;
  if (Type == nullptr || Data == nullptr || ListSize == nullptr || Size > 0xFFFFFFFFull) return nullptr;
  // The zeroed buffer supplies the owner GUID, which is not written below.
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAllocZero((UINTN)Size));
  if (Buffer == nullptr) return nullptr;
  EFI_SIGNATURE_LIST Header;
  Header.SignatureType = *Type;
  Header.SignatureListSize = (UINT32)Size;
  Header.SignatureHeaderSize = 0;
  // Covers owner GUID plus data, not the list header. For a 32-byte hash it is 16 + 32 = 48, and
  // the whole list is 28 + 48 = 76.
  Header.SignatureSize = (UINT32)(EFI_SIGNATURE_DATA_HEADER_SIZE + Length);
  MemCopy(Buffer, &Header, sizeof(Header));
  MemCopy(Buffer + sizeof(Header) + EFI_SIGNATURE_DATA_HEADER_SIZE, Data, Length);
  *ListSize = (UINTN)Size;
  return reinterpret_cast<EFI_SIGNATURE_LIST *>(Buffer);
}

void DbMatchLocationWrite(UINT32 Offset, UINT32 SignatureSize) {
  DB_MATCH_LOCATION *Table = static_cast<DB_MATCH_LOCATION *>(ConfigTableLookup(&gDbMatchLocationTableGuid));
  if (Table == nullptr) {
    Table = static_cast<DB_MATCH_LOCATION *>(PoolAllocZero(sizeof(DB_MATCH_LOCATION)));
    if (Table == nullptr) return;
    // Once installed, the table is found by the lookup above, so later calls overwrite the same
    // record.
    if (EFI_ERROR(BootServices()->InstallConfigurationTable(&gDbMatchLocationTableGuid, Table))) {
      PoolFree(Table);
      return;
    }
  }
  Table->Offset = Offset;
  Table->SignatureSize = SignatureSize;
}

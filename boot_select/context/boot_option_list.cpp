#include "boot_select/context/boot_option_list.h"

#include "boot_select/context/load_option.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"

namespace {

MODULE_STATE BootOptionList gOptions;
MODULE_STATE BootDeviceList gDevices;

}  // namespace

BootOptionList *BootOptions(void) { return &gOptions; }
BootDeviceList *BootDevices(void) { return &gDevices; }

void BootListsEmpty(void) {
  gOptions = {};
  gDevices = {};
}

BootOptionRecord *BootOptionCreate(void) {
  auto *Record = static_cast<BootOptionRecord *>(PoolAllocZero(sizeof(BootOptionRecord)));
  if (Record == nullptr) return nullptr;
  Record->Attributes = LOAD_OPTION_ACTIVE;
  Record->OptionNumber = kOptionNumberNone;
  Record->Priority = kPriorityNone;
  Record->GroupKey = kGroupKeyNone;
  Record->BbsIndex = kBbsIndexNone;
  BootOptionInsertAfter(gOptions.Last, Record);
  return Record;
}

void BootOptionInsertAfter(BootOptionRecord *Anchor, BootOptionRecord *Record) {
  Record->Previous = Anchor;
  Record->Next = Anchor != nullptr ? Anchor->Next : gOptions.First;
  if (Record->Next != nullptr) Record->Next->Previous = Record;
  else gOptions.Last = Record;
  if (Anchor != nullptr) Anchor->Next = Record;
  else gOptions.First = Record;
  gOptions.Count++;
}

void BootOptionUnlink(BootOptionRecord *Record) {
  if (Record->Previous != nullptr) Record->Previous->Next = Record->Next;
  else gOptions.First = Record->Next;
  if (Record->Next != nullptr) Record->Next->Previous = Record->Previous;
  else gOptions.Last = Record->Previous;
  Record->Next = Record->Previous = nullptr;
  gOptions.Count--;
}

void BootOptionFree(BootOptionRecord *Record) {
  PoolFree(Record->Description);
  PoolFree(Record->FilePathList);
  PoolFree(Record->OptionalData);
  PoolFree(Record);
}

void BootOptionDelete(BootOptionRecord *Record) {
  if (Record->OptionNumber != kOptionNumberNone) {
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    LoadOptionName(LoadOptionBoot, Record->OptionNumber, Name);
    RuntimeServices()->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
  }
  NewOptionPathForget(Record);
  BootOptionUnlink(Record);
  BootOptionFree(Record);
}

void BootOptionListFreeAll(void) {
  while (gOptions.First != nullptr) {
    BootOptionRecord *Record = gOptions.First;
    NewOptionPathForget(Record);
    BootOptionUnlink(Record);
    BootOptionFree(Record);
  }
}

BootDeviceRecord *BootDeviceAppend(EFI_HANDLE Handle, UINT16 BbsIndex, BBS_TABLE *BbsEntry) {
  auto *Record = static_cast<BootDeviceRecord *>(PoolAllocZero(sizeof(BootDeviceRecord)));
  if (Record == nullptr) return nullptr;
  Record->Handle = Handle;
  Record->BbsIndex = BbsIndex;
  Record->BbsEntry = BbsEntry;
  Record->Previous = gDevices.Last;
  if (gDevices.Last != nullptr) gDevices.Last->Next = Record;
  else gDevices.First = Record;
  gDevices.Last = Record;
  gDevices.Count++;
  return Record;
}

void BootDeviceRemove(BootDeviceRecord *Record) {
  if (Record->Previous != nullptr) Record->Previous->Next = Record->Next;
  else gDevices.First = Record->Next;
  if (Record->Next != nullptr) Record->Next->Previous = Record->Previous;
  else gDevices.Last = Record->Previous;
  gDevices.Count--;
  PoolFree(Record);
}

BOOLEAN BootOptionIsLegacy(const BootOptionRecord *Record) {
  if (Record->FilePathList == nullptr || Record->FilePathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL))
    return Record->FilePathList == nullptr && Record->BbsEntry != nullptr;
  return DevPathNodeType(Record->FilePathList) == BBS_DEVICE_PATH;
}

BOOLEAN BootOptionIsBound(const BootOptionRecord *Record) {
  return Record->BbsEntry != nullptr || Record->DeviceHandle != nullptr;
}

// ---- Stored options ---------------------------------------------------------------------------

namespace {

// Bytes of a stored option's header: Attributes (u32) and FilePathListLength (u16).
constexpr UINTN kOptionHeaderSize = 6;
// A nested block: FwNestedTag and its u32 length, then the nested option.
constexpr UINTN kNestedHeaderSize = 8;
// The smallest nested block: its header, an option header, an empty description and End Entire.
constexpr UINTN kNestedMinSize = kNestedHeaderSize + kOptionHeaderSize + sizeof(CHAR16) + 4;

UINT16 ReadU16(const UINT8 *P) { return (UINT16)(P[0] | P[1] << 8); }
UINT32 ReadU32(const UINT8 *P) { return (UINT32)P[0] | (UINT32)P[1] << 8 | (UINT32)P[2] << 16 | (UINT32)P[3] << 24; }

// Bytes of the description and its NUL inside Space bytes at Description; 0 when no NUL is there.
UINTN DescriptionSize(const UINT8 *Description, UINTN Space) {
  for (UINTN At = 0; At + sizeof(CHAR16) <= Space; At += sizeof(CHAR16))
    if (ReadU16(Description + At) == 0) return At + sizeof(CHAR16);
  return 0;
}

// Parses one option into a new record at the end of the list and, for a group header, its
// members after it. Member is set for a nested option: its own group tag counts as an option
// tag, so nesting never goes deeper than one level.
EFI_STATUS ParseOne(const UINT8 *Bytes, UINTN Size, UINT16 Number, UINT32 *Counter, BOOLEAN Member) {
  BootOptionRecord *Record = BootOptionCreate();
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINT16 ListLength = ReadU16(Bytes + 4);
  const UINTN TextSize = DescriptionSize(Bytes + kOptionHeaderSize, Size - kOptionHeaderSize);
  Record->Attributes = ReadU32(Bytes);
  Record->OptionNumber = Number;
  Record->Priority = *Counter;
  *Counter += 256;
  Record->Description = static_cast<CHAR16 *>(PoolAllocCopy(TextSize, Bytes + kOptionHeaderSize));
  const UINT8 *List = Bytes + kOptionHeaderSize + TextSize;
  Record->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(ListLength, List));
  Record->FilePathListLength = ListLength;
  if (Record->Description == nullptr || Record->FilePathList == nullptr) return EFI_OUT_OF_RESOURCES;

  const UINT8 *Tail = List + ListLength;
  UINTN Left = Size - (UINTN)(Tail - Bytes);
  if (Left >= 4) {
    const UINT32 Tag = ReadU32(Tail);
    if (Tag == FwOptionTag || (Tag == FwGroupTag && Member)) {
      Record->FwTagged = 1;
      Tail += 4, Left -= 4;
    } else if (Tag == FwGroupTag) {
      Record->FwTagged = 1;
      Record->GroupHeader = 1;
      Tail += 4, Left -= 4;
      // A block that is too short, runs past the data or holds no well-formed option ends the
      // members: what is left is the header's own optional data.
      while (Left > kNestedHeaderSize && ReadU32(Tail) == FwNestedTag) {
        const UINT32 Length = ReadU32(Tail + 4);
        if (Length < kNestedMinSize || Length > Left ||
            !BootOptionIsValid(Tail + kNestedHeaderSize, Length - kNestedHeaderSize))
          break;
        EFI_STATUS Status = ParseOne(Tail + kNestedHeaderSize, Length - kNestedHeaderSize, Number, Counter, TRUE);
        if (EFI_ERROR(Status)) return Status;
        Tail += Length, Left -= Length;
      }
    }
  }
  if (Left > 0) {
    Record->OptionalData = static_cast<UINT8 *>(PoolAllocCopy(Left, Tail));
    if (Record->OptionalData == nullptr) return EFI_OUT_OF_RESOURCES;
    Record->OptionalDataSize = Left;
  }
  return EFI_SUCCESS;
}

}  // namespace

UINTN BootOptionElementSize(const VOID *Element, UINTN Limit) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Element);
  UINTN At = 0;
  for (;;) {
    if (Limit - At < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + At);
    // An End Entire node counts four bytes, whatever its length field says.
    if (DevPathIsEnd(Node)) return At + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    const UINTN Length = DevPathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Limit - At) return 0;
    const UINT8 Type = DevPathNodeType(Node);
    if (Type < HARDWARE_DEVICE_PATH || (Type > BBS_DEVICE_PATH && Type != END_DEVICE_PATH_TYPE)) return 0;
    At += Length;
  }
}

BOOLEAN BootOptionIsValid(const VOID *Bytes, UINTN Size) {
  if (Bytes == nullptr || Size < 8) return FALSE;
  const UINT8 *P = static_cast<const UINT8 *>(Bytes);
  const UINTN ListLength = ReadU16(P + 4);
  if (ListLength < 4 || ListLength >= Size - kOptionHeaderSize) return FALSE;
  const UINTN Space = Size - kOptionHeaderSize - ListLength;
  if (Space < sizeof(CHAR16)) return FALSE;
  const UINTN TextSize = DescriptionSize(P + kOptionHeaderSize, Space);
  if (TextSize == 0) return FALSE;
  // Whole elements, each closed by End Entire, fill the list exactly; the walk never leaves it.
  const UINT8 *List = P + kOptionHeaderSize + TextSize;
  UINTN Left = ListLength;
  while (Left >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const UINTN Element = BootOptionElementSize(List + (ListLength - Left), Left);
    if (Element == 0) return FALSE;
    Left -= Element;
  }
  if (Left != 0) return FALSE;
  const UINT8 *Last = List + ListLength - 4;
  return Last[0] == END_DEVICE_PATH_TYPE && Last[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE && Last[2] == 4 && Last[3] == 0;
}

EFI_STATUS BootOptionParse(const VOID *Bytes, UINTN Size, UINT16 Number, UINT32 *Counter) {
  if (!BootOptionIsValid(Bytes, Size) || Counter == nullptr) return EFI_INVALID_PARAMETER;
  BootOptionRecord *Before = gOptions.Last;
  const UINT32 Start = *Counter;
  EFI_STATUS Status = ParseOne(static_cast<const UINT8 *>(Bytes), Size, Number, Counter, FALSE);
  if (EFI_ERROR(Status)) {
    // A group without some of its members would be written back short: drop the whole option.
    while (gOptions.Last != Before) {
      BootOptionRecord *Record = gOptions.Last;
      BootOptionUnlink(Record);
      BootOptionFree(Record);
    }
    *Counter = Start;
  }
  return Status;
}

// ---- New-option paths --------------------------------------------------------------------------

namespace {
// The file path list buffers of the options made for new OS loaders, in creation order.
MODULE_STATE const EFI_DEVICE_PATH_PROTOCOL **gNewPaths;
MODULE_STATE UINTN gNewPathCount;
MODULE_STATE UINTN gNewPathCapacity;
}  // namespace

void NewOptionPathAdd(const BootOptionRecord *Record) {
  if (Record == nullptr || Record->FilePathList == nullptr) return;
  if (gNewPathCount == gNewPathCapacity) {
    UINTN Capacity = gNewPathCapacity != 0 ? gNewPathCapacity * 2 : 8;
    auto *Grown = static_cast<const EFI_DEVICE_PATH_PROTOCOL **>(
        PoolRealloc(gNewPathCapacity * sizeof(*gNewPaths), Capacity * sizeof(*gNewPaths), gNewPaths));
    if (Grown == nullptr) return;  // the option stays where numbering puts it
    gNewPaths = Grown;
    gNewPathCapacity = Capacity;
  }
  gNewPaths[gNewPathCount++] = Record->FilePathList;
}

void NewOptionPathForget(const BootOptionRecord *Record) {
  if (Record == nullptr || Record->FilePathList == nullptr) return;
  UINTN Kept = 0;
  for (UINTN i = 0; i < gNewPathCount; i++)
    if (gNewPaths[i] != Record->FilePathList) gNewPaths[Kept++] = gNewPaths[i];
  gNewPathCount = Kept;
}

void NewOptionPathsFree(void) {
  PoolFree(gNewPaths);
  gNewPaths = nullptr;
  gNewPathCount = gNewPathCapacity = 0;
}

UINTN NewOptionPathCount(void) { return gNewPathCount; }
const EFI_DEVICE_PATH_PROTOCOL *NewOptionPathAt(UINTN Index) { return Index < gNewPathCount ? gNewPaths[Index] : nullptr; }

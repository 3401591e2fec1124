#include "boot_select/boot_options/boot_order.h"

#include "boot_select/context/load_option.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/strings.h"

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The largest order key a placed record gets: kPriorityNone keeps its meaning (left out of
// "BootOrder").
constexpr UINT32 kPriorityMax = kPriorityNone - 1;

// No record came from "BootOrder" this boot (a first boot).
MODULE_STATE BOOLEAN gNoPriorOrder;

// The file path list buffers of the options made for new OS loaders, in creation order.
MODULE_STATE const EFI_DEVICE_PATH_PROTOCOL **gNewPaths;
MODULE_STATE UINTN gNewPathCount;
MODULE_STATE UINTN gNewPathCapacity;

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
  return !EFI_ERROR(Status) || BootVariableExists(Record->OptionNumber);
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

// ---- New-option paths --------------------------------------------------------------------------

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

// ---- Steps -------------------------------------------------------------------------------------

void BootOrderCleanStep(void) {}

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

void DefaultOrderStep(void) {}
void NewOptionPolicyStep(void) { NewOptionPathsFree(); }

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

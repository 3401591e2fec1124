/*
 * Reads, parses, builds and writes load option records, which are stored in variables such as
 * Boot0001. A read forms the variable name from kind and number and fills a reusable buffer. The
 * parser then lays a view over the record without copying it, so the view's pointers are good only
 * until that memory is read into again or freed. Building goes the other way and gives a new pool
 * block with the header, the description and its NUL, the file path list and the optional data, in
 * that order.
 */
#include "boot_select/context/load_option.h"

#include "foundation/device_path.h"
#include "foundation/format.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/strings.h"
#include "foundation/variables.h"

namespace {

// The "SecureBoot" byte, once read (gSecureBootRead).
MODULE_STATE BOOLEAN gSecureBootRead;
MODULE_STATE UINT8 gSecureBoot;

// Name formats by LOAD_OPTION_KIND.
constexpr const CHAR16 *kNameFormats[] = {u"Boot%04X", u"Boot%04X", u"Driver%04X", u"SysPrep%04X"};

// A 16-bit value at P, byte-wise (records carry no alignment).
UINT16 Read16(const UINT8 *P) { return (UINT16)(P[0] | (P[1] << 8)); }

// TRUE when the bytes [Start, Start + Length) hold a device path closed by End Entire whose
// nodes all lie inside them and are at least 4 bytes long.
BOOLEAN FirstPathFits(const UINT8 *Start, UINTN Length) {
  // Never passes Length, because a node is stepped over only after its length was checked against
  // what is left. The subtraction in the loop condition therefore cannot wrap.
  UINTN Offset = 0;
  while (Length - Offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Start + Offset);
    UINTN NodeLength = DevPathNodeLength(Node);
    if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLength > Length - Offset) return FALSE;
    // Only the first path is checked; bytes after its end node still belong to the list, which may
    // hold further paths.
    if (DevPathIsEnd(Node)) return TRUE;
    Offset += NodeLength;
  }
  return FALSE;
}

}  // namespace

void LoadOptionName(LOAD_OPTION_KIND Kind, UINT16 Number, CHAR16 Name[LOAD_OPTION_NAME_CHARS]) {
  // A kind outside the table falls back to the first format. For a boot option, number 0x00AF
  // gives Boot00AF, or Boot00af in the lower-case kind. Only the last four characters are changed
  // there, since the B of Boot itself lies between A and F.
  UINTN Index = (UINTN)Kind < sizeof(kNameFormats) / sizeof(kNameFormats[0]) ? (UINTN)Kind : 0;
  UINTN Length = FormatUcs2(Name, LOAD_OPTION_NAME_CHARS * sizeof(CHAR16), kNameFormats[Index], (UINT32)Number);
  // The formatter writes every hexadecimal digit in upper case; the lower-case form of the four
  // digits is made here.
  if (Kind == LoadOptionBootLower && Length >= 4)
    for (UINTN i = Length - 4; i < Length; i++)
      if (Name[i] >= u'A' && Name[i] <= u'F') Name[i] = (CHAR16)(Name[i] - u'A' + u'a');
}

EFI_STATUS LoadOptionParse(VOID *Record, UINTN Size, LOAD_OPTION_VIEW *View) {
  if (View == nullptr) return EFI_INVALID_PARAMETER;
  // Cleared before the record is checked, and filled only once all checks have passed, so a
  // refused record leaves an empty view and not a half-filled one.
  MemFill(View, sizeof(*View), 0);
  if (Record == nullptr || Size < sizeof(EFI_LOAD_OPTION_HEADER) + sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  auto *Bytes = static_cast<UINT8 *>(Record);

  // The description: CHAR16s up to the first NUL, which must lie inside the record.
  UINTN Offset = sizeof(EFI_LOAD_OPTION_HEADER);
  for (;;) {
    // Checked before every character, so a description without a NUL is refused at the end of the
    // record and not read past it.
    if (Size - Offset < sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
    BOOLEAN Nul = Read16(Bytes + Offset) == 0;
    Offset += sizeof(CHAR16);
    if (Nul) break;
  }
  UINTN PathsOffset = Offset;
  UINT16 PathsLength = Read16(Bytes + 4);
  if (PathsLength > Size - PathsOffset || !FirstPathFits(Bytes + PathsOffset, PathsLength))
    return EFI_INVALID_PARAMETER;
  // With a 6-byte header, the description "OS" takes 6 bytes with its NUL, so the paths start at
  // 12. A path list of 24 bytes then puts the optional data at 36, and a 40-byte record has 4
  // bytes of it.
  UINTN DataOffset = PathsOffset + PathsLength;
  // The view keeps this size in 32 bits, so a longer tail would be cut short by the cast below.
  if (Size - DataOffset > 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;

  MemCopy(&View->Attributes, Bytes, sizeof(View->Attributes));
  View->FilePathListLength = PathsLength;
  View->Description = reinterpret_cast<const CHAR16 *>(Bytes + sizeof(EFI_LOAD_OPTION_HEADER));
  View->DescriptionSize = PathsOffset - sizeof(EFI_LOAD_OPTION_HEADER);
  View->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + PathsOffset);
  View->OptionalDataSize = (UINT32)(Size - DataOffset);
  View->OptionalData = View->OptionalDataSize != 0 ? Bytes + DataOffset : nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS LoadOptionBuild(UINT32 Attributes, const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePathList,
                           UINTN FilePathListLength, const VOID *OptionalData, UINTN OptionalDataSize, VOID **Record,
                           UINTN *RecordSize) {
  if (Record == nullptr || RecordSize == nullptr) return EFI_INVALID_PARAMETER;
  *Record = nullptr;
  *RecordSize = 0;
  // The record stores this length in 16 bits, hence the upper limit; the lower one is the size of
  // a single end node.
  if (FilePathList == nullptr || FilePathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || FilePathListLength > 0xFFFF)
    return EFI_INVALID_PARAMETER;
  if (OptionalData == nullptr && OptionalDataSize != 0) return EFI_INVALID_PARAMETER;
  // A null description is stored as an empty one. A count equal to the bound is taken to mean that
  // no NUL was found within it.
  UINTN Characters = Description != nullptr ? Ucs2LenBounded(Description, STRING_MAX_CHARACTERS) : 0;
  if (Characters == STRING_MAX_CHARACTERS) return EFI_INVALID_PARAMETER;
  UINTN DescriptionSize = (Characters + 1) * sizeof(CHAR16);
  UINTN Fixed = sizeof(EFI_LOAD_OPTION_HEADER) + DescriptionSize + FilePathListLength;
  // Compares with the room left above Fixed and not with the sum, because the sum itself could
  // wrap.
  if (OptionalDataSize > 0xFFFFFFFFu || OptionalDataSize > ~(UINTN)0 - Fixed) return EFI_INVALID_PARAMETER;
  UINTN Size = Fixed + OptionalDataSize;

  auto *Bytes = static_cast<UINT8 *>(PoolAlloc(Size));
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_LOAD_OPTION_HEADER Header = {Attributes, (UINT16)FilePathListLength};
  MemCopy(Bytes, &Header, sizeof(Header));
  UINTN Offset = sizeof(Header);
  if (Characters != 0) MemCopy(Bytes + Offset, Description, Characters * sizeof(CHAR16));
  // The NUL is written here and not copied with the text, so a null description gets one too.
  Bytes[Offset + Characters * sizeof(CHAR16)] = 0;
  Bytes[Offset + Characters * sizeof(CHAR16) + 1] = 0;
  Offset += DescriptionSize;
  MemCopy(Bytes + Offset, FilePathList, FilePathListLength);
  Offset += FilePathListLength;
  if (OptionalDataSize != 0) MemCopy(Bytes + Offset, OptionalData, OptionalDataSize);
  *Record = Bytes;
  *RecordSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS OptionBufferRead(OPTION_BUFFER *Buffer, const CHAR16 *Name, const EFI_GUID *Guid, UINTN *DataSize) {
  if (Buffer == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // Kept to notice a replaced buffer. If the pointer is unchanged, Capacity stays as it is even
  // when the data read was shorter, so the full room remains available to the next read.
  VOID *Old = Buffer->Data;
  UINTN Size = Old != nullptr ? Buffer->Capacity : 0;
  EFI_STATUS Status = VarReadGrow(Name, Guid, nullptr, &Size, &Buffer->Data);
  if (Buffer->Data != Old) {
    // A new buffer of the size the first read reported. When the second read failed its size
    // is unknown here: give it back rather than trust a size that may be larger.
    if (EFI_ERROR(Status)) {
      PoolFree(Buffer->Data);
      Buffer->Data = nullptr;
      Buffer->Capacity = 0;
    } else {
      Buffer->Capacity = Size;
    }
  }
  *DataSize = EFI_ERROR(Status) ? 0 : Size;
  return Status;
}

void OptionBufferFree(OPTION_BUFFER *Buffer) {
  if (Buffer == nullptr) return;
  PoolFree(Buffer->Data);
  // Cleared together, because OptionBufferRead relies on Capacity whenever Data is not null.
  Buffer->Data = nullptr;
  Buffer->Capacity = 0;
}

EFI_STATUS LoadOptionRead(LOAD_OPTION_KIND Kind, UINT16 Number, OPTION_BUFFER *Buffer, UINTN *DataSize) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  LoadOptionName(Kind, Number, Name);
  return OptionBufferRead(Buffer, Name, &gEfiGlobalVariableGuid, DataSize);
}

EFI_STATUS BootOptionRead(UINT16 Number, BOOLEAN RetryOnAnyFailure, OPTION_BUFFER *Buffer, UINTN *DataSize) {
  EFI_STATUS Status = LoadOptionRead(LoadOptionBoot, Number, Buffer, DataSize);
  // The lower-case name is normally tried only after EFI_NOT_FOUND; RetryOnAnyFailure extends that
  // to every error. The caller then gets the status of the second read. For 0x000A the names are
  // Boot000A and Boot000a, while for 0x0001 both are the same.
  if (!EFI_ERROR(Status) || (!RetryOnAnyFailure && Status != EFI_NOT_FOUND)) return Status;
  return LoadOptionRead(LoadOptionBootLower, Number, Buffer, DataSize);
}

BOOLEAN SecureBootEnforced(void) {
  if (!gSecureBootRead) {
    UINT8 Value = 0;
    UINTN Size = sizeof(Value);
    // A failed read, as when the variable does not exist, counts as 0. The flag is set either way,
    // so later calls use the kept value.
    if (EFI_ERROR(RuntimeServices()->GetVariable(u"SecureBoot", &gEfiGlobalVariableGuid, nullptr, &Size, &Value)))
      Value = 0;
    gSecureBoot = Value;
    gSecureBootRead = TRUE;
  }
  return gSecureBoot == 1;
}

EFI_STATUS VarWriteReplacing(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                             const VOID *Data) {
  EFI_STATUS Status = RuntimeServices()->SetVariable(Name, Guid, Attributes, Size, Data);
  // SetVariable gives this status when the variable exists with other attributes, which cannot be
  // changed in place. The old variable is therefore deleted with size 0 and the write is repeated.
  // If the delete fails, its status is returned; if the repeated write fails, the old value is
  // already gone.
  if (Status != EFI_INVALID_PARAMETER) return Status;
  Status = RuntimeServices()->SetVariable(Name, Guid, 0, 0, nullptr);
  if (EFI_ERROR(Status)) return Status;
  return RuntimeServices()->SetVariable(Name, Guid, Attributes, Size, Data);
}

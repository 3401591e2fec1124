// The text formatter. Characters of the format, of string arguments and of the output are read
// and written byte-wise, so no buffer needs CHAR16 alignment. All working text lives in one
// 38-character scratch buffer on the stack; there is no allocation and no static state.
#include "foundation/format.h"
#include "foundation/format_arguments.h"

namespace {

constexpr UINTN kFlagsAccepted = FORMAT_OUTPUT_UCS2 | FORMAT_STRING_UCS2 | FORMAT_COUNT_ONLY;
constexpr UINTN kNoLimit = ~(UINTN)0;
// Digits of a 64-bit number with separators, GUID, time and status texts all fit.
constexpr UINTN kScratchCharacters = 38;

constexpr CHAR8 kHexDigits[] = "0123456789ABCDEF";
constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kGuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 kTimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 kStatusHexFormat[] = "%08X";

// Names of %r: the success and warning codes 0-5, and the error codes 1-33 (top bit set).
constexpr CHAR8 kSuccessWarningNames[][25] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};
constexpr CHAR8 kErrorNames[][21] = {
    "Load Error", "Invalid Parameter", "Unsupported", "Bad Buffer Size", "Buffer Too Small", "Not Ready",
    "Device Error", "Write Protected", "Out of Resources", "Volume Corrupt", "Volume Full", "No Media",
    "Media changed", "Not Found", "Access Denied", "No Response", "No mapping", "Time out", "Not started",
    "Already started", "Aborted", "ICMP Error", "TFTP Error", "Protocol Error", "Incompatible Version",
    "Security Violation", "CRC Error", "End of Media", "Reserved (29)", "Reserved (30)", "End of File",
    "Invalid Language", "Compromised Data",
};
static_assert(sizeof(kSuccessWarningNames) / sizeof(kSuccessWarningNames[0]) == 6, "codes 0-5");
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 33, "error codes 1-33");

const CHAR8 *FormatterStatusName(UINT64 Status) {
  if ((Status & EFI_MAX_BIT) == 0) return Status <= 5 ? kSuccessWarningNames[Status] : nullptr;
  UINT64 Code = Status & ~EFI_MAX_BIT;
  return (Code >= 1 && Code <= 33) ? kErrorNames[Code - 1] : nullptr;
}

// A string of 8-bit or UCS-2 characters, read byte-wise.
struct Text {
  const UINT8 *Bytes;
  bool Wide;
};

UINT16 CharAt(const Text &String, UINTN Index) {
  if (!String.Wide) return String.Bytes[Index];
  return (UINT16)(String.Bytes[2 * Index] | (String.Bytes[2 * Index + 1] << 8));
}

// Characters before the NUL, scanning at most Max of them.
UINTN TextLength(const Text &String, UINTN Max) {
  UINTN Length = 0;
  while (Length < Max && CharAt(String, Length) != 0) Length++;
  return Length;
}

Text Narrow(const CHAR8 *String) { return Text{(const UINT8 *)String, false}; }

// The output: characters written up to End (the terminator's place), or only counted.
struct Output {
  UINT8 *Position;
  UINT8 *End;
  bool Wide;
  bool Counting;
  UINTN Count;

  bool Full() const { return !Counting && Position >= End; }

  void Put(UINT16 Character) {
    if (Counting) {
      Repeat(Character, 1);
      return;
    }
    if (Position >= End) return;
    *Position++ = (UINT8)Character;
    if (Wide) *Position++ = (UINT8)(Character >> 8);
    Count++;
  }

  // Counting saturates: a width near 2^64 cannot wrap the count around.
  void Repeat(UINT16 Character, UINTN Times) {
    if (Counting) {
      Count = Times > kNoLimit - Count ? kNoLimit : Count + Times;
      return;
    }
    for (; Times > 0 && Position < End; Times--) Put(Character);
  }
};

// The modifiers of one conversion specification.
struct Conversion {
  bool LeftJustify;
  bool Plus;
  bool Space;
  bool Separators;
  bool ZeroPad;
  bool Long;
  bool WidthGiven;
  bool PrecisionGiven;
  UINTN Width;
  UINTN Precision;
};

void PadBefore(Output &Out, const Conversion &Spec, UINTN Field) {
  if (Spec.WidthGiven && !Spec.LeftJustify && Spec.Width > Field) Out.Repeat(' ', Spec.Width - Field);
}

void PadAfter(Output &Out, const Conversion &Spec, UINTN Field) {
  if (Spec.WidthGiven && Spec.LeftJustify && Spec.Width > Field) Out.Repeat(' ', Spec.Width - Field);
}

// A number: magnitude in Base, an optional prefix character ('-', '+' or ' '), zero fill up to
// the precision and thousands separators for decimal numbers.
void EmitNumber(Output &Out, const Conversion &Spec, UINT64 Magnitude, UINT32 Base, UINT16 Prefix) {
  CHAR8 Scratch[kScratchCharacters];
  UINTN Digits = 0;
  // An explicit precision of 0 prints no digits for the value 0.
  if (Magnitude != 0 || !Spec.PrecisionGiven || Spec.Precision != 0) {
    do {
      Scratch[Digits++] = kHexDigits[Magnitude % Base];
      Magnitude /= Base;
    } while (Magnitude != 0);
  }

  bool ZeroPad = Spec.ZeroPad;
  UINTN Precision = Spec.PrecisionGiven ? Spec.Precision : 1;
  UINTN SeparatorCount = 0;
  bool Separate = Spec.Separators && Base == 10;
  if (Separate) {
    ZeroPad = false;
    Precision = 1;
    SeparatorCount = Digits > 0 ? (Digits - 1) / 3 : 0;
  }
  UINTN Length = Digits + SeparatorCount;
  if (Prefix != 0) {
    Length++;
    Precision++;
  }
  if (ZeroPad && Spec.WidthGiven && !Spec.LeftJustify && !Spec.PrecisionGiven) Precision = Spec.Width;
  UINTN Field = Length > Precision ? Length : Precision;

  PadBefore(Out, Spec, Field);
  if (Prefix != 0) Out.Put(Prefix);
  Out.Repeat('0', Field - Length);
  for (UINTN Index = Digits; Index-- > 0 && !Out.Full();) {
    Out.Put((UINT8)Scratch[Index]);
    if (Separate && Index > 0 && Index % 3 == 0) Out.Put(',');
  }
  PadAfter(Out, Spec, Field);
}

// Any other piece: Length characters of Body, filled with spaces up to the precision.
void EmitPiece(Output &Out, const Conversion &Spec, const Text &Body, UINTN Length) {
  UINTN Field = (Spec.PrecisionGiven && Spec.Precision > Length) ? Spec.Precision : Length;
  PadBefore(Out, Spec, Field);
  Out.Repeat(' ', Field - Length);
  for (UINTN Index = 0; Index < Length && !Out.Full(); Index++) Out.Put(CharAt(Body, Index));
  PadAfter(Out, Spec, Field);
}

// A string piece, cut to an explicit precision.
void EmitString(Output &Out, const Conversion &Spec, const Text &Body) {
  EmitPiece(Out, Spec, Body, TextLength(Body, Spec.PrecisionGiven ? Spec.Precision : kNoLimit));
}

// The format string, one 8-bit or UCS-2 unit at a time.
struct FormatCursor {
  const UINT8 *Position;
  bool Wide;

  UINT16 Peek(UINTN Ahead = 0) const {
    if (!Wide) return Position[Ahead];
    return (UINT16)(Position[2 * Ahead] | (Position[2 * Ahead + 1] << 8));
  }
  void Advance() { Position += Wide ? 2 : 1; }
};

// LF and CR as they appear outside conversions: LF, LF CR and CR LF become CR LF; a lone CR
// stays. Called with the cursor on the LF or CR.
void EmitLineBreak(Output &Out, FormatCursor &Cursor) {
  UINT16 First = Cursor.Peek();
  Cursor.Advance();
  UINT16 Partner = First == '\n' ? '\r' : '\n';
  bool Pair = Cursor.Peek() == Partner;
  if (Pair) Cursor.Advance();
  Out.Put('\r');
  if (First == '\n' || Pair) Out.Put('\n');
}

UINTN RunFormat(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format, ArgumentSource &Arguments);

// Formats Slots with an 8-bit Format into Scratch (8-bit, kScratchCharacters).
void FormatIntoScratch(CHAR8 *Scratch, const CHAR8 *Format, const UINT64 *Slots, UINTN SlotCount) {
  ArgumentSource Source{nullptr, Slots, SlotCount, 0};
  RunFormat(Scratch, kScratchCharacters, 0, Format, Source);
}

// One conversion, with the cursor on its type character.
void EmitConversion(Output &Out, FormatCursor &Cursor, Conversion &Spec, ArgumentSource &Arguments) {
  UINT16 Type = Cursor.Peek();
  if (Type == '\n' || Type == '\r') {
    EmitLineBreak(Out, Cursor);
    return;
  }
  Cursor.Advance();

  CHAR8 Scratch[kScratchCharacters];
  switch (Type) {
    case 'd': {
      UINT64 Slot = NextArgument(Arguments);
      INT64 Value = Spec.Long ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;
      UINT16 Prefix = Value < 0 ? '-' : Spec.Plus ? '+' : Spec.Space ? ' ' : 0;
      UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
      EmitNumber(Out, Spec, Magnitude, 10, Prefix);
      return;
    }
    case 'u': {
      UINT64 Slot = NextArgument(Arguments);
      EmitNumber(Out, Spec, Spec.Long ? Slot : (UINT32)Slot, 10, Spec.Space ? ' ' : 0);
      return;
    }
    case 'p':
      Spec.Plus = Spec.Space = false;
      Spec.Long = true;
      [[fallthrough]];
    case 'X':
      Spec.ZeroPad = true;
      [[fallthrough]];
    case 'x': {
      UINT64 Slot = NextArgument(Arguments);
      EmitNumber(Out, Spec, Spec.Long ? Slot : (UINT32)Slot, 16, Spec.Plus ? '+' : Spec.Space ? ' ' : 0);
      return;
    }
    case 's':
    case 'S':
    case 'a': {
      const VOID *String = (const VOID *)(UINTN)NextArgument(Arguments);
      if (String == nullptr) {
        EmitString(Out, Spec, Narrow(kNullString));
      } else {
        EmitString(Out, Spec, Text{(const UINT8 *)String, Type != 'a'});
      }
      return;
    }
    case 'c': {
      UINT16 Character = (UINT16)NextArgument(Arguments);
      UINT8 Bytes[2] = {(UINT8)Character, (UINT8)(Character >> 8)};
      EmitPiece(Out, Spec, Text{Bytes, true}, 1);
      return;
    }
    case 'g': {
      const UINT8 *Guid = (const UINT8 *)(UINTN)NextArgument(Arguments);
      if (Guid == nullptr) {
        EmitString(Out, Spec, Narrow(kNullGuid));
        return;
      }
      UINT64 Fields[11] = {
          (UINT64)Guid[0] | ((UINT64)Guid[1] << 8) | ((UINT64)Guid[2] << 16) | ((UINT64)Guid[3] << 24),
          (UINT64)Guid[4] | ((UINT64)Guid[5] << 8),
          (UINT64)Guid[6] | ((UINT64)Guid[7] << 8),
      };
      for (UINTN Index = 0; Index < 8; Index++) Fields[3 + Index] = Guid[8 + Index];
      FormatIntoScratch(Scratch, kGuidFormat, Fields, 11);
      EmitString(Out, Spec, Narrow(Scratch));
      return;
    }
    case 't': {
      const UINT8 *Time = (const UINT8 *)(UINTN)NextArgument(Arguments);
      if (Time == nullptr) {
        EmitString(Out, Spec, Narrow(kNullTime));
        return;
      }
      // EFI_TIME: Year (UINT16), Month, Day, Hour, Minute.
      UINT64 Fields[5] = {Time[2], Time[3], (UINT64)Time[0] | ((UINT64)Time[1] << 8), Time[4], Time[5]};
      FormatIntoScratch(Scratch, kTimeFormat, Fields, 5);
      EmitString(Out, Spec, Narrow(Scratch));
      return;
    }
    case 'r': {
      UINT64 Status = NextArgument(Arguments);
      const CHAR8 *Name = FormatterStatusName(Status);
      if (Name == nullptr) {
        FormatIntoScratch(Scratch, kStatusHexFormat, &Status, 1);
        Name = Scratch;
      }
      EmitString(Out, Spec, Narrow(Name));
      return;
    }
    default: {
      // Not a type: the character itself, laid out in the field.
      UINT8 Bytes[2] = {(UINT8)Type, (UINT8)(Type >> 8)};
      EmitPiece(Out, Spec, Text{Bytes, true}, 1);
      return;
    }
  }
}

// Reads the modifiers after '%' up to the type character. False when the format ends first.
bool ReadModifiers(FormatCursor &Cursor, Conversion &Spec, ArgumentSource &Arguments) {
  bool AfterDot = false;
  for (;;) {
    UINT16 Character = Cursor.Peek();
    switch (Character) {
      case 0:
        return false;
      case '-':
        Spec.LeftJustify = true;
        break;
      case '+':
        Spec.Plus = true;
        break;
      case ' ':
        Spec.Space = true;
        break;
      case ',':
        Spec.Separators = true;
        break;
      case 'l':
      case 'L':
        Spec.Long = true;
        break;
      case '.':
        AfterDot = true;
        Spec.PrecisionGiven = true;
        Spec.Precision = 0;
        break;
      case '*': {
        UINT64 Value = NextArgument(Arguments);
        if (AfterDot) {
          Spec.Precision = Value;
        } else {
          Spec.Width = Value;
          Spec.WidthGiven = true;
        }
        break;
      }
      case '0':
        if (!AfterDot) Spec.ZeroPad = true;
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // A number too large for 64 bits saturates.
        UINTN Value = 0;
        while (Cursor.Peek() >= '0' && Cursor.Peek() <= '9') {
          UINTN Digit = Cursor.Peek() - '0';
          Value = Value > (kNoLimit - Digit) / 10 ? kNoLimit : Value * 10 + Digit;
          Cursor.Advance();
        }
        if (AfterDot) {
          Spec.Precision = Value;
        } else {
          Spec.Width = Value;
          Spec.WidthGiven = true;
        }
        continue;  // the cursor already stands after the number
      }
      default:
        return true;
    }
    Cursor.Advance();
  }
}

UINTN RunFormat(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format, ArgumentSource &Arguments) {
  Flags &= kFlagsAccepted;
  bool Counting = (Flags & FORMAT_COUNT_ONLY) != 0;
  if (Format == nullptr) return 0;
  if (!Counting && (Buffer == nullptr || BufferSize == 0)) return 0;
  if (BufferSize > FORMAT_MAX_CHARACTERS) return 0;
  bool WideFormat = (Flags & FORMAT_STRING_UCS2) != 0;
  if (TextLength(Text{(const UINT8 *)Format, WideFormat}, FORMAT_MAX_CHARACTERS + 1) > FORMAT_MAX_CHARACTERS)
    return 0;

  bool WideOutput = (Flags & FORMAT_OUTPUT_UCS2) != 0;
  UINTN Unit = WideOutput ? 2 : 1;
  Output Out{};
  Out.Wide = WideOutput;
  Out.Counting = Counting;
  if (!Counting) {
    Out.Position = (UINT8 *)Buffer;
    Out.End = Out.Position + (BufferSize - 1) * Unit;
  }

  FormatCursor Cursor{(const UINT8 *)Format, WideFormat};
  while (Cursor.Peek() != 0 && !Out.Full()) {
    UINT16 Character = Cursor.Peek();
    if (Character == '\n' || Character == '\r') {
      EmitLineBreak(Out, Cursor);
      continue;
    }
    Cursor.Advance();
    if (Character != '%') {
      Out.Put(Character);
      continue;
    }
    Conversion Spec{};
    if (!ReadModifiers(Cursor, Spec, Arguments)) break;
    EmitConversion(Out, Cursor, Spec, Arguments);
  }

  if (!Counting) {
    Out.Position[0] = 0;
    if (WideOutput) Out.Position[1] = 0;
  }
  return Out.Count;
}

}  // namespace

UINTN FormatTextList(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format, EFI_VA_LIST Arguments) {
  ArgumentSource Source{&Arguments, nullptr, 0, 0};
  return RunFormat(Buffer, BufferSize, Flags, Format, Source);
}

UINTN FormatTextSlots(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format, CONST UINT64 *Slots,
                      UINTN SlotCount) {
  ArgumentSource Source{nullptr, Slots, Slots != nullptr ? SlotCount : 0, 0};
  return RunFormat(Buffer, BufferSize, Flags, Format, Source);
}

UINTN EFIAPI FormatText(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format, ...) {
  EFI_VA_LIST Arguments;
  EFI_VA_START(Arguments, Format);
  UINTN Count = FormatTextList(Buffer, BufferSize, Flags, Format, Arguments);
  EFI_VA_END(Arguments);
  return Count;
}

UINTN EFIAPI FormatUcs2(CHAR16 *Buffer, UINTN BufferSizeInBytes, CONST CHAR16 *Format, ...) {
  EFI_VA_LIST Arguments;
  EFI_VA_START(Arguments, Format);
  UINTN Count = FormatTextList(Buffer, BufferSizeInBytes / 2, FORMAT_OUTPUT_UCS2 | FORMAT_STRING_UCS2, Format,
                               Arguments);
  EFI_VA_END(Arguments);
  return Count;
}

// The compact formatter. Only integers, strings, GUIDs and status names; no allocation, no state.
#include "foundation/format_compact.h"
#include "foundation/format_arguments.h"

#include "foundation/status_names.h"

namespace {

// A marker rather than a size: Put leaves a Room of this value unchanged, so such an output never
// becomes full.
constexpr UINTN kNoLimit = ~(UINTN)0;
constexpr CHAR8 kLowerDigits[] = "0123456789abcdef";
constexpr CHAR8 kUpperDigits[] = "0123456789ABCDEF";
constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kGuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 kUnnamedStatusFormat[] = "%s(%X)";
constexpr CHAR8 kUnnamedStatus[] = "Status Code";

// Characters go to Position while Room lasts (kNoLimit: without limit).
struct CompactOutput {
  CHAR8 *Position;
  // Excludes the terminator's place, so one more character may be stored at Position after Room
  // has reached 0.
  UINTN Room;
  UINTN Count;

  bool Full() const { return Room == 0; }
  // A false result stores nothing and tells the caller's loop to stop.
  bool Put(CHAR8 Character) {
    if (Room == 0) return false;
    *Position++ = Character;
    if (Room != kNoLimit) Room--;
    Count++;
    return true;
  }
  void PutString(const CHAR8 *String) {
    while (*String != 0 && Put(*String)) String++;
  }
};

// The width: leading blanks and tabs, an optional sign, decimal digits, clamped to 32 bits.
INT32 ReadWidth(const CHAR8 *&Format) {
  while (*Format == ' ' || *Format == '\t') Format++;
  bool Negative = false;
  if (*Format == '+' || *Format == '-') Negative = *Format++ == '-';
  INT64 Value = 0;
  for (; *Format >= '0' && *Format <= '9'; Format++) {
    Value = Value * 10 + (*Format - '0');
    // Clamping after each digit keeps Value * 10 + 9 far inside 64 bits, however many digits the
    // format holds.
    if (Value > 0x80000000LL) Value = 0x80000000LL;  // keep reading; the clamp holds
  }
  // The clamp value 0x80000000 negates to the smallest INT32, while the positive side stops one
  // lower. A negative width adds no padding, because PutNumber compares it with a length of at
  // least 1.
  if (Negative) return (INT32)-Value;
  return Value > 0x7FFFFFFF ? 0x7FFFFFFF : (INT32)Value;
}

// Builds the digits backwards in Text, lowest first, then prints them from the end. For 255 in
// base 16 with width 4 and pad '0', Text holds FF, two pads go out first, and the result is 00FF.
void PutNumber(CompactOutput &Out, UINT64 Magnitude, bool Negative, UINT32 Base, const CHAR8 *Digits,
               INT32 Width, CHAR8 Pad) {
  // The longest text is 20 characters: a minus sign and the 19 decimal digits of 2^63. Hexadecimal
  // needs at most 16.
  CHAR8 Text[24];
  UINTN Length = 0;
  // The test comes after the first digit so that zero prints as 0 and not as empty text.
  do {
    Text[Length++] = Digits[Magnitude % Base];
    Magnitude /= Base;
  } while (Magnitude != 0);
  if (Negative) Text[Length++] = '-';
  for (INT64 Shown = (INT64)Length; Shown < Width && Out.Put(Pad); Shown++) {
  }
  while (Length > 0 && Out.Put(Text[Length - 1])) Length--;
}

// Declared early because CompactIntoText and RunCompact call each other.
UINTN RunCompact(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ArgumentSource &Arguments);

// Runs a fixed inner format over its own slots, leaving the caller's argument position alone. The
// nesting stops after one level, since the two inner formats use only x, s and X.
UINTN CompactIntoText(CHAR8 *Text, UINTN Size, const CHAR8 *Format, const UINT64 *Slots, UINTN SlotCount) {
  ArgumentSource Source{nullptr, Slots, SlotCount, 0};
  return RunCompact(Text, Size, Format, Source);
}

UINTN RunCompact(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ArgumentSource &Arguments) {
  if (Buffer == nullptr || Format == nullptr) return FORMAT_COMPACT_FAILED;
  // Size 1 leaves Room 0, so the loop is skipped and only the terminator is stored.
  CompactOutput Out{Buffer, Size == 0 ? kNoLimit : Size - 1, 0};

  while (*Format != 0 && !Out.Full()) {
    if (*Format != '%') {
      Out.Put(*Format++);
      continue;
    }
    Format++;
    if (*Format == '%') {
      Out.Put('%');
      Format++;
      continue;
    }
    CHAR8 Pad = ' ';
    if (*Format == '0') {
      Pad = '0';
      Format++;
    }
    INT32 Width;
    if (*Format == '*') {
      // The width's slot comes before the value's slot. Only its low 32 bits count, read as
      // signed.
      Width = (INT32)(UINT32)NextArgument(Arguments);
      Format++;
    } else {
      Width = ReadWidth(Format);
    }
    bool Long = false;
    if (*Format == 'l') {
      Long = true;
      Format++;
    }
    CHAR8 Type = *Format;
    // The format ended inside a conversion: "abc%5" prints abc. Leaving before the increment keeps
    // Format from stepping past its terminator.
    if (Type == 0) break;
    Format++;

    switch (Type) {
      case 's':
      case 'a': {
        const CHAR8 *String = (const CHAR8 *)(UINTN)NextArgument(Arguments);
        Out.PutString(String != nullptr ? String : kNullString);
        break;
      }
      case 'S': {
        const UINT8 *String = (const UINT8 *)(UINTN)NextArgument(Arguments);
        if (String == nullptr) {
          Out.PutString(kNullString);
          break;
        }
        // Reading single bytes asks for no 2-byte alignment. Both bytes must be zero to end the
        // string, so the bytes 41 01 print as A.
        for (; (String[0] | String[1]) != 0 && Out.Put((CHAR8)String[0]); String += 2) {
        }
        break;
      }
      case 'c':
        Out.Put((CHAR8)NextArgument(Arguments));
        break;
      case 'g':
      case 'G': {
        const UINT8 *Guid = (const UINT8 *)(UINTN)NextArgument(Arguments);
        if (Guid == nullptr) {
          Out.PutString(kNullGuid);
          break;
        }
        // The first three GUID fields are stored low byte first: bytes 78 56 34 12 become
        // 12345678. The other eight entries are filled below, in memory order.
        UINT64 Fields[11] = {
            (UINT64)Guid[0] | ((UINT64)Guid[1] << 8) | ((UINT64)Guid[2] << 16) | ((UINT64)Guid[3] << 24),
            (UINT64)Guid[4] | ((UINT64)Guid[5] << 8),
            (UINT64)Guid[6] | ((UINT64)Guid[7] << 8),
        };
        for (UINTN Index = 0; Index < 8; Index++) Fields[3 + Index] = Guid[8 + Index];
        // The GUID text is always 36 characters plus the terminator.
        CHAR8 Text[40];
        CompactIntoText(Text, sizeof(Text), kGuidFormat, Fields, 11);
        if (Type == 'G') {
          for (CHAR8 *Letter = Text; *Letter != 0; Letter++)
            if (*Letter >= 'a' && *Letter <= 'z') *Letter = (CHAR8)(*Letter - 'a' + 'A');
        }
        Out.PutString(Text);
        break;
      }
      case 'r': {
        UINT64 Status = NextArgument(Arguments);
        const CHAR8 *Name = StatusName(Status);
        if (Name != nullptr) {
          Out.PutString(Name);
          break;
        }
        UINT64 Fields[2] = {(UINT64)(UINTN)kUnnamedStatus, Status};
        // The inner %X has no l and shows at most eight digits, so the text needs no more than 21
        // characters and a terminator.
        CHAR8 Text[32];
        CompactIntoText(Text, sizeof(Text), kUnnamedStatusFormat, Fields, 2);
        Out.PutString(Text);
        break;
      }
      case 'd':
      case 'i': {
        UINT64 Slot = NextArgument(Arguments);
        // Without l, a slot of 0xFFFFFFFF is sign-extended to -1; with l it stays 4294967295.
        INT64 Value = Long ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;
        // Negating as unsigned also works for the smallest INT64, whose magnitude 2^63 has no
        // positive INT64 form.
        UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
        PutNumber(Out, Magnitude, Value < 0, 10, kLowerDigits, Width, Pad);
        break;
      }
      case 'x':
      case 'X':
      case 'p': {
        UINT64 Slot = NextArgument(Arguments);
        UINT64 Value = (Long || Type == 'p') ? Slot : (UINT32)Slot;
        PutNumber(Out, Value, false, 16, Type == 'x' ? kLowerDigits : kUpperDigits, Width, Pad);
        break;
      }
      // Zero, width and l have been consumed by now, so %5q prints just q.
      default:
        // Not a conversion: the character is ordinary text.
        Out.Put(Type);
        break;
    }
  }
  *Out.Position = 0;
  return Out.Count;
}

}  // namespace

UINTN FormatCompact(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, EFI_VA_LIST Arguments) {
  ArgumentSource Source{&Arguments, nullptr, 0, 0};
  return RunCompact(Buffer, Size, Format, Source);
}

UINTN FormatCompactSlots(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, const UINT64 *Slots, UINTN SlotCount) {
  // A count of 0 for absent Slots makes NextArgument return 0 without touching the array.
  ArgumentSource Source{nullptr, Slots, Slots != nullptr ? SlotCount : 0, 0};
  return RunCompact(Buffer, Size, Format, Source);
}

UINTN EFIAPI FormatCompactArgs(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
  EFI_VA_LIST Arguments;
  EFI_VA_START(Arguments, Format);
  UINTN Count = FormatCompact(Buffer, Size, Format, Arguments);
  EFI_VA_END(Arguments);
  return Count;
}

UINTN EFIAPI FormatCompactUnbounded(CHAR8 *Buffer, const CHAR8 *Format, ...) {
  EFI_VA_LIST Arguments;
  EFI_VA_START(Arguments, Format);
  UINTN Count = FormatCompact(Buffer, 0, Format, Arguments);
  EFI_VA_END(Arguments);
  return Count;
}

CHAR16 *Ucs2ToUpperInPlace(CHAR16 *String) {
  if (String == nullptr) return nullptr;
  for (CHAR16 *Character = String; *Character != 0; Character++)
    if (*Character >= u'a' && *Character <= u'z') *Character = (CHAR16)(*Character - u'a' + u'A');
  return String;
}

/*
 * Measures, copies and parses text under explicit limits, keeping no state between calls. The copy
 * and the decimal parser first measure their input with the length helpers, and refuse it before
 * writing any text or number. The hex parser takes a length instead, so its text needs no NUL.
 */
#include "foundation/strings.h"

UINTN Ucs2LenBounded(const CHAR16 *String, UINTN Max) {
  if (String == nullptr) return 0;
  // The limit is tested before the character is read, so String[Max] is never touched.
  UINTN Length = 0;
  while (Length < Max && String[Length] != 0) Length++;
  return Length;
}

UINTN AsciiLenBounded(const CHAR8 *String, UINTN Max) {
  if (String == nullptr) return 0;
  UINTN Length = 0;
  while (Length < Max && String[Length] != 0) Length++;
  return Length;
}

namespace {
// True when the byte ranges [A, A + ASize) and [B, B + BSize) share a byte.
bool RangesOverlap(const void *A, UINTN ASize, const void *B, UINTN BSize) {
  UINTN a = (UINTN)A, b = (UINTN)B;
  // Subtracting the lower address from the higher avoids computing an end address, which could
  // wrap.
  return a < b ? b - a < ASize : a - b < BSize;
}
}  // namespace

EFI_STATUS Ucs2CopyBounded(CHAR16 *Destination, UINTN DestinationMax, const CHAR16 *Source, UINTN Count) {
  if (Destination == nullptr || Source == nullptr || DestinationMax == 0) return EFI_INVALID_PARAMETER;
  // These limits also keep the byte sizes computed below from overflowing.
  if (DestinationMax > STRING_MAX_CHARACTERS || Count > STRING_MAX_CHARACTERS) return EFI_INVALID_PARAMETER;
  UINTN Bound = DestinationMax < Count ? DestinationMax : Count;
  UINTN Length = Ucs2LenBounded(Source, Bound);
  // With DestinationMax 4 and Count 4, "ABC" fits with its NUL, but "ABCD" has Length 4 and is
  // refused, not truncated.
  if (Count >= DestinationMax && Length >= DestinationMax) return EFI_BUFFER_TOO_SMALL;
  // The source characters looked at: the copied ones, and the NUL when it lies inside the bound.
  UINTN SourceChars = Length < Bound ? Length + 1 : Length;
  // The whole destination capacity is compared, not just the part that will be written.
  if (RangesOverlap(Destination, DestinationMax * sizeof(CHAR16), Source, SourceChars * sizeof(CHAR16)))
    return EFI_ACCESS_DENIED;
  UINTN Copy = Length < Count ? Length : Count;
  for (UINTN i = 0; i < Copy; i++) Destination[i] = Source[i];
  Destination[Copy] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS AsciiDecimalToU64(const CHAR8 *String, UINT64 *Value) {
  if (String == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  if (AsciiLenBounded(String, STRING_MAX_CHARACTERS + 1) > STRING_MAX_CHARACTERS) return EFI_INVALID_PARAMETER;
  while (*String == ' ' || *String == '\t') String++;
  while (*String == '0') String++;
  UINT64 Result = 0;
  for (; *String >= '0' && *String <= '9'; String++) {
    UINT64 Digit = (UINT64)(*String - '0');
    // Tests before multiplying, since the product could wrap. At Result 1844674407370955161 a
    // digit 5 still fits and gives the maximum; a digit 6 lowers the limit to ...160 and
    // overflows.
    if (Result > (0xFFFFFFFFFFFFFFFFULL - Digit) / 10) {
      *Value = 0xFFFFFFFFFFFFFFFFULL;
      return EFI_UNSUPPORTED;
    }
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  // Text without digits also succeeds, with the value 0.
  return EFI_SUCCESS;
}

UINT8 HexDigitValue(UINT32 Character) {
  if (Character >= '0' && Character <= '9') return (UINT8)(Character - '0');
  if (Character >= 'a' && Character <= 'f') return (UINT8)(Character - 'a' + 10);
  if (Character >= 'A' && Character <= 'F') return (UINT8)(Character - 'A' + 10);
  return 0xFF;
}

EFI_STATUS AsciiHexToBytes(const CHAR8 *Text, UINTN Length, UINT8 *Buffer, UINTN BufferSize) {
  if (Text == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Length > STRING_MAX_CHARACTERS || (Length & 1) != 0) return EFI_INVALID_PARAMETER;
  if (BufferSize < Length / 2) return EFI_BUFFER_TOO_SMALL;
  // Checking every digit before packing leaves Buffer untouched when one is bad.
  for (UINTN i = 0; i < Length; i++)
    if (HexDigitValue((UINT8)Text[i]) > 15) return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < Length; i += 2)
    Buffer[i / 2] = (UINT8)((HexDigitValue((UINT8)Text[i]) << 4) | HexDigitValue((UINT8)Text[i + 1]));
  return EFI_SUCCESS;
}

// Bounded string and number helpers over UCS-2 and ASCII text.
#pragma once
#include "uefi/uefi.h"

// The largest string length, in characters, the bounded helpers accept.
#define STRING_MAX_CHARACTERS 1000000

// Characters before the first NUL below Max, or Max when none; 0 for NULL or Max 0.
UINTN Ucs2LenBounded(const CHAR16 *String, UINTN Max);
UINTN AsciiLenBounded(const CHAR8 *String, UINTN Max);

// Copies min(length of Source, Count) characters and a NUL into Destination (DestinationMax
// characters). EFI_INVALID_PARAMETER for NULL pointers, DestinationMax 0, or DestinationMax or
// Count above STRING_MAX_CHARACTERS; EFI_BUFFER_TOO_SMALL when the copy and its NUL do not fit;
// EFI_ACCESS_DENIED (nothing copied) when the source and destination overlap.
EFI_STATUS Ucs2CopyBounded(CHAR16 *Destination, UINTN DestinationMax, const CHAR16 *Source, UINTN Count);

// Decimal text to a number: leading blanks and tabs, then digits up to the first non-digit.
// EFI_INVALID_PARAMETER for NULL arguments or text longer than STRING_MAX_CHARACTERS;
// EFI_UNSUPPORTED with *Value = 0xFFFFFFFFFFFFFFFF on overflow.
EFI_STATUS AsciiDecimalToU64(const CHAR8 *String, UINT64 *Value);

// Packs Length hex digits (either case) into Length/2 bytes, the first digit in the high nibble.
// EFI_INVALID_PARAMETER for NULL pointers or a Length that is odd or above STRING_MAX_CHARACTERS;
// EFI_BUFFER_TOO_SMALL when BufferSize < Length/2; EFI_UNSUPPORTED for a non-hex character.
EFI_STATUS AsciiHexToBytes(const CHAR8 *Text, UINTN Length, UINT8 *Buffer, UINTN BufferSize);

// 0-15 for '0'-'9', 'a'-'f', 'A'-'F'; 0xFF for any other character.
UINT8 HexDigitValue(UINT32 Character);

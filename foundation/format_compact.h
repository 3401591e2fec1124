// A small 8-bit formatter with its own, simpler rules, used for short platform texts such as the
// version string, and the in-place upper-casing of UCS-2 text.
//
// Conversions: %[0][width|*][l]type
//   s a  8-bit string          S  UCS-2 string (the low byte of each character)   c  one byte
//   d i  signed decimal        x  hexadecimal, lower case     X p  hexadecimal, upper case
//   g G  EFI_GUID *, lower / upper case                       r  EFI_STATUS by its name
//   %%   one percent sign; any other type character prints itself and takes no argument.
// Only numbers are padded to the width, with '0' or blanks in front of the whole text (a sign
// included: %05d of -42 prints 00-42). 'p' and 'l' numbers are 64-bit; others use the low 32 bits
// of their slot. Every argument takes one 64-bit slot (the Microsoft x64 variable-argument list).
#pragma once
#include "uefi/uefi.h"

// The result for an absent buffer or format.
#define FORMAT_COMPACT_FAILED (~(UINTN)0)

// Formats into Buffer, Size characters including the terminator (0: no limit); at most Size - 1
// characters are written and the terminator always is. Returns the characters written, or
// FORMAT_COMPACT_FAILED (nothing written) when Buffer or Format is NULL.
UINTN FormatCompact(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, EFI_VA_LIST Arguments);
UINTN EFIAPI FormatCompactArgs(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...);
// Size 0: the caller guarantees room for the whole text.
UINTN EFIAPI FormatCompactUnbounded(CHAR8 *Buffer, const CHAR8 *Format, ...);
// FormatCompact with the arguments taken from SlotCount 64-bit slots; a conversion past the last
// slot reads 0 (an absent pointer).
UINTN FormatCompactSlots(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, const UINT64 *Slots, UINTN SlotCount);

// Turns 'a'-'z' of String into 'A'-'Z' in place and returns String (NULL for NULL).
CHAR16 *Ucs2ToUpperInPlace(CHAR16 *String);

// The text formatter of both drivers: printf-like conversions into 8-bit or UCS-2 text, from an
// 8-bit or UCS-2 format, into a caller buffer or (counting mode) into nothing but a count.
// It never allocates and keeps no state between calls.
//
// Conversions: %[flags][width][.precision][l|L]type, flags and numbers in any order.
//   flags  '-' left-justify, '+' and ' ' sign prefixes, ',' thousands separators (decimal),
//          '0' zero padding (before '.'), '*' width or precision from the next argument
//   types  d u x X p  numbers (hexadecimal in upper case)
//          s S        UCS-2 string          a  8-bit string       c  one UCS-2 character
//          g          EFI_GUID *            t  EFI_TIME *         r  EFI_STATUS name or hex
// Any other type character prints itself (%% prints %). LF in the format becomes CR LF.
//
// Arguments: every argument takes one 64-bit slot (the Microsoft x64 variable-argument list, in
// both builds). Integer conversions without 'l' use the low 32 bits of their slot, so int and
// UINT32 arguments need no cast; 64-bit values need 'l' (or 'p').
#pragma once
#include "uefi/uefi.h"

// Option bits of Flags. Other bits are ignored.
#define FORMAT_OUTPUT_UCS2 0x40   // output characters are CHAR16, else CHAR8
#define FORMAT_STRING_UCS2 0x100  // the format string is CHAR16, else CHAR8
#define FORMAT_COUNT_ONLY 0x2000  // write nothing; return the length the text would have

// The largest buffer size and format length accepted, in characters.
#define FORMAT_MAX_CHARACTERS 1000000

// Formats into Buffer (BufferSize characters of the output kind, terminator included) and
// returns the characters written before the terminator; text that does not fit is cut. In
// counting mode (FORMAT_COUNT_ONLY, Buffer may be NULL, BufferSize 0) returns the full length.
// Returns 0 and writes nothing for a NULL Format, a NULL Buffer or zero BufferSize outside
// counting mode, a BufferSize above FORMAT_MAX_CHARACTERS, or a longer format.
UINTN FormatTextList(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format, EFI_VA_LIST Arguments);

// FormatTextList with the arguments inline.
UINTN EFIAPI FormatText(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format, ...);

// UCS-2 format into UCS-2 output; the size is in bytes (halved, rounded down, to characters).
UINTN EFIAPI FormatUcs2(CHAR16 *Buffer, UINTN BufferSizeInBytes, CONST CHAR16 *Format, ...);

// FormatTextList with the arguments taken from an array of SlotCount 64-bit slots; a conversion
// past the last slot reads 0 (an absent pointer).
UINTN FormatTextSlots(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format, CONST UINT64 *Slots,
                      UINTN SlotCount);

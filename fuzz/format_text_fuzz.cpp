// Fuzzes the text formatter with an arbitrary format, options, buffer size and argument slots.
//
// Input: byte 0 options (bit 0 UCS-2 output, bit 1 UCS-2 format, bit 2 counting mode), bytes 1-2
// the buffer size in characters (little-endian, below 4096), bytes 3-18 sixteen argument slot
// selectors, bytes 19-274 the argument area, the rest the format. A selector of 0 gives an absent
// pointer; any other value a pointer into the argument area at an 8-byte step, so that every
// slot is safe whatever conversion reads it. The area ends in zeros, which terminate strings.
//
// Checked: nothing is read or written outside the buffers (the sanitizers), the result never
// exceeds the room, the terminator follows the text, counting mode gives the length printed into
// a large enough buffer, and a cut text is the start of the whole text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "foundation/format.h"

namespace {
constexpr size_t kHeader = 19;
constexpr size_t kSlots = 16;
constexpr size_t kArea = 256;
constexpr size_t kAreaZeros = 64;

void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

// Prints into a buffer of exactly Size characters (no slack, so any overrun is caught).
std::vector<uint8_t> Print(UINTN Flags, UINTN Size, const void *Format, const UINT64 *Slots, UINTN *Count) {
  UINTN Unit = (Flags & FORMAT_OUTPUT_UCS2) != 0 ? 2 : 1;
  std::vector<uint8_t> Buffer(Size * Unit);
  *Count = FormatTextSlots(Size == 0 ? nullptr : Buffer.data(), Size, Flags, Format, Slots, kSlots);
  if (Size > 0) {
    Check(*Count <= Size - 1);
    for (UINTN Byte = 0; Byte < Unit; Byte++) Check(Buffer[*Count * Unit + Byte] == 0);
  } else {
    Check(*Count == 0);
  }
  Buffer.resize(*Count * Unit);
  return Buffer;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < kHeader + kArea) return 0;
  UINTN Options = Data[0];
  UINTN BufferSize = (Data[1] | (Data[2] << 8)) & 0xFFF;

  // The argument area, 8-byte aligned, followed by zeros.
  auto *Area = static_cast<uint8_t *>(aligned_alloc(8, kArea + kAreaZeros));
  memcpy(Area, Data + kHeader, kArea);
  memset(Area + kArea, 0, kAreaZeros);
  UINT64 Slots[kSlots];
  for (size_t Index = 0; Index < kSlots; Index++) {
    uint8_t Selector = Data[3 + Index];
    Slots[Index] = Selector == 0 ? 0 : (UINT64)(uintptr_t)(Area + 8 * (Selector % (kArea / 8)));
  }

  // The format, terminated, in a buffer of its exact size.
  bool WideFormat = (Options & 2) != 0;
  size_t FormatBytes = Size - kHeader - kArea;
  if (WideFormat) FormatBytes &= ~(size_t)1;
  size_t Terminator = WideFormat ? 2 : 1;
  auto *Format = static_cast<uint8_t *>(aligned_alloc(2, (FormatBytes + Terminator + 1) & ~(size_t)1));
  memcpy(Format, Data + kHeader + kArea, FormatBytes);
  memset(Format + FormatBytes, 0, Terminator);

  UINTN Flags = (Options & 1 ? FORMAT_OUTPUT_UCS2 : 0) | (WideFormat ? FORMAT_STRING_UCS2 : 0);
  UINTN Unit = (Flags & FORMAT_OUTPUT_UCS2) != 0 ? 2 : 1;
  if ((Options & 4) != 0) {
    // Counting, then printing into exactly the room counted.
    UINTN Needed = FormatTextSlots(nullptr, 0, Flags | FORMAT_COUNT_ONLY, Format, Slots, kSlots);
    if (Needed < FORMAT_MAX_CHARACTERS) {
      UINTN Count = 0;
      std::vector<uint8_t> Whole = Print(Flags, Needed + 1, Format, Slots, &Count);
      Check(Count == Needed);
    }
  } else {
    UINTN Count = 0;
    std::vector<uint8_t> Cut = Print(Flags, BufferSize, Format, Slots, &Count);
    if (Count > 0 && Count + 1 == BufferSize) {
      // The output was cut: it is the start of the text a larger buffer gets.
      UINTN Needed = FormatTextSlots(nullptr, 0, Flags | FORMAT_COUNT_ONLY, Format, Slots, kSlots);
      Check(Needed >= Count);
      if (Needed < 65536) {
        UINTN Full = 0;
        std::vector<uint8_t> Whole = Print(Flags, Needed + 1, Format, Slots, &Full);
        Check(Full == Needed && memcmp(Whole.data(), Cut.data(), Count * Unit) == 0);
      }
    }
  }
  free(Format);
  free(Area);
  return 0;
}

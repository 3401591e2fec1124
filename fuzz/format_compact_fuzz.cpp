// Fuzzes the compact formatter with an arbitrary format, buffer size and argument slots.
//
// Input: bytes 0-1 the buffer size (little-endian, 1 to 4096), bytes 2-17 sixteen argument slot
// selectors, bytes 18-273 the argument area, the rest the format. A selector of 0 gives an absent
// pointer; any other value a pointer into the 8-byte aligned argument area, which ends in zeros,
// so every slot is safe whatever conversion reads it.
//
// Checked: nothing is read or written outside the buffers, at most Size - 1 characters are
// written and the terminator follows them, and a cut text is the start of the text a larger
// buffer gets.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "foundation/format_compact.h"

namespace {
constexpr size_t kHeader = 18;
constexpr size_t kSlots = 16;
constexpr size_t kArea = 256;
constexpr size_t kAreaZeros = 64;

void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < kHeader + kArea) return 0;
  UINTN BufferSize = ((Data[0] | (Data[1] << 8)) & 0xFFF) + 1;

  auto *Area = static_cast<uint8_t *>(aligned_alloc(8, kArea + kAreaZeros));
  memcpy(Area, Data + kHeader, kArea);
  memset(Area + kArea, 0, kAreaZeros);
  UINT64 Slots[kSlots];
  for (size_t Index = 0; Index < kSlots; Index++) {
    uint8_t Selector = Data[2 + Index];
    Slots[Index] = Selector == 0 ? 0 : (UINT64)(uintptr_t)(Area + 8 * (Selector % (kArea / 8)));
  }

  size_t FormatBytes = Size - kHeader - kArea;
  std::vector<CHAR8> Format(Data + kHeader + kArea, Data + Size);
  Format.push_back(0);

  std::vector<CHAR8> Buffer(BufferSize);
  UINTN Count = FormatCompactSlots(Buffer.data(), BufferSize, Format.data(), Slots, kSlots);
  Check(Count <= BufferSize - 1 && Buffer[Count] == 0);

  if (Count + 1 == BufferSize && BufferSize < 4096 && FormatBytes < 512) {
    // Possibly cut: a larger buffer starts with the same text.
    std::vector<CHAR8> Larger(8192);
    UINTN More = FormatCompactSlots(Larger.data(), Larger.size(), Format.data(), Slots, kSlots);
    Check(More >= Count && memcmp(Larger.data(), Buffer.data(), Count) == 0);
  }
  free(Area);
  return 0;
}

// Fuzzes DevPathToText over arbitrary bytes that pass DevPathIsValid, with every combination of
// the two switches.
//
// The bytes are followed by 0x10004 zero bytes, so that the validating walk ends inside the
// buffer (a zero-length node there is invalid). Pool memory comes from the C heap, so the address
// sanitizer bounds every node copy and every growth of the text exactly.
//
// Checked: a valid path always has a text (allocation never fails here) and an invalid one none,
// and the text does not depend on where the path lies in memory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "fuzz/heap_boot_services.h"

namespace {
constexpr size_t kPad = 0x10004;


void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

size_t Length(const CHAR16 *Text) {
  size_t N = 0;
  while (Text[N] != 0) N++;
  return N;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzheap::Bind();

  // The same bytes at an 8-byte boundary and one byte past it.
  auto *Buffer = static_cast<uint8_t *>(calloc(Size + kPad + 1, 1));
  if (Buffer == nullptr) return 0;
  memcpy(Buffer, Data, Size);
  auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
  if (!DevPathIsValid(Path)) {
    Check(DevPathToText(Path, FALSE, FALSE) == nullptr);
    free(Buffer);
    return 0;
  }
  auto *Shifted = static_cast<uint8_t *>(calloc(Size + kPad + 1, 1));
  memcpy(Shifted + 1, Data, Size);
  auto *ShiftedPath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Shifted + 1);

  for (int Switches = 0; Switches < 4; Switches++) {
    BOOLEAN DisplayOnly = (Switches & 1) != 0, Shortcuts = (Switches & 2) != 0;
    CHAR16 *Text = DevPathToText(Path, DisplayOnly, Shortcuts);
    CHAR16 *Again = DevPathToText(ShiftedPath, DisplayOnly, Shortcuts);
    Check(Text != nullptr && Again != nullptr);
    size_t TextLength = Length(Text);
    Check(TextLength == Length(Again) && memcmp(Text, Again, TextLength * 2) == 0);
    PoolFree(Text);
    PoolFree(Again);
  }
  free(Shifted);
  free(Buffer);
  return 0;
}

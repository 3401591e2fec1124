// Fuzzes the fast boot policy driver's reader of the last-boot records: the first input byte
// splits the rest into "LastBoot" and "FastBootOption". A record it takes must be one the
// firmware can walk: a path that ends within the option's bytes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "emulator/platform/fast_boot_policy.h"
#include "foundation/device_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  const size_t split = Data[0] < Size - 1 ? Data[0] : Size - 1;
  const std::vector<uint8_t> lastBoot(Data + 1, Data + 1 + split);
  const std::vector<uint8_t> option(Data + 1 + split, Data + Size);
  if (!emu::FastBootRecordProblem(lastBoot, option).empty()) return 0;
  if (!DevPathFitsBuffer(option.data(), option.size())) __builtin_trap();
  return 0;
}

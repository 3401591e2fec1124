// Fuzzes the fast path's reading of the CSM's BBS table: the choice of the entry that boots first
// and the checksum of its description. The input is up to 16 entries (69 bytes each) followed by
// the bytes of legacy memory where descriptions live; description addresses are kept inside
// that mapped page, as the legacy BIOS keeps them in legacy memory.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "boot_select/fast_boot/records.h"
#include "emulator/machine.h"
#include "emulator/platform/legacy_bios.h"

namespace {

constexpr size_t kEntries = 16;
constexpr uint64_t kStrings = 0x20000;
constexpr size_t kStringBytes = 0x1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static emu::Machine *m = new emu::Machine();
  static emu::LegacyBiosModel *bios = emu::AddLegacyBios(*m, {});  // maps legacy memory
  (void)bios;
  const size_t tableBytes = kEntries * sizeof(BBS_TABLE);
  const size_t count = (Size < tableBytes ? Size : tableBytes) / sizeof(BBS_TABLE);
  std::vector<uint8_t> input(Data, Data + Size);
  input.resize(tableBytes + kStringBytes, 0);
  std::vector<BBS_TABLE> table(kEntries);
  memcpy(table.data(), input.data(), tableBytes);
  memcpy(reinterpret_cast<void *>(kStrings), input.data() + tableBytes, kStringBytes);
  for (BBS_TABLE &e : table)
    if (e.DescStringSegment != 0 || e.DescStringOffset != 0) {
      e.DescStringSegment = (uint16_t)(kStrings >> 4);
      e.DescStringOffset = (uint16_t)(e.DescStringOffset % (kStringBytes - BBS_DESCRIPTION_CHECKSUM_BYTES));
    }

  const UINTN first = BbsFirstBootEntry(count != 0 ? table.data() : nullptr, count);
  if (first > count || (count != 0 && first == count)) __builtin_trap();
  if (count != 0 && table[first].BootPriority < 0xFFFC)
    for (size_t i = 0; i < count; i++)
      if (table[i].BootPriority < table[first].BootPriority) __builtin_trap();
  for (size_t i = 0; i < count; i++) BbsDescriptionChecksum(&table[i]);
  return 0;
}

// Partition table scanning of an arbitrary disk (the input, in 512-byte blocks): the MBR, the
// protective MBR, both GPT headers and their entry arrays, and the chain of extended boot
// records must be read within the disk and the scan must end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emulator/core/crc32.h"
#include "emulator/storage/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr uint32_t kBlock = 512;
  if (size < 3 * kBlock) return 0;
  const uint64_t lastBlock = size / kBlock - 1;
  const emu::ReadBlocksFn read = [&](uint64_t lba, uint64_t count, uint8_t *out) -> EFI_STATUS {
    if (lba > lastBlock || count > lastBlock - lba + 1) __builtin_trap();  // the scanner read past the disk
    std::memcpy(out, data + lba * kBlock, count * kBlock);
    return EFI_SUCCESS;
  };
  emu::PartitionScan scan;
  const emu::Crc32Fn crc32 = [](const uint8_t *p, size_t n) { return emu::Crc32(p, n); };
  if (emu::ScanPartitions(kBlock, lastBlock, read, crc32, scan) != EFI_SUCCESS) return 0;
  for (const emu::PartitionEntryInfo &p : scan.partitions)
    if (p.size == 0 || p.start > lastBlock || p.size - 1 > lastBlock - p.start) __builtin_trap();
  return 0;
}

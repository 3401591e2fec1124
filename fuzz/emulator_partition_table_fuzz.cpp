// Partition table scanning of an arbitrary disk (the input, in 512-byte blocks): the MBR, the
// protective MBR, both GPT headers and their entry arrays, and the chain of extended boot
// records must be read within the disk and the scan must end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emulator/storage/partition_table.h"

namespace {
uint32_t Crc32(const uint8_t *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}
}  // namespace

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
  if (emu::ScanPartitions(kBlock, lastBlock, read, Crc32, scan) != EFI_SUCCESS) return 0;
  for (const emu::PartitionEntryInfo &p : scan.partitions)
    if (p.size == 0 || p.start > lastBlock || p.size - 1 > lastBlock - p.start) __builtin_trap();
  return 0;
}

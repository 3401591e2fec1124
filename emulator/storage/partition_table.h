// Partition table reading (UEFI 2.10 chapter 5): GPT with the primary header checked first and
// the backup header at the last block used when the primary is damaged, a protective MBR
// recognised as the marker of a GPT disk, and legacy MBR disks with their primary partitions and
// the logical partitions of an extended partition.
//
// The scanner reads through a callback, so the partition driver runs it over the parent's
// EFI_BLOCK_IO_PROTOCOL and tests can run it over an image in memory. Nothing outside the disk is
// read, and damaged tables end in an error status, never in a loop.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "uefi/gpt.h"
#include "uefi/status.h"

namespace emu {

struct PartitionEntryInfo {
  // The hard drive device path node values (UEFI 2.10, 10.3.5.1).
  uint32_t number = 0;          // GPT: entry index + 1; MBR: 1-4 primary, 5 on for logical
  uint64_t start = 0;           // first block
  uint64_t size = 0;            // blocks
  uint8_t signature[16] = {};   // GPT: unique partition GUID; MBR: disk signature in bytes 0-3
  uint8_t mbrType = 0;          // MBR_TYPE_PCAT or MBR_TYPE_EFI_PARTITION_TABLE_HEADER
  uint8_t signatureType = 0;    // SIGNATURE_TYPE_MBR or SIGNATURE_TYPE_GUID
  bool systemPartition = false; // EFI system partition (GPT type GUID or MBR type 0xEF)
  // The table entry itself, for EFI_PARTITION_INFO_PROTOCOL.
  MBR_PARTITION_RECORD mbr{};
  EFI_PARTITION_ENTRY gpt{};
};

enum class PartitionScheme { None, Mbr, Gpt };

struct PartitionScan {
  PartitionScheme scheme = PartitionScheme::None;
  bool usedBackupGpt = false;  // the primary GPT header or its entries were damaged
  std::vector<PartitionEntryInfo> partitions;
};

// Reads `count` blocks from `lba` into `out` (count * blockSize bytes).
using ReadBlocksFn = std::function<EFI_STATUS(uint64_t lba, uint64_t count, uint8_t *out)>;
// The CRC32 of UEFI 2.10 (the one CalculateCrc32 computes).
using Crc32Fn = std::function<uint32_t(const uint8_t *data, size_t size)>;

// Finds the partition table of a disk of (lastBlock + 1) blocks of blockSize bytes.
// EFI_SUCCESS with the partitions found (a table may hold none); EFI_NOT_FOUND when the disk has
// no partition table (no MBR signature, a volume boot record, an invalid MBR, or a protective MBR
// with neither GPT header valid); a read failure is returned as it came.
EFI_STATUS ScanPartitions(uint32_t blockSize, uint64_t lastBlock, const ReadBlocksFn &read, const Crc32Fn &crc32,
                          PartitionScan &out);

// True when the 512 bytes look like a FAT volume boot record (jump instruction and a plausible
// BIOS parameter block): such a sector starts a volume, not a partitioned disk.
bool LooksLikeVolumeBootRecord(const uint8_t *sector);

}  // namespace emu

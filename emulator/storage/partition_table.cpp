// Partition table reading (see partition_table.h).
#include "emulator/storage/partition_table.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "uefi/device_path.h"
#include "uefi/guids.h"

namespace emu {

namespace {

// Caps the buffer that ReadGpt allocates, because the entry count and entry size both come from
// the disk and a large pair would otherwise ask for gigabytes.
constexpr uint64_t kMaxEntryArrayBytes = 16u << 20;  // far above any real table (16 KiB)
// Limits the boot records visited on one chain, so logical partition numbers stay within 5 to 132.
constexpr int kMaxLogicalPartitions = 128;

// Builds the value from single bytes, so unaligned record fields work on a host of either byte
// order: 78 56 34 12 gives 0x12345678. Each byte is widened first, which keeps the shift by 24 out
// of signed arithmetic.
uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// An all-zero type GUID marks an unused slot in the entry array.
bool IsZeroGuid(const EFI_GUID &g) {
  static constexpr EFI_GUID kZero{};
  return GuidEqual(g, kZero);
}

bool IsExtended(uint8_t type) {
  return type == EXTENDED_DOS_PARTITION || type == EXTENDED_WINDOWS_PARTITION || type == EXTENDED_LINUX_PARTITION;
}

// ---- GPT -----------------------------------------------------------------------------------

struct GptTable {
  EFI_PARTITION_TABLE_HEADER header{};
  std::vector<uint8_t> entries;
};

// Reads and checks the header at `lba` and its entry array (UEFI 2.10, 5.3.2).
bool ReadGpt(uint32_t blockSize, uint64_t lastBlock, uint64_t lba, const ReadBlocksFn &read, const Crc32Fn &crc32,
             GptTable &out, EFI_STATUS &ioStatus) {
  // A false result has two meanings that ScanPartitions tells apart through ioStatus: an error
  // there is a failed read, while success there means the blocks were read but the table in them
  // is not valid.
  std::vector<uint8_t> block(blockSize);
  ioStatus = read(lba, 1, block.data());
  if (EFI_ERROR(ioStatus)) return false;
  EFI_PARTITION_TABLE_HEADER &h = out.header;
  std::memcpy(&h, block.data(), sizeof h);
  if (h.Header.Signature != EFI_PTAB_HEADER_ID) return false;
  // This has to come before the copy below, which takes HeaderSize bytes out of a single block.
  if (h.Header.HeaderSize < EFI_GPT_HEADER_SIZE || h.Header.HeaderSize > blockSize) return false;
  std::vector<uint8_t> copy(block.begin(), block.begin() + h.Header.HeaderSize);
  // The header's CRC is defined with its own CRC field as zero. Clearing it in a copy leaves the
  // stored value in h for the comparison.
  std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, 4);
  if (crc32(copy.data(), copy.size()) != h.Header.CRC32) return false;
  // A header names the block it lives in, so one found at another block is rejected even when its
  // CRC is right.
  if (h.MyLBA != lba) return false;
  if (h.FirstUsableLBA > h.LastUsableLBA || h.LastUsableLBA > lastBlock) return false;
  // The stride must be 128 times a power of two: 128, 256 and 512 pass, 384 is refused by the last
  // test.
  if (h.SizeOfPartitionEntry < sizeof(EFI_PARTITION_ENTRY) || h.SizeOfPartitionEntry % sizeof(EFI_PARTITION_ENTRY) != 0 ||
      (h.SizeOfPartitionEntry & (h.SizeOfPartitionEntry - 1)) != 0)
    return false;
  // Widened before multiplying, since the product of two 32-bit fields could wrap and slip under
  // the cap. The usual 128 entries of 128 bytes give 16384.
  const uint64_t bytes = static_cast<uint64_t>(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry;
  if (bytes == 0 || bytes > kMaxEntryArrayBytes) return false;
  // Rounds up to whole blocks: 16384 bytes take 32 blocks of 512 or 4 blocks of 4096.
  const uint64_t blocks = (bytes + blockSize - 1) / blockSize;
  // Blocks 0 and 1 belong to the MBR and the primary header. The order of the tests matters: the
  // subtraction cannot underflow once PartitionEntryLBA is known to be at most lastBlock.
  if (h.PartitionEntryLBA < 2 || h.PartitionEntryLBA > lastBlock || blocks > lastBlock - h.PartitionEntryLBA + 1)
    return false;
  out.entries.assign(static_cast<size_t>(blocks * blockSize), 0);
  ioStatus = read(h.PartitionEntryLBA, blocks, out.entries.data());
  if (EFI_ERROR(ioStatus)) return false;
  // The CRC covers the entries alone, not the padding that fills the last block read.
  if (crc32(out.entries.data(), static_cast<size_t>(bytes)) != h.PartitionEntryArrayCRC32) return false;
  return true;
}

// Goes through the slots in table order, so when two entries overlap the earlier one wins. A bad
// entry is dropped by itself and does not spoil the rest of the table.
void CollectGptEntries(const GptTable &t, PartitionScan &out) {
  const EFI_PARTITION_TABLE_HEADER &h = t.header;
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  for (uint32_t i = 0; i < h.NumberOfPartitionEntries; i++) {
    EFI_PARTITION_ENTRY e;
    // The step is the header's entry size, which may be larger than the structure; only the
    // leading part is copied.
    std::memcpy(&e, t.entries.data() + static_cast<size_t>(i) * h.SizeOfPartitionEntry, sizeof e);
    if (IsZeroGuid(e.PartitionTypeGUID)) continue;
    if (e.StartingLBA < h.FirstUsableLBA || e.EndingLBA > h.LastUsableLBA || e.StartingLBA > e.EndingLBA) continue;
    // An entry overlapping one already taken is not trusted.
    bool overlaps = false;
    // Both ends are inclusive: 100-199 and 199-300 collide on block 199, while 100-199 and 200-300
    // do not.
    for (const auto &r : taken) overlaps = overlaps || (e.StartingLBA <= r.second && r.first <= e.EndingLBA);
    if (overlaps) continue;
    taken.emplace_back(e.StartingLBA, e.EndingLBA);
    // Tested after the range is recorded, so an entry without block I/O still blocks later entries
    // from claiming its space.
    if (e.Attributes & EFI_GPT_ATTR_NO_BLOCK_IO_PROTOCOL) continue;
    PartitionEntryInfo p;
    // The number follows the slot, not the count of partitions found: used slots 0 and 2 become
    // partitions 1 and 3.
    p.number = i + 1;
    p.start = e.StartingLBA;
    p.size = e.EndingLBA - e.StartingLBA + 1;
    std::memcpy(p.signature, &e.UniquePartitionGUID, 16);
    p.mbrType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    p.signatureType = SIGNATURE_TYPE_GUID;
    p.systemPartition = GuidEqual(e.PartitionTypeGUID, gEfiPartTypeSystemPartGuid);
    p.gpt = e;
    out.partitions.push_back(p);
  }
}

// ---- MBR -----------------------------------------------------------------------------------

bool RecordUsed(const MBR_PARTITION_RECORD &r) { return r.OSIndicator != 0 && Le32(r.SizeInLBA) != 0; }

// Checks the four records of a boot record: boot indicators, bounds within [base, limit] and
// no overlap between used records.
bool RecordsValid(const MASTER_BOOT_RECORD &m, uint64_t base, uint64_t limit) {
  if (m.Signature != MBR_SIGNATURE) return false;
  for (int i = 0; i < MAX_MBR_PARTITIONS; i++) {
    const MBR_PARTITION_RECORD &r = m.Partition[i];
    if (r.BootIndicator != 0x00 && r.BootIndicator != 0x80) return false;
    if (!RecordUsed(r)) continue;
    // The sums are 64-bit, so a start and size near the 32-bit limit cannot wrap past the bounds
    // test. RecordUsed has ruled out size 0, which keeps the -1 valid; start 2048 with size 2048
    // ends at 4095.
    const uint64_t start = base + Le32(r.StartingLBA), end = start + Le32(r.SizeInLBA) - 1;
    // An offset of 0 would place the partition over the boot record itself.
    if (Le32(r.StartingLBA) == 0 || end > limit) return false;
    for (int j = 0; j < i; j++) {
      const MBR_PARTITION_RECORD &o = m.Partition[j];
      if (!RecordUsed(o)) continue;
      const uint64_t os = base + Le32(o.StartingLBA), oe = os + Le32(o.SizeInLBA) - 1;
      if (start <= oe && os <= end) return false;
    }
  }
  return true;
}

// Takes the start as an absolute block because a logical partition's record holds only an offset.
// An MBR signature fills 4 of the 16 signature bytes and the others stay zero.
PartitionEntryInfo MbrPartition(const MBR_PARTITION_RECORD &r, uint32_t number, uint64_t start,
                                const uint8_t diskSignature[4]) {
  PartitionEntryInfo p;
  p.number = number;
  p.start = start;
  p.size = Le32(r.SizeInLBA);
  std::memcpy(p.signature, diskSignature, 4);
  p.mbrType = MBR_TYPE_PCAT;
  p.signatureType = SIGNATURE_TYPE_MBR;
  p.systemPartition = r.OSIndicator == EFI_PARTITION;
  p.mbr = r;
  return p;
}

// Walks the chain of extended boot records of the extended partition [extStart, extEnd].
EFI_STATUS CollectLogical(uint32_t blockSize, uint64_t extStart, uint64_t extEnd, const ReadBlocksFn &read,
                          const uint8_t diskSignature[4], PartitionScan &out) {
  std::vector<uint8_t> block(blockSize);
  std::set<uint64_t> seen;
  uint64_t ebr = extStart;
  // Numbers 1 to 4 belong to the primary slots, even when some of them are empty.
  uint32_t number = 5;
  for (int n = 0; n < kMaxLogicalPartitions; n++) {
    // A link that leaves the extended partition or returns to a visited block ends the walk, and
    // the partitions found up to then are kept.
    if (ebr < extStart || ebr > extEnd || !seen.insert(ebr).second) break;
    EFI_STATUS s = read(ebr, 1, block.data());
    if (EFI_ERROR(s)) return s;
    MASTER_BOOT_RECORD m;
    std::memcpy(&m, block.data(), sizeof m);
    if (m.Signature != MBR_SIGNATURE) break;
    const MBR_PARTITION_RECORD &logical = m.Partition[0];
    if (RecordUsed(logical) && !IsExtended(logical.OSIndicator)) {
      // The two records count from different bases: the partition from its own boot record, the
      // link from the start of the extended partition. With extStart 10000, a first record at
      // offset 63 starts at 10063; a link of 5000 leads to block 15000, where offset 63 means
      // 15063.
      const uint64_t start = ebr + Le32(logical.StartingLBA);
      const uint64_t end = start + Le32(logical.SizeInLBA) - 1;
      if (Le32(logical.StartingLBA) == 0 || end > extEnd) break;
      out.partitions.push_back(MbrPartition(logical, number++, start, diskSignature));
    }
    const MBR_PARTITION_RECORD &link = m.Partition[1];
    if (!RecordUsed(link) || !IsExtended(link.OSIndicator)) break;
    ebr = extStart + Le32(link.StartingLBA);
  }
  return EFI_SUCCESS;
}

}  // namespace

// Reads the bytes up to offset 16, so the caller must supply at least 17.
bool LooksLikeVolumeBootRecord(const uint8_t *s) {
  const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
  if (!jump) return false;
  const uint16_t bytesPerSector = static_cast<uint16_t>(s[11] | (s[12] << 8));
  const uint8_t sectorsPerCluster = s[13];
  const uint16_t reserved = static_cast<uint16_t>(s[14] | (s[15] << 8));
  const uint8_t fats = s[16];
  const bool bpsOk = bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4.
  const bool spcOk = sectorsPerCluster != 0 && (sectorsPerCluster & (sectorsPerCluster - 1)) == 0;
  return bpsOk && spcOk && reserved != 0 && fats != 0;
}

EFI_STATUS ScanPartitions(uint32_t blockSize, uint64_t lastBlock, const ReadBlocksFn &read, const Crc32Fn &crc32,
                          PartitionScan &out) {
  out = PartitionScan{};
  // A smaller block could not hold the 512-byte boot record copied out below.
  if (blockSize < 512 || lastBlock < 2) return EFI_NOT_FOUND;
  std::vector<uint8_t> block(blockSize);
  EFI_STATUS s = read(0, 1, block.data());
  if (EFI_ERROR(s)) return s;
  MASTER_BOOT_RECORD mbr;
  std::memcpy(&mbr, block.data(), sizeof mbr);
  if (mbr.Signature != MBR_SIGNATURE) return EFI_NOT_FOUND;

  bool protective = false;
  // One such record in any of the four slots is enough, so a disk that also lists ordinary MBR
  // partitions is read as GPT.
  for (const MBR_PARTITION_RECORD &r : mbr.Partition) protective = protective || r.OSIndicator == PMBR_GPT_PARTITION;
  if (protective) {
    GptTable t;
    EFI_STATUS io = EFI_SUCCESS;
    if (ReadGpt(blockSize, lastBlock, 1, read, crc32, t, io)) {
      out.scheme = PartitionScheme::Gpt;
    } else if (EFI_ERROR(io)) {
      // Only bad contents lead on to the backup header; a failed read of the primary ends the scan
      // with its status.
      return io;
    } else if (ReadGpt(blockSize, lastBlock, lastBlock, read, crc32, t, io)) {
      out.scheme = PartitionScheme::Gpt;
      out.usedBackupGpt = true;
    } else {
      return EFI_ERROR(io) ? io : EFI_NOT_FOUND;
    }
    CollectGptEntries(t, out);
    return EFI_SUCCESS;
  }

  // A FAT boot sector carries the same signature as an MBR, and its boot code would be taken for
  // partition records, so this test comes before they are examined.
  if (LooksLikeVolumeBootRecord(block.data())) return EFI_NOT_FOUND;
  if (!RecordsValid(mbr, 0, lastBlock)) return EFI_NOT_FOUND;
  bool any = false;
  for (const MBR_PARTITION_RECORD &r : mbr.Partition) any = any || RecordUsed(r);
  if (!any) return EFI_NOT_FOUND;

  out.scheme = PartitionScheme::Mbr;
  // Primary partitions are listed first and keep their slot numbers; an extended partition is only
  // a container and gets no entry of its own.
  for (uint32_t i = 0; i < MAX_MBR_PARTITIONS; i++) {
    const MBR_PARTITION_RECORD &r = mbr.Partition[i];
    if (!RecordUsed(r) || IsExtended(r.OSIndicator)) continue;
    out.partitions.push_back(MbrPartition(r, i + 1, Le32(r.StartingLBA), mbr.UniqueMbrSignature));
  }
  for (const MBR_PARTITION_RECORD &r : mbr.Partition) {
    if (!RecordUsed(r) || !IsExtended(r.OSIndicator)) continue;
    const uint64_t start = Le32(r.StartingLBA);
    s = CollectLogical(blockSize, start, start + Le32(r.SizeInLBA) - 1, read, mbr.UniqueMbrSignature, out);
    if (EFI_ERROR(s)) return s;
  }
  return EFI_SUCCESS;
}

}  // namespace emu

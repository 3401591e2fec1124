// Partition tables of disks made by sgdisk (and damaged on purpose): what the scanner finds must
// be what sgdisk reports, the backup GPT must stand in for a damaged primary, and tables that do
// not hold must give "no partition table" rather than partitions made of garbage.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "emulator/storage/partition_table.h"
#include "support/disk_images.h"
#include "uefi/device_path.h"

namespace emu {
namespace {

using disk_images::GptPartitionSpec;

// Holds whole disk images in memory and hands them to ScanPartitions through a block reader and a
// CRC function, then checks the PartitionScan it fills in. Images come from the sgdisk and
// mkfs.fat tools or are written record by record with PutRecord. Damage is done to the bytes in a
// Disk and not to the image file, so each case starts from an intact copy. EditPrimaryEntry
// differs from plain damage in that it repairs the checksums, which lets a bad entry reach the
// entry checks.
constexpr uint32_t kBlock = 512;

struct Disk {
  std::vector<uint8_t> bytes;
  // The last valid block number, not the count: 1 MiB gives 2047. The image must hold at least one
  // block, or the subtraction wraps.
  uint64_t LastBlock() const { return bytes.size() / kBlock - 1; }
  // The returned function keeps a pointer to this Disk, which must stay alive and in place while
  // the function is in use.
  ReadBlocksFn Reader() const {
    return [this](uint64_t lba, uint64_t count, uint8_t *out) -> EFI_STATUS {
      // Checking lba first keeps the subtraction from wrapping, and comparing count with the
      // blocks that remain avoids overflow in lba + count. With 2048 blocks, lba 2047 allows a
      // count of 1.
      if (lba > LastBlock() || count > LastBlock() - lba + 1) return EFI_INVALID_PARAMETER;
      std::memcpy(out, bytes.data() + lba * kBlock, count * kBlock);
      return EFI_SUCCESS;
    };
  }
};

Crc32Fn Crc() {
  return [](const uint8_t *p, size_t n) { return disk_images::Crc32(p, n); };
}

EFI_STATUS Scan(const Disk &d, PartitionScan &out) { return ScanPartitions(kBlock, d.LastBlock(), d.Reader(), Crc(), out); }

// Sizes are in bytes: 16384 and 8192 blocks. The first type makes a system partition, and the
// second entry has a fixed unique GUID that a test looks for in the report.
const std::vector<GptPartitionSpec> kTwoPartitions = {
    {8ull << 20, "EF00", "EFI system", "", std::nullopt},
    {4ull << 20, "0700", "data", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", std::nullopt},
};

// A GPT disk and an MBR disk with the same two partitions, and a scratch directory.
class StoragePartitionTableTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = disk_images::ScratchDir(TEST_WORK_DIR); }
  static std::string Gpt() { return disk_images::CachedGptDisk(32ull << 20, kTwoPartitions); }
  static std::string Mbr() { return disk_images::CachedMbrDisk(32ull << 20, kTwoPartitions); }
  std::string Path(const char *name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(StoragePartitionTableTest, GptPartitionsMatchSgdisk) {
  const std::string path = Gpt();
  const auto report = disk_images::SgdiskReport(path);
  ASSERT_EQ(report.size(), 2u);
  Disk d{disk_images::ReadFileBytes(path)};
  PartitionScan scan;
  ASSERT_EQ(Scan(d, scan), EFI_SUCCESS);
  EXPECT_EQ(scan.scheme, PartitionScheme::Gpt);
  EXPECT_FALSE(scan.usedBackupGpt);
  ASSERT_EQ(scan.partitions.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const PartitionEntryInfo &p = scan.partitions[i];
    EXPECT_EQ(p.number, report[i].number);
    EXPECT_EQ(p.start, report[i].firstSector);
    // sgdisk's last sector is inclusive, so sectors 2048 to 18431 make 16384 blocks.
    EXPECT_EQ(p.size, report[i].lastSector - report[i].firstSector + 1);
    EXPECT_EQ(std::vector<uint8_t>(p.signature, p.signature + 16), disk_images::GuidBytes(report[i].uniqueGuid));
    EXPECT_EQ(p.mbrType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
    EXPECT_EQ(p.signatureType, SIGNATURE_TYPE_GUID);
  }
  EXPECT_TRUE(scan.partitions[0].systemPartition);
  EXPECT_FALSE(scan.partitions[1].systemPartition);
  EXPECT_EQ(report[1].uniqueGuid, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
}

// Damage done to a GPT disk, and what the scan must make of it.
struct GptDamage {
  const char *what;
  std::function<void(Disk &)> damage;
  EFI_STATUS status;
  bool usedBackup;
  size_t partitions;
};

// The offset is in bytes and at least 8 bytes must follow it. The copy takes the host's byte
// order, so it gives the on-disk value on a little-endian host.
uint64_t Le64At(const Disk &d, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, &d.bytes[off], 8);
  return v;
}

TEST_F(StoragePartitionTableTest, DamagedGptFallsBackToTheBackupOrToNothing) {
  const std::string path = Gpt();
  const Disk pristine{disk_images::ReadFileBytes(path)};
  const uint64_t last = pristine.LastBlock();
  // Taken from the headers, in block 1 and the last block, so that the damage hits the entry
  // arrays wherever the tool put them.
  const uint64_t primaryEntries = Le64At(pristine, kBlock + offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA));
  const uint64_t backupEntries =
      Le64At(pristine, last * kBlock + offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA));
  // Byte 40 of an array lies in the first entry's ending block. Changing it leaves the header's
  // own CRC valid, so only the array CRC can reveal it.
  const GptDamage cases[] = {
      {"primary header CRC", [](Disk &d) { d.bytes[kBlock + offsetof(EFI_TABLE_HEADER, CRC32)] ^= 1; }, EFI_SUCCESS,
       true, 2},
      {"primary signature", [](Disk &d) { d.bytes[kBlock] = 'X'; }, EFI_SUCCESS, true, 2},
      {"primary entry array", [&](Disk &d) { d.bytes[primaryEntries * kBlock + 40] ^= 0xFF; }, EFI_SUCCESS, true, 2},
      {"backup header only", [&](Disk &d) { d.bytes[last * kBlock + 20] ^= 1; }, EFI_SUCCESS, false, 2},
      {"both headers", [&](Disk &d) {
         // Offset 20 is the header's reserved field. No value the scan needs is changed, but the
         // header CRC covers it and no longer matches.
         d.bytes[kBlock + 20] ^= 1;
         d.bytes[last * kBlock + 20] ^= 1;
       },
       EFI_NOT_FOUND, false, 0},
      {"both entry arrays", [&](Disk &d) {
         d.bytes[primaryEntries * kBlock + 40] ^= 0xFF;
         d.bytes[backupEntries * kBlock + 40] ^= 0xFF;
       },
       EFI_NOT_FOUND, false, 0},
      {"protective MBR gone: no table at all", [](Disk &d) { d.bytes[510] = 0; }, EFI_NOT_FOUND, false, 0},
  };
  for (const GptDamage &c : cases) {
    SCOPED_TRACE(c.what);
    Disk d = pristine;
    c.damage(d);
    PartitionScan scan;
    ASSERT_EQ(Scan(d, scan), c.status);
    EXPECT_EQ(scan.usedBackupGpt, c.usedBackup);
    EXPECT_EQ(scan.partitions.size(), c.partitions);
  }
}

// Rewrites entry `index` of the primary table with `edit` and fixes both CRCs, as a tool would.
void EditPrimaryEntry(Disk &d, uint32_t index, const std::function<void(EFI_PARTITION_ENTRY &)> &edit) {
  EFI_PARTITION_TABLE_HEADER h;
  std::memcpy(&h, &d.bytes[kBlock], sizeof h);
  // Points into the disk's bytes, so the vector must not be resized while it is in use.
  uint8_t *entries = &d.bytes[h.PartitionEntryLBA * kBlock];
  EFI_PARTITION_ENTRY e;
  // The step between entries is the size stated in the header, which may be larger than the
  // structure. Bytes beyond the structure are left alone.
  std::memcpy(&e, entries + index * h.SizeOfPartitionEntry, sizeof e);
  edit(e);
  std::memcpy(entries + index * h.SizeOfPartitionEntry, &e, sizeof e);
  // Has to be stored before the header CRC is computed, because the header CRC covers this field.
  h.PartitionEntryArrayCRC32 = disk_images::Crc32(entries, h.NumberOfPartitionEntries * h.SizeOfPartitionEntry);
  // The header CRC is defined with its own field as zero, so the old value must be cleared first.
  h.Header.CRC32 = 0;
  h.Header.CRC32 = disk_images::Crc32(&h, h.Header.HeaderSize);
  std::memcpy(&d.bytes[kBlock], &h, sizeof h);
}

TEST_F(StoragePartitionTableTest, GptEntriesThatAreNotPartitions) {
  const std::string path = Gpt();
  const Disk pristine{disk_images::ReadFileBytes(path)};
  struct Case {
    const char *what;
    std::function<void(EFI_PARTITION_ENTRY &)> edit;
    size_t partitions;
  };
  // Each edit spoils the second entry only, so one partition is left. Block 4096 falls inside the
  // first partition, and ~0ull >> 1 is far past the disk's end.
  const Case cases[] = {
      {"no block I/O attribute", [](EFI_PARTITION_ENTRY &e) { e.Attributes |= EFI_GPT_ATTR_NO_BLOCK_IO_PROTOCOL; }, 1},
      {"ends past the last usable block", [](EFI_PARTITION_ENTRY &e) { e.EndingLBA = ~0ull >> 1; }, 1},
      {"starts after it ends", [](EFI_PARTITION_ENTRY &e) { e.StartingLBA = e.EndingLBA + 1; }, 1},
      {"overlaps the first", [](EFI_PARTITION_ENTRY &e) { e.StartingLBA = 4096; }, 1},
      {"unused type", [](EFI_PARTITION_ENTRY &e) { e.PartitionTypeGUID = EFI_GUID{}; }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Disk d = pristine;
    EditPrimaryEntry(d, 1, c.edit);
    PartitionScan scan;
    ASSERT_EQ(Scan(d, scan), EFI_SUCCESS);
    // The backup still holds the unedited entry. Staying on the primary shows that the bad entry
    // was dropped without the whole table being rejected.
    EXPECT_FALSE(scan.usedBackupGpt);
    ASSERT_EQ(scan.partitions.size(), c.partitions);
    EXPECT_EQ(scan.partitions[0].number, 1u);
  }
}

TEST_F(StoragePartitionTableTest, MbrPrimaryPartitions) {
  const std::string path = Mbr();
  const auto report = disk_images::SgdiskReport(path);
  Disk d{disk_images::ReadFileBytes(path)};
  const uint8_t signature[4] = {0x78, 0x56, 0x34, 0x12};
  // The disk signature sits at byte 440 of the boot record. Setting it gives a known value to
  // expect in each partition.
  std::memcpy(&d.bytes[440], signature, 4);
  PartitionScan scan;
  ASSERT_EQ(Scan(d, scan), EFI_SUCCESS);
  EXPECT_EQ(scan.scheme, PartitionScheme::Mbr);
  ASSERT_EQ(scan.partitions.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const PartitionEntryInfo &p = scan.partitions[i];
    EXPECT_EQ(p.number, i + 1);
    EXPECT_EQ(p.start, report[i].firstSector);
    EXPECT_EQ(p.size, report[i].lastSector - report[i].firstSector + 1);
    EXPECT_EQ(std::memcmp(p.signature, signature, 4), 0);
    // An MBR signature fills 4 of the 16 bytes, and the rest must be zero.
    for (int b = 4; b < 16; b++) EXPECT_EQ(p.signature[b], 0);
    EXPECT_EQ(p.mbrType, MBR_TYPE_PCAT);
    EXPECT_EQ(p.signatureType, SIGNATURE_TYPE_MBR);
  }
  EXPECT_EQ(scan.partitions[0].mbr.OSIndicator, EFI_PARTITION);
  EXPECT_TRUE(scan.partitions[0].systemPartition);
  EXPECT_EQ(scan.partitions[1].mbr.OSIndicator, 0x07);
}

// Writes one of the four 16-byte records that start at byte 446, so index 1 begins at 462. The
// boot indicator and the old-style addresses stay zero. The sector signature is set on each call,
// so even an empty record gives a signed sector.
void PutRecord(uint8_t *sector, int index, uint8_t type, uint32_t start, uint32_t size) {
  uint8_t *r = sector + 446 + index * 16;
  std::memset(r, 0, 16);
  r[4] = type;
  std::memcpy(r + 8, &start, 4);
  std::memcpy(r + 12, &size, 4);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

TEST(StoragePartitionTable, LogicalPartitionsAndTheirChain) {
  // 16 MiB: primary at 2048 (2048 blocks), extended at 8192..32767 with two logical partitions,
  // then a link that points back at the first boot record of the chain.
  Disk d{std::vector<uint8_t>(16u << 20, 0)};
  uint8_t *mbr = &d.bytes[0];
  PutRecord(mbr, 0, 0x83, 2048, 2048);
  PutRecord(mbr, 1, EXTENDED_DOS_PARTITION, 8192, 24576);
  uint8_t *ebr1 = &d.bytes[8192 * kBlock];
  // A logical partition's start counts from its own boot record: 8192 + 63 = 8255.
  PutRecord(ebr1, 0, 0x0C, 63, 4000);
  // A link counts from the start of the extended partition, not from the current record: 8192 +
  // 8192 = 16384.
  PutRecord(ebr1, 1, EXTENDED_DOS_PARTITION, 8192, 8192);
  uint8_t *ebr2 = &d.bytes[(8192 + 8192) * kBlock];
  PutRecord(ebr2, 0, 0x83, 2048, 2048);
  PutRecord(ebr2, 1, EXTENDED_DOS_PARTITION, 0, 100);  // back to the first record: a loop
  PartitionScan scan;
  ASSERT_EQ(Scan(d, scan), EFI_SUCCESS);
  // One primary and two logical partitions. The extended partition is not listed, and the loop
  // must end the walk without adding entries twice.
  ASSERT_EQ(scan.partitions.size(), 3u);
  EXPECT_EQ(scan.partitions[0].number, 1u);
  // Logical partitions are numbered from 5 even though only two of the four primary records are in
  // use.
  EXPECT_EQ(scan.partitions[1].number, 5u);
  EXPECT_EQ(scan.partitions[1].start, 8192u + 63);
  EXPECT_EQ(scan.partitions[1].size, 4000u);
  EXPECT_EQ(scan.partitions[2].number, 6u);
  EXPECT_EQ(scan.partitions[2].start, 16384u + 2048);
}

TEST(StoragePartitionTable, SectorsThatAreNoPartitionTable) {
  struct Case {
    const char *what;
    std::function<void(uint8_t *)> fill;
  };
  // The disk has 16384 blocks, so a size of 1 << 30 runs past its end.
  const Case cases[] = {
      {"no signature", [](uint8_t *) {}},
      {"signature, no partitions", [](uint8_t *s) { PutRecord(s, 0, 0, 0, 0); }},
      {"partition starting at block 0", [](uint8_t *s) { PutRecord(s, 0, 0x0C, 0, 1000); }},
      {"partition past the disk end", [](uint8_t *s) { PutRecord(s, 0, 0x0C, 2048, 1u << 30); }},
      {"overlapping partitions", [](uint8_t *s) {
         // The first record covers blocks 2048 to 6143, and the second starts inside it at 4000.
         PutRecord(s, 0, 0x0C, 2048, 4096);
         PutRecord(s, 1, 0x83, 4000, 100);
       }},
      {"bad boot indicator", [](uint8_t *s) {
         PutRecord(s, 0, 0x0C, 2048, 4096);
         // Must follow PutRecord, which zeroes the record. Only 0x00 and 0x80 are valid boot
         // indicators.
         s[446] = 0x12;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Disk d{std::vector<uint8_t>(8u << 20, 0)};
    c.fill(d.bytes.data());
    PartitionScan scan;
    EXPECT_EQ(Scan(d, scan), EFI_NOT_FOUND);
    EXPECT_TRUE(scan.partitions.empty());
  }
}

TEST_F(StoragePartitionTableTest, FatVolumeWithAFakePartitionRecordIsNoPartitionTable) {
  // mkfs.fat --mbr writes a partition record spanning the disk into the volume's boot sector.
  const std::string path = Path("floppy.img");
  // The size is in units of 1024 bytes, giving 16 MiB. -C creates the file itself, which is why it
  // goes in the scratch directory.
  disk_images::RunTool({"mkfs.fat", "-C", "--mbr=y", "-F", "16", path, "16384"});
  Disk d{disk_images::ReadFileBytes(path)};
  // Confirms that the boot sector carries the signature byte, so a missing one cannot explain the
  // result below.
  ASSERT_EQ(d.bytes[510], 0x55);
  PartitionScan scan;
  EXPECT_EQ(Scan(d, scan), EFI_NOT_FOUND);
}

TEST(StoragePartitionTable, ReadFailuresArePassedOn) {
  Disk d{std::vector<uint8_t>(1u << 20, 0)};
  const ReadBlocksFn failing = [](uint64_t, uint64_t, uint8_t *) { return EFI_DEVICE_ERROR; };
  PartitionScan scan;
  // The reader's own error must come back, since "not found" would pass an unreadable disk off as
  // an unpartitioned one.
  EXPECT_EQ(ScanPartitions(kBlock, d.LastBlock(), failing, Crc(), scan), EFI_DEVICE_ERROR);
}

}  // namespace
}  // namespace emu

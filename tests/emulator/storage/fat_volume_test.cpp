// FAT12/16/32 volumes made by mkfs.fat and mcopy, read back by the volume reader: names (long,
// 8.3, lower-case flags, any case), contents across clusters, label and free space as mtools
// reports them; and damaged volumes (BPB, cluster chains) ending in an error, never a hang.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "emulator/storage/fat_volume.h"
#include "support/disk_images.h"

namespace emu {
namespace {

using disk_images::FatSpec;

// The `i >> 9` term makes neighbouring 512-byte blocks differ. Since 512 * 13 is a multiple of
// 256, every block would otherwise hold the same bytes, and a reader that fetched the wrong sector
// would still pass. With seed 1, byte 0 is 1 and byte 512 is 2.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return v;
}

// The order of `files` matters, because the listing test expects directory entries in creation
// order. One sector per cluster keeps clusters small, so the 70000-byte file needs a long chain;
// the empty Readme.TXT covers a file without data.
FatSpec SampleSpec(int bits) {
  FatSpec s;
  s.fatBits = bits;
  s.label = "SAMPLE";
  s.sectorsPerCluster = 1;
  s.dirs = {"EFI/Empty"};
  s.files = {{"EFI/BOOT/BOOTX64.EFI", Pattern(70000, 1)},
             {"EFI/BOOT/A very long file name.txt", Pattern(1234, 2)},
             {"EFI/BOOT/lower.txt", Pattern(10, 3)},
             {"Readme.TXT", Pattern(0, 0)}};
  return s;
}

uint64_t SizeFor(int bits) {
  return bits == 12 ? disk_images::kFat12Bytes : bits == 16 ? disk_images::kFat16Bytes : disk_images::kFat32Bytes;
}

struct Image {
  std::vector<uint8_t> bytes;
  // The returned function holds this Image's address, not a copy of the bytes. The Image must
  // therefore stay alive and in place for as long as a volume may read through it, which is why
  // the tests declare the Image before the volume.
  FatVolume::ReadFn Reader() const {
    return [this](uint64_t off, size_t n, uint8_t *out) -> EFI_STATUS {
      // Written as a subtraction so that a huge `off` cannot wrap `off + n` round to a small
      // number. With 100 bytes, off 90 and n 20, the check is 20 > 10 and the read fails.
      if (off > bytes.size() || n > bytes.size() - off) return EFI_DEVICE_ERROR;
      std::memcpy(out, bytes.data() + off, n);
      return EFI_SUCCESS;
    };
  }
};

EFI_STATUS Mount(const Image &img, std::unique_ptr<FatVolume> &v, std::string *why = nullptr) {
  return FatVolume::Mount(img.Reader(), img.bytes.size(), v, why);
}

// Walks a '/'-separated path from the root.
EFI_STATUS Walk(const FatVolume &v, const std::string &path, FatDirEntry &out) {
  std::u16string part;
  bool first = true;
  FatDirEntry cur;
  // Looks up the component gathered in `part`, then empties it for the next one. A null parent
  // stands for the root, so only the first call passes null; later calls search the directory
  // found by the call before.
  auto step = [&]() -> EFI_STATUS {
    // `cur` is passed both as the directory to search and as the result, so Lookup has to cope
    // with the two being the same object.
    EFI_STATUS s = v.Lookup(first ? nullptr : &cur, part, cur);
    first = false;
    part.clear();
    return s;
  };
  for (char c : path) {
    if (c == '/') {
      // A failing component ends the walk at once and leaves `out` untouched, so NOPE/BOOTX64.EFI
      // reports the status of NOPE.
      EFI_STATUS s = step();
      if (EFI_ERROR(s)) return s;
    } else {
      // Each char becomes one UTF-16 unit without decoding, so paths given to Walk must be ASCII.
      part.push_back(static_cast<char16_t>(c));
    }
  }
  // The last component has no '/' after it and needs its own step. `out` is assigned even when
  // that step fails, so callers must check the status before using it.
  EFI_STATUS s = step();
  out = cur;
  return s;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
// returning void. It is also called for the empty Readme.TXT, so Chain and a zero-byte ReadFile
// are both expected to succeed there.
std::vector<uint8_t> ReadAll(const FatVolume &v, const FatDirEntry &f) {
  std::vector<uint32_t> chain;
  EXPECT_EQ(v.Chain(f.firstCluster, chain), EFI_SUCCESS);
  std::vector<uint8_t> out(f.size);
  size_t got = 0;
  EXPECT_EQ(v.ReadFile(f, chain, 0, out.size(), out.data(), got), EFI_SUCCESS);
  EXPECT_EQ(got, f.size);
  return out;
}

// The free byte count mdir prints ("4 161 536 bytes free").
uint64_t MtoolsFreeBytes(const std::string &image) {
  const std::string out = disk_images::RunTool({"mdir", "-i", image, "::/"});
  const size_t at = out.find("bytes free");
  std::string digits;
  // Starts just after the last newline before "bytes free", so digits from the file lines above
  // are not picked up. Skipping everything but digits joins the groups: "4 161 536" becomes
  // 4161536.
  for (size_t i = out.rfind('\n', at) + 1; i < at; i++)
    if (isdigit(static_cast<unsigned char>(out[i]))) digits.push_back(out[i]);
  return std::stoull(digits);
}

// The parameter is the FAT width in bits: 12, 16 or 32. The image is loaded into memory, and the
// test that damages a volume works on copies of `image_`, so the file at `path_` stays intact for
// mdir and for later tests.
class StorageFatVolume : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    path_ = disk_images::CachedFatImage(SizeFor(GetParam()), SampleSpec(GetParam()));
    image_.bytes = disk_images::ReadFileBytes(path_);
  }
  std::string path_;
  Image image_;
};

TEST_P(StorageFatVolume, NamesContentsLabelAndFreeSpace) {
  std::unique_ptr<FatVolume> v;
  std::string why;
  ASSERT_EQ(Mount(image_, v, &why), EFI_SUCCESS) << why;
  const FatType expected = GetParam() == 12 ? FatType::Fat12 : GetParam() == 16 ? FatType::Fat16 : FatType::Fat32;
  EXPECT_EQ(v->Type(), expected);
  std::u16string label;
  ASSERT_EQ(v->Label(label), EFI_SUCCESS);
  EXPECT_EQ(label, u"SAMPLE");
  uint64_t free = 0;
  ASSERT_EQ(v->FreeBytes(free), EFI_SUCCESS);
  // The expected figure comes from mdir on the same image file, so the reader's free cluster count
  // is checked against an independent implementation rather than a constant.
  EXPECT_EQ(free, MtoolsFreeBytes(path_));

  struct Case {
    const char *path;
    EFI_STATUS status;
    const char16_t *name;  // the name the entry reports
    std::vector<uint8_t> contents;
  };
  // The found cases cover exact case, mixed case, the 8.3 alias of a long name and a name stored
  // in lower case; whatever spelling was asked for, the entry must report the stored one. The
  // failing cases show that a long name without its extension does not match, and that a missing
  // directory in mid-path gives EFI_NOT_FOUND.
  const Case cases[] = {
      {"EFI/BOOT/BOOTX64.EFI", EFI_SUCCESS, u"BOOTX64.EFI", Pattern(70000, 1)},
      {"efi/Boot/bootx64.efi", EFI_SUCCESS, u"BOOTX64.EFI", Pattern(70000, 1)},
      {"EFI/BOOT/a VERY long FILE name.TXT", EFI_SUCCESS, u"A very long file name.txt", Pattern(1234, 2)},
      {"EFI/BOOT/AVERYL~1.TXT", EFI_SUCCESS, u"A very long file name.txt", Pattern(1234, 2)},
      {"EFI/BOOT/LOWER.TXT", EFI_SUCCESS, u"lower.txt", Pattern(10, 3)},
      {"readme.txt", EFI_SUCCESS, u"Readme.TXT", {}},
      {"EFI/BOOT/missing.efi", EFI_NOT_FOUND, nullptr, {}},
      {"EFI/BOOT/A very long file name", EFI_NOT_FOUND, nullptr, {}},
      {"NOPE/BOOTX64.EFI", EFI_NOT_FOUND, nullptr, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    FatDirEntry e;
    ASSERT_EQ(Walk(*v, c.path, e), c.status);
    // Failing cases carry a null `name`, which must not reach the string comparison below.
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(e.name, c.name);
    EXPECT_FALSE(e.IsDirectory());
    EXPECT_EQ(ReadAll(*v, e), c.contents);
  }

  // A directory lists "." and ".." and its entries in creation order; the root has neither.
  FatDirEntry boot;
  ASSERT_EQ(Walk(*v, "EFI/BOOT", boot), EFI_SUCCESS);
  EXPECT_TRUE(boot.IsDirectory());
  std::vector<FatDirEntry> list;
  ASSERT_EQ(v->ReadDirectory(&boot, list), EFI_SUCCESS);
  std::vector<std::u16string> names;
  for (const FatDirEntry &e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"BOOTX64.EFI", u"A very long file name.txt",
                                                 u"lower.txt"}));
  // `list` still holds the entries of EFI/BOOT here, so this check also requires ReadDirectory to
  // replace the contents of the vector instead of appending to them.
  ASSERT_EQ(v->ReadDirectory(nullptr, list), EFI_SUCCESS);
  names.clear();
  for (const FatDirEntry &e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"EFI", u"Readme.TXT"}));
}

// Mounting reads the boot sector, not the FAT; a lookup reads the FAT windows its chains pass
// through, once, in whole windows rather than sector by sector.
TEST_P(StorageFatVolume, ReadsOnlyWhatALookupNeeds) {
  std::vector<std::pair<uint64_t, size_t>> reads;
  // Forwards to the image's own reader after noting offset and size. It captures `reads` by
  // reference, so `reads` is declared before the volume and outlives it.
  const FatVolume::ReadFn reader = [&](uint64_t off, size_t n, uint8_t *out) -> EFI_STATUS {
    reads.emplace_back(off, n);
    return image_.Reader()(off, n, out);
  };
  std::unique_ptr<FatVolume> v;
  ASSERT_EQ(FatVolume::Mount(reader, image_.bytes.size(), v), EFI_SUCCESS);
  size_t mounted = 0;
  for (const auto &r : reads) mounted += r.second;
  EXPECT_LE(mounted, 4096u) << "mounting reads the boot sector, not the FAT";
  FatDirEntry file;
  ASSERT_EQ(Walk(*v, "EFI/BOOT/BOOTX64.EFI", file), EFI_SUCCESS);
  std::vector<uint32_t> chain;
  ASSERT_EQ(v->Chain(file.firstCluster, chain), EFI_SUCCESS);
  // Rounds up to whole clusters: with 512-byte clusters, (70000 + 511) / 512 gives 137.
  EXPECT_EQ(chain.size(), (70000 + v->ClusterBytes() - 1) / v->ClusterBytes());
  // The count includes the reads made while mounting, so the limit of 20 covers mount, walk and
  // the first Chain together.
  const size_t looked = reads.size();
  EXPECT_LT(looked, 20u) << "a walk of three names reads a few windows and directory clusters";
  ASSERT_EQ(v->Chain(file.firstCluster, chain), EFI_SUCCESS);
  EXPECT_EQ(reads.size(), looked) << "the FAT windows read stay cached";
}

TEST_P(StorageFatVolume, ReadsAtAnyOffset) {
  std::unique_ptr<FatVolume> v;
  ASSERT_EQ(Mount(image_, v), EFI_SUCCESS);
  FatDirEntry e;
  ASSERT_EQ(Walk(*v, "EFI/BOOT/BOOTX64.EFI", e), EFI_SUCCESS);
  std::vector<uint32_t> chain;
  ASSERT_EQ(v->Chain(e.firstCluster, chain), EFI_SUCCESS);
  const auto expected = Pattern(70000, 1);
  struct Case {
    uint64_t offset;
    size_t size;
    size_t got;
  };
  const uint32_t cb = v->ClusterBytes();
  // The cases are a plain start, a read across the first cluster boundary, one that begins inside
  // a cluster and touches five of them, one cut short by the end of the file (only 10 bytes remain
  // after 69990), and reads at and past the end. The last two must succeed with 0 bytes rather
  // than fail.
  const Case cases[] = {{0, 1, 1},         {cb - 1, 2, 2},      {cb * 3 + 5, cb * 4, cb * 4},
                        {69990, 100, 10}, {70000, 10, 0},      {80000, 10, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> buf(c.size, 0xEE);
    // 99 is not the expected count of any fixed case, so a ReadFile that forgets to set `got` is
    // noticed, above all where 0 is expected.
    size_t got = 99;
    ASSERT_EQ(v->ReadFile(e, chain, c.offset, c.size, buf.data(), got), EFI_SUCCESS);
    ASSERT_EQ(got, c.got);
    // At offsets 70000 and 80000 there is no `expected` byte to index, so the comparison must be
    // skipped when nothing was read.
    if (got) {
      EXPECT_EQ(std::memcmp(buf.data(), &expected[c.offset], got), 0);
    }
  }
}

// FAT entry `cluster` of every FAT copy set to `value`.
void SetFatEntry(Image &img, FatType type, uint32_t cluster, uint32_t value) {
  const uint8_t *bs = img.bytes.data();
  const uint32_t bps = bs[11] | (bs[12] << 8), reserved = bs[14] | (bs[15] << 8), fats = bs[16];
  uint32_t fatSectors = bs[22] | (bs[23] << 8);
  // FAT32 keeps zero in the 16-bit FAT size field and stores the real size as 32 bits at offset
  // 36. The memcpy relies on a little-endian host.
  if (fatSectors == 0) std::memcpy(&fatSectors, bs + 36, 4);
  // Changing every copy means the damage is seen whichever FAT the reader uses, and the copies
  // stay equal to each other.
  for (uint32_t f = 0; f < fats; f++) {
    uint8_t *fat = img.bytes.data() + (reserved + f * fatSectors) * bps;
    if (type == FatType::Fat12) {
      // A FAT12 entry takes one and a half bytes, so two neighbours share a byte. Cluster 5 starts
      // at byte 7 and, being odd, uses the upper 12 bits of the pair; the mask keeps the 4 bits of
      // cluster 4. An end mark of 0x0FFFFFFF is cut down to 0xFFF in either branch.
      uint8_t *p = fat + cluster + cluster / 2;
      uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
      v = (cluster & 1) ? static_cast<uint16_t>((v & 0x000F) | (value << 4))
                        : static_cast<uint16_t>((v & 0xF000) | (value & 0x0FFF));
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
    } else if (type == FatType::Fat16) {
      fat[cluster * 2] = static_cast<uint8_t>(value);
      fat[cluster * 2 + 1] = static_cast<uint8_t>(value >> 8);
    } else {
      std::memcpy(fat + cluster * 4, &value, 4);
    }
  }
}

TEST_P(StorageFatVolume, DamagedClusterChainsAreErrors) {
  std::unique_ptr<FatVolume> v;
  ASSERT_EQ(Mount(image_, v), EFI_SUCCESS);
  FatDirEntry file, dir;
  ASSERT_EQ(Walk(*v, "EFI/BOOT/BOOTX64.EFI", file), EFI_SUCCESS);
  ASSERT_EQ(Walk(*v, "EFI/BOOT", dir), EFI_SUCCESS);
  std::vector<uint32_t> fileChain, dirChain;
  ASSERT_EQ(v->Chain(file.firstCluster, fileChain), EFI_SUCCESS);
  ASSERT_EQ(v->Chain(dir.firstCluster, dirChain), EFI_SUCCESS);
  // The cases below index up to `fileChain[2]` and need clusters after it, so that cutting or
  // looping there really changes the chain.
  ASSERT_GT(fileChain.size(), 3u);
  const FatType type = v->Type();
  // Cluster numbers start at 2, so the last valid one is ClusterCount() + 1 and this is the first
  // number past it.
  const uint32_t beyond = v->ClusterCount() + 2;
  struct Case {
    const char *what;
    uint32_t cluster;
    uint32_t value;
    bool directory;
  };
  // Each case overwrites one FAT entry. 0x0FFFFFFF works for all three types because SetFatEntry
  // cuts it to the entry width, where it is still an end mark; the file then keeps only its first
  // two clusters. If the directory has a single cluster, front and back are the same and the entry
  // points to itself.
  const Case cases[] = {
      {"file chain loops back to its start", fileChain.back(), fileChain.front(), false},
      {"file chain loops in the middle", fileChain[2], fileChain[1], false},
      {"file chain points past the last cluster", fileChain[1], beyond, false},
      {"file chain runs into a free cluster", fileChain[1], 0, false},
      {"file chain ends early", fileChain[1], 0x0FFFFFFF, false},
      {"directory chain loops onto itself", dirChain.back(), dirChain.front(), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Image bad = image_;
    SetFatEntry(bad, type, c.cluster, c.value);
    std::unique_ptr<FatVolume> w;
    // The damage lies in the FAT and not in the boot sector, so mounting still succeeds and the
    // error must appear once a chain is followed. `file` and `dir` from the intact volume stay
    // usable because the copy has the same layout.
    ASSERT_EQ(Mount(bad, w), EFI_SUCCESS);
    if (c.directory) {
      std::vector<FatDirEntry> list;
      EXPECT_EQ(w->ReadDirectory(&dir, list), EFI_VOLUME_CORRUPTED);
      FatDirEntry e;
      // BOOTX64.EFI sits near the start of the directory, ahead of the point where the chain
      // loops. Lookup must still report the damage instead of returning the early match.
      EXPECT_EQ(w->Lookup(&dir, u"BOOTX64.EFI", e), EFI_VOLUME_CORRUPTED);
      continue;
    }
    std::vector<uint32_t> chain;
    const EFI_STATUS s = w->Chain(file.firstCluster, chain);
    // Chain gets only a first cluster and no file size, so it cannot tell that a chain is too
    // short. That is left to ReadFile, and the damage may be reported by either call.
    if (s == EFI_SUCCESS) {
      // A chain that ends too early is well-formed, but cannot hold the file.
      std::vector<uint8_t> buf(file.size);
      size_t got = 0;
      EXPECT_EQ(w->ReadFile(file, chain, 0, buf.size(), buf.data(), got), EFI_VOLUME_CORRUPTED);
    } else {
      EXPECT_EQ(s, EFI_VOLUME_CORRUPTED);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StorageFat, StorageFatVolume, ::testing::Values(12, 16, 32),
                         [](const ::testing::TestParamInfo<int> &i) { return "Fat" + std::to_string(i.param); });

TEST(StorageFatBootSector, BootSectorChecks) {
  FatSpec def;
  def.fatBits = 32;
  def.sectorsPerCluster = 1;
  Image good{disk_images::ReadFileBytes(disk_images::CachedFatImage(disk_images::kFat32Bytes, def))};
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    EFI_STATUS status;
  };
  auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  // EFI_UNSUPPORTED is expected where the sector does not look like a FAT boot sector,
  // EFI_VOLUME_CORRUPTED where it does but its numbers cannot be true. Bytes 00 03 read as 0x0300,
  // or 768. A FAT of 0x10000000 sectors of 512 bytes is 2^37 bytes, which would wrap to 0 in
  // 32-bit arithmetic. In the last case 4096-byte sectors times 128 make a 512 KiB cluster.
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t> &) {}, EFI_SUCCESS},
      {"no jump instruction", [](std::vector<uint8_t> &b) { b[0] = 0; }, EFI_UNSUPPORTED},
      {"no 55AA", [](std::vector<uint8_t> &b) { b[511] = 0; }, EFI_UNSUPPORTED},
      {"bytes per sector 768", [](std::vector<uint8_t> &b) { b[11] = 0x00, b[12] = 0x03; }, EFI_UNSUPPORTED},
      {"sectors per cluster 3", [](std::vector<uint8_t> &b) { b[13] = 3; }, EFI_UNSUPPORTED},
      {"no FATs", [](std::vector<uint8_t> &b) { b[16] = 0; }, EFI_UNSUPPORTED},
      {"zero FAT size", [&](std::vector<uint8_t> &b) { put32(b, 36, 0); }, EFI_VOLUME_CORRUPTED},
      {"more sectors than the partition", [&](std::vector<uint8_t> &b) { put32(b, 32, 0x7FFFFFFF); },
       EFI_VOLUME_CORRUPTED},
      {"FAT fills the volume", [&](std::vector<uint8_t> &b) { put32(b, 36, 0x10000000); }, EFI_VOLUME_CORRUPTED},
      {"root cluster 1", [&](std::vector<uint8_t> &b) { put32(b, 44, 1); }, EFI_VOLUME_CORRUPTED},
      {"root cluster past the end", [&](std::vector<uint8_t> &b) { put32(b, 44, 0x0FFFFFF0); },
       EFI_VOLUME_CORRUPTED},
      {"FAT32 with root entries", [](std::vector<uint8_t> &b) { b[17] = 0x10; }, EFI_VOLUME_CORRUPTED},
      {"cluster over 64 KiB", [](std::vector<uint8_t> &b) { b[12] = 0x10, b[13] = 128; }, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Image img = good;
    c.damage(img.bytes);
    std::unique_ptr<FatVolume> v;
    EXPECT_EQ(Mount(img, v), c.status);
    // A volume must be handed out exactly when mounting succeeds; after a failure the pointer has
    // to stay null.
    EXPECT_EQ(v != nullptr, c.status == EFI_SUCCESS);
  }
}

TEST(StorageFatBootSector, LongNamePiecesThatDoNotBelongAreIgnored) {
  FatSpec def;
  def.fatBits = 12;
  def.files = {{"Long Name One.txt", Pattern(5, 1)}};
  Image img{disk_images::ReadFileBytes(disk_images::CachedFatImage(disk_images::kFat12Bytes, def))};
  std::unique_ptr<FatVolume> v;
  ASSERT_EQ(Mount(img, v), EFI_SUCCESS);
  // The root directory: the long-name entries, then the short entry.
  const uint8_t *bs = img.bytes.data();
  const uint32_t bps = bs[11] | (bs[12] << 8), reserved = bs[14] | (bs[15] << 8), fats = bs[16],
                 fatSectors = bs[22] | (bs[23] << 8);
  // On FAT12 the root directory has a fixed place straight after the last FAT, so its offset
  // follows from the boot sector alone.
  const size_t root = (reserved + fats * fatSectors) * bps;
  // Attribute 0x0F marks a long-name entry. This makes sure the directory starts with one, since
  // the offsets used by the cases depend on it.
  ASSERT_EQ(img.bytes[root + 11], 0x0F);
  struct Case {
    const char *what;
    std::function<void(uint8_t *)> damage;
    const char16_t *name;
  };
  // The 17-character name needs two long-name entries of up to 13 characters, so the short entry
  // starts at byte 64. The piece stored first holds the end of the name and is numbered 0x42;
  // masking it to 0x02 removes the flag that opens the sequence. Changing the short name itself
  // also breaks the checksum match, and the null name means the altered short name is expected.
  const Case cases[] = {
      {"intact", [](uint8_t *) {}, u"Long Name One.txt"},
      {"checksum differs from the short name", [](uint8_t *r) { r[13] ^= 1; }, u"LONGNA~1.TXT"},
      {"first piece lost", [](uint8_t *r) { r[0] &= 0x0F; }, u"LONGNA~1.TXT"},
      {"short name changed under it", [](uint8_t *r) { r[64 + 1] ^= 1; }, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Image bad = img;
    c.damage(&bad.bytes[root]);
    std::unique_ptr<FatVolume> w;
    ASSERT_EQ(Mount(bad, w), EFI_SUCCESS);
    std::vector<FatDirEntry> list;
    ASSERT_EQ(w->ReadDirectory(nullptr, list), EFI_SUCCESS);
    // Rejected long-name pieces must vanish without hiding the file or showing up as entries of
    // their own.
    ASSERT_EQ(list.size(), 1u);
    if (c.name) {
      EXPECT_EQ(list[0].name, c.name);
    } else {
      EXPECT_EQ(list[0].name, list[0].shortName);
    }
  }
}

}  // namespace
}  // namespace emu

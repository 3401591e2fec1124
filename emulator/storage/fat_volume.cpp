// Read-only FAT volume reader (see fat_volume.h).
#include "emulator/storage/fat_volume.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Reads a FAT12, FAT16 or FAT32 volume through a caller's read callback. Mount checks the boot
// sector, derives the geometry and hands out a volume only once the checks have passed. Directory
// calls go through ReadRaw, which finds the clusters with Chain, and Chain follows links with
// FatEntry and FatBytes. File reads take a chain the caller has already got from Chain, so that
// call comes first. FAT windows and raw directories are kept in mutable maps that const methods
// fill, so even const calls change shared state.
constexpr size_t kDirEntry = 32;
constexpr size_t kMaxDirEntries = 65536;  // the FAT limit on entries in one directory
constexpr uint8_t kAttrLongName = kFatAttrReadOnly | kFatAttrHidden | kFatAttrSystem | kFatAttrVolumeId;
constexpr uint8_t kLastLongEntry = 0x40;

// Building the value from single bytes works at odd offsets, such as 11 in the boot sector, and on
// a host of either byte order: 0x34, 0x12 gives 0x1234.
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

EFI_STATUS Corrupt(std::string *why, const char *reason) {
  if (why) *why = reason;
  return EFI_VOLUME_CORRUPTED;
}

// v & (v - 1) clears the lowest set bit, so 8 gives 0 and 6 gives 4. Zero would also give 0, hence
// the separate test.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The checksum of an 11-byte short name that its long-name entries carry.
uint8_t ShortNameChecksum(const uint8_t *name) {
  uint8_t sum = 0;
  // An 8-bit rotate right by one, then an add modulo 256: a sum of 0x41 rotates to 0xA0 before the
  // next name byte is added.
  for (int i = 0; i < 11; i++) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name[i]);
  return sum;
}

// Short names are in the OEM code page; bytes above 0x7F are taken as Latin-1.
std::u16string ShortNamePart(const uint8_t *p, size_t n, bool lower) {
  // Names are padded with blanks at the end; a blank inside the name is kept.
  size_t len = n;
  while (len > 0 && p[len - 1] == ' ') len--;
  std::u16string out;
  for (size_t i = 0; i < len; i++) {
    char16_t c = p[i];
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
    out.push_back(c);
  }
  return out;
}

std::u16string ShortName(const uint8_t *e) {
  uint8_t base[8];
  std::memcpy(base, e, 8);
  if (base[0] == 0x05) base[0] = 0xE5;  // a name that really starts with 0xE5
  const uint8_t nt = e[12];
  // Byte 12 holds one lower-case flag for the base and one for the extension. README/TXT with 0x18
  // gives "readme.txt", with 0x08 "readme.TXT".
  std::u16string name = ShortNamePart(base, 8, (nt & 0x08) != 0);
  std::u16string ext = ShortNamePart(e + 8, 3, (nt & 0x10) != 0);
  if (!ext.empty()) name += u"." + ext;
  return name;
}

}  // namespace

char16_t FatVolume::FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // 0xF7 is the division sign; folding it would make it equal to 0xD7, the multiplication sign.
  // 0xFF has its capital outside Latin-1, so the next line maps it on its own.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  return c;
}

bool FatVolume::NamesEqual(const std::u16string &a, const std::u16string &b) {
  // Folding maps one code unit to one code unit, so names of different length cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

bool FatVolume::ProbeBootSector(const uint8_t *s, size_t size) {
  if (size < 512) return false;
  const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
  if (!jump || s[510] != 0x55 || s[511] != 0xAA) return false;
  const uint16_t bps = Le16(s + 11);
  const uint8_t spc = s[13];
  const uint8_t media = s[21];
  // Mount divides by the sector size and by the sectors per cluster, so both must be known to be
  // nonzero here.
  return (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) && PowerOfTwo(spc) && Le16(s + 14) != 0 &&
         s[16] != 0 && (media == 0xF0 || media >= 0xF8);
}

EFI_STATUS FatVolume::Mount(ReadFn read, uint64_t volumeBytes, std::unique_ptr<FatVolume> &out, std::string *why) {
  // Cleared first, so a failed mount leaves the caller with null, not an earlier volume.
  out.reset();
  if (volumeBytes < 512) return EFI_UNSUPPORTED;
  uint8_t bs[512];
  EFI_STATUS s = read(0, sizeof bs, bs);
  if (EFI_ERROR(s)) return s;
  if (!ProbeBootSector(bs, sizeof bs)) {
    if (why) *why = "no FAT boot sector";
    return EFI_UNSUPPORTED;
  }
  const uint32_t bps = Le16(bs + 11);
  const uint32_t spc = bs[13];
  const uint32_t reserved = Le16(bs + 14);
  const uint32_t fats = bs[16];
  const uint32_t rootEntries = Le16(bs + 17);
  const uint32_t totSec16 = Le16(bs + 19);
  const uint32_t fatSz16 = Le16(bs + 22);
  const uint32_t totSec32 = Le32(bs + 32);
  const uint32_t fatSz32 = Le32(bs + 36);

  if (bps * spc > 65536) return Corrupt(why, "cluster larger than 64 KiB");
  // For both sizes the 16-bit field wins when it is nonzero, and the 32-bit field is used
  // otherwise.
  const uint64_t fatSectors = fatSz16 != 0 ? fatSz16 : fatSz32;
  const uint64_t totalSectors = totSec16 != 0 ? totSec16 : totSec32;
  if (fatSectors == 0 || totalSectors == 0) return Corrupt(why, "zero FAT size or sector count");
  // With this bound, and clusters rounded down below, the end of the last cluster also lies inside
  // volumeBytes.
  if (totalSectors * bps > volumeBytes) return Corrupt(why, "volume larger than its partition");
  // Rounded up to whole sectors: 224 entries of 32 bytes are 7168 bytes, or 14 sectors of 512.
  const uint64_t rootSectors = (rootEntries * kDirEntry + bps - 1) / bps;
  const uint64_t meta = reserved + fats * fatSectors + rootSectors;
  if (meta >= totalSectors) return Corrupt(why, "no room for data clusters");
  // A partial cluster at the end is dropped. With 2880 sectors, 1 reserved, two FATs of 9, 14 root
  // sectors and 1 sector per cluster, meta is 33 and 2847 clusters remain.
  const uint64_t clusters = (totalSectors - meta) / spc;
  // Numbering starts at 2, so the highest cluster number is the count plus 1. This limit keeps it
  // at 0x0FFFFFF5, below the FAT32 end mark used in Chain.
  if (clusters == 0 || clusters > 0x0FFFFFF4) return Corrupt(why, "bad cluster count");

  auto v = std::unique_ptr<FatVolume>(new FatVolume());
  // The cluster count alone decides the type: 4084 clusters is FAT12, 4085 is FAT16 and 65525 is
  // FAT32.
  v->type_ = clusters < 4085 ? FatType::Fat12 : clusters < 65525 ? FatType::Fat16 : FatType::Fat32;
  v->bytesPerSector_ = bps;
  v->clusterBytes_ = bps * spc;
  v->clusterCount_ = static_cast<uint32_t>(clusters);
  v->dataOffset_ = (reserved + fats * fatSectors + rootSectors) * bps;

  uint32_t activeFat = 0;
  if (v->type_ == FatType::Fat32) {
    if (rootEntries != 0 || fatSz32 == 0) return Corrupt(why, "FAT32 with a fixed root directory");
    if (Le16(bs + 42) != 0) return Corrupt(why, "unknown FAT32 version");
    const uint16_t extFlags = Le16(bs + 40);
    // Bit 7 means that only one FAT is kept current, and the low four bits name it: 0x81 selects
    // FAT 1. Otherwise the first FAT is used.
    if (extFlags & 0x80) activeFat = extFlags & 0x0F;
    if (activeFat >= fats) return Corrupt(why, "active FAT out of range");
    v->rootCluster_ = Le32(bs + 44);
    if (v->rootCluster_ < 2 || v->rootCluster_ > clusters + 1) return Corrupt(why, "root cluster out of range");
  } else {
    if (rootEntries == 0) return Corrupt(why, "FAT12/16 without a root directory");
    v->rootOffset_ = (reserved + fats * fatSectors) * bps;
    v->rootBytes_ = static_cast<uint32_t>(rootSectors * bps);
  }
  // The FAT must hold an entry for every cluster.
  const uint64_t entries = clusters + 2;
  // FAT12 packs an entry into 1.5 bytes, rounded up here. 2847 clusters need 2849 entries, so 4274
  // bytes, which fit in 9 sectors of 512.
  const uint64_t needed = v->type_ == FatType::Fat12   ? (entries * 3 + 1) / 2
                          : v->type_ == FatType::Fat16 ? entries * 2
                                                       : entries * 4;
  if (needed > fatSectors * bps) return Corrupt(why, "FAT too small for the clusters");
  v->fatOffset_ = (reserved + activeFat * fatSectors) * bps;
  // Holds the bytes needed for entries, not the whole FAT, so FatBytes refuses an entry past the
  // last cluster even if the FAT has spare sectors.
  v->fatBytes_ = needed;
  v->read_ = std::move(read);
  out = std::move(v);
  return EFI_SUCCESS;
}

// FAT bytes are read in windows of this many bytes (a multiple of every sector size).
constexpr uint64_t kFatWindow = 64 * 1024;

EFI_STATUS FatVolume::FatBytes(uint64_t at, size_t size, uint8_t *out) const {
  // Written as a subtraction because at + size could wrap around.
  if (at > fatBytes_ || size > fatBytes_ - at) return EFI_VOLUME_CORRUPTED;
  for (size_t done = 0; done < size;) {
    const uint64_t offset = at + done, window = offset / kFatWindow * kFatWindow;
    auto it = fatWindows_.find(window);
    if (it == fatWindows_.end()) {
      // The last window is cut at the end of the entries, so the read does not go past them.
      std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(kFatWindow, fatBytes_ - window)));
      EFI_STATUS s = read_(fatOffset_ + window, bytes.size(), bytes.data());
      // Nothing is stored on a failed read, so a later call tries the window again.
      if (EFI_ERROR(s)) return s;
      it = fatWindows_.emplace(window, std::move(bytes)).first;
    }
    const size_t from = static_cast<size_t>(offset - window);
    const size_t n = std::min(size - done, it->second.size() - from);
    std::memcpy(out + done, it->second.data() + from, n);
    done += n;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatVolume::FatEntry(uint32_t n, uint32_t &value) const {
  uint8_t b[4] = {};
  // value is set even when FatBytes fails, and may then be 0, which looks like a free cluster.
  // Callers must test the status first.
  EFI_STATUS s;
  switch (type_) {
    case FatType::Fat12:
      // Two entries share three bytes. With bytes 3 to 5 as 03 40 00, entry 2 reads 0x4003 at
      // offset 3 and keeps the low 12 bits, 3; entry 3 reads 0x0040 at offset 4 and shifts down to
      // 4.
      s = FatBytes(n + n / 2, 2, b);
      value = (n & 1) ? (Le16(b) >> 4) : (Le16(b) & 0x0FFF);
      return s;
    case FatType::Fat16:
      s = FatBytes(static_cast<uint64_t>(n) * 2, 2, b);
      value = Le16(b);
      return s;
    case FatType::Fat32:
      s = FatBytes(static_cast<uint64_t>(n) * 4, 4, b);
      // The top four bits of a FAT32 entry are reserved and not part of the link.
      value = Le32(b) & 0x0FFFFFFF;
      return s;
  }
  return EFI_VOLUME_CORRUPTED;
}

uint64_t FatVolume::ClusterOffset(uint32_t cluster) const {
  // The cluster must be 2 or more, or the unsigned subtraction wraps; Chain and Mount check this
  // before a number gets here.
  return dataOffset_ + static_cast<uint64_t>(cluster - 2) * clusterBytes_;
}

EFI_STATUS FatVolume::Chain(uint32_t first, std::vector<uint32_t> &out) const {
  out.clear();
  if (first == 0) return EFI_SUCCESS;
  const uint32_t maxCluster = clusterCount_ + 1;
  // Each mark lies above the highest cluster number of its type, 0xFF5 for FAT12. A bad-cluster
  // mark such as 0xFF7 is below the end mark, so it goes round the loop again and fails the range
  // check.
  const uint32_t endMark = type_ == FatType::Fat12 ? 0xFF8 : type_ == FatType::Fat16 ? 0xFFF8 : 0x0FFFFFF8;
  uint32_t c = first;
  while (true) {
    if (c < 2 || c > maxCluster) return EFI_VOLUME_CORRUPTED;  // a link to a free, reserved or absent cluster
    if (out.size() >= clusterCount_) return EFI_VOLUME_CORRUPTED;  // longer than the volume: a loop
    out.push_back(c);
    uint32_t next = 0;
    if (EFI_STATUS s = FatEntry(c, next); EFI_ERROR(s)) return s;
    if (next >= endMark) return EFI_SUCCESS;
    c = next;
  }
}

EFI_STATUS FatVolume::FreeBytes(uint64_t &out) const {
  // Walks the entry of every cluster, so the first call brings the whole used part of the FAT into
  // the window cache. out is written only on success.
  uint64_t free = 0;
  for (uint32_t c = 2; c <= clusterCount_ + 1; c++) {
    uint32_t entry = 0;
    if (EFI_STATUS s = FatEntry(c, entry); EFI_ERROR(s)) return s;
    if (entry == 0) free++;
  }
  out = free * clusterBytes_;
  return EFI_SUCCESS;
}

// The raw bytes of a directory, at most the FAT limit of entries; read once (runs of adjacent
// clusters in one read each) and then served from the cache.
EFI_STATUS FatVolume::ReadRaw(const FatDirEntry *dir, std::vector<uint8_t> &out) const {
  const size_t limit = kMaxDirEntries * kDirEntry;
  const bool fixedRoot = dir == nullptr && type_ != FatType::Fat32;
  // Key 0 stands for the fixed root and cannot clash with a directory, since a first cluster of 0
  // is refused on the next line.
  const uint32_t first = fixedRoot ? 0 : dir ? dir->firstCluster : rootCluster_;
  if (!fixedRoot && first == 0) return EFI_VOLUME_CORRUPTED;  // a directory always owns a cluster
  if (auto cached = directories_.find(first); cached != directories_.end()) {
    out = cached->second;
    return EFI_SUCCESS;
  }
  if (fixedRoot) {
    out.resize(std::min<size_t>(rootBytes_, limit));
    EFI_STATUS s = read_(rootOffset_, out.size(), out.data());
    if (EFI_ERROR(s)) return s;
    directories_[first] = out;
    return EFI_SUCCESS;
  }
  std::vector<uint32_t> chain;
  EFI_STATUS s = Chain(first, chain);
  if (EFI_ERROR(s)) return s;
  // Caps the bytes read, however long the chain is: the 2 MiB limit is 512 clusters of 4 KiB.
  const size_t clusters = std::min<size_t>(chain.size(), (limit + clusterBytes_ - 1) / clusterBytes_);
  out.resize(clusters * clusterBytes_);
  for (size_t i = 0; i < clusters;) {
    // A chain of 5, 6, 7, 10 becomes one read of three clusters from 5 and one read of cluster 10.
    size_t run = 1;
    while (i + run < clusters && chain[i + run] == chain[i] + run) run++;
    s = read_(ClusterOffset(chain[i]), run * clusterBytes_, out.data() + i * clusterBytes_);
    if (EFI_ERROR(s)) return s;
    i += run;
  }
  if (out.size() > limit) out.resize(limit);
  // Stored only after every read has succeeded, so a partial directory is not served later.
  directories_[first] = out;
  return EFI_SUCCESS;
}

EFI_STATUS FatVolume::ReadDirectory(const FatDirEntry *dir, std::vector<FatDirEntry> &out) const {
  out.clear();
  std::vector<uint8_t> raw;
  EFI_STATUS s = ReadRaw(dir, raw);
  if (EFI_ERROR(s)) return s;

  // The long name being collected from its pieces (which come last piece first).
  std::u16string longName;
  int expect = 0;  // next sequence number wanted; 0 when none is being collected
  uint8_t longSum = 0;
  bool longComplete = false;
  for (size_t at = 0; at + kDirEntry <= raw.size(); at += kDirEntry) {
    const uint8_t *e = &raw[at];
    if (e[0] == 0x00) break;  // end of directory
    // A deleted entry breaks the sequence. Pieces collected before it must not attach to the next
    // live file.
    if (e[0] == 0xE5) {
      expect = 0;
      longComplete = false;
      continue;
    }
    const uint8_t attr = e[11];
    if ((attr & 0x3F) == kAttrLongName) {
      const int ord = e[0] & 0x1F;
      if (e[0] & kLastLongEntry) {
        // The last piece comes first and starts a new long name.
        longName.clear();
        expect = ord;
        longSum = e[13];
        longComplete = false;
      } else if (expect == 0 || longComplete || ord != expect || e[13] != longSum) {
        // A piece out of order or with another checksum spoils the long name only; the file is
        // still listed under its 8.3 name.
        expect = 0;
        longComplete = false;
        continue;
      }
      // Only a starting piece can get here with 0, as a following one must equal a nonzero expect.
      // Going on would take expect to -1.
      if (ord == 0) {
        expect = 0;
        continue;
      }
      // 13 characters per entry at offsets 1, 14 and 28; this piece goes in front.
      static constexpr int kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      std::u16string piece;
      for (int off : kOffsets) {
        const char16_t c = static_cast<char16_t>(Le16(e + off));
        // A short last piece ends with a zero and is padded after it. A piece of exactly 13
        // characters has no zero and fills the loop.
        if (c == 0x0000) break;
        piece.push_back(c);
      }
      longName = piece + longName;
      expect--;
      // For a 20-character name the pieces arrive as 0x42 and then 0x01, so expect goes from 2 to
      // 1 to 0 and the name is complete.
      longComplete = expect == 0;
      continue;
    }
    // Tested after the long-name case, because long-name pieces carry the volume bit too.
    if (attr & kFatAttrVolumeId) {
      expect = 0;
      longComplete = false;
      continue;
    }
    FatDirEntry d;
    d.shortName = ShortName(e);
    // The checksum ties the pieces to this short entry. Pieces left behind by another entry fail
    // it, and the 8.3 name is used.
    const bool longOk = longComplete && ShortNameChecksum(e) == longSum && !longName.empty();
    d.name = longOk ? longName : d.shortName;
    d.attributes = attr;
    // The high half at offset 20 counts only on FAT32: 0x0001 there and 0x0005 at offset 26 make
    // cluster 0x00010005.
    d.firstCluster = (type_ == FatType::Fat32 ? static_cast<uint32_t>(Le16(e + 20)) << 16 : 0) | Le16(e + 26);
    d.size = Le32(e + 28);
    d.createTenths = e[13];
    d.createTime = Le16(e + 14);
    d.createDate = Le16(e + 16);
    d.accessDate = Le16(e + 18);
    d.writeTime = Le16(e + 22);
    d.writeDate = Le16(e + 24);
    out.push_back(std::move(d));
    expect = 0;
    longComplete = false;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatVolume::Lookup(const FatDirEntry *dir, const std::u16string &name, FatDirEntry &out) const {
  std::vector<FatDirEntry> entries;
  EFI_STATUS s = ReadDirectory(dir, entries);
  if (EFI_ERROR(s)) return s;
  for (const FatDirEntry &e : entries) {
    // The first match in disk order wins, whether by long or short name. out is left alone when
    // nothing matches.
    if (NamesEqual(e.name, name) || NamesEqual(e.shortName, name)) {
      out = e;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FatVolume::Label(std::u16string &out) const {
  out.clear();
  std::vector<uint8_t> raw;
  // Scans the raw entries because ReadDirectory leaves the volume entry out.
  EFI_STATUS s = ReadRaw(nullptr, raw);
  if (EFI_ERROR(s)) return s;
  for (size_t at = 0; at + kDirEntry <= raw.size(); at += kDirEntry) {
    const uint8_t *e = &raw[at];
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5 || (e[11] & 0x3F) == kAttrLongName || !(e[11] & kFatAttrVolumeId)) continue;
    // The label uses all 11 bytes as one field, so no dot is put before the last three.
    out = ShortNamePart(e, 11, false);
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FatVolume::ReadFile(const FatDirEntry &file, const std::vector<uint32_t> &chain, uint64_t offset,
                               size_t size, uint8_t *out, size_t &got) const {
  got = 0;
  // Starting at or past the end is a success with got 0, and it keeps the subtraction below from
  // wrapping.
  if (offset >= file.size) return EFI_SUCCESS;
  size = static_cast<size_t>(std::min<uint64_t>(size, file.size - offset));
  const uint64_t clustersNeeded = (static_cast<uint64_t>(file.size) + clusterBytes_ - 1) / clusterBytes_;
  // Past this check, each index computed in the loop lies inside chain. A 10000-byte file with
  // 4096-byte clusters needs 3.
  if (chain.size() < clustersNeeded) return EFI_VOLUME_CORRUPTED;  // the chain ends before the file does
  while (got < size) {
    const uint64_t pos = offset + got;
    const size_t index = static_cast<size_t>(pos / clusterBytes_);
    // Nonzero only on the first pass, as later passes start on a cluster boundary.
    const uint32_t within = static_cast<uint32_t>(pos % clusterBytes_);
    // Runs of consecutive clusters are read in one call.
    size_t run = 1;
    // The run also stops once it covers the request. For 6000 bytes at offset 5000, 4096-byte
    // clusters and chain 7, 8, 12, the first read takes 3192 bytes from cluster 8 and the second
    // 2808 from cluster 12.
    while (index + run < chain.size() && chain[index + run] == chain[index] + run &&
           static_cast<uint64_t>(run) * clusterBytes_ - within < size - got)
      run++;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(run) * clusterBytes_ - within, size - got));
    EFI_STATUS s = read_(ClusterOffset(chain[index]) + within, n, out + got);
    // got keeps the bytes delivered by earlier passes when a later read fails.
    if (EFI_ERROR(s)) return s;
    got += n;
  }
  return EFI_SUCCESS;
}

}  // namespace emu

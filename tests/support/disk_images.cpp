// Disk image fixtures made with sgdisk, mkfs.fat and mtools (see disk_images.h).
#include "support/disk_images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "emulator/core/guid_text.h"
#include "emulator/description/disk_image_builder.h"

namespace disk_images {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSector = 512;

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 0x7F can be, hence the cast
  // to unsigned char.
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // Text of nothing but white space has no first character to keep and gives "".
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "a/b\c" -> {"a", "b", "c"}
void CreateSparse(const std::string &path, uint64_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
  // O_TRUNC has dropped any old content, so growing the file leaves a hole that reads as zeros
  // without the bytes being written.
  const int rc = ftruncate(fd, static_cast<off_t>(size));
  // Closed before the result is tested, so that the throw does not leak the descriptor.
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + path);
}

}  // namespace

// Returns an empty directory named after `wanted`, else after the running test as "Suite.Name",
// else "no_test". Whatever the directory held is deleted, so a second call with the same name in
// one test wipes the files of the first.
std::string ScratchDir(const std::string &base, const std::string &wanted) {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = !wanted.empty() ? wanted
                     : info          ? std::string(info->test_suite_name()) + "." + info->name()
                                     : "no_test";
  // Names of parameterised tests contain slashes, which would otherwise make nested directories:
  // "Suite/0.Case" becomes "Suite_0.Case".
  for (char &c : name)
    if (c == '/' || c == '\\' || c == ' ') c = '_';
  const fs::path dir = fs::path(base) / "disk_images" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

std::string RunTool(const std::vector<std::string> &argv) {
  // The emulator's tool runner (argument vector, no shell, standard input closed, mtools'
  // checks and configuration files off, C locale), which machine descriptions build disks with.
  return emu::desc::RunTool(argv);
}

std::vector<uint8_t> ReadFileBytes(const std::string &path) {
  std::vector<uint8_t> out(static_cast<size_t>(fs::file_size(path)));
  ReadAt(path, 0, out.data(), out.size());
  return out;
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &data) {
  // WriteAt opens only existing files, so the file is made first; this also cuts off a longer old
  // content.
  CreateSparse(path, 0);
  WriteAt(path, 0, data.data(), data.size());
}

// Overwrites bytes in an existing file and leaves the others as they are; writing past the end
// makes the file longer.
void WriteAt(const std::string &path, uint64_t offset, const void *data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A result of
  // zero counts as failure, otherwise the loop might never end.
  while (done < size) {
    const ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("write failed on " + path);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// Fills the whole buffer or throws. Asking for 512 bytes at offset 600 of a 1000-byte file reads
// 400, then gets 0 for end of file, and fails.
void ReadAt(const std::string &path, uint64_t offset, void *data, size_t size) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  auto *p = static_cast<uint8_t *>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("read failed on " + path);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

namespace {

// The fixtures are built by the builder machine descriptions use; only the spelling of the
// disk image descriptions differs.
std::string VolumePath(std::string path) {
  for (char &c : path)
    if (c == '\\') c = '/';
  return path;
}

emu::desc::FatSpec BuildSpec(const FatSpec &def) {
  emu::desc::FatSpec out;
  out.bits = def.fatBits;
  out.label = def.label;
  out.volumeId = def.volumeId;
  out.sectorsPerCluster = def.sectorsPerCluster;
  for (const std::string &d : def.dirs) out.directories.push_back(VolumePath(d));
  for (const FatFile &f : def.files) out.files.push_back({VolumePath(f.path), f.data});
  return out;
}

// The MBR type sgdisk's conversion gives a GPT type code.
uint8_t MbrType(const std::string &typeCode) {
  static const std::pair<const char *, uint8_t> types[] = {
      {"EF00", 0xEF}, {"0700", 0x07}, {"8300", 0x83}, {"8200", 0x82}, {"0C01", 0x0C}};
  // The given code is compared in upper case, so "ef00" finds 0xEF as well. A code outside the
  // table throws rather than getting a guessed type.
  for (const auto &t : types)
    if (Upper(typeCode) == t.first) return t.second;
  throw std::invalid_argument("MakeMbrDisk: no MBR type for GPT type code " + typeCode);
}

emu::desc::DiskImageSpec DiskSpec(uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts, bool mbr) {
  emu::desc::DiskImageSpec d;
  d.sizeBytes = diskBytes;
  d.table = mbr ? emu::desc::PartitionTable::kMbr : emu::desc::PartitionTable::kGpt;
  for (const GptPartitionSpec &p : parts) {
    emu::desc::PartitionBuildSpec b;
    b.sizeBytes = p.sizeBytes;
    // An MBR entry has no room for a name or a GUID, so those two fields of the partition are
    // ignored for MBR disks.
    if (mbr) {
      b.mbrType = MbrType(p.typeCode);
    } else {
      b.gptType = p.typeCode;
      b.name = p.name;
      b.uniqueGuid = p.uniqueGuid;
    }
    if (p.fat) b.fat = BuildSpec(*p.fat);
    d.partitions.push_back(std::move(b));
  }
  return d;
}

}  // namespace

void MakeFatImage(const std::string &path, uint64_t sizeBytes, const FatSpec &def) {
  emu::desc::DiskImageSpec d;
  d.sizeBytes = sizeBytes;
  // Without a partition table the FAT volume is the whole image.
  d.table = emu::desc::PartitionTable::kNone;
  d.fat = BuildSpec(def);
  emu::desc::BuildDiskImage(d, path);
}

// Reads a disk back through sgdisk in two stages: the table of "-p" gives the partition numbers,
// then "-i" is run for each number to get its details. GUIDs are returned in upper case, so
// expected values must be too.
std::vector<SgdiskPartition> SgdiskReport(const std::string &path) {
  std::vector<SgdiskPartition> out;
  std::stringstream table(RunTool({"sgdisk", "-p", path}));
  std::string line;
  bool inTable = false;
  while (std::getline(table, line)) {
    // The column heading marks the start of the table; the disk summary above it is passed over.
    if (line.find("Number") != std::string::npos && line.find("Start") != std::string::npos) {
      inTable = true;
      continue;
    }
    if (!inTable || Trim(line).empty()) continue;
    std::stringstream fields(line);
    SgdiskPartition p;
    fields >> p.number;
    if (!fields) continue;
    const std::string info = RunTool({"sgdisk", "-i", std::to_string(p.number), path});
    std::stringstream lines(info);
    std::string l;
    while (std::getline(lines, l)) {
      // Gives the trimmed rest of the line when the line starts with `key`, and nothing otherwise.
      auto value = [&](const char *key) -> std::optional<std::string> {
        if (l.rfind(key, 0) != 0) return std::nullopt;
        return Trim(l.substr(strlen(key)));
      };
      // sgdisk prints the type's name in parentheses after the GUID, so only the 36 characters of
      // the GUID are kept.
      if (auto v = value("Partition GUID code:")) p.typeGuid = Upper(v->substr(0, 36));
      if (auto v = value("Partition unique GUID:")) p.uniqueGuid = Upper(*v);
      // stoull stops at the first character that is not a digit, which drops the size note sgdisk
      // adds after the sector number.
      if (auto v = value("First sector:")) p.firstSector = std::stoull(*v);
      if (auto v = value("Last sector:")) p.lastSector = std::stoull(*v);
      if (auto v = value("Partition name:")) {
        std::string n = *v;
        // sgdisk puts the name in single quotes: 'EFI system' becomes EFI system. The length test
        // keeps a lone quote from being taken as a pair.
        if (n.size() >= 2 && n.front() == '\'' && n.back() == '\'') n = n.substr(1, n.size() - 2);
        p.name = n;
      }
    }
    out.push_back(p);
  }
  return out;
}

std::string SgdiskDiskGuid(const std::string &path) {
  std::stringstream table(RunTool({"sgdisk", "-p", path}));
  std::string line;
  const std::string key = "Disk identifier (GUID):";
  while (std::getline(table, line))
    if (line.rfind(key, 0) == 0) return Upper(Trim(line.substr(key.size())));
  throw std::runtime_error("sgdisk printed no disk GUID for " + path);
}

void MakeGptDisk(const std::string &path, uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts,
                 const std::string &diskGuid) {
  emu::desc::DiskImageSpec d = DiskSpec(diskBytes, parts, false);
  d.diskGuid = diskGuid;
  emu::desc::BuildDiskImage(d, path);
}

void MakeMbrDisk(const std::string &path, uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts) {
  // An MBR holds four primary entries.
  if (parts.empty() || parts.size() > 4) throw std::invalid_argument("MakeMbrDisk: one to four partitions");
  emu::desc::BuildDiskImage(DiskSpec(diskBytes, parts, true), path);
}

namespace {

// The description text is what the cache tells images apart by. A new FatSpec field that changes
// the image must be added here, or two different specs would share one file. File contents enter
// as size and CRC-32.
void Describe(std::string &d, const FatSpec &f) {
  d += "fat" + std::to_string(f.fatBits) + "|" + f.label + "|" + std::to_string(f.sectorsPerCluster) + "|" +
       std::to_string(f.volumeId);
  for (const std::string &dir : f.dirs) d += "|d:" + dir;
  for (const FatFile &file : f.files) {
    d += "|f:" + file.path + ":" + std::to_string(file.data.size()) + ":" +
         std::to_string(Crc32(file.data.data(), file.data.size()));
  }
}

std::string Describe(uint64_t bytes, const std::vector<GptPartitionSpec> &parts, const std::string &guid) {
  std::string d = std::to_string(bytes) + "|" + guid;
  for (const GptPartitionSpec &p : parts) {
    d += "|p:" + std::to_string(p.sizeBytes) + ":" + p.typeCode + ":" + p.name + ":" + p.uniqueGuid;
    if (p.fat) Describe(d, *p.fat);
  }
  return d;
}

// Makes the image once: built under a private name, then linked into place, so that test
// processes running side by side never see a half-made image or one replaced under them.
std::string Cached(const std::string &kind, const std::string &description,
                   const std::function<void(const std::string &)> &build) {
#ifdef TEST_WORK_BASE
  // Images stay here between runs. The key covers only the description, so after a change to how
  // images are built the directory has to be emptied.
  const fs::path dir = fs::path(TEST_WORK_BASE) / "disk_image_cache";
#else
  const fs::path dir = fs::temp_directory_path() / "disk_image_cache";
#endif
  fs::create_directories(dir);
  char key[32];
  // Two different 32-bit hashes of the same text make 16 hex digits, so a clash needs both to
  // agree.
  snprintf(key, sizeof key, "%08X%08X", Crc32(description.data(), description.size()),
           static_cast<uint32_t>(std::hash<std::string>{}(description)));
  const fs::path target = dir / (kind + "-" + key + ".img");
  if (fs::exists(target)) return target.string();
  // The process id keeps parallel builders apart, and the file lies in the target's directory
  // because a hard link cannot cross file systems.
  const fs::path temp = dir / (kind + "-" + key + ".tmp" + std::to_string(getpid()));
  build(temp.string());
  // link() never replaces: when another process made the image first, its copy stays (a file at
  // the target path never changes once it is there).
  if (link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot place " + target.string() + ": " + strerror(errno));
  // Removes only the private name. If the link was made, the data lives on under the target name;
  // if another process was first, this copy is dropped.
  fs::remove(temp);
  return target.string();
}

}  // namespace

// The returned file is shared by every test that asks for the same volume, so a test that writes
// to its disk needs a copy of its own.
std::string CachedFatImage(uint64_t sizeBytes, const FatSpec &def) {
  std::string d = std::to_string(sizeBytes);
  Describe(d, def);
  return Cached("fat", d, [&](const std::string &path) { MakeFatImage(path, sizeBytes, def); });
}

std::string CachedGptDisk(uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts,
                          const std::string &diskGuid) {
  return Cached("gpt", Describe(diskBytes, parts, diskGuid),
                [&](const std::string &path) { MakeGptDisk(path, diskBytes, parts, diskGuid); });
}

std::string CachedMbrDisk(uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts) {
  // The kind in the file name keeps this apart from a GPT disk without a disk GUID, whose
  // description text would be the same.
  return Cached("mbr", Describe(diskBytes, parts, ""),
                [&](const std::string &path) { MakeMbrDisk(path, diskBytes, parts); });
}

std::vector<uint8_t> GuidBytes(const std::string &text) {
  EFI_GUID g{};
  if (!emu::ParseGuidText(text, &g)) throw std::invalid_argument("GuidBytes: bad GUID text " + text);
  // EFI_GUID in memory is the on-disk layout: the first three fields little-endian.
  std::vector<uint8_t> out(sizeof g);
  // The text C12A7328-F81F-11D2-... therefore starts with the bytes 28 73 2A C1 1F F8 D2 11, while
  // the last eight bytes keep the order of the text.
  std::memcpy(out.data(), &g, sizeof g);
  return out;
}

}  // namespace disk_images

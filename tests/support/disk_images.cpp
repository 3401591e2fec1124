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
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "a/b\c" -> {"a", "b", "c"}
std::vector<std::string> SplitPath(const std::string &p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

void CreateSparse(const std::string &path, uint64_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
  const int rc = ftruncate(fd, static_cast<off_t>(size));
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + path);
}

}  // namespace

std::string ScratchDir(const std::string &base, const std::string &wanted) {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = !wanted.empty() ? wanted
                     : info          ? std::string(info->test_suite_name()) + "." + info->name()
                                     : "no_test";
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
  CreateSparse(path, 0);
  WriteAt(path, 0, data.data(), data.size());
}

void WriteAt(const std::string &path, uint64_t offset, const void *data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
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

void MakeFatImage(const std::string &path, uint64_t sizeBytes, const FatSpec &def) {
  fs::remove(path);
  std::vector<std::string> mkfs{"mkfs.fat", "-C"};
  if (def.fatBits != 0) mkfs.insert(mkfs.end(), {"-F", std::to_string(def.fatBits)});
  if (!def.label.empty()) mkfs.insert(mkfs.end(), {"-n", def.label});
  if (def.sectorsPerCluster != 0) mkfs.insert(mkfs.end(), {"-s", std::to_string(def.sectorsPerCluster)});
  char volid[16];
  snprintf(volid, sizeof volid, "%08X", def.volumeId);
  mkfs.insert(mkfs.end(), {"-i", volid, path, std::to_string(sizeBytes / 1024)});
  RunTool(mkfs);

  std::set<std::string> made;
  auto makeDirs = [&](const std::vector<std::string> &parts, size_t count) {
    std::string dir = "::";
    for (size_t i = 0; i < count; i++) {
      dir += "/" + parts[i];
      if (made.insert(Upper(dir)).second) RunTool({"mmd", "-i", path, dir});
    }
  };
  for (const std::string &d : def.dirs) {
    const auto parts = SplitPath(d);
    makeDirs(parts, parts.size());
  }
  const std::string staging = path + ".file";
  for (const FatFile &f : def.files) {
    const auto parts = SplitPath(f.path);
    if (parts.empty()) throw std::invalid_argument("MakeFatImage: empty file path");
    makeDirs(parts, parts.size() - 1);
    WriteFileBytes(staging, f.data);
    std::string target = "::";
    for (const std::string &p : parts) target += "/" + p;
    RunTool({"mcopy", "-i", path, "-o", staging, target});
  }
  fs::remove(staging);
}

std::vector<SgdiskPartition> SgdiskReport(const std::string &path) {
  std::vector<SgdiskPartition> out;
  std::stringstream table(RunTool({"sgdisk", "-p", path}));
  std::string line;
  bool inTable = false;
  while (std::getline(table, line)) {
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
      auto value = [&](const char *key) -> std::optional<std::string> {
        if (l.rfind(key, 0) != 0) return std::nullopt;
        return Trim(l.substr(strlen(key)));
      };
      if (auto v = value("Partition GUID code:")) p.typeGuid = Upper(v->substr(0, 36));
      if (auto v = value("Partition unique GUID:")) p.uniqueGuid = Upper(*v);
      if (auto v = value("First sector:")) p.firstSector = std::stoull(*v);
      if (auto v = value("Last sector:")) p.lastSector = std::stoull(*v);
      if (auto v = value("Partition name:")) {
        std::string n = *v;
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
  CreateSparse(path, diskBytes);
  std::vector<std::string> cmd{"sgdisk", "-o"};
  if (!diskGuid.empty()) cmd.insert(cmd.end(), {"-U", diskGuid});
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string n = std::to_string(i + 1);
    cmd.insert(cmd.end(), {"-n", n + ":0:+" + std::to_string(parts[i].sizeBytes / 1024) + "K"});
    cmd.insert(cmd.end(), {"-t", n + ":" + parts[i].typeCode});
    if (!parts[i].name.empty()) cmd.insert(cmd.end(), {"-c", n + ":" + parts[i].name});
    if (!parts[i].uniqueGuid.empty()) cmd.insert(cmd.end(), {"-u", n + ":" + parts[i].uniqueGuid});
  }
  cmd.push_back(path);
  RunTool(cmd);

  const auto report = SgdiskReport(path);
  for (size_t i = 0; i < parts.size(); i++) {
    if (!parts[i].fat) continue;
    if (i >= report.size()) throw std::runtime_error("sgdisk made fewer partitions than asked for");
    const SgdiskPartition &p = report[i];
    const uint64_t bytes = (p.lastSector - p.firstSector + 1) * kSector;
    const std::string volume = path + ".part" + std::to_string(i + 1);
    MakeFatImage(volume, bytes, *parts[i].fat);
    const std::vector<uint8_t> data = ReadFileBytes(volume);
    WriteAt(path, p.firstSector * kSector, data.data(), data.size());
    fs::remove(volume);
  }
}

void MakeMbrDisk(const std::string &path, uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts) {
  if (parts.empty() || parts.size() > 4) throw std::invalid_argument("MakeMbrDisk: one to four partitions");
  MakeGptDisk(path, diskBytes, parts);
  std::string list;
  for (size_t i = 0; i < parts.size(); i++) list += (i ? ":" : "") + std::to_string(i + 1);
  RunTool({"sgdisk", "-m", list, path});
}

namespace {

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
  const fs::path dir = fs::path(TEST_WORK_BASE) / "disk_image_cache";
#else
  const fs::path dir = fs::temp_directory_path() / "disk_image_cache";
#endif
  fs::create_directories(dir);
  char key[32];
  snprintf(key, sizeof key, "%08X%08X", Crc32(description.data(), description.size()),
           static_cast<uint32_t>(std::hash<std::string>{}(description)));
  const fs::path target = dir / (kind + "-" + key + ".img");
  if (fs::exists(target)) return target.string();
  const fs::path temp = dir / (kind + "-" + key + ".tmp" + std::to_string(getpid()));
  build(temp.string());
  // link() never replaces: when another process made the image first, its copy stays (a file at
  // the target path never changes once it is there).
  if (link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot place " + target.string() + ": " + strerror(errno));
  fs::remove(temp);
  return target.string();
}

}  // namespace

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
  return Cached("mbr", Describe(diskBytes, parts, ""),
                [&](const std::string &path) { MakeMbrDisk(path, diskBytes, parts); });
}

std::vector<uint8_t> GuidBytes(const std::string &text) {
  EFI_GUID g{};
  if (!emu::ParseGuidText(text, &g)) throw std::invalid_argument("GuidBytes: bad GUID text " + text);
  // EFI_GUID in memory is the on-disk layout: the first three fields little-endian.
  std::vector<uint8_t> out(sizeof g);
  std::memcpy(out.data(), &g, sizeof g);
  return out;
}

}  // namespace disk_images

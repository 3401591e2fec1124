/*
 * Builds raw disk images from a description and keeps them in a directory under a key made from
 * their inputs. The key is a SHA-256 digest of the description and of the host files it copies in;
 * an image already stored under it is reused, otherwise one is built under a temporary name and
 * linked into place. Building places the partitions, has sfdisk write the table, reads that table
 * back, and fills the FAT volumes with mkfs.fat and mtools. DiskBuildError carries a partition
 * index, or -1 where no single partition is to blame. GetAll spreads builds over threads, while
 * the map of known images is touched by the calling thread alone.
 */
#include "emulator/description/disk_image_builder.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "emulator/core/crc32.h"
#include "emulator/storage/partition_table.h"

// POSIX leaves the declaration of this variable to the program; RunTool copies it to make each
// tool's environment.
extern char **environ;

namespace emu::desc {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSector = 512;
// Changes whenever the way images are built changes, so that old cache entries are not reused.
constexpr const char *kBuildFormat = "disk-image-v2";

// A name with a slash is taken as a path and not searched for. Other names are looked up in PATH
// order, and the first executable match wins.
std::string FindTool(const std::string &name) {
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    throw DiskBuildError(-1, name + " cannot be run");
  }
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  // The system directories go last, so the caller's PATH has precedence. They are needed because
  // an ordinary user's PATH often lacks the sbin directories, where sfdisk and mkfs.fat usually
  // live.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;  // never a relative PATH entry
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  static const std::pair<const char *, const char *> packages[] = {
      {"sfdisk", "fdisk"}, {"mkfs.fat", "dosfstools"}, {"mmd", "mtools"}, {"mcopy", "mtools"}};
  std::string package;
  for (const auto &p : packages)
    if (name == p.first) package = p.second;
  throw DiskBuildError(-1, name + " is not installed" + (package.empty() ? "" : " (Debian package " + package + ")"));
}

std::string Upper(std::string s) {
  for (char &c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// Empty parts are kept: "/a//b" gives "", "a", "", "b", and an empty string gives one empty part.
// FatPathProblem depends on this to reject leading, trailing and doubled slashes.
std::vector<std::string> SplitPath(const std::string &p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &data) {
  // Streams need not set errno when they fail, so it is cleared here, and EIO stands in for the
  // message if it is still zero afterwards.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
  // Closing flushes the buffer, so the test has to come after it; otherwise a failure of the last
  // write would go unnoticed.
  out.close();
  if (!out) throw DiskBuildError(-1, "cannot write " + path + ": " + strerror(errno != 0 ? errno : EIO));
}

void CreateSparse(const std::string &path, uint64_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw DiskBuildError(-1, "cannot create " + path + ": " + strerror(errno));
  // Extending an empty file leaves a hole that reads as zeros. SpliceVolume relies on that when it
  // skips zero blocks.
  const int rc = ftruncate(fd, (off_t)size);
  close(fd);
  if (rc != 0) throw DiskBuildError(-1, "cannot size " + path + ": " + strerror(errno));
}

// Overwrites bytes of an existing file: without O_CREAT a missing image is an error, and without
// O_TRUNC the rest of the image stays as it is.
void Pwrite(const std::string &path, uint64_t offset, const void *data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw DiskBuildError(-1, "cannot open " + path + ": " + strerror(errno));
  ssize_t n = pwrite(fd, data, size, (off_t)offset);
  const int error = n < 0 ? errno : ENOSPC;  // a short write: the device is full
  close(fd);
  if (n != (ssize_t)size) throw DiskBuildError(-1, "cannot write " + path + ": " + strerror(error));
}


// The partitions as the image now holds them (read back with the emulator's own scanner).
std::vector<PartitionEntryInfo> ReadPartitions(const std::string &path, uint64_t sizeBytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw DiskBuildError(-1, "cannot open " + path + ": " + strerror(errno));
  PartitionScan scan;
  // The second argument is the number of the last sector, not a count: a 1 MiB disk has 2048
  // sectors, so 2047 is passed.
  EFI_STATUS s = ScanPartitions(
      (uint32_t)kSector, sizeBytes / kSector - 1,
      [&](uint64_t lba, uint64_t count, uint8_t *out) -> EFI_STATUS {
        // The scanner asks in sectors and pread works in bytes. A short read is reported as a
        // device error, so the scanner does not go on with a partly filled buffer.
        ssize_t n = pread(fd, out, count * kSector, (off_t)(lba * kSector));
        return n == (ssize_t)(count * kSector) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
      },
      Crc32, scan);
  close(fd);
  if (EFI_ERROR(s)) throw DiskBuildError(-1, "the partition table sfdisk wrote cannot be read back");
  return scan.partitions;
}

// ---- Partition tables -------------------------------------------------------------------------

constexpr uint64_t kAlignment = 2048;  // partitions start on 1 MiB boundaries
// The first and last sectors a GPT of 128 entries leaves to partitions; MBR disks get the same
// layout, so a disk keeps its partitions when its table kind changes.
constexpr uint64_t kFirstUsable = 34;
// 128 entries of 128 bytes fill 32 sectors, and the backup header takes one more. At the front the
// protective MBR adds another, hence 34 there.
constexpr uint64_t kBackupSectors = 33;

struct PartitionPlace {
  uint64_t start = 0, count = 0;  // in sectors
};

// Places the partitions in order, each on the next 1 MiB boundary after the one before; a
// partition without a size takes the disk up to its last usable sector.
std::vector<PartitionPlace> PlacePartitions(const DiskImageSpec &def) {
  // For a 64 MiB disk, total is 131072 and lastUsable is 131072 - 33 - 1 = 131038. A single
  // partition without a size then starts at 2048 and gets 131038 - 2048 + 1 = 128991 sectors.
  const uint64_t total = def.sizeBytes / kSector;
  if (total <= kFirstUsable + kBackupSectors) throw DiskBuildError(-1, "the disk is too small for a partition table");
  const uint64_t lastUsable = total - kBackupSectors - 1;
  std::vector<PartitionPlace> out;
  uint64_t next = kFirstUsable;
  for (size_t i = 0; i < def.partitions.size(); i++) {
    const PartitionBuildSpec &p = def.partitions[i];
    if (p.sizeBytes % kSector != 0) throw DiskBuildError((int)i, "a partition size is a multiple of 512 bytes");
    // A partition without a size runs to the end of the disk, so one that followed it could have
    // no room.
    if (p.sizeBytes == 0 && i + 1 != def.partitions.size())
      throw DiskBuildError((int)i, "only the last partition may take the rest of the disk");
    PartitionPlace place;
    // Rounds up to a multiple of 2048: 34 becomes 2048, 2049 becomes 4096, and 4096 stays where it
    // is.
    place.start = (next + kAlignment - 1) / kAlignment * kAlignment;
    // This test must come before the subtractions below, which are unsigned and would wrap around
    // if the start lay past the last usable sector.
    if (place.start > lastUsable) throw DiskBuildError((int)i, "no room is left on the disk for this partition");
    place.count = p.sizeBytes == 0 ? lastUsable - place.start + 1 : p.sizeBytes / kSector;
    // Comparing counts rather than end sectors avoids adding a huge requested size to the start, a
    // sum that could overflow.
    if (place.count > lastUsable - place.start + 1)
      throw DiskBuildError((int)i, "the partition does not fit: " + std::to_string((lastUsable - place.start + 1) * kSector) +
                                       " bytes are left on the disk");
    // An MBR entry stores its start and its length in 32-bit fields, so neither may exceed
    // 0xFFFFFFFF.
    if (def.table == PartitionTable::kMbr && (place.start > 0xFFFFFFFFull || place.count > 0xFFFFFFFFull))
      throw DiskBuildError((int)i, "an MBR partition lies within the first 2 TiB");
    next = place.start + place.count;
    out.push_back(place);
  }
  return out;
}

// The type GUID of a GPT partition given by a type GUID or by one of the common type codes.
std::string GptTypeGuid(const std::string &type, int partition) {
  static const std::pair<const char *, const char *> codes[] = {
      {"EF00", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"}, {"0700", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
      {"0C01", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"}, {"2700", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},
      {"8300", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}, {"8200", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
      {"8304", "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"}, {"8E00", "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
      {"EF02", "21686148-6449-6E6F-744E-656564454649"},
  };
  // Codes and GUIDs are both compared in upper case, so "ef00" finds the EF00 row. What is
  // returned is either a GUID from the table or hex digits and hyphens, so this field cannot add
  // other text to the sfdisk script.
  const std::string upper = Upper(type);
  for (const auto &c : codes)
    if (upper == c.first) return c.second;
  bool guid = upper.size() == 36;
  // Checks the 8-4-4-4-12 shape, with hyphens at positions 8, 13, 18 and 23 and hex digits
  // elsewhere. The loop stops at the first character that does not fit.
  for (size_t i = 0; guid && i < upper.size(); i++) {
    const char c = upper[i];
    guid = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  }
  if (!guid) throw DiskBuildError(partition, "unknown partition type \"" + type + "\"");
  return upper;
}

// ---- FAT volumes ----------------------------------------------------------------------------

struct HostEntry {
  std::string volumePath;  // '/' separated, relative to the root
  std::string hostPath;    // absolute
  bool directory = false;
};

// Used both for hashing and for filling a volume, so the cache key and the image are made from the
// same kind of listing.
std::vector<HostEntry> WalkHostDirectory(const std::string &root, int partition) {
  std::vector<HostEntry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) throw DiskBuildError(partition, "cannot read the directory " + root + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw DiskBuildError(partition, "cannot read the directory " + root + ": " + ec.message());
    const fs::path p = it->path();
    HostEntry e;
    e.hostPath = fs::absolute(p).string();
    e.volumePath = fs::relative(p, root).generic_string();
    fs::file_status st = fs::status(p, ec);
    if (ec) throw DiskBuildError(partition, "cannot read " + e.hostPath + ": " + ec.message());
    if (fs::is_directory(st)) {
      e.directory = true;
    } else if (!fs::is_regular_file(st)) {
      throw DiskBuildError(partition, e.hostPath + " is neither a file nor a directory");
    }
    std::string problem = FatPathProblem(e.volumePath);
    if (!problem.empty()) throw DiskBuildError(partition, e.hostPath + ": " + problem);
    out.push_back(e);
  }
  // A directory iterator promises no order. Sorting gives an unchanged tree the same key each
  // time, and puts a directory before its contents, since "a" sorts before "a/b".
  std::sort(out.begin(), out.end(), [](const HostEntry &a, const HostEntry &b) { return a.volumePath < b.volumePath; });
  return out;
}

// Copies a volume file into the disk at `offset`, skipping blocks of zeros (the disk is a new
// sparse file, so they are zero already and stay unallocated).
void SpliceVolume(const std::string &volume, const std::string &disk, uint64_t offset, int partition) {
  const int in = open(volume.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(disk.c_str(), O_WRONLY | O_CLOEXEC);
  // Both files are opened before the test, so whichever one did open has to be closed before
  // throwing.
  if (in < 0 || out < 0) {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    throw DiskBuildError(partition, "cannot copy the volume into " + disk);
  }
  // Only the extents that hold data are read (SEEK_DATA / SEEK_HOLE), and of those only blocks
  // that are not all zero are written.
  std::vector<uint8_t> buf(1 << 16);
  bool ok = true;
  off_t end = lseek(in, 0, SEEK_END);
  off_t at = 0;
  while (ok && at < end) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // no data after `at`
    // The end of a file counts as a hole, so a file without holes gives its size here. If the call
    // fails, the rest of the file is treated as data.
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    for (off_t pos = data; ok && pos < hole;) {
      // An extent is read in pieces of up to 64 KiB: 100000 bytes are read as 65536 and then
      // 34464.
      size_t want = (size_t)std::min<off_t>((off_t)buf.size(), hole - pos);
      ssize_t n = pread(in, buf.data(), want, pos);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes inside an extent mean the file ended early, which is a failure just like a read
      // error.
      if (n <= 0) {
        ok = false;
        break;
      }
      // Only the first n bytes are tested, since the buffer may still hold data from an earlier,
      // longer read.
      bool zero = std::all_of(buf.begin(), buf.begin() + n, [](uint8_t b) { return b == 0; });
      // Positions in the volume file are shifted by the partition's byte offset. A short write
      // also clears ok and ends both loops.
      if (!zero) ok = pwrite(out, buf.data(), (size_t)n, (off_t)offset + pos) == n;
      pos += n;
    }
    at = hole;
  }
  close(in);
  close(out);
  if (!ok) throw DiskBuildError(partition, "cannot copy the volume into " + disk);
}

// Formats a FAT volume of `bytes` and fills it. mtools misreads volumes at an offset of very large
// image files, so a partition's volume is made in a file of its own and copied into the disk.
void MakeFat(const std::string &image, uint64_t offset, uint64_t bytes, const FatSpec &def, const std::string &staging,
             int partition) {
  // Offset 0 means that the volume is the whole disk, so it is made directly in the image and
  // there is nothing to splice or remove afterwards.
  const std::string volume = offset == 0 ? image : image + ".volume";
  try {
    // mkfs.fat takes its size in KiB, so the size is rounded down. A partition of 128991 sectors
    // is 64495.5 KiB and gets a volume of 64495 KiB, leaving its last sector unused.
    if (offset != 0) CreateSparse(volume, bytes / 1024 * 1024);
    std::vector<std::string> mkfs{"mkfs.fat"};
    if (def.bits != 0) mkfs.insert(mkfs.end(), {"-F", std::to_string(def.bits)});
    if (!def.label.empty()) mkfs.insert(mkfs.end(), {"-n", def.label});
    char volid[16];
    // The id is always passed, as eight hex digits. Left to itself, mkfs.fat derives one from the
    // current time, and it would differ from build to build.
    snprintf(volid, sizeof volid, "%08X", def.volumeId);
    mkfs.insert(mkfs.end(), {"-i", volid});
    if (def.sectorsPerCluster != 0) mkfs.insert(mkfs.end(), {"-s", std::to_string(def.sectorsPerCluster)});
    if (offset != 0) mkfs.insert(mkfs.end(), {"-h", std::to_string(offset / kSector)});  // the partition's start
    mkfs.insert(mkfs.end(), {volume, std::to_string(bytes / 1024)});
    RunTool(mkfs);

    std::set<std::string> dirs, files;  // upper-cased, as FAT compares names
    auto makeDir = [&](const std::string &path) {
      if (files.count(Upper(path))) throw DiskBuildError(partition, "\"" + path + "\" is both a file and a directory");
      // The insertion succeeds only the first time a name is seen, so mmd runs once per directory
      // and is not asked to make one that exists. "::/" is how mtools names the root of the volume
      // given with -i.
      if (dirs.insert(Upper(path)).second) RunTool({"mmd", "-i", volume, "::/" + path});
    };
    // For "a/b/c.txt" this makes "a" and then "a/b". The last part is left to the caller, which
    // knows whether it is a file or a directory.
    auto makeParents = [&](const std::string &path) {
      auto parts = SplitPath(path);
      std::string dir;
      for (size_t i = 0; i + 1 < parts.size(); i++) {
        dir += (dir.empty() ? "" : "/") + parts[i];
        makeDir(dir);
      }
    };
    // Names are compared in upper case, so "A.TXT" after "a.txt" is refused as a duplicate instead
    // of reaching mcopy.
    auto addFile = [&](const std::string &path, const std::string &source) {
      if (dirs.count(Upper(path))) throw DiskBuildError(partition, "\"" + path + "\" is both a file and a directory");
      if (!files.insert(Upper(path)).second)
        throw DiskBuildError(partition, "\"" + path + "\" is given twice (FAT names ignore case)");
      makeParents(path);
      RunTool({"mcopy", "-i", volume, source, "::/" + path});
    };
    if (!def.hostDirectory.empty()) {
      // Host files go in first. A listed file with the same name as one of them is therefore an
      // error, not a replacement.
      for (const HostEntry &e : WalkHostDirectory(def.hostDirectory, partition)) {
        if (e.directory) {
          makeParents(e.volumePath);
          makeDir(e.volumePath);
        } else {
          addFile(e.volumePath, e.hostPath);
        }
      }
    }
    for (const std::string &dir : def.directories) {
      const std::string problem = FatPathProblem(dir);
      if (!problem.empty()) throw DiskBuildError(partition, "\"" + dir + "\": " + problem);
      makeParents(dir);
      makeDir(dir);
    }
    for (const FatFileSpec &f : def.files) {
      std::string problem = FatPathProblem(f.path);
      if (!problem.empty()) throw DiskBuildError(partition, "\"" + f.path + "\": " + problem);
      // mcopy is given a file on the host, so bytes held in memory pass through the staging file,
      // which is rewritten for each entry.
      WriteBytes(staging, f.data);
      addFile(f.path, staging);
    }
    // If no file came from memory the staging file was never made; removing a missing file is not
    // an error here.
    fs::remove(staging);
    if (offset != 0) {
      // The volume is copied only once it is complete, so a tool that fails while filling it
      // leaves the partition's area in the disk untouched.
      SpliceVolume(volume, image, offset, partition);
      fs::remove(volume);
    }
  } catch (const DiskBuildError &e) {
    std::error_code ec;
    fs::remove(staging, ec);
    if (offset != 0) fs::remove(volume, ec);
    // RunTool and the file helpers report -1 because they know nothing of partitions; the error is
    // thrown again with the index of the one being filled.
    throw DiskBuildError(partition, e.what());
  }
}

// ---- Cache key --------------------------------------------------------------------------------

class Digest {
 public:
  // A SHA-256 over a sequence of values. The object owns its OpenSSL context, which is why copying
  // is disabled: two copies would free it twice.
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest &) = delete;
  Digest &operator=(const Digest &) = delete;
  // Without the length, "ab" then "c" would hash like "a" then "bc". Lengths and numbers enter in
  // the machine's own byte order.
  void Bytes(const void *p, size_t n) {
    uint64_t len = n;
    EVP_DigestUpdate(ctx_, &len, sizeof len);  // length first: no two inputs run together
    EVP_DigestUpdate(ctx_, p, n);
  }
  void Text(const std::string &s) { Bytes(s.data(), s.size()); }
  void Number(uint64_t v) { Bytes(&v, sizeof v); }
  // The contents go through a digest of their own, so a large file is read in pieces and its
  // length need not be known first. The outer digest receives the 64 hex digits.
  void File(const std::string &path, int partition) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DiskBuildError(partition, "cannot read " + path + ": " + strerror(errno != 0 ? errno : EIO));
    Digest inner;
    char buf[65536];
    while (in) {
      in.read(buf, sizeof buf);
      // The last read usually comes up short and puts the stream into a failed state, yet its
      // bytes still count. Hence gcount is looked at, not the stream.
      if (in.gcount() > 0) EVP_DigestUpdate(inner.ctx_, buf, (size_t)in.gcount());
    }
    Text(inner.Hex());
  }
  // Finishes the digest, so call it once, after the last value has been added.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
      // High half first: the byte 0x3f becomes "3" and then "f".
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX *ctx_;
};

void HashFat(Digest &d, const FatSpec &f, int partition) {
  d.Number((uint64_t)f.bits);
  d.Text(f.label);
  d.Number(f.volumeId);
  d.Text(f.hostDirectory);
  if (!f.hostDirectory.empty()) {
    // Names and contents are hashed, but not file times: touching a file keeps the key, editing it
    // changes the key. The directory's own path counts too, so the same tree elsewhere has another
    // key.
    for (const HostEntry &e : WalkHostDirectory(f.hostDirectory, partition)) {
      d.Text(e.volumePath);
      d.Number(e.directory);
      if (!e.directory) d.File(e.hostPath, partition);
    }
  }
  // Hashed only when given, so that the keys of images made without them stay as they were.
  if (f.sectorsPerCluster != 0) {
    // The tag marks which optional value follows, so that a cluster size cannot be taken for the
    // count of another field.
    d.Text("sectors per cluster");
    d.Number(f.sectorsPerCluster);
  }
  if (!f.directories.empty()) {
    d.Text("directories");
    d.Number(f.directories.size());
    for (const std::string &dir : f.directories) d.Text(dir);
  }
  d.Number(f.files.size());
  for (const FatFileSpec &file : f.files) {
    d.Text(file.path);
    d.Bytes(file.data.data(), file.data.size());
  }
}

// lstat does not follow a symbolic link, so a link to a directory fails the test. The mask 022
// refuses write permission for group and others: mode 0755 passes, 0775 does not.
bool PrivateDirectory(const std::string &dir) {
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

// Returns an empty string when the path can be used, otherwise the reason it cannot. Paths are
// relative to the volume's root: "/EFI" splits into "" and "EFI" and is refused for the empty
// name.
std::string FatPathProblem(const std::string &path) {
  if (path.empty()) return "an empty path";
  for (const std::string &part : SplitPath(path)) {
    if (part.empty()) return "an empty name between '/'";
    if (part == "." || part == "..") return "\".\" and \"..\" are not names";
    if (part.size() > 255) return "a name longer than 255 characters";
    for (char c : part) {
      unsigned char u = (unsigned char)c;
      if (u < 0x20 || u >= 0x7F) return "names hold printable ASCII characters only";
      // strchr would also match a zero byte, but the range test above has already refused it.
      if (std::strchr("\"*:<>?\\|", c) != nullptr) return std::string("'") + c + "' is not allowed in a FAT name";
    }
    if (part.back() == ' ' || part.back() == '.') return "a name cannot end in a blank or a dot";
  }
  return "";
}

// Runs a tool, waits for it and returns its standard output and error merged. `input` is the path
// of a file to use as standard input, not the text itself; when it is empty the tool reads
// /dev/null.
std::string RunTool(const std::vector<std::string> &argv, const std::string &input) {
  if (argv.empty()) throw DiskBuildError(-1, "no tool to run");
  const std::string tool = FindTool(argv[0]);
  std::vector<char *> args;
  // The arguments go to the tool as they are, with no shell between, so blanks and quotes in
  // labels and paths need no escaping.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // The caller's environment, less what would change how the tools behave.
  std::vector<std::string> envStore{"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "LC_ALL=C"};
  for (char **e = environ; *e != nullptr; e++) {
    bool replaced = false;
    // The bare "MTOOLS_" drops all variables that start that way. MTOOLSRC has no underscore
    // there, so it needs an entry of its own.
    for (const char *name : {"MTOOLS_SKIP_CHECK=", "MTOOLSRC=", "LC_ALL=", "MTOOLS_"})
      replaced = replaced || strncmp(*e, name, strlen(name)) == 0;
    if (!replaced) envStore.emplace_back(*e);
  }
  std::vector<char *> env;
  // These pointers refer into envStore, which must not change from here until the tool has been
  // spawned.
  for (std::string &e : envStore) env.push_back(e.data());
  env.push_back(nullptr);

  int pipeFd[2];
  // Close-on-exec matters because GetAll runs tools from several threads. A tool started meanwhile
  // would otherwise inherit the write end, and the read loop below would wait for that tool as
  // well. The duplicates made as descriptors 1 and 2 do not carry the flag.
  if (pipe2(pipeFd, O_CLOEXEC) != 0) throw DiskBuildError(-1, "cannot run " + argv[0] + ": no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy must be closed before reading, or the pipe would never report its end.
  close(pipeFd[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    close(pipeFd[0]);
    throw DiskBuildError(-1, "cannot run " + tool + ": " + strerror(rc));
  }
  std::string output;
  char buf[4096];
  ssize_t n;
  // Reading goes on after about 64 KiB have been kept, because a tool facing a full pipe would
  // block and never exit.
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0 && output.size() < 65536) output.append(buf, (size_t)n);
  close(pipeFd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal counts as failed too, as it has no exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const std::string &a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    throw DiskBuildError(-1, argv[0] + " failed (" + cmd + "): " + output);
  }
  return output;
}

// The order of the steps matters: the table comes first, then the volumes placed by it, then the
// change to the boot signature. `path` with ".file", ".table" or ".volume" added is used for
// scratch files. After a failure the unfinished image may remain, and the caller has to remove it.
void BuildDiskImage(const DiskImageSpec &def, const std::string &path) {
  if (def.sizeBytes == 0 || def.sizeBytes % kSector != 0)
    throw DiskBuildError(-1, "the disk size must be a positive multiple of 512 bytes");
  const std::string staging = path + ".file";
  CreateSparse(path, def.sizeBytes);
  // Without a table the disk is either one FAT volume from sector 0 or, with no volume given,
  // entirely zeros.
  if (def.table == PartitionTable::kNone) {
    if (def.fat) MakeFat(path, 0, def.sizeBytes, *def.fat, staging, -1);
    return;
  }
  const bool mbr = def.table == PartitionTable::kMbr;
  if (mbr && def.partitions.size() > 4) throw DiskBuildError(-1, "an MBR holds at most four primary partitions");

  const std::vector<PartitionPlace> places = PlacePartitions(def);
  const std::string script = path + ".table";
  std::string text = mbr ? "label: dos\n" : "label: gpt\nfirst-lba: 34\n";
  if (mbr) {
    char id[32];
    snprintf(id, sizeof id, "label-id: 0x%08x\n", def.mbrSignature);
    text += id;
  } else if (!def.diskGuid.empty()) {
    text += "label-id: " + def.diskGuid + "\n";
  }
  for (size_t i = 0; i < def.partitions.size(); i++) {
    const PartitionBuildSpec &p = def.partitions[i];
    // sfdisk reads plain numbers as sectors, so a line begins like "start=2048, size=128991".
    text += "start=" + std::to_string(places[i].start) + ", size=" + std::to_string(places[i].count);
    if (mbr) {
      char type[16];
      // The type is written in hex without a prefix: the value 12 becomes "type=c".
      snprintf(type, sizeof type, ", type=%x", p.mbrType);
      text += type;
      if (p.active) text += ", bootable";
    } else {
      text += ", type=" + GptTypeGuid(p.gptType, (int)i);
      if (!p.uniqueGuid.empty()) text += ", uuid=" + p.uniqueGuid;
    }
    text += "\n";
  }
  try {
    WriteBytes(script, std::vector<uint8_t>(text.begin(), text.end()));
    // The image is a regular file, so there is no kernel view of its partitions to check or
    // refresh.
    RunTool({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", path}, script);
    fs::remove(script);
  } catch (...) {
    // The error_code form keeps a failed removal from throwing in place of the exception being
    // passed on.
    std::error_code ec;
    fs::remove(script, ec);
    throw;
  }
  // Names go on the command line, never into the script, so no name can change the table.
  for (size_t i = 0; !mbr && i < def.partitions.size(); i++)
    if (!def.partitions[i].name.empty())
      RunTool({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", "--part-label", path, std::to_string(i + 1),
               def.partitions[i].name});
  if (mbr) {
    if (def.mbrBootCode.size() > kMbrBootCodeBytes) throw DiskBuildError(-1, "the MBR boot code has at most 440 bytes");
    // Boot code ends at byte 440 at the latest; the disk signature and the partition entries that
    // sfdisk wrote lie behind it.
    if (!def.mbrBootCode.empty()) Pwrite(path, 0, def.mbrBootCode.data(), def.mbrBootCode.size());
  }

  // Volumes go where the table on the disk says, not where the plan put them, so the two cannot
  // disagree.
  std::vector<PartitionEntryInfo> made = ReadPartitions(path, def.sizeBytes);
  for (size_t i = 0; i < def.partitions.size(); i++) {
    if (!def.partitions[i].fat) continue;
    const PartitionEntryInfo *entry = nullptr;
    // Partition numbers start at 1 while the description is indexed from 0.
    for (const PartitionEntryInfo &e : made)
      if (e.number == i + 1) entry = &e;
    if (entry == nullptr) throw DiskBuildError((int)i, "sfdisk did not make this partition");
    MakeFat(path, entry->start * kSector, entry->size * kSector, *def.partitions[i].fat, staging, (int)i);
  }
  // Last: without its signature the table no longer reads as one.
  if (mbr && !def.mbrBootSignature) {
    const uint8_t none[2] = {0, 0};
    Pwrite(path, 510, none, 2);
  }
}

// The order and encoding of the fields are the key's format, so changing either makes stored
// images unreachable. Fields count even where the table kind does not use them: two GPT disks that
// differ only in mbrSignature get separate images. Files in host directories are read in full on
// each call.
std::string DiskImageKey(const DiskImageSpec &def) {
  Digest d;
  d.Text(kBuildFormat);
  d.Number(def.sizeBytes);
  d.Number((uint64_t)def.table);
  d.Text(def.diskGuid);
  d.Number(def.mbrSignature);
  // Only a sector 0 that differs from the plain one adds to the key (older keys stay valid).
  if (!def.mbrBootCode.empty() || !def.mbrBootSignature) {
    d.Text(std::string(def.mbrBootCode.begin(), def.mbrBootCode.end()));
    d.Number(def.mbrBootSignature);
  }
  d.Number(def.partitions.size());
  for (size_t i = 0; i < def.partitions.size(); i++) {
    const PartitionBuildSpec &p = def.partitions[i];
    d.Number(p.sizeBytes);
    d.Text(p.gptType);
    d.Number(p.mbrType);
    d.Number(p.active);
    d.Text(p.name);
    d.Text(p.uniqueGuid);
    // The flag keeps an absent volume apart from one whose fields all have their default values.
    d.Number(p.fat.has_value());
    if (p.fat) HashFat(d, *p.fat, (int)i);
  }
  d.Number(def.fat.has_value());
  if (def.fat) HashFat(d, *def.fat, -1);
  return d.Hex();
}

// A non-empty BOOTSIM_IMAGE_CACHE decides alone, and "off" chooses no lasting cache; otherwise
// XDG_CACHE_HOME is preferred to HOME. If no directory is chosen or the chosen one cannot be used,
// a temporary one takes its place.
DiskImageCache::DiskImageCache() {
  std::string dir;
  const char *env = getenv("BOOTSIM_IMAGE_CACHE");
  if (env != nullptr && *env != '\0') {
    if (std::string(env) != "off") dir = env;
  } else if (const char *xdg = getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    dir = std::string(xdg) + "/bootsim/images";
  } else if (const char *home = getenv("HOME"); home != nullptr && home[0] == '/') {
    dir = std::string(home) + "/.cache/bootsim/images";
  }
  if (!dir.empty()) {
    // A directory made here is made private; one that was there is used only when it is.
    std::error_code ec;
    bool existed = fs::exists(dir, ec);
    if (!existed && fs::create_directories(dir, ec) && !ec) chmod(dir.c_str(), 0700);
    if (!ec && PrivateDirectory(dir)) {
      dir_ = dir;
      persistent_ = true;
      return;
    }
  }
  std::string tmpl = (fs::temp_directory_path() / "bootsim-images-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. The
  // directory it makes is open to its owner only.
  if (mkdtemp(tmpl.data()) == nullptr) throw DiskBuildError(-1, "cannot create a directory for disk images");
  dir_ = tmpl;
}

// Only the temporary directory is deleted. In that case the paths handed out earlier stop being
// valid together with this object.
DiskImageCache::~DiskImageCache() {
  if (!persistent_ && !dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// The key is computed anew each time, so an edited host file leads to a new image even for a
// description seen before. built_ is used without a lock, so one object must not be called from
// two threads at once.
std::string DiskImageCache::Get(const DiskImageSpec &def) {
  const std::string key = DiskImageKey(def);
  auto known = built_.find(key);
  if (known != built_.end()) return known->second;
  const std::string path = Build(def, key);
  built_[key] = path;
  return path;
}

// Runs on GetAll's worker threads, so it reads dir_ but leaves built_ to the callers.
std::string DiskImageCache::Build(const DiskImageSpec &def, const std::string &key) {
  const std::string target = dir_ + "/" + key + ".img";
  struct stat st;
  // An image left by an earlier run is accepted if it is a regular file of the expected size; the
  // key in its name stands for its contents.
  if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == def.sizeBytes) return target;
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates threads and objects within one,
  // so no two running builds share a file. The name lies in the cache directory because a hard
  // link cannot cross file systems.
  const std::string temp = dir_ + "/" + key + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  try {
    BuildDiskImage(def, temp);
  } catch (...) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  // link() never replaces: an image another process placed first stays (a cached image never
  // changes once it is there).
  if (link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    // Saved first, since removing the file may change errno.
    int e = errno;
    fs::remove(temp);
    throw DiskBuildError(-1, "cannot place " + target + ": " + strerror(e));
  }
  // After a successful link both names refer to the same file, so this drops only the temporary
  // name. If another process was first, it deletes our own copy.
  fs::remove(temp);
  return target;
}

// Results come back in the order of `defs`, each with a path or an error, so one bad description
// does not stop the others. For A, B, A with neither known, there are two jobs: A for indexes 0
// and 2, B for index 1.
std::vector<DiskImageCache::Result> DiskImageCache::GetAll(const std::vector<const DiskImageSpec *> &defs) {
  std::vector<Result> results(defs.size());
  std::vector<std::string> keys(defs.size());
  // One build per key not known yet; disk images with the same key share it.
  std::map<std::string, std::vector<size_t>> waiting;
  for (size_t i = 0; i < defs.size(); i++) {
    try {
      keys[i] = DiskImageKey(*defs[i]);
    } catch (const DiskBuildError &e) {
      results[i].error = e;
      continue;
    }
    auto known = built_.find(keys[i]);
    if (known != built_.end()) results[i].path = known->second;
    else waiting[keys[i]].push_back(i);
  }
  std::vector<const std::vector<size_t> *> jobs;
  // The jobs point into `waiting`, which must not change from here on.
  for (const auto &w : waiting) jobs.push_back(&w.second);
  // The map is ordered by key, which says nothing about the request. Each list is ascending, so
  // its front is the earliest index, and sorting by it starts builds in the order given.
  std::sort(jobs.begin(), jobs.end(), [](auto *a, auto *b) { return a->front() < b->front(); });

  // Guards next, done and the results while the workers run.
  std::mutex lock;
  std::condition_variable progressed;
  size_t next = 0, done = 0;
  auto work = [&] {
    for (;;) {
      size_t job;
      {
        // The lock covers only taking a job and is released before the build, so builds run side
        // by side.
        std::lock_guard<std::mutex> hold(lock);
        if (next == jobs.size()) return;
        job = next++;
      }
      const size_t first = jobs[job]->front();
      Result r;
      try {
        r.path = Build(*defs[first], keys[first]);
      } catch (const DiskBuildError &e) {
        // An exception that left a thread's function would end the whole program, so it is stored
        // as the result instead.
        r.error = e;
      } catch (const std::exception &e) {
        r.error = DiskBuildError(-1, e.what());
      }
      std::lock_guard<std::mutex> hold(lock);
      for (size_t i : *jobs[job]) results[i] = r;
      done++;
      progressed.notify_one();
    }
  };
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one. On 8
  // cores, 3 jobs get 3 threads and 20 jobs get 8; with no jobs no thread is started.
  const size_t workers = std::min<size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; w++) pool.emplace_back(work);

  // The progress line: only once building has taken a second, rewritten in place on a terminal
  // and written once, when all is built, anywhere else.
  const bool terminal = isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  bool shown = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    while (done < jobs.size()) {
      // The timeout lets the progress line appear even when no build ends within the first second.
      // Early wake-ups do no harm, as the loop tests `done` again.
      progressed.wait_for(hold, std::chrono::milliseconds(100));
      if (terminal && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
        fprintf(stderr, "\rbuilding disk images: %zu/%zu", done, jobs.size());
        fflush(stderr);
        shown = true;
      }
    }
  }
  // The workers refer to local variables of this method, so they must end before it returns. After
  // this, done and results can be read without the lock.
  for (std::thread &t : pool) t.join();
  if (shown) fprintf(stderr, "\rbuilding disk images: %zu/%zu\n", done, jobs.size());
  else if (!terminal && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1))
    fprintf(stderr, "building disk images: %zu/%zu\n", done, jobs.size());

  // Failed builds are not remembered, so a later call tries them again.
  for (size_t i = 0; i < defs.size(); i++)
    if (!results[i].error && !results[i].path.empty()) built_[keys[i]] = results[i].path;
  return results;
}

}  // namespace emu::desc

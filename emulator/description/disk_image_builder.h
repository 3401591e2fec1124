// Disk images a machine description declares, built at run time with the tools a Linux user
// would use: sfdisk for the partition table (GPT or MBR), mkfs.fat for FAT12/16/32 volumes at
// their partition's offset, mtools (mmd, mcopy) for their directories and files.
//
// Every tool runs from an argument vector with no shell, its standard input closed and a fixed
// environment (mtools' geometry checks and user configuration off, the C locale), so no name
// from a description can change what a command does; names inside a FAT volume are checked
// before any tool runs, and host files are always passed by absolute path.
//
// Images are sparse files. The tools cost some tens of milliseconds per disk, so finished images
// are kept in a cache keyed by a SHA-256 digest of everything that goes into them (the layout, GUIDs, file names and the bytes of every file, host files
// included): $BOOTSIM_IMAGE_CACHE, else $XDG_CACHE_HOME/bootsim/images, else
// ~/.cache/bootsim/images. BOOTSIM_IMAGE_CACHE=off (or a cache directory that is not a private
// directory of this user) builds into a temporary directory that goes when the cache object goes.
#pragma once
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu::desc {

// A tool failed, or a build input is unusable. `partition` is the index of the partition the
// failure belongs to, -1 for the disk as a whole.
struct DiskBuildError : std::runtime_error {
  DiskBuildError(int partition_, const std::string &reason) : std::runtime_error(reason), partition(partition_) {}
  int partition;
};

struct FatFileSpec {
  std::string path;  // inside the volume, '/' separated: "EFI/BOOT/BOOTX64.EFI"
  std::vector<uint8_t> data;
};

struct FatSpec {
  int bits = 0;                  // 12, 16 or 32; 0: mkfs.fat's choice for the size
  std::string label;             // up to 11 characters; empty: none
  uint32_t volumeId = 0;
  std::string hostDirectory;     // copied into the root first (absolute path; empty: none)
  std::vector<FatFileSpec> files;  // then these, after `directories`
  uint32_t sectorsPerCluster = 0;  // 0: mkfs.fat's choice for the size
  std::vector<std::string> directories;  // made after the host directory (empty ones too)
};

// Checks one path inside a FAT volume: components of 1 to 255 printable ASCII characters, none
// of " * / : < > ? \ |, no "." or ".." and no trailing blank or dot. Returns the reason, or "".
std::string FatPathProblem(const std::string &path);

enum class PartitionTable { kNone, kGpt, kMbr };

// The boot code area of an MBR: the bytes before the disk signature.
inline constexpr size_t kMbrBootCodeBytes = 440;

struct PartitionBuildSpec {
  uint64_t sizeBytes = 0;     // a multiple of 512; 0: the rest of the disk (last partition only)
  std::string gptType;        // GPT: a type code ("EF00", as gdisk names types) or a type GUID
  uint8_t mbrType = 0;        // MBR: the partition type byte
  bool active = false;        // MBR: the boot indicator
  std::string name;           // GPT partition name
  std::string uniqueGuid;     // GPT unique partition GUID
  std::optional<FatSpec> fat;  // formatted with these contents
};

struct DiskImageSpec {
  uint64_t sizeBytes = 0;  // a multiple of 512
  PartitionTable table = PartitionTable::kNone;
  std::string diskGuid;    // GPT
  uint32_t mbrSignature = 0;
  std::vector<uint8_t> mbrBootCode;  // MBR: the code at the start of sector 0 (at most 440 bytes)
  bool mbrBootSignature = true;      // MBR: sector 0 ends in 55 AA (false: 00 00, no valid MBR)
  std::vector<PartitionBuildSpec> partitions;
  std::optional<FatSpec> fat;  // kNone: the whole disk is one FAT volume (a superfloppy)
};

// Runs a tool (argv[0] looked up in PATH, /usr/sbin and /sbin) with standard input from the file
// `input` (none: /dev/null) and returns what it printed; throws DiskBuildError(-1, ...) with its
// output when it cannot run or exits non-zero.
std::string RunTool(const std::vector<std::string> &argv, const std::string &input = "");

// Builds the image at `path` (replacing what is there).
void BuildDiskImage(const DiskImageSpec &def, const std::string &path);

// The cache key of a disk: hexadecimal SHA-256 over every input.
std::string DiskImageKey(const DiskImageSpec &def);

// Built images, by key. One object serves a whole description (all its boots).
class DiskImageCache {
 public:
  DiskImageCache();  // picks the directory as described above
  ~DiskImageCache();
  DiskImageCache(const DiskImageCache &) = delete;
  DiskImageCache &operator=(const DiskImageCache &) = delete;

  // The path of the built image, building it when the cache has none.
  std::string Get(const DiskImageSpec &def);
  // The paths of many images, those the cache lacks built in parallel (one worker per core).
  // Each result holds the path or the error of its disk image. When building takes more than a
  // second, a progress line goes to standard error ("building disk images: 37/128"),
  // rewritten in place on a terminal.
  struct Result {
    std::string path;
    std::optional<DiskBuildError> error;
  };
  std::vector<Result> GetAll(const std::vector<const DiskImageSpec *> &defs);
  const std::string &Directory() const { return dir_; }
  bool Persistent() const { return persistent_; }

 private:
  std::string dir_;
  bool persistent_ = false;
  std::string Build(const DiskImageSpec &def, const std::string &key);  // thread-safe
  std::map<std::string, std::string> built_;  // key -> path, for this process
};

}  // namespace emu::desc

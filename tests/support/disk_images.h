// Disk image fixtures made with the real tools: sgdisk for GPT (and MBR, by conversion), mkfs.fat
// for FAT12/16/32 volumes and mtools (mmd, mcopy) for their contents. Images are sparse files in a
// work directory the caller owns (one per test, see ScratchDir). Every tool runs with an argument
// vector (no shell); a failing tool throws std::runtime_error with its output.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/crc32.h"

namespace disk_images {

// A fresh, empty directory under `base` (tests pass TEST_WORK_DIR), named `name`, or after the
// running test when `name` is empty. (sgdisk waits a second after every write, so suites that
// share one disk image make it once under a suite-wide name.)
std::string ScratchDir(const std::string &base, const std::string &name = "");

struct FatFile {
  std::string path;  // inside the volume, '/' or '\' separated, e.g. "EFI/BOOT/BOOTX64.EFI"
  std::vector<uint8_t> data;
};

struct FatSpec {
  int fatBits = 0;                // 12, 16 or 32; 0 lets mkfs.fat choose
  std::string label;              // volume label, up to 11 characters; empty for none
  uint32_t sectorsPerCluster = 0; // 0: mkfs.fat's choice
  uint32_t volumeId = 0x1234ABCD;
  std::vector<std::string> dirs;  // directories to create (parents first), besides those of files
  std::vector<FatFile> files;
};

// Volume sizes (bytes) that give each FAT type with one sector per cluster.
inline constexpr uint64_t kFat12Bytes = 1ull << 20;
inline constexpr uint64_t kFat16Bytes = 16ull << 20;
inline constexpr uint64_t kFat32Bytes = 40ull << 20;

// Formats `sizeBytes` of a new file at `path` and copies the directories and files in.
void MakeFatImage(const std::string &path, uint64_t sizeBytes, const FatSpec &def);

struct GptPartitionSpec {
  uint64_t sizeBytes = 0;
  std::string typeCode = "8300";  // sgdisk type code: EF00 EFI system, 0700 basic data, 8300 Linux, ...
  std::string name;               // partition name
  std::string uniqueGuid;         // fixed unique GUID ("R" or empty: random)
  std::optional<FatSpec> fat;     // format the partition with these contents
};

// Creates a GPT disk of `diskBytes` with the partitions in order, 1 MiB aligned (sgdisk's
// default), and formats those that carry a FatSpec.
void MakeGptDisk(const std::string &path, uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts,
                 const std::string &diskGuid = "");

// Creates a GPT disk as above, then has sgdisk convert it to an MBR disk holding the first four
// partitions as primary partitions (type codes map to MBR types: EF00 -> 0xEF, 0700 -> 0x07, ...).
void MakeMbrDisk(const std::string &path, uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts);

// The same images, made once per description and shared by every test process of the build (ctest
// runs each test in its own process, and sgdisk waits a second after each write); they live in
// the build's test work directory. The returned file is shared: tests read it or open it
// read-only; to damage one, copy it first.
std::string CachedFatImage(uint64_t sizeBytes, const FatSpec &def);
std::string CachedGptDisk(uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts,
                          const std::string &diskGuid = "");
std::string CachedMbrDisk(uint64_t diskBytes, const std::vector<GptPartitionSpec> &parts);

// A partition as sgdisk reports it.
struct SgdiskPartition {
  uint32_t number = 0;
  uint64_t firstSector = 0;
  uint64_t lastSector = 0;
  std::string typeGuid;    // upper case, as sgdisk prints it
  std::string uniqueGuid;  // upper case
  std::string name;
};
// `sgdisk -p` and `sgdisk -i N` for each partition of a GPT disk.
std::vector<SgdiskPartition> SgdiskReport(const std::string &path);
// The disk GUID of a GPT disk as sgdisk reports it.
std::string SgdiskDiskGuid(const std::string &path);

// Whole-file and ranged access to image files.
std::vector<uint8_t> ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &data);
void WriteAt(const std::string &path, uint64_t offset, const void *data, size_t size);
void ReadAt(const std::string &path, uint64_t offset, void *data, size_t size);

// Runs a tool (argv[0] looked up in PATH and /usr/sbin, /sbin) and returns its standard output;
// throws with the output when it exits non-zero.
std::string RunTool(const std::vector<std::string> &argv);

// The CRC32 of UEFI, for building and damaging tables in tests.
using emu::Crc32;

// A 16-byte GUID in the on-disk (mixed-endian) layout from its text form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; throws for malformed text.
std::vector<uint8_t> GuidBytes(const std::string &text);

}  // namespace disk_images

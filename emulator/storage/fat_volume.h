// A read-only FAT12/FAT16/FAT32 volume reader, written from the published FAT file system
// layout: boot sector and BIOS parameter block checks, the FAT type from the cluster count,
// cluster chains followed with loop and range checks, directories with VFAT long names
// (checksummed against their short entry) and 8.3 names with the lower-case flags.
//
// Every read goes through a byte-range callback bounded by the volume size; a malformed volume
// gives EFI_VOLUME_CORRUPTED, never an out-of-range read or an endless walk.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

enum class FatType { Fat12, Fat16, Fat32 };

// FAT directory entry attributes.
inline constexpr uint8_t kFatAttrReadOnly = 0x01;
inline constexpr uint8_t kFatAttrHidden = 0x02;
inline constexpr uint8_t kFatAttrSystem = 0x04;
inline constexpr uint8_t kFatAttrVolumeId = 0x08;
inline constexpr uint8_t kFatAttrDirectory = 0x10;
inline constexpr uint8_t kFatAttrArchive = 0x20;

struct FatDirEntry {
  std::u16string name;       // the long name when there is a valid one, else the 8.3 name
  std::u16string shortName;  // the 8.3 name, "NAME.EXT"
  uint8_t attributes = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
  uint8_t createTenths = 0;  // 10 ms units, 0-199
  uint16_t createTime = 0, createDate = 0, accessDate = 0, writeTime = 0, writeDate = 0;
  bool IsDirectory() const { return (attributes & kFatAttrDirectory) != 0; }
};

class FatVolume {
 public:
  // Reads `size` bytes at byte `offset` of the volume.
  using ReadFn = std::function<EFI_STATUS(uint64_t offset, size_t size, uint8_t *out)>;

  // Checks the boot sector of a volume of `volumeBytes` bytes and loads the active FAT.
  // EFI_UNSUPPORTED when the first sector is no FAT boot sector at all; EFI_VOLUME_CORRUPTED
  // (reason in *why) when it claims to be one but its parameters do not hold; read failures
  // as they came.
  static EFI_STATUS Mount(ReadFn read, uint64_t volumeBytes, std::unique_ptr<FatVolume> &out,
                          std::string *why = nullptr);

  // A quick check on the first sector alone (for a driver's Supported).
  static bool ProbeBootSector(const uint8_t *sector, size_t size);

  FatType Type() const { return type_; }
  uint32_t ClusterBytes() const { return clusterBytes_; }
  uint32_t ClusterCount() const { return clusterCount_; }
  uint64_t DataBytes() const { return static_cast<uint64_t>(clusterCount_) * clusterBytes_; }
  EFI_STATUS FreeBytes(uint64_t &out) const;
  // The label of the root directory's volume entry, trailing blanks removed; empty when none.
  EFI_STATUS Label(std::u16string &out) const;

  // The entries of a directory, in on-disk order, "." and ".." included, long-name pieces,
  // deleted entries and the volume label left out. `dir` null means the root directory.
  EFI_STATUS ReadDirectory(const FatDirEntry *dir, std::vector<FatDirEntry> &out) const;
  // Finds `name` in a directory (case-insensitive, long or 8.3 name). EFI_NOT_FOUND if absent.
  EFI_STATUS Lookup(const FatDirEntry *dir, const std::u16string &name, FatDirEntry &out) const;

  // The clusters of a chain, checked: each link inside the volume, no loop. An empty chain for
  // first cluster 0.
  EFI_STATUS Chain(uint32_t firstCluster, std::vector<uint32_t> &out) const;
  // Reads up to `size` bytes at `offset` of a file whose chain the caller got from Chain.
  // `got` is what was read (less at the end of the file).
  EFI_STATUS ReadFile(const FatDirEntry &file, const std::vector<uint32_t> &chain, uint64_t offset, size_t size,
                      uint8_t *out, size_t &got) const;

  // Case folding used for name comparison (ASCII and Latin-1 letters).
  static char16_t FoldCase(char16_t c);
  static bool NamesEqual(const std::u16string &a, const std::u16string &b);

 private:
  FatVolume() = default;
  // The FAT entry of a cluster, from the window of the FAT that holds it (read on first use).
  EFI_STATUS FatEntry(uint32_t cluster, uint32_t &value) const;
  EFI_STATUS FatBytes(uint64_t at, size_t size, uint8_t *out) const;
  uint64_t ClusterOffset(uint32_t cluster) const;
  EFI_STATUS ReadRaw(const FatDirEntry *dir, std::vector<uint8_t> &out) const;

  ReadFn read_;
  FatType type_ = FatType::Fat12;
  uint32_t bytesPerSector_ = 0;
  uint32_t clusterBytes_ = 0;
  uint32_t clusterCount_ = 0;
  uint64_t rootOffset_ = 0;   // FAT12/16 fixed root directory
  uint32_t rootBytes_ = 0;
  uint32_t rootCluster_ = 0;  // FAT32
  uint64_t dataOffset_ = 0;   // cluster 2
  // The active FAT: where it starts, how many bytes hold entries, and the windows of it read so
  // far (a lookup reads only the windows its chains pass through, each in one read).
  uint64_t fatOffset_ = 0;
  uint64_t fatBytes_ = 0;
  mutable std::map<uint64_t, std::vector<uint8_t>> fatWindows_;
  // The directories read so far, by first cluster (0: the fixed root of FAT12/16). The volume
  // is read-only, so what was read stays what is there.
  mutable std::map<uint32_t, std::vector<uint8_t>> directories_;
};

}  // namespace emu

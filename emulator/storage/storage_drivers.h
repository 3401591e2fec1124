// The storage drivers of the machine, UEFI driver model drivers that ConnectController starts:
//
//  - disk I/O: on every handle with EFI_BLOCK_IO_PROTOCOL (opened BY_DRIVER), installs
//    EFI_DISK_IO_PROTOCOL on the same handle;
//  - partition: on a disk's EFI_DISK_IO_PROTOCOL (opened BY_DRIVER; block I/O by
//    GET_PROTOCOL), reads the GPT or MBR and creates one child handle per partition with the
//    parent's device path plus a hard drive node, EFI_BLOCK_IO_PROTOCOL (LogicalPartition TRUE),
//    EFI_PARTITION_INFO_PROTOCOL and, for an EFI system partition, the system partition GUID;
//    each child opens the parent's disk I/O BY_CHILD_CONTROLLER;
//  - FAT: on a handle whose disk I/O reaches a FAT12/16/32 volume, installs a read-only
//    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (file protocol revision 2; every write gives
//    EFI_WRITE_PROTECTED).
//
// Each driver has an image handle of its own (a loaded image) carrying its driver binding; the
// partition driver's version is above the FAT driver's, so a partitioned disk is split before a
// file system is looked for on the whole disk.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emulator/storage/fat_volume.h"
#include "emulator/storage/partition_table.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_io.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/partition_info.h"
#include "uefi/protocol/simple_file_system.h"

namespace emu {

class Machine;
struct StorageDrivers;

inline constexpr uint32_t kDiskIoDriverVersion = 0x10;
inline constexpr uint32_t kPartitionDriverVersion = 0x0B;
inline constexpr uint32_t kFatDriverVersion = 0x0A;

struct StorageDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  StorageDrivers *owner = nullptr;
  const char *name = "";
};

// EFI_DISK_IO_PROTOCOL over one handle's block I/O.
struct DiskIoInstance {
  EFI_DISK_IO_PROTOCOL protocol{};  // first
  StorageDrivers *owner = nullptr;
  EFI_HANDLE controller = nullptr;
  EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
};

// One partition child.
struct PartitionChild {
  EFI_BLOCK_IO_PROTOCOL blockIo{};  // first
  EFI_BLOCK_IO_MEDIA media{};
  EFI_PARTITION_INFO_PROTOCOL info{};
  StorageDrivers *owner = nullptr;
  EFI_HANDLE parent = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_DISK_IO_PROTOCOL *parentDiskIo = nullptr;
  EFI_BLOCK_IO_PROTOCOL *parentBlockIo = nullptr;
  PartitionEntryInfo entry;
  std::vector<uint8_t> devicePath;
};

struct FatMount;
// One open file or directory of a FAT volume.
struct FatFileHandle {
  EFI_FILE_PROTOCOL protocol{};  // first
  StorageDrivers *owner = nullptr;
  std::shared_ptr<FatMount> mount;
  std::vector<FatDirEntry> path;  // the entries from the root down to this one; empty: the root
  std::vector<uint32_t> chain;    // the file's clusters
  uint64_t position = 0;          // file: byte offset; directory: index of the next entry
  bool IsRoot() const { return path.empty(); }
  bool IsDirectory() const { return path.empty() || path.back().IsDirectory(); }
};

// A mounted FAT volume.
struct FatMount {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};  // first
  StorageDrivers *owner = nullptr;
  EFI_HANDLE controller = nullptr;
  EFI_DISK_IO_PROTOCOL *diskIo = nullptr;
  EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
  uint32_t mediaId = 0;
  bool detached = false;  // the driver was stopped; open files answer EFI_DEVICE_ERROR
  std::unique_ptr<FatVolume> volume;
};

struct StorageDrivers {
  Machine *machine = nullptr;
  StorageDriver diskIo, partition, fat;
  // The records of everything the drivers made, kept for the life of the machine (firmware may
  // hold an interface after a driver stopped; the record then answers EFI_DEVICE_ERROR), and
  // the ones in use now.
  std::vector<std::unique_ptr<DiskIoInstance>> diskIoRecords;
  std::vector<std::unique_ptr<PartitionChild>> partitionRecords;
  std::vector<std::shared_ptr<FatMount>> mountRecords;
  std::map<EFI_HANDLE, DiskIoInstance *> diskIos;    // by controller
  std::map<EFI_HANDLE, PartitionChild *> partitions;  // by child handle
  std::map<EFI_HANDLE, FatMount *> mounts;           // by controller
  std::set<FatFileHandle *> files;                   // open file handles
  // Closed handles keep their memory, so that a call through a stale handle is diagnosed
  // instead of reaching freed memory.
  std::vector<std::unique_ptr<FatFileHandle>> closedFiles;

  ~StorageDrivers();
  size_t OpenFileCount() const { return files.size(); }
};

// Installs the three drivers on the machine once; later calls return the same set.
StorageDrivers *InstallStorageDrivers(Machine &m);

// The set installed on the machine, or nullptr.
StorageDrivers *FindStorageDrivers(Machine &m);

}  // namespace emu

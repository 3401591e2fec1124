// A disk read from a raw image: EFI_BLOCK_IO_PROTOCOL on a handle with the device path the
// machine gives (PCI/SATA, PCI/NVMe, PCI/USB, ...), and optionally EFI_DISK_INFO_PROTOCOL with
// the disk's identify, inquiry and sense data.
//
// The image file is opened read-only and never changed: blocks written through WriteBlocks stay
// in memory for the life of the machine. Media changes (removal, insertion, a new medium) follow
// UEFI: the media ID changes and the block I/O interface is reinstalled.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/description/disk_image_builder.h"
#include "emulator/usb/usb_device.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_info.h"

namespace emu {

class Machine;

struct DiskInfoConfig {
  EFI_GUID interfaceGuid{};         // gEfiDiskInfoAhciInterfaceGuid, ...Ide..., ...Nvme..., ...Usb...
  std::vector<uint8_t> identify;    // ATA IDENTIFY (512 bytes) or NVMe identify data; empty: EFI_NOT_FOUND
  std::vector<uint8_t> inquiry;     // SCSI inquiry data; empty: EFI_NOT_FOUND
  std::vector<uint8_t> sense;       // sense data records, senseRecordSize bytes each; empty: EFI_NOT_FOUND
  uint32_t senseRecordSize = 18;
  // WhichIde: channel and device (IDE), or port and port multiplier port (AHCI); other
  // interfaces answer EFI_UNSUPPORTED.
  uint32_t ideChannel = 0;
  uint32_t ideDevice = 0;
};

// ATA IDENTIFY data with the serial number (words 10-19), firmware revision (words 23-26) and
// model (words 27-46) in the ATA byte order (each word's two characters swapped), blank padded;
// word 0 says whether the device has removable media.
std::vector<uint8_t> AtaIdentifyData(const std::string &serial, const std::string &model,
                                     const std::string &firmware = "1.0", bool removable = false);

// Faults of a disk: block ranges whose reads fail, and a disk that stops answering after a number
// of reads (every later block request fails, as a device that no longer responds).
struct DiskReadError {
  uint64_t firstLba = 0;
  uint64_t blocks = 1;
  EFI_STATUS status = EFI_DEVICE_ERROR;
};
struct DiskFaults {
  std::vector<DiskReadError> readErrors;
  std::optional<uint64_t> answeredReads;  // reads answered before the disk goes silent
};

struct DiskConfig {
  std::string imagePath;          // raw image file; or
  std::vector<uint8_t> image;     // the image bytes (used when imagePath is empty)
  DevicePath path;                // the disk handle's device path (empty: none)
  EFI_HANDLE handle = nullptr;    // install on this handle instead of a new one
  uint32_t blockSize = 512;
  uint32_t ioAlign = 0;
  bool removable = false;
  bool present = true;
  bool readOnly = false;
  bool writeCaching = false;
  uint32_t mediaId = 0;
  uint32_t logicalBlocksPerPhysicalBlock = 1;
  std::optional<DiskInfoConfig> diskInfo;
  // What the drivers that manage the disk report as its controller name (none when unset).
  std::optional<std::u16string> controllerName;
  bool withDrivers = true;        // make sure the disk I/O, partition and FAT drivers are installed
  // The medium of a USB stick: no handle of its own; the USB mass storage driver installs the
  // protocols on the stick's USB I/O handle (DiskProtocolsInstall) when it starts.
  bool usb = false;
  // A volume of a RAID controller: no handle of its own; the RAID controller driver makes its
  // handle below the controller when it starts (emulator/storage/raid_controller.h).
  bool raidVolume = false;
};

struct DiskDevice {
  EFI_BLOCK_IO_PROTOCOL blockIo{};  // first: the interface firmware sees
  EFI_BLOCK_IO_MEDIA media{};
  struct DiskInfoInterface {
    EFI_DISK_INFO_PROTOCOL protocol;  // first
    DiskDevice *owner;
  } diskInfoIface{};
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  DiskConfig config;
  int fd = -1;
  uint64_t imageBytes = 0;
  std::map<uint64_t, std::vector<uint8_t>> written;  // LBA -> block written through WriteBlocks
  uint64_t reads = 0, writes = 0;
  DiskFaults faults;

  ~DiskDevice();
  // Removes or inserts the medium (a removable drive): the media ID changes and the block I/O
  // interface is reinstalled, so drivers above it see the change as UEFI describes.
  EFI_STATUS SetMediaPresent(bool present);
  // Reads blocks of the current medium, written blocks included (for tests).
  EFI_STATUS ReadRaw(uint64_t lba, size_t count, uint8_t *out);
};

// Adds the disk to the machine. Throws std::runtime_error when the image cannot be opened or
// its size is not a whole number of blocks.
DiskDevice *AddDisk(Machine &m, DiskConfig cfg);

// Installs the disk's block I/O (and, with disk info, EFI_DISK_INFO_PROTOCOL) on `handle`, the
// device of the driver that serves the disk, and takes them away again. The disk's handle is
// that device's while they are installed, NULL otherwise.
EFI_STATUS DiskProtocolsInstall(DiskDevice &d, EFI_HANDLE handle);
EFI_STATUS DiskProtocolsUninstall(DiskDevice &d);

// The disks added to the machine, in order.
std::vector<DiskDevice *> &Disks(Machine &m);

namespace desc {

// An entry of a machine description's "disks" (the section's value, by path "disks"): a raw
// image file, or an image built from declared partitions and file systems.
struct DiskDesc {
  std::string where;             // its JSON path, for errors found when it is built
  DevicePath path;
  std::string imageFile;         // a raw image; or
  std::optional<DiskImageSpec> build;
  uint32_t blockSize = 512;
  bool removable = false;
  bool present = true;
  bool readOnly = false;
  std::optional<DiskInfoConfig> diskInfo;
  std::optional<std::u16string> controllerName;  // what the disk's drivers report (none when unset)
  // A stick on a port of a described USB host controller (the pci section's entry `controller`),
  // behind the hubs on hubRoute, with its USB identity (`usb`).
  struct UsbPlace {
    size_t controller = 0;
    std::vector<uint8_t> hubRoute;
    uint8_t port = 0;
  };
  std::optional<UsbPlace> usbPlace;
  UsbDeviceConfig usb;
  // A stick the USB stack brings up only when it is asked before boot device enumeration.
  bool late = false;
  // Its path continues a described RAID controller's (class 01/04) by one node: a volume of it.
  bool raidVolume = false;
};

}  // namespace desc

}  // namespace emu

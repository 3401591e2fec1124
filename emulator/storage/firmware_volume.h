// Firmware volume devices: EFI_FIRMWARE_VOLUME2_PROTOCOL (PI 1.8 volume 3, 3.4.1) served from
// the FFS bytes of a volume held in memory, on a handle with the device path a DXE core gives a
// volume: a PIWG firmware volume node with the volume name when the volume has an extended
// header, else a memory-mapped node over the volume's bytes.
//
// The bytes stay at one address for the life of the machine (aligned as the volume header asks),
// so a firmware volume block device and the firmware volume HOBs can point at them.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/storage/fv_image.h"

namespace emu {

class Machine;

struct FirmwareVolumeDevice {
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv2{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_HANDLE parentHandle = nullptr;      // the volume this one was extracted from
  std::optional<EFI_GUID> parentFile;     // the file of the parent volume that held it
  FvLayout layout;
  DevicePath devicePath;

  uint8_t *Base() const { return bytes_.get(); }
  uint64_t Length() const { return layout.length; }
  // The volume name (extended header), when it has one.
  const std::optional<EFI_GUID> &Name() const { return layout.name; }

  struct Free {
    void operator()(uint8_t *p) const;
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
  std::vector<FirmwareVolumeDevice *> children;
};

struct FirmwareVolumeOptions {
  DevicePath path;                 // the handle's device path; empty: the one a DXE core builds
  EFI_HANDLE parentHandle = nullptr;
  std::optional<EFI_GUID> parentFile;
  // Also publish the volumes inside firmware volume image files (EFI_SECTION_FIRMWARE_VOLUME_IMAGE
  // sections of EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE files), as a DXE core does when it finds
  // them, each with ParentHandle set to this volume.
  bool publishNested = true;
};

// Lays out `fv` and adds it to the machine.
FirmwareVolumeDevice *AddFirmwareVolume(Machine &m, const FvDescription &fv, FirmwareVolumeOptions opt = {});
// Adds a volume from its bytes (read from a file, or built elsewhere). Throws
// std::invalid_argument with the reason when the bytes are not a firmware file system volume.
FirmwareVolumeDevice *AddFirmwareVolumeImage(Machine &m, const std::vector<uint8_t> &bytes,
                                             FirmwareVolumeOptions opt = {});

// The device path a DXE core gives a volume: PIWG firmware volume node with its name, or a
// memory-mapped node (EfiMemoryMappedIO, base to base + length - 1) when it has no name.
DevicePath FirmwareVolumeDevicePath(const FirmwareVolumeDevice &fv);

}  // namespace emu

// The driver of PCI RAID controllers (class 01/04): the volumes it serves are the described
// disks whose path continues a controller's path by one node of their own. Such a disk has no
// handle until the driver starts on its controller; Start then makes a child per volume with
// the disk's path, block I/O and disk info, each opening the controller's PCI I/O
// BY_CHILD_CONTROLLER. The driver opens both the controller's PCI I/O and its device path
// BY_DRIVER, in Supported as in Start, so a controller whose path another agent holds (a
// platform driver, emulator/pci/platform_hold.h) is refused with EFI_ACCESS_DENIED until the
// hold is closed.
#pragma once
#include <memory>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"

namespace emu {

class Machine;
struct DiskDevice;

struct RaidVolumeChild {
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE handle = nullptr;
  DiskDevice *disk = nullptr;
  bool live = false;
};

struct RaidControllerDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  Machine *machine = nullptr;
  std::vector<std::unique_ptr<RaidVolumeChild>> children;
};

inline constexpr uint32_t kRaidControllerDriverVersion = 0x10;

// Installs the driver once (AddDisk does so for a disk marked as a RAID volume).
RaidControllerDriver *InstallRaidControllerDriver(Machine &m);

}  // namespace emu

// The drivers of the PCI storage controllers the described disks sit behind: an AHCI driver
// (class 01/06/01) and an NVMe driver (class 01/08/02). Started on a controller, each makes the
// described disks whose device path continues the controller's own its children (it opens the
// controller's PCI I/O by child controller for each) and names them by their controller name.
// The NVMe driver adds EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL on the controller (NVMe 1.4 admin
// Identify with CNS 0, 1 and 2 from the disks' identify data; other opcodes complete with Invalid
// Opcode), with GetNextNamespace, BuildDevicePath and GetNamespace over the namespaces of its
// disks. Disks on other controllers stay as they are.
#pragma once
#include <cstdint>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/nvme_pass_thru.h"

namespace emu {

class Machine;
struct DiskDevice;

struct NvmePassThruInstance {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL protocol{};  // first
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode{};
  Machine *machine = nullptr;
  EFI_HANDLE controller = nullptr;
  size_t prefix = 0;                     // bytes of the controller path before its end node
  std::vector<DiskDevice *> namespaces;  // the disks of its namespaces (their NVMe node follows the prefix)
  uint64_t commands = 0;                 // PassThru calls
};

struct StorageControllerDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  Machine *machine = nullptr;
  bool nvme = false;
  std::vector<NvmePassThruInstance *> started;
};

struct StorageControllerDrivers {
  StorageControllerDriver ahci, nvme;
};

inline constexpr uint32_t kStorageControllerDriverVersion = 0x10;

// Installs both drivers once (AddDisk does so for every disk).
StorageControllerDrivers *InstallStorageControllerDrivers(Machine &m);
// The pass-through instance on a controller handle, or nullptr.
NvmePassThruInstance *NvmePassThruOf(Machine &m, EFI_HANDLE controller);

}  // namespace emu

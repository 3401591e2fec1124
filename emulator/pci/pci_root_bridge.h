// PCI root bridges: one handle per root bridge with its PciRoot(UID) device path and an
// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL over the machine's hardware bus (configuration space, I/O
// ports, memory), with bounce buffers below 4 GiB for 32-bit bus-master mappings.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/pci_root_bridge_io.h"

namespace emu {

class Machine;

struct PciRootBridgeConfig {
  uint32_t uid = 0;       // the _UID of the PciRoot node
  uint32_t segment = 0;
  uint8_t busFirst = 0;
  uint8_t busLast = 0xFF;
  uint64_t ioBase = 0x1000, ioLimit = 0xFFFF;
  uint64_t memBase = 0x80000000, memLimit = 0xBFFFFFFF;
  uint64_t supports = EFI_PCI_ATTRIBUTE_ISA_IO | EFI_PCI_ATTRIBUTE_VGA_IO | EFI_PCI_ATTRIBUTE_VGA_MEMORY |
                      EFI_PCI_ATTRIBUTE_VGA_PALETTE_IO | EFI_PCI_ATTRIBUTE_ISA_MOTHERBOARD_IO |
                      EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  uint64_t attributes = 0;
};

struct PciRootBridge {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  PciRootBridgeConfig config;
  EFI_HANDLE handle = nullptr;
  DevicePath path;
  std::vector<uint8_t> resources;  // ACPI descriptors returned by Configuration
  struct Mapping {
    uint32_t operation = 0;
    void *host = nullptr;
    uint64_t bounce = 0;  // arena address when bounced, else 0
    uint64_t bytes = 0;
    uint64_t pages = 0;
    uint64_t device = 0;  // the device address Map gave
  };
  std::map<uint64_t, Mapping> mappings;  // by token
  uint64_t nextToken = 1;
  // Accesses seen, for tests.
  uint64_t configReads = 0, configWrites = 0;
};

// Adds a root bridge handle (device path PciRoot(uid)) with its protocol. The bridge lives as
// long as the machine.
PciRootBridge *AddPciRootBridge(Machine &m, const PciRootBridgeConfig &cfg = {});

// DMA remapping (an IOMMU in front of the root bridges): while set, Map gives every mapping a
// device address unlike its host address (the host address with `xorMask` flipped, so a range
// mapped twice gets one device address), and a device reaches memory only through a live mapping.
void SetDmaRemapping(Machine &m, uint64_t xorMask);
bool DmaRemapped(Machine &m);
// The host address of a device's access to `bytes` at `device`: through a live mapping while
// remapped, else the address itself when it lies in the machine's memory arena. nullopt when the
// access would fault.
std::optional<uint64_t> DmaHostAddress(Machine &m, uint64_t device, uint64_t bytes);

}  // namespace emu

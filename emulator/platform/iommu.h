// The platform's IOMMU: a protocol under gIommuProtocolGuid (its interface is this emulator's own;
// the firmware looks only for its presence) and DMA remapping at the PCI root bridges, so that
// Map gives device addresses unlike the host addresses and devices reach memory only through
// live mappings (emulator/pci/pci_root_bridge.h). A description adds it with `platform.iommu`.
#pragma once
#include <cstdint>

#include "uefi/uefi.h"

namespace emu {

class Machine;

// The device address of a mapping is its host address with these bits flipped.
inline constexpr uint64_t kIommuAddressFlip = 0x40000000;

struct IommuInterface {
  UINT64 Revision;
};

struct IommuModel {
  IommuInterface protocol{};
  EFI_HANDLE handle = nullptr;
};

IommuModel *AddIommu(Machine &m);

}  // namespace emu

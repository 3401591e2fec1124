/*
 * Gives a machine its single IOMMU: AddIommu turns on DMA remapping with the address flip and
 * installs the protocol, and a static registration lets the platform.iommu section, which takes no
 * fields, do the same.
 */
#include "emulator/platform/iommu.h"

#include <stdexcept>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_root_bridge.h"
#include "uefi/vendor_guids.h"

namespace emu {

IommuModel *AddIommu(Machine &m) {
  // Remapping that is already on marks an existing IOMMU, so a second call throws before it makes
  // anything.
  if (DmaRemapped(m)) throw std::logic_error("a machine has one IOMMU");
  auto *model = m.Make<IommuModel>();
  model->protocol.Revision = 1;
  SetDmaRemapping(m, kIommuAddressFlip);
  if (EFI_ERROR(m.Install(&model->handle, gIommuProtocolGuid, &model->protocol)))
    throw std::runtime_error("installing the IOMMU protocol failed");
  return model;
}

namespace {

struct IommuSection {};

IommuSection ReadSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields(std::vector<const char *>{});
  return {};
}

void ApplySection(const IommuSection &, Machine &m, const desc::MachineDescription &) { AddIommu(m); }

[[maybe_unused]] const bool kSection =
    desc::RegisterModelSection<IommuSection>("platform.iommu", desc::SectionOrder::kPlatform, ReadSection, ApplySection);

}  // namespace

}  // namespace emu

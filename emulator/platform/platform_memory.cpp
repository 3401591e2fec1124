#include "emulator/platform/platform_memory.h"

#include "emulator/core/dxe_services.h"
#include "emulator/machine.h"
#include "uefi/pi/hob.h"

namespace emu {

namespace {

struct Holder {
  PlatformMemoryModel *model = nullptr;
};

constexpr uint32_t kTestedMemory = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                   EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
                                   EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
                                   EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
                                   EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

// The platform memory driver: each reserved range goes into the memory space map with its tag.
void AddReservedRanges(PlatformMemoryModel &pm) {
  GcdSpace &space = GcdOf(*pm.machine).memory;
  for (const ReservedRangeConfig &r : pm.config.reserved) {
    GcdSpace::Entry e;
    e.type = EfiGcdMemoryTypeReserved;
    e.capabilities = EFI_MEMORY_UC | EFI_MEMORY_WB | static_cast<uint64_t>(r.releaseTag) << kReleaseTagShift;
    if (space.Uniform(r.base, r.size, EfiGcdMemoryTypeNonExistent, true))
      space.Set(r.base, r.size, e);
    else
      pm.machine->Diagnose("reserved range " + Hex(r.base) + "+" + Hex(r.size) +
                           " overlaps memory the machine already has; not added");
  }
}

}  // namespace

PlatformMemoryModel *AddPlatformMemory(Machine &m, const PlatformMemoryConfig &cfg) {
  auto *pm = m.Make<PlatformMemoryModel>();
  pm->machine = &m;
  pm->config = cfg;
  m.Ext<Holder>().model = pm;
  uint64_t base = kPlatformMemoryBase;
  if (cfg.systemBytes != 0) {
    m.Hobs().AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemory, base, cfg.systemBytes);
    base += cfg.systemBytes;
  }
  if (cfg.persistentBytes != 0)
    m.Hobs().AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemory | EFI_RESOURCE_ATTRIBUTE_PERSISTABLE, base,
                         cfg.persistentBytes);
  m.OnBeforeRun([pm] {
    AddReservedRanges(*pm);
    for (const EFI_MEMORY_TYPE_INFORMATION &use : pm->config.inUse) {
      uint64_t at = 0;
      if (use.NumberOfPages != 0 &&
          pm->machine->Mem().ReservePages(static_cast<EFI_MEMORY_TYPE>(use.Type), use.NumberOfPages, &at) != EFI_SUCCESS)
        pm->machine->Diagnose("the platform's " + std::to_string(use.NumberOfPages) + " pages of memory type " +
                              std::to_string(use.Type) + " do not fit in the machine's memory");
    }
  });
  return pm;
}

PlatformMemoryModel *PlatformMemoryOf(Machine &m) { return m.Ext<Holder>().model; }

std::vector<ReservedRangeConfig> ReleasedRanges(Machine &m) {
  std::vector<ReservedRangeConfig> out;
  PlatformMemoryModel *pm = PlatformMemoryOf(m);
  if (pm == nullptr) return out;
  const GcdSpace &space = GcdOf(m).memory;
  for (const ReservedRangeConfig &r : pm->config.reserved)
    if (space.Uniform(r.base, r.size, EfiGcdMemoryTypeSystemMemory, false)) out.push_back(r);
  return out;
}

}  // namespace emu

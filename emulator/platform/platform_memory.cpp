/*
 * Gives a machine memory outside its arena and holds some arena pages for other drivers. The
 * "memory" section is checked while it is read, then applied through AddPlatformMemory, which
 * publishes the resource HOBs at once and leaves the reserved ranges and held pages to a callback
 * before the run. The model keeps its own copy of the configuration, which that callback uses and
 * which ReleasedRanges later compares with the memory space map.
 */
#include "emulator/platform/platform_memory.h"

#include "emulator/core/dxe_services.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "uefi/pi/hob.h"

namespace emu {

namespace {

// The machine's link to its model, null until AddPlatformMemory runs; PlatformMemoryOf passes that
// null on.
struct Holder {
  PlatformMemoryModel *model = nullptr;
};

// Present, initialized and tested together let a DXE core take a system memory HOB as usable
// memory rather than as reserved.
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
    // The tag is widened before the shift, since a shift by 56 does not fit in an int. Tag 3
    // becomes 0x0300000000000000, beside the cacheability bits.
    e.capabilities = EFI_MEMORY_UC | EFI_MEMORY_WB | static_cast<uint64_t>(r.releaseTag) << kReleaseTagShift;
    // Only a range the map still holds as nonexistent is added, so existing entries are not
    // overwritten; otherwise the range is skipped with a diagnostic and the run goes on.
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
    // Persistent memory follows system memory without a gap: with 0x40000000 system bytes it
    // starts at 0x140000000, and with none at 0x100000000.
    base += cfg.systemBytes;
  }
  if (cfg.persistentBytes != 0)
    m.Hobs().AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemory | EFI_RESOURCE_ATTRIBUTE_PERSISTABLE, base,
                         cfg.persistentBytes);
  // The callback runs after this function has returned, so it captures the model and not the
  // caller's cfg.
  m.OnBeforeRun([pm] {
    AddReservedRanges(*pm);
    for (const EFI_MEMORY_TYPE_INFORMATION &use : pm->config.inUse) {
      uint64_t at = 0;
      // Entries of zero pages reserve nothing. The address is not kept, because the pages only
      // have to be taken; a failed reservation is reported and the next entry is still tried.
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
  // A range counts once the whole of it is system memory; one converted only in part is left out.
  for (const ReservedRangeConfig &r : pm->config.reserved)
    if (space.Uniform(r.base, r.size, EfiGcdMemoryTypeSystemMemory, false)) out.push_back(r);
  return out;
}

// ---- Description section "memory" ---------------------------------------------------------------

namespace {

PlatformMemoryConfig ReadMemorySection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"system", "persistent", "reserved", "in_use"});
  PlatformMemoryConfig cfg;
  constexpr uint64_t kMax = 1ull << 46;  // what fits above 4 GiB in the 48-bit memory space
  cfg.systemBytes = n.UintOr("system", 0, kMax);
  cfg.persistentBytes = n.UintOr("persistent", 0, kMax);
  if (cfg.systemBytes % 4096 != 0) n.Field("system").Fail("a whole number of 4 KiB pages");
  if (cfg.persistentBytes % 4096 != 0) n.Field("persistent").Fail("a whole number of 4 KiB pages");
  // Each size is at most 2^46, so this sum is at most 2^47 and cannot wrap.
  if (cfg.systemBytes + cfg.persistentBytes > kMax) n.Fail("system and persistent memory exceed 64 TiB");
  const uint64_t highEnd = kPlatformMemoryBase + cfg.systemBytes + cfg.persistentBytes;
  if (n.Has("reserved")) {
    for (const desc::Node &r : n.Field("reserved").Items()) {
      r.OnlyFields({"base", "size", "release_tag"});
      ReservedRangeConfig range;
      range.base = r.Field("base").Uint();
      range.size = r.Field("size").Uint();
      // The limit of 7 keeps the tag within three bits, so the cast loses nothing and the shifted
      // tag stays in bits 56-58.
      range.releaseTag = static_cast<uint8_t>(r.UintOr("release_tag", 0, 7));
      if (range.base % 4096 != 0) r.Field("base").Fail("page aligned (a multiple of 0x1000)");
      if (range.size == 0 || range.size % 4096 != 0) r.Field("size").Fail("a nonzero whole number of 4 KiB pages");
      // The first test catches a sum that wraps past 64 bits: 0xFFFFFFFFFFFFF000 + 0x2000 gives
      // 0x1000, less than the base. An end of exactly 2^48 is allowed.
      if (range.base + range.size < range.base || range.base + range.size > (1ull << 48))
        r.Fail("beyond the 48-bit memory space");
      // Ends are exclusive: with 0x40000000 bytes of high memory highEnd is 0x140000000, and a
      // range may start right there.
      if (range.base < highEnd && range.base + range.size > kPlatformMemoryBase)
        r.Fail("overlaps the system or persistent memory (from 0x100000000)");
      // Ranges that merely touch pass, as the comparisons are strict.
      for (const ReservedRangeConfig &other : cfg.reserved)
        if (range.base < other.base + other.size && other.base < range.base + range.size)
          r.Fail("overlaps an earlier reserved range");
      cfg.reserved.push_back(range);
    }
  }
  if (n.Has("in_use")) {
    for (const desc::Node &u : n.Field("in_use").Items()) {
      u.OnlyFields({"type", "pages"});
      cfg.inUse.push_back(
          {desc::ReadMemoryType(u.Field("type")), static_cast<uint32_t>(u.Field("pages").Uint(1u << 20))});
    }
  }
  return cfg;
}

void ApplyMemorySection(const PlatformMemoryConfig &cfg, Machine &m, const desc::MachineDescription &) {
  AddPlatformMemory(m, cfg);
}

[[maybe_unused]] const bool kMemorySection = desc::RegisterModelSection<PlatformMemoryConfig>(
    "memory", desc::SectionOrder::kMachine, ReadMemorySection, ApplyMemorySection);

}  // namespace

}  // namespace emu

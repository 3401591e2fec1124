/*
 * Gives the emulated firmware an array of memory types and page counts, once as a GUID HOB and
 * once as a configuration table. Adding the model only stores its configuration; a hook before the
 * run chooses the stored variable or the defaults, writes the HOB and fills the table from the
 * machine's peak page counts. The array kept in the model fixes the order of types for both, and
 * later memory map changes rewrite only the table. A separate reader walks the HOB list for the
 * present values, and a description section turns parsed fields into the configuration.
 */
#include "emulator/platform/memory_type_information.h"

#include <cstring>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "uefi/pi/hob.h"
#include "uefi/vendor_guids.h"

namespace emu {

namespace {

struct Holder {
  MemoryTypeInformationModel *model = nullptr;
};

// A stored array has one entry per type at most and the terminator.
constexpr size_t kMaxEntries = MEMORY_TYPE_INFORMATION_END + 1;

// Stops one entry short of the end, because the last slot holds the terminator that Build writes
// once.
void Refresh(MemoryTypeInformationModel &mti) {
  for (size_t i = 0; i + 1 < mti.hob.size(); i++) {
    mti.table[i].Type = mti.hob[i].Type;
    const uint64_t peak = mti.machine->Mem().PeakPagesOf(static_cast<EFI_MEMORY_TYPE>(mti.hob[i].Type));
    // The peak has 64 bits and the table field 32, so a larger peak is capped instead of wrapping
    // to a small number.
    mti.table[i].NumberOfPages = peak > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(peak);
  }
}

void Build(MemoryTypeInformationModel &mti) {
  Machine &m = *mti.machine;
  const EFI_GUID &guid = MemoryTypeInformationVariableGuid(mti.config);
  // The defaults and their terminator go in first, so a missing or rejected variable still leaves
  // a complete array.
  mti.hob = mti.config.defaults;
  mti.hob.push_back({MEMORY_TYPE_INFORMATION_END, 0});
  if (std::optional<Variable> v = m.GetVariable(u"MemoryTypeInformation", guid)) {
    const std::string problem = MemoryTypeInformationProblem(v->data);
    if (problem.empty()) {
      mti.hob.resize(v->data.size() / sizeof(EFI_MEMORY_TYPE_INFORMATION));
      std::memcpy(mti.hob.data(), v->data.data(), v->data.size());
      mti.fromVariable = true;
    } else {
      m.Diagnose("the PEI phase used the default memory type information: the stored \"MemoryTypeInformation\" " +
                 problem);
    }
  }
  std::vector<uint8_t> bytes(mti.hob.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
  std::memcpy(bytes.data(), mti.hob.data(), bytes.size());
  m.Hobs().AddGuid(gEfiMemoryTypeInformationGuid, bytes);
  // The payload of this second HOB is itself a GUID: 16 bytes after the 24-byte header make 40.
  if (mti.config.platformVariableGuid) m.Hobs().AddGuid(gPlatformVariableGuid, &gEfiMemoryTypeInformationGuid, sizeof(EFI_GUID));

  mti.table = static_cast<EFI_MEMORY_TYPE_INFORMATION *>(m.Keep(std::vector<uint8_t>(bytes.size())));
  mti.table[mti.hob.size() - 1] = {MEMORY_TYPE_INFORMATION_END, 0};
  Refresh(mti);
  // The callback keeps a reference to the model, so the model must live as long as map changes are
  // reported.
  m.Mem().OnMapChange([&mti] { Refresh(mti); });
  m.SetConfigurationTable(gEfiMemoryTypeInformationGuid, mti.table);
}

}  // namespace

const EFI_GUID &MemoryTypeInformationVariableGuid(const MemoryTypeInformationConfig &cfg) {
  return cfg.platformVariableGuid ? gPlatformVariableGuid : gEfiMemoryTypeInformationGuid;
}

std::string MemoryTypeInformationProblem(const std::vector<uint8_t> &bytes) {
  constexpr size_t kEntry = sizeof(EFI_MEMORY_TYPE_INFORMATION);
  // Zero bytes would pass the remainder test, so an empty value is caught separately.
  if (bytes.empty() || bytes.size() % kEntry != 0)
    return "is " + std::to_string(bytes.size()) + " bytes, not whole 8-byte entries";
  if (bytes.size() / kEntry > kMaxEntries)
    return "has " + std::to_string(bytes.size() / kEntry) + " entries, more than " + std::to_string(kMaxEntries);
  const size_t count = bytes.size() / kEntry;
  for (size_t i = 0; i < count; i++) {
    uint32_t type;
    std::memcpy(&type, bytes.data() + i * kEntry, sizeof type);
    if (type == MEMORY_TYPE_INFORMATION_END) {
      // With 24 bytes there are three entries: a terminator at index 2 is accepted, one at index 1
      // is reported.
      if (i + 1 != count) return "ends at entry " + std::to_string(i) + " before its last";
      return {};
    }
  }
  return "lacks the terminating entry (type 15)";
}

MemoryTypeInformationModel *AddMemoryTypeInformation(Machine &m, const MemoryTypeInformationConfig &cfg) {
  auto *mti = m.Make<MemoryTypeInformationModel>();
  mti->machine = &m;
  mti->config = cfg;
  m.Ext<Holder>().model = mti;
  // Build reads the configuration only when the hook fires, so changes made to the returned model
  // before then still count.
  m.OnBeforeRun([mti] { Build(*mti); });
  return mti;
}

MemoryTypeInformationModel *MemoryTypeInformationOf(Machine &m) { return m.Ext<Holder>().model; }

std::vector<EFI_MEMORY_TYPE_INFORMATION> MemoryTypeInformationHobNow(Machine &m) {
  std::vector<EFI_MEMORY_TYPE_INFORMATION> out;
  const auto *p = static_cast<const uint8_t *>(m.Hobs().Current());
  for (;;) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, p, sizeof h);
    // A length below the header size ends the walk too; a length of zero would otherwise loop on
    // the same HOB forever.
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof h) return out;
    EFI_HOB_GUID_TYPE g;
    if (h.HobType == EFI_HOB_TYPE_GUID_EXTENSION && h.HobLength >= sizeof g) {
      std::memcpy(&g, p, sizeof g);
      if (std::memcmp(&g.Name, &gEfiMemoryTypeInformationGuid, sizeof(EFI_GUID)) == 0) {
        // The HOB length includes the 24-byte header and GUID, so a length of 48 leaves room for
        // three entries.
        const size_t count = (h.HobLength - sizeof g) / sizeof(EFI_MEMORY_TYPE_INFORMATION);
        for (size_t i = 0; i < count; i++) {
          EFI_MEMORY_TYPE_INFORMATION e;
          std::memcpy(&e, p + sizeof g + i * sizeof e, sizeof e);
          if (e.Type == MEMORY_TYPE_INFORMATION_END) break;
          out.push_back(e);
        }
        return out;
      }
    }
    p += h.HobLength;
  }
}

// ---- Description section "platform.memory_type_information" ------------------------------------

namespace {

MemoryTypeInformationConfig ReadMemoryTypeInformationSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"defaults", "variable_guid"});
  MemoryTypeInformationConfig cfg;
  if (n.Has("defaults")) {
    const desc::Node list = n.Field("defaults");
    // The list leaves out the terminator: 15 entries plus the one Build appends reach the limit of
    // 16.
    if (list.Size() > MEMORY_TYPE_INFORMATION_END) list.Fail("at most 15 memory types");
    for (const desc::Node &e : list.Items()) {
      e.OnlyFields({"type", "pages"});
      cfg.defaults.push_back(
          {desc::ReadMemoryType(e.Field("type")), static_cast<uint32_t>(e.Field("pages").Uint(UINT32_MAX))});
    }
  }
  if (n.Has("variable_guid")) {
    const desc::Node g = n.Field("variable_guid");
    const std::string s = g.String();
    if (s != "memory-type-information" && s != "platform")
      g.Fail("unknown variable GUID \"" + s + "\" (one of memory-type-information, platform)");
    cfg.platformVariableGuid = s == "platform";
  }
  return cfg;
}

void ApplyMemoryTypeInformationSection(const MemoryTypeInformationConfig &cfg, Machine &m,
                                       const desc::MachineDescription &) {
  AddMemoryTypeInformation(m, cfg);
}

// Initializing this constant is what registers the section; its value is not read here.
[[maybe_unused]] const bool kMemoryTypeInformationSection = desc::RegisterModelSection<MemoryTypeInformationConfig>(
    "platform.memory_type_information", desc::SectionOrder::kPlatform, ReadMemoryTypeInformationSection,
    ApplyMemoryTypeInformationSection);

}  // namespace

}  // namespace emu

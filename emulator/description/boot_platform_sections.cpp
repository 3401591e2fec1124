/*
 * Reads parts of a machine description into plain settings and then adds what they describe to a
 * machine. ReadMemorySection and ReadBootPlatformFields only fill a PlatformSections: a section
 * that is present engages its optional, an absent one leaves it empty. ApplyBootPlatformSections
 * makes the matching call on the Machine for each engaged optional, and the readers never touch a
 * Machine. Values are checked while they are read, and a bad one goes to Fail on the node that
 * holds it. The code after such a call relies on Fail not returning.
 */
#include "emulator/description/boot_platform_sections.h"

#include <string>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/platform/capsules.h"
#include "emulator/core/trace.h"
#include "uefi/capsule.h"

namespace emu::desc {

namespace {

// Maps a string node to the value paired with it; the comparison is exact, so case matters. The
// names passed over are collected on the way, so a refusal can list them all: "x" for
// `variable_guid` ends with known: "memory-type-information", "platform".
template <class T>
T Choose(const Node &n, const std::vector<std::pair<const char *, T>> &names) {
  const std::string s = n.String();
  std::string known;
  for (const auto &[name, value] : names) {
    if (s == name) return value;
    known += std::string(known.empty() ? "" : ", ") + "\"" + name + "\"";
  }
  n.Fail("unknown value \"" + s + "\"; known: " + known);
}

// Without `defaults` the list stays as MemoryTypeInformationConfig sets it up. A type listed twice
// is kept twice, in the order of the description.
MemoryTypeInformationConfig ReadMemoryTypeInformation(const Node &n) {
  n.OnlyFields({"defaults", "variable_guid"});
  MemoryTypeInformationConfig cfg;
  if (n.Has("defaults")) {
    const Node list = n.Field("defaults");
    if (list.Size() > MEMORY_TYPE_INFORMATION_END) list.Fail("at most 15 memory types");
    for (const Node &e : list.Items()) {
      e.OnlyFields({"type", "pages"});
      // The bound given to Uint keeps the page count within 32 bits, so the cast loses nothing.
      cfg.defaults.push_back({ReadMemoryType(e.Field("type")), static_cast<uint32_t>(e.Field("pages").Uint(UINT32_MAX))});
    }
  }
  if (n.Has("variable_guid"))
    cfg.platformVariableGuid =
        Choose<bool>(n.Field("variable_guid"), {{"memory-type-information", false}, {"platform", true}});
  return cfg;
}

// Gives the bytes of one whole capsule, header included. With `file` they come from the host file,
// and `guid`, `flags` and `body` are refused beside it; otherwise CapsuleBytes builds them from
// those fields.
std::vector<uint8_t> ReadCapsule(const Node &n, const std::string &directory) {
  if (n.Has("file")) {
    n.OnlyFields({"file"});
    const Node file = n.Field("file");
    std::vector<uint8_t> bytes = ReadHostFile(file, ResolvePath(directory, file.String()));
    // Checked while the node is at hand, so the error points at the `file` field and not at a
    // later use of the capsule.
    if (std::string problem = CapsuleProblem(bytes); !problem.empty()) file.Fail("the capsule " + problem);
    return bytes;
  }
  n.OnlyFields({"guid", "flags", "body"});
  CapsuleSpec spec;
  spec.guid = n.Field("guid").Guid();
  if (n.Has("flags")) {
    // Flags are combined with OR, so their order does not matter and a repeated name changes
    // nothing.
    for (const Node &f : n.Field("flags").Items())
      spec.flags |= Choose<uint32_t>(f, {{"persist-across-reset", CAPSULE_FLAGS_PERSIST_ACROSS_RESET},
                                         {"populate-system-table", CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE},
                                         {"initiate-reset", CAPSULE_FLAGS_INITIATE_RESET}});
  }
  if (n.Has("body")) spec.body = ReadContent(n.Field("body"), directory);
  // The capsule header stores the image size, header included, in 32 bits. Only a given body can
  // exceed that, so the field exists whenever this refuses.
  if (sizeof(EFI_CAPSULE_HEADER) + spec.body.size() > UINT32_MAX) n.Field("body").Fail("a capsule is at most 4 GiB");
  return CapsuleBytes(spec);
}

// An empty object is valid and means EFI_SUCCESS. The presence of the section is itself a setting,
// as it engages the caller's optional.
StatusOnly ReadStatusOnly(const Node &n) {
  n.OnlyFields({"status"});
  StatusOnly s;
  if (n.Has("status")) s.status = ReadStatusName(n.Field("status"));
  return s;
}

PlatformMemoryConfig ReadMemory(const Node &n) {
  n.OnlyFields({"system", "persistent", "reserved", "in_use"});
  PlatformMemoryConfig cfg;
  constexpr uint64_t kMax = 1ull << 46;  // what fits above 4 GiB in the 48-bit memory space
  // Each size is capped at 2^46 on its own, so the sum checked below is at most 2^47 and cannot
  // wrap.
  cfg.systemBytes = n.UintOr("system", 0, kMax);
  cfg.persistentBytes = n.UintOr("persistent", 0, kMax);
  // An absent field reads as 0 and passes, so the field named in the error is there.
  if (cfg.systemBytes % 4096 != 0) n.Field("system").Fail("a whole number of 4 KiB pages");
  if (cfg.persistentBytes % 4096 != 0) n.Field("persistent").Fail("a whole number of 4 KiB pages");
  if (cfg.systemBytes + cfg.persistentBytes > kMax) n.Fail("system and persistent memory exceed 64 TiB");
  const uint64_t highEnd = kPlatformMemoryBase + cfg.systemBytes + cfg.persistentBytes;
  if (n.Has("reserved")) {
    for (const Node &r : n.Field("reserved").Items()) {
      r.OnlyFields({"base", "size", "release_tag"});
      ReservedRangeConfig range;
      range.base = r.Field("base").Uint();
      range.size = r.Field("size").Uint();
      // The tag is limited to 0 to 7 and is 0 when left out.
      range.releaseTag = static_cast<uint8_t>(r.UintOr("release_tag", 0, 7));
      if (range.base % 4096 != 0) r.Field("base").Fail("page aligned (a multiple of 0x1000)");
      if (range.size == 0 || range.size % 4096 != 0) r.Field("size").Fail("a nonzero whole number of 4 KiB pages");
      // The first comparison catches a sum that wraps past 64 bits. It must come before the
      // overlap tests, which compare range ends and would go wrong with a wrapped one.
      if (range.base + range.size < range.base || range.base + range.size > (1ull << 48))
        r.Fail("beyond the 48-bit memory space");
      // The system and persistent memory lie from 4 GiB up.
      if (range.base < highEnd && range.base + range.size > kPlatformMemoryBase)
        r.Fail("overlaps the system or persistent memory (from 0x100000000)");
      // Ranges are half-open, so neighbours may touch: 0x1000 to 0x2000 and a range based at
      // 0x2000 do not overlap.
      for (const ReservedRangeConfig &other : cfg.reserved)
        if (range.base < other.base + other.size && other.base < range.base + range.size)
          r.Fail("overlaps an earlier reserved range");
      cfg.reserved.push_back(range);
    }
  }
  if (n.Has("in_use")) {
    for (const Node &u : n.Field("in_use").Items()) {
      u.OnlyFields({"type", "pages"});
      // At most 2^20 pages per entry, which is 4 GiB of 4 KiB pages.
      cfg.inUse.push_back({ReadMemoryType(u.Field("type")), static_cast<uint32_t>(u.Field("pages").Uint(1u << 20))});
    }
  }
  return cfg;
}

// One table for both directions, used by ReadMemoryType and MemoryTypeName, so a name that is
// written can be read back. It is built on first use and lives until the program ends, so the
// reference stays valid.
const std::vector<std::pair<const char *, uint32_t>> &MemoryTypeNames() {
  static const std::vector<std::pair<const char *, uint32_t>> names = {
      {"reserved", EfiReservedMemoryType},       {"loader-code", EfiLoaderCode},
      {"loader-data", EfiLoaderData},            {"boot-services-code", EfiBootServicesCode},
      {"boot-services-data", EfiBootServicesData}, {"runtime-services-code", EfiRuntimeServicesCode},
      {"runtime-services-data", EfiRuntimeServicesData}, {"conventional", EfiConventionalMemory},
      {"unusable", EfiUnusableMemory},           {"acpi-reclaim", EfiACPIReclaimMemory},
      {"acpi-nvs", EfiACPIMemoryNVS},            {"memory-mapped-io", EfiMemoryMappedIO},
      {"memory-mapped-io-port-space", EfiMemoryMappedIOPortSpace}, {"pal-code", EfiPalCode},
      {"persistent", EfiPersistentMemory},
  };
  return names;
}

}  // namespace

std::string MemoryTypeName(uint32_t type) {
  for (const auto &[name, value] : MemoryTypeNames())
    if (value == type) return name;
  return std::to_string(type);
}

// A number is accepted up to MEMORY_TYPE_INFORMATION_END - 1; anything else must be one of the
// names in the table.
uint32_t ReadMemoryType(const Node &n) {
  const auto &names = MemoryTypeNames();
  if (n.IsNumber()) return static_cast<uint32_t>(n.Uint(MEMORY_TYPE_INFORMATION_END - 1));
  return Choose(n, names);
}

// Tries the error codes 1 to 63 and compares the text StatusName gives for each, so no second list
// of names has to be kept. "EFI_NOT_FOUND" matches at code 14. Warning codes are not tried, so
// their names are refused.
EFI_STATUS ReadStatusName(const Node &n) {
  const std::string s = n.String();
  if (s == StatusName(EFI_SUCCESS)) return EFI_SUCCESS;
  for (uint64_t code = 1; code < 64; code++) {
    const EFI_STATUS error = EFIERR(code);
    if (s == StatusName(error)) return error;
  }
  n.Fail("unknown status \"" + s + "\" (a name such as \"EFI_SUCCESS\" or \"EFI_NOT_FOUND\")");
}

// Must list the same names that ReadBootPlatformFields looks up. `memory` is not among them
// because it belongs to the root object.
const std::vector<const char *> &BootPlatformFields() {
  static const std::vector<const char *> fields = {"memory_type_information", "memory_info_ready", "capsules",
                                                   "capsule_done", "before_boot_hook", "reset_request", "front_end"};
  return fields;
}

void ReadMemorySection(const Node &root, PlatformSections &p) {
  if (root.Has("memory")) p.memory = ReadMemory(root.Field("memory"));
}

void ReadBootPlatformFields(const Node &n, const std::string &directory, PlatformSections &p) {
  if (n.Has("memory_type_information")) p.memoryTypeInformation = ReadMemoryTypeInformation(n.Field("memory_type_information"));
  if (n.Has("memory_info_ready")) {
    const Node r = n.Field("memory_info_ready");
    r.OnlyFields({"at"});
    // An empty object already selects ready-to-boot; `at` only overrides it.
    p.memoryInfoReady = MemoryInfoReadyAt::kReadyToBoot;
    if (r.Has("at"))
      p.memoryInfoReady = Choose<MemoryInfoReadyAt>(r.Field("at"), {{"ready-to-boot", MemoryInfoReadyAt::kReadyToBoot},
                                                                    {"end-of-dxe", MemoryInfoReadyAt::kEndOfDxe},
                                                                    {"never", MemoryInfoReadyAt::kNever}});
  }
  if (n.Has("capsules")) {
    // Engaged before the loop, so an empty list still counts as a given section and reaches
    // AddPendingCapsules with no capsules.
    p.capsules.emplace();
    for (const Node &c : n.Field("capsules").Items()) p.capsules->push_back(ReadCapsule(c, directory));
  }
  if (n.Has("capsule_done")) p.capsuleDone = ReadStatusOnly(n.Field("capsule_done"));
  if (n.Has("before_boot_hook")) p.beforeBootHook = ReadStatusOnly(n.Field("before_boot_hook"));
  if (n.Has("front_end")) p.frontEnd = ReadStatusOnly(n.Field("front_end"));
  if (n.Has("reset_request")) {
    const Node r = n.Field("reset_request");
    r.OnlyFields({"variable", "guid"});
    ResetRequestDriverConfig cfg;
    cfg.variable = r.Field("variable").Ucs2();
    if (cfg.variable.empty()) r.Field("variable").Fail("a variable name is not empty");
    // `variable` is required, while a missing `guid` falls back to kPendingChangeVariableGuid.
    cfg.guid = r.Has("guid") ? r.Field("guid").Guid() : kPendingChangeVariableGuid;
    p.resetRequest = cfg;
  }
}

// An engaged optional leads to its call even when its value is a plain default, such as
// EFI_SUCCESS or MemoryInfoReadyAt::kNever. Platform memory is added before the services.
void ApplyBootPlatformSections(const PlatformSections &p, Machine &m) {
  if (p.memory) AddPlatformMemory(m, *p.memory);
  if (p.memoryTypeInformation) AddMemoryTypeInformation(m, *p.memoryTypeInformation);
  if (p.memoryInfoReady) AddMemoryInfoReady(m, *p.memoryInfoReady);
  if (p.capsules) AddPendingCapsules(m, *p.capsules);
  if (p.capsuleDone) AddCapsuleDone(m, p.capsuleDone->status);
  if (p.beforeBootHook) AddBeforeBootHook(m, p.beforeBootHook->status);
  if (p.resetRequest) AddResetRequestDriver(m, *p.resetRequest);
  if (p.frontEnd) AddBootFrontEnd(m, p.frontEnd->status);
}

}  // namespace emu::desc

#include "emulator/platform/capsules.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "uefi/capsule.h"

namespace emu {

uint64_t AddCapsuleHob(Machine &m, const CapsuleSpec &def) {
  EFI_CAPSULE_HEADER header{};
  header.CapsuleGuid = def.guid;
  header.HeaderSize = sizeof(header);
  header.Flags = def.flags;
  header.CapsuleImageSize = static_cast<uint32_t>(sizeof(header) + def.body.size());
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.insert(bytes.end(), def.body.begin(), def.body.end());
  void *at = m.Keep(std::move(bytes));
  uint64_t address = reinterpret_cast<uint64_t>(at);
  m.Hobs().AddCapsule(address, header.CapsuleImageSize);
  return address;
}

// ---- Description section "platform.capsules" ----------------------------------------------------

namespace {

uint32_t ReadCapsuleFlags(const desc::Node &n) {
  static const std::pair<const char *, uint32_t> names[] = {
      {"persist_across_reset", CAPSULE_FLAGS_PERSIST_ACROSS_RESET},
      {"populate_system_table", CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE},
      {"initiate_reset", CAPSULE_FLAGS_INITIATE_RESET}};
  if (n.IsNumber()) return static_cast<uint32_t>(n.Uint(0xFFFFFFFF));
  const std::string s = n.String();
  if (s.rfind("0x", 0) == 0 || (!s.empty() && s[0] >= '0' && s[0] <= '9'))
    return static_cast<uint32_t>(n.Uint(0xFFFFFFFF));
  uint32_t flags = 0;
  size_t start = 0;
  for (;;) {
    const size_t bar = s.find('|', start);
    const std::string part = s.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    bool found = false;
    for (const auto &e : names)
      if (part == e.first) flags |= e.second, found = true;
    if (!found)
      n.Fail("unknown capsule flag \"" + part +
             "\" (use persist_across_reset, populate_system_table, initiate_reset joined by |, or a number)");
    if (bar == std::string::npos) return flags;
    start = bar + 1;
  }
}

std::vector<CapsuleSpec> ReadCapsulesSection(const desc::Node &n, const desc::MachineDescription &d) {
  std::vector<const char *> fields = {"guid", "flags"};
  for (const char *f : desc::ContentFields()) fields.push_back(f);
  std::vector<CapsuleSpec> out;
  for (const desc::Node &e : n.Items()) {
    e.OnlyFields(fields);
    CapsuleSpec c;
    c.guid = e.Field("guid").Guid();
    if (e.Has("flags")) c.flags = ReadCapsuleFlags(e.Field("flags"));
    // The body is optional: a capsule may be its header alone.
    bool body = false;
    for (const char *f : desc::ContentFields()) body = body || e.Has(f);
    if (body) c.body = desc::ReadContent(e, d.directory);
    if (c.body.size() > UINT32_MAX - sizeof(EFI_CAPSULE_HEADER)) e.Fail("the capsule is larger than 4 GiB");
    out.push_back(std::move(c));
  }
  return out;
}

void ApplyCapsulesSection(const std::vector<CapsuleSpec> &capsules, Machine &m, const desc::MachineDescription &) {
  for (const CapsuleSpec &c : capsules) AddCapsuleHob(m, c);
}

[[maybe_unused]] const bool kCapsulesSection = desc::RegisterModelSection<std::vector<CapsuleSpec>>(
    "platform.capsules", desc::SectionOrder::kPlatform, ReadCapsulesSection, ApplyCapsulesSection);

}  // namespace

}  // namespace emu

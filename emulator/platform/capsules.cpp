/*
 * Turns capsule descriptions into whole capsules, checks ready-made ones, and hands them to the
 * machine as HOBs. For a machine description, the section reader produces the finished bytes of
 * each capsule and AddPendingCapsules holds them until the machine is about to run. Only then does
 * AddCapsuleHob move each capsule into memory kept by the machine and record its address and
 * length. Code can also call AddCapsuleHob directly, which skips the wait and the variable check.
 */
#include "emulator/platform/capsules.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "uefi/capsule.h"
#include "uefi/vendor_guids.h"

namespace emu {

std::vector<uint8_t> CapsuleBytes(const CapsuleSpec &def) {
  EFI_CAPSULE_HEADER header{};
  header.CapsuleGuid = def.guid;
  header.HeaderSize = sizeof(header);
  header.Flags = def.flags;
  // Counts header and body together: the 28-byte header with a 100-byte body gives 128. The field
  // has 32 bits, so the caller keeps the sum within them, as ReadCapsulesSection does before it
  // calls this.
  header.CapsuleImageSize = static_cast<uint32_t>(sizeof(header) + def.body.size());
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.insert(bytes.end(), def.body.begin(), def.body.end());
  return bytes;
}

uint64_t AddCapsuleHob(Machine &m, const CapsuleSpec &def) { return AddCapsuleHob(m, CapsuleBytes(def)); }

uint64_t AddCapsuleHob(Machine &m, std::vector<uint8_t> bytes) {
  // Read before the move below, which gives the buffer away.
  const uint64_t length = bytes.size();
  void *at = m.Keep(std::move(bytes));
  uint64_t address = reinterpret_cast<uint64_t>(at);
  m.Hobs().AddCapsule(address, length);
  return address;
}

// The checks build on each other: the size is tested before the header is copied out, and
// CapsuleImageSize is known to equal the real size before HeaderSize is compared with it. The
// answer is a phrase without a subject, so the caller puts its own in front, such as "the capsule
// ".
std::string CapsuleProblem(const std::vector<uint8_t> &whole) {
  EFI_CAPSULE_HEADER header{};
  if (whole.size() < sizeof(header))
    return "is " + std::to_string(whole.size()) + " bytes, shorter than a capsule header (" +
           std::to_string(sizeof(header)) + ")";
  std::memcpy(&header, whole.data(), sizeof(header));
  if (header.CapsuleImageSize != whole.size())
    return "has CapsuleImageSize " + std::to_string(header.CapsuleImageSize) + ", not its " +
           std::to_string(whole.size()) + " bytes";
  // A header longer than the basic 28 bytes is accepted as long as it lies within the capsule. In
  // a 100-byte capsule, HeaderSize 32 passes while 20 and 101 fail.
  if (header.HeaderSize < sizeof(header) || header.HeaderSize > header.CapsuleImageSize)
    return "has HeaderSize " + std::to_string(header.HeaderSize) + ", outside the header and the capsule";
  return {};
}

void AddPendingCapsules(Machine &m, std::vector<std::vector<uint8_t>> capsules) {
  // The callback owns the capsule list but holds the machine by reference, so the machine must
  // still exist when it runs.
  m.OnBeforeRun([&m, capsules = std::move(capsules)] {
    // Only the presence of the variable counts; its contents are not looked at.
    if (m.GetVariable(u"CapsuleUpdateData", gCapsuleVendorGuid)) {
      for (const auto &c : capsules) AddCapsuleHob(m, c);
      return;
    }
    // Other boot modes, recovery among them, are left as they are.
    if (m.Hobs().BootMode() == BOOT_ON_FLASH_UPDATE) m.Hobs().SetBootMode(BOOT_WITH_FULL_CONFIGURATION);
  });
}

// ---- Description section "platform.capsules" ----------------------------------------------------

namespace {

// Accepts a number, a string holding a number, or flag names joined by bars. For
// "persist_across_reset|initiate_reset" the first pass ends at the bar at offset 20 and sets
// 0x10000, the second finds no further bar, adds 0x40000 and returns 0x50000. Parts are compared
// exactly, so a space around a bar, an empty string or a trailing bar ends in the failure message.
uint32_t ReadCapsuleFlags(const desc::Node &n) {
  static const std::pair<const char *, uint32_t> names[] = {
      {"persist_across_reset", CAPSULE_FLAGS_PERSIST_ACROSS_RESET},
      {"populate_system_table", CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE},
      {"initiate_reset", CAPSULE_FLAGS_INITIATE_RESET}};
  if (n.IsNumber()) return static_cast<uint32_t>(n.Uint(0xFFFFFFFF));
  const std::string s = n.String();
  // A leading digit is enough to tell the two string forms apart, since every flag name starts
  // with a letter.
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
    // Tested after the part is handled, so that the last name, which has no bar behind it, still
    // counts.
    if (bar == std::string::npos) return flags;
    start = bar + 1;
  }
}

// The body of a firmware management capsule: the header, the offset list, and one payload per
// entry of "payloads" (image_type, index, hardware_instance, vendor_code, and the image as a
// content form), each with a version 3 image header.
std::vector<uint8_t> ReadFmpBody(const desc::Node &n, const desc::MachineDescription &d) {
  if (!n.IsObject()) n.Fail("\"fmp\" is an object with \"payloads\"");
  n.OnlyFields({"payloads"});
  std::vector<const char *> fields = {"image_type", "index", "hardware_instance", "vendor_code"};
  for (const char *f : desc::ContentFields()) fields.push_back(f);
  std::vector<std::vector<uint8_t>> items;
  const desc::Node list = n.Field("payloads");
  for (const desc::Node &e : list.Items()) {
    e.OnlyFields(fields);
    EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER h{};
    h.Version = EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_INIT_VERSION;
    h.UpdateImageTypeId = e.Field("image_type").Guid();
    // The header field is one byte wide, hence the upper limit of 255.
    h.UpdateImageIndex = static_cast<uint8_t>(e.UintOr("index", 1, 255));
    h.UpdateHardwareInstance = e.UintOr("hardware_instance", 0, UINT64_MAX);
    const std::vector<uint8_t> image = desc::ReadContent(e, d.directory);
    std::vector<uint8_t> vendor;
    if (e.Has("vendor_code")) vendor = desc::ReadDataForms(e.Field("vendor_code"), d.directory);
    // Limiting each part to half the 32-bit range keeps both size fields exact, and even their sum
    // still fits in 32 bits.
    if (image.size() > UINT32_MAX / 2 || vendor.size() > UINT32_MAX / 2) e.Fail("the payload is larger than 2 GiB");
    h.UpdateImageSize = static_cast<uint32_t>(image.size());
    h.UpdateVendorCodeSize = static_cast<uint32_t>(vendor.size());
    std::vector<uint8_t> item(sizeof h);
    std::memcpy(item.data(), &h, sizeof h);
    // The image comes directly after its header and the vendor code after the image; a reader
    // finds the second only by adding the sizes stored above.
    item.insert(item.end(), image.begin(), image.end());
    item.insert(item.end(), vendor.begin(), vendor.end());
    items.push_back(std::move(item));
  }
  // The count is narrowed to 16 bits just below, so a longer list could not be expressed.
  if (items.empty() || items.size() > 0xFFFF) list.Fail("a firmware management capsule has 1 to 65535 payloads");
  // The zero is the number of embedded drivers, so the offset list that follows has entries for
  // payloads only.
  EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER h{EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION, 0,
                                          static_cast<uint16_t>(items.size())};
  // Reserves the whole offset list first, because the offsets depend on its length. With two
  // payloads the 8-byte header and two 8-byte offsets take 24 bytes, so the first offset is 24; if
  // that item is 100 bytes long, the second is 124.
  std::vector<uint8_t> body(sizeof h + 8 * items.size());
  std::memcpy(body.data(), &h, sizeof h);
  for (size_t i = 0; i < items.size(); i++) {
    // Taken before the item is appended, and counted from the start of this body, not from the
    // capsule header that CapsuleBytes later puts in front.
    const uint64_t offset = body.size();
    std::memcpy(body.data() + sizeof h + 8 * i, &offset, 8);
    body.insert(body.end(), items[i].begin(), items[i].end());
  }
  return body;
}

// Each capsule as the bytes PEI hands over: built from guid, flags and a body, or a whole capsule
// from a file ("capsule_file"), whose header must agree with its bytes.
std::vector<std::vector<uint8_t>> ReadCapsulesSection(const desc::Node &n, const desc::MachineDescription &d) {
  std::vector<const char *> fields = {"guid", "flags", "fmp"};
  for (const char *f : desc::ContentFields()) fields.push_back(f);
  std::vector<std::vector<uint8_t>> out;
  for (const desc::Node &e : n.Items()) {
    // A whole capsule brings its own GUID and flags, so no other field may stand beside it.
    if (e.IsObject() && e.Has("capsule_file")) {
      e.OnlyFields({"capsule_file"});
      const desc::Node file = e.Field("capsule_file");
      std::vector<uint8_t> bytes = desc::ReadHostFile(file, desc::ResolvePath(d.directory, file.String()));
      if (std::string problem = CapsuleProblem(bytes); !problem.empty()) file.Fail("the capsule " + problem);
      out.push_back(std::move(bytes));
      continue;
    }
    e.OnlyFields(fields);
    CapsuleSpec c;
    bool body = false;
    for (const char *f : desc::ContentFields()) body = body || e.Has(f);
    if (e.Has("fmp") && body) e.Field("fmp").Fail("a capsule has an \"fmp\" body or a content form, not both");
    // Only an "fmp" body implies a GUID. A given "guid" still wins, and without "fmp" the field is
    // required.
    c.guid = e.Has("fmp") && !e.Has("guid") ? gEfiFirmwareManagementCapsuleIdGuid : e.Field("guid").Guid();
    if (e.Has("flags")) c.flags = ReadCapsuleFlags(e.Field("flags"));
    // The body is optional: a capsule may be its header alone.
    if (e.Has("fmp")) c.body = ReadFmpBody(e.Field("fmp"), d);
    else if (body) c.body = desc::ReadContent(e, d.directory);
    // Leaves room for the header, so the 32-bit total in CapsuleBytes cannot wrap.
    if (c.body.size() > UINT32_MAX - sizeof(EFI_CAPSULE_HEADER)) e.Fail("the capsule is larger than 4 GiB");
    out.push_back(CapsuleBytes(c));
  }
  return out;
}

void ApplyCapsulesSection(const std::vector<std::vector<uint8_t>> &capsules, Machine &m,
                          const desc::MachineDescription &) {
  AddPendingCapsules(m, capsules);
}

[[maybe_unused]] const bool kCapsulesSection = desc::RegisterModelSection<std::vector<std::vector<uint8_t>>>(
    "platform.capsules", desc::SectionOrder::kPlatform, ReadCapsulesSection, ApplyCapsulesSection);

}  // namespace

}  // namespace emu

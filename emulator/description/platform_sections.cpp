// The "platform" object of a machine description: services that other platform drivers provide,
// one field per service, each read strictly and applied through its model.
#include <set>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"

namespace emu::desc {

namespace {

// Looks the node's string up in a name table and returns the value of the first exact,
// case-sensitive match. The function ends after Fail without returning a value, so it relies on
// Fail not coming back.
template <class T>
T Choose(const Node &n, const std::vector<std::pair<const char *, T>> &names, const char *what) {
  const std::string s = n.String();
  for (const auto &e : names)
    if (s == e.first) return e.second;
  // The list of accepted names is put together only once the lookup has failed, in table order, so
  // that the error shows what could have been written.
  std::string list;
  for (const auto &e : names) list += std::string(list.empty() ? "" : ", ") + e.first;
  n.Fail("unknown " + std::string(what) + " \"" + s + "\" (one of " + list + ")");
}

// ---- legacy_bios ------------------------------------------------------------------------------

uint16_t ReadDeviceType(const Node &n) {
  static const std::vector<std::pair<const char *, uint16_t>> types = {
      {"floppy", BBS_FLOPPY}, {"hard-disk", BBS_HARDDISK},    {"cdrom", BBS_CDROM},  {"pcmcia", BBS_PCMCIA},
      {"usb", BBS_USB},       {"network", BBS_EMBED_NETWORK}, {"bev", BBS_BEV_DEVICE}, {"unknown", BBS_UNKNOWN}};
  // A device type may be a number or a name. A JSON number is taken as it is, up to 0xFFFF.
  if (n.IsNumber()) return (uint16_t)n.Uint(0xFFFF);
  const std::string s = n.String();
  // No name in the table starts with a digit, so a string that does, such as "0x80", is read as a
  // number and does not end up as an unknown name.
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') return (uint16_t)n.Uint(0xFFFF);
  return Choose(n, types, "BBS device type");
}

// "SEG:OFF", both hexadecimal (an optional 0x each).
std::pair<uint16_t, uint16_t> ReadSegmentOffset(const Node &n) {
  const std::string s = n.String();
  const size_t colon = s.find(':');
  // Turns one half of the address into 16 bits: "F600" and "0xF600" both give 0xF600.
  auto part = [&](const std::string &text) -> uint16_t {
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // One to four hex digits fit 16 bits, and the check leaves stoul nothing to throw on. It also
    // refuses what stoul would let through, such as a sign, leading blanks or trailing text; a
    // second colon fails here too.
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      n.Fail("a real-mode address is written SEGMENT:OFFSET in hexadecimal, such as \"F600:0010\"");
    return (uint16_t)std::stoul(digits, nullptr, 16);
  };
  // Called for its failure alone. Without it npos + 1 would wrap to 0 and "1234" would be taken as
  // both segment and offset.
  if (colon == std::string::npos) part("");
  return {part(s.substr(0, colon)), part(s.substr(colon + 1))};
}

BbsEntryConfig ReadBbsEntry(const Node &n, size_t position, const std::string &dir) {
  n.OnlyFields({"index", "device_type", "bus", "device", "function", "class", "sub_class", "boot_priority",
                "status_flags", "description", "description_at", "device_path", "ibv"});
  BbsEntryConfig e;
  // An entry without an index takes its place in the array. A given index stops at 0xFFFE.
  e.index = (uint16_t)n.UintOr("index", position, 0xFFFE);
  if (n.Has("device_type")) e.deviceType = ReadDeviceType(n.Field("device_type"));
  e.bus = (uint32_t)n.UintOr("bus", 0, 0xFFFFFFFF);
  e.device = (uint32_t)n.UintOr("device", 0, 0xFFFFFFFF);
  e.function = (uint32_t)n.UintOr("function", 0, 0xFFFFFFFF);
  e.classCode = (uint8_t)n.UintOr("class", 0, 0xFF);
  e.subClass = (uint8_t)n.UintOr("sub_class", 0, 0xFF);
  e.bootPriority = (uint16_t)n.UintOr("boot_priority", BBS_UNPRIORITIZED_ENTRY, 0xFFFF);
  e.statusFlags = (uint16_t)n.UintOr("status_flags", 0, 0xFFFF);
  if (n.Has("description")) {
    const Node d = n.Field("description");
    if (d.IsString()) {
      std::string text = d.String();
      // A NUL inside the text would end the string early. The cast matters where char is signed,
      // since bytes from 0x80 up would then compare as negative.
      for (char c : text)
        if (c == 0 || (unsigned char)c >= 0x80) d.Fail("a BBS description is ASCII text without NUL characters");
      e.description = std::vector<uint8_t>(text.begin(), text.end());
      // The terminator counts towards the size that the legacy memory check below uses.
      e.description->push_back(0);
    } else if (d.IsObject()) {
      // Bytes placed as they are: no NUL is added.
      d.OnlyFields({"hex"});
      e.description = d.Field("hex").Hex();
    } else if (!d.Json().is_null()) {
      d.Fail("a BBS description is a text, {\"hex\": ...} (placed as it is) or null (no string, 0:0)");
    }
  }
  (void)dir;
  if (n.Has("description_at")) {
    // Runs before the size of the description is used below, where a missing description could not
    // be dereferenced.
    if (!e.description) n.Field("description_at").Fail("an entry without a description string has no address for it");
    e.descriptionAt = ReadSegmentOffset(n.Field("description_at"));
    // A real-mode address is segment * 16 + offset, so F600:0010 is 0xF6010.
    const uint64_t at = RealModeAddress(e.descriptionAt->first, e.descriptionAt->second);
    // The top address is inclusive, hence the + 1: a string placed exactly at the top has room for
    // one byte.
    if (at < kLegacyMemoryBase || e.description->size() > kLegacyMemoryTop + 1 - at)
      n.Field("description_at").Fail("the string lies outside legacy memory (1000:0000 to FFFF:FFFF)");
  }
  if (n.Has("device_path") && n.Has("ibv")) n.Fail("give the device as \"device_path\" or as raw \"ibv\", not both");
  if (n.Has("device_path")) e.devicePath = ReadDevicePath(n.Field("device_path"));
  if (n.Has("ibv")) e.ibv = n.Field("ibv").Uint();
  return e;
}

EFI_STATUS ReadStatus(const Node &n) {
  static const std::vector<std::pair<const char *, EFI_STATUS>> statuses = {
      {"success", EFI_SUCCESS},          {"not-found", EFI_NOT_FOUND},
      {"unsupported", EFI_UNSUPPORTED},  {"device-error", EFI_DEVICE_ERROR},
      {"not-ready", EFI_NOT_READY},      {"out-of-resources", EFI_OUT_OF_RESOURCES},
      {"invalid-parameter", EFI_INVALID_PARAMETER}};
  return Choose(n, statuses, "status");
}

LegacyBiosConfig ReadLegacyBios(const Node &n, const std::string &dir) {
  n.OnlyFields({"bbs", "table_size", "status"});
  LegacyBiosConfig c;
  if (n.Has("bbs")) {
    const Node bbs = n.Field("bbs");
    // An explicit null sets nullTable, which is kept apart from an empty array or a missing field:
    // those leave the entry list empty.
    if (bbs.Json().is_null()) {
      c.nullTable = true;
    } else {
      std::set<uint16_t> slots;
      const std::vector<Node> items = bbs.Items();
      for (size_t i = 0; i < items.size(); i++) {
        c.bbs.push_back(ReadBbsEntry(items[i], i, dir));
        // Defaulted indexes count as well: if entry 0 says index 1 and entry 1 gives none, both
        // claim slot 1 and the second one fails.
        if (!slots.insert(c.bbs.back().index).second) items[i].Fail("two BBS entries cannot share an index");
      }
    }
  }
  c.tableSize = (uint16_t)n.UintOr("table_size", 0, 0xFFFF);
  // Size 0 skips the bound. Otherwise indexes run from 0 to tableSize - 1, so index 3 does not fit
  // a table of 3. Entries were pushed in array order, so c.bbs[i] and At(i) are the same entry and
  // the error points at it.
  if (c.tableSize != 0)
    for (size_t i = 0; i < c.bbs.size(); i++)
      if (c.bbs[i].index >= c.tableSize)
        n.Field("bbs").At(i).Fail("index " + std::to_string(c.bbs[i].index) + " lies past the table of " +
                                  std::to_string(c.tableSize) + " entries");
  if (n.Has("status")) c.status = ReadStatus(n.Field("status"));
  return c;
}

}  // namespace

void ReadPlatformSection(const Node &platform, MachineDescription &d) {
  if (!platform.IsObject()) platform.Fail("\"platform\" is an object with one field per platform service");
  std::vector<const char *> fields = {"legacy_bios"};
  // begin and end come from two separate calls, so BootPlatformFields has to hand back the same
  // container both times.
  fields.insert(fields.end(), BootPlatformFields().begin(), BootPlatformFields().end());
  platform.OnlyFields(fields);
  if (platform.Has("legacy_bios")) d.legacyBios = ReadLegacyBios(platform.Field("legacy_bios"), d.directory);
  ReadBootPlatformFields(platform, d.directory, d.platform);
}

void ApplyPlatformSection(const MachineDescription &d, Machine &m) {
  if (d.legacyBios) {
    // Errors from the model know nothing of the document, so they are rethrown with the file and
    // the JSON path of the field.
    try {
      AddLegacyBios(m, *d.legacyBios);
    } catch (const std::exception &e) {
      throw DescriptionError(d.file, "$.platform.legacy_bios", e.what());
    }
  }
  ApplyBootPlatformSections(d.platform, m);
}

}  // namespace emu::desc

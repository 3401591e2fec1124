// The "load_option" data form of a variable: an EFI_LOAD_OPTION written from its fields, with
// the firmware tags of options the boot selection driver maintains; the "order" form of order
// variables; and the check that an option's path names PCI functions the machine has.
#include <cctype>
#include <sstream>

#include "emulator/description/device_path_parser.h"
#include "emulator/description/machine_description.h"
#include "emulator/pci/pci_bus.h"

namespace emu::desc {

namespace {

// PutLe writes these little-endian behind the standard part of an option: the option or group tag
// once, then the nested tag in front of each member.
constexpr uint32_t kFwOptionTag = 0x4F420000;
constexpr uint32_t kFwGroupTag = 0x4F470000;
constexpr uint32_t kFwNestedTag = 0x4F4E0000;

// Appends the low `bytes` bytes of v, lowest first: 0x0102 in 2 bytes becomes 02 01. Higher bits
// are dropped, so callers check the range first.
void PutLe(std::vector<uint8_t> &out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

// Changes ASCII letters only, independent of the locale.
std::string Upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

struct AttributeName {
  const char *name;
  uint32_t bit;
};
constexpr AttributeName kOptionAttributes[] = {
    {"ACTIVE", 0x00000001}, {"FORCE_RECONNECT", 0x00000002}, {"HIDDEN", 0x00000008}, {"CATEGORY_APP", 0x00000100}};

// Names in either case ("active|hidden" or "ACTIVE|HIDDEN"), or a number.
uint32_t ReadOptionAttributes(const Node &n) {
  if (n.IsNumber()) return (uint32_t)n.Uint(0xFFFFFFFF);
  const std::string s = n.String();
  // A leading digit marks a number in text, so "9" and "0x9" go to Uint.
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') return (uint32_t)n.Uint(0xFFFFFFFF);
  uint32_t v = 0;
  if (s.empty()) return v;
  std::stringstream ss(s);
  std::string part;
  // Each name adds its bit: "active|hidden" gives 0x1 | 0x8 = 0x9. An empty part, as in
  // "active||hidden", matches no name and is refused.
  while (std::getline(ss, part, '|')) {
    bool found = false;
    for (const AttributeName &a : kOptionAttributes)
      if (Upper(part) == a.name) v |= a.bit, found = true;
    if (!found)
      n.Fail("unknown load option attribute \"" + part +
             "\" (use active, force_reconnect, hidden, category_app joined by |, or a number)");
  }
  return v;
}

// The nodes that give an option's file path list: "path" (one device path) or "paths" (one per
// element of the list), exactly one of them.
std::vector<Node> PathNodes(const Node &n) {
  // Ruling out both at once first lets the lines below take whichever is present without dropping
  // the other silently.
  if (n.Has("path") && n.Has("paths")) n.Fail("give \"path\" (one device path) or \"paths\" (a list), not both");
  if (n.Has("path")) return {n.Field("path")};
  if (!n.Has("paths")) n.Fail("missing \"path\": the device path of what the option loads");
  const std::vector<Node> paths = n.Field("paths").Items();
  if (paths.empty()) n.Field("paths").Fail("a load option names at least one device path");
  return paths;
}

// Attributes, FilePathListLength, description and file path list.
std::vector<uint8_t> OptionHead(const Node &n) {
  std::vector<uint8_t> out;
  // Without "attributes" the option is ACTIVE (0x1).
  PutLe(out, n.Has("attributes") ? ReadOptionAttributes(n.Field("attributes")) : 0x1, 4);
  // The list is collected before anything else is written, because its length stands ahead of the
  // description while its bytes come after it.
  std::vector<uint8_t> list;
  for (const Node &p : PathNodes(n)) {
    DevicePath element = ReadDevicePath(p);
    list.insert(list.end(), element.begin(), element.end());
  }
  // The length field has 16 bits; a longer list would be written with a truncated length.
  if (list.size() > 0xFFFF) n.Fail("the file path list is longer than 65535 bytes");
  PutLe(out, list.size(), 2);
  const std::u16string description = n.Has("description") ? n.Field("description").Ucs2() : std::u16string();
  for (char16_t c : description) {
    // A reader finds the end of the description by its NUL, so one inside would make the remaining
    // characters look like the file path list.
    if (c == 0) n.Field("description").Fail("a description cannot hold a NUL character");
    PutLe(out, c, 2);
  }
  PutLe(out, 0, 2);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Without the field the option simply ends after its path list or tags. The "load_option" and
// "device_path" forms are not accepted here.
std::vector<uint8_t> OptionalData(const Node &n, const std::string &dir) {
  if (!n.Has("optional_data")) return {};
  const Node d = n.Field("optional_data");
  if (!d.IsObject()) d.Fail("optional data is an object with one data form, such as {\"hex\": \"0102\"}");
  d.OnlyFields({"hex", "ascii", "ucs2", "u8", "u16", "u32", "u64", "u16_list", "size", "set", "file"});
  return ReadDataForms(d, dir);
}

bool DeviceAbsent(const Node &n) { return n.Has("device_absent") && n.Field("device_absent").Bool(); }

// The option's paths name PCI functions of the machine; a group's members are checked too.
void CheckOptionDevices(const Node &option, const MachineDescription &d, bool absent) {
  // The mark is handed down: members of an absent group are skipped as well, whatever they say
  // themselves.
  absent = absent || DeviceAbsent(option);
  if (!absent) {
    for (const Node &p : PathNodes(option)) {
      const DevicePath path = ReadDevicePath(p);
      // 0 means there is nothing to refuse; otherwise it is the length in bytes of the leading
      // part of the path that the machine lacks.
      const size_t undescribed = UndescribedPciPrefix(d, path);
      if (undescribed == 0) continue;
      DevicePath prefix(path.begin(), path.begin() + static_cast<long>(undescribed));
      // An end-of-path node (type 0x7F, subtype 0xFF, length 4) closes the cut-off prefix, so that
      // it is a complete device path for DpText.
      prefix.insert(prefix.end(), {0x7F, 0xFF, 0x04, 0x00});
      // A prefix as long as one ACPI node holds just the root bridge, which decides which field
      // the message points to.
      const bool root = undescribed == sizeof(ACPI_HID_DEVICE_PATH);
      p.Fail(DpText(prefix) + (root ? " is no root bridge of this machine (\"pci_root_bridges\")"
                                    : " is no PCI function of this machine (\"pci\")") +
             ": a load option's path names a controller the machine has; an option left from a removed "
             "device says \"device_absent\": true");
    }
  }
  if (option.Has("members"))
    for (const Node &member : option.Field("members").Items()) CheckOptionDevices(member, d, absent);
}

}  // namespace

// Writes the option's head, then the optional tag, the members and the option's own optional data,
// in that order. Members get the same head but cannot have members of their own.
std::vector<uint8_t> ReadLoadOption(const Node &n, const std::string &dir) {
  if (!n.IsObject()) n.Fail("a load option is an object with attributes, description, path, ...");
  n.OnlyFields({"attributes", "description", "path", "paths", "firmware_tag", "members", "optional_data",
                "device_absent"});
  // Read here only to refuse a value that is not a boolean; it adds no bytes, and
  // CheckOptionDevices is what acts on it.
  if (n.Has("device_absent")) (void)n.Field("device_absent").Bool();
  std::vector<uint8_t> out = OptionHead(n);
  std::string tag;
  if (n.Has("firmware_tag")) {
    tag = n.Field("firmware_tag").String();
    if (tag != "option" && tag != "group") n.Field("firmware_tag").Fail("a firmware tag is \"option\" or \"group\"");
  }
  if (n.Has("members") && tag != "group") n.Field("members").Fail("only a group (\"firmware_tag\": \"group\") has members");
  if (!tag.empty()) PutLe(out, tag == "group" ? kFwGroupTag : kFwOptionTag, 4);
  if (n.Has("members")) {
    for (const Node &member : n.Field("members").Items()) {
      if (!member.IsObject()) member.Fail("a member is a load option object");
      member.OnlyFields({"attributes", "description", "path", "paths", "optional_data", "device_absent"});
      if (member.Has("device_absent")) (void)member.Field("device_absent").Bool();
      std::vector<uint8_t> nested = OptionHead(member);
      PutLe(nested, kFwOptionTag, 4);
      std::vector<uint8_t> own = OptionalData(member, dir);
      nested.insert(nested.end(), own.begin(), own.end());
      PutLe(out, kFwNestedTag, 4);
      // The length covers the whole member record, including the 4-byte nested tag and this 4-byte
      // field: 60 nested bytes are recorded as 68.
      PutLe(out, nested.size() + 8, 4);
      out.insert(out.end(), nested.begin(), nested.end());
    }
  }
  std::vector<uint8_t> own = OptionalData(n, dir);
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

// Writes each entry as a 16-bit little-endian number. For a variable name outside the three known
// ones `kind` stays empty, and names of every listed prefix are accepted.
std::vector<uint8_t> ReadOrder(const Node &n, const std::string &variableName) {
  // BootOrder lists Boot#### options, DriverOrder Driver####, SysPrepOrder SysPrep####.
  std::string kind;
  for (const char *k : {"Boot", "Driver", "SysPrep"})
    if (variableName == std::string(k) + "Order") kind = k;
  std::vector<uint8_t> out;
  for (const Node &e : n.Items()) {
    if (e.IsNumber()) {
      PutLe(out, e.Uint(0xFFFF), 2);
      continue;
    }
    // An entry that is not a string becomes empty text, which fails the length test below and so
    // gets the message that explains the forms.
    const std::string s = e.IsString() ? e.String() : std::string();
    // Where the four digits start: 0 for "0001", 4 for "Boot0001".
    size_t digits = 0;
    for (const char *k : {"Boot", "Driver", "SysPrep", "PlatformRecovery"}) {
      const std::string prefix = k;
      if (s.size() == prefix.size() + 4 && s.compare(0, prefix.size(), prefix) == 0) {
        if (!kind.empty() && prefix != kind) e.Fail(variableName + " lists " + kind + "#### options, not " + s);
        digits = prefix.size();
      }
    }
    bool hex = s.size() == digits + 4;
    for (size_t i = digits; hex && i < s.size(); i++) hex = std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
    if (!hex)
      e.Fail("an option number is \"Boot0001\", its four hex digits \"0001\", or a number (the option number in "
             "decimal)");
    // Text is hexadecimal: "Boot0010" and "0010" both give 16, written 10 00, while the JSON
    // number 10 gives ten.
    PutLe(out, std::stoul(s.substr(digits), nullptr, 16), 2);
  }
  return out;
}

// Compares against the PCI functions in d, so d must have them by then. Only variables given in
// the "load_option" form are checked.
void CheckLoadOptionDevices(const Node &root, const MachineDescription &d) {
  if (!root.Has("variables")) return;
  for (const Node &v : root.Field("variables").Items())
    if (v.IsObject() && v.Has("load_option")) CheckOptionDevices(v.Field("load_option"), d, false);
}

}  // namespace emu::desc

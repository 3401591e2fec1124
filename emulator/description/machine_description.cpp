/*
 * Turns the text of a JSON machine description into a MachineDescription and sets up a Machine
 * from it. ParseMachineDescription parses the text, refuses repeated and unknown fields, then lets
 * each registered section read its field in the order of Sections(); ApplyMachineDescription later
 * walks the same list to change the machine. The machine's own fields are registered here as such
 * sections. The readers for data, files, sizes and names are shared between sections, and they
 * report a bad value as a DescriptionError with its file and JSON path.
 */
#include "emulator/description/machine_description.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "emulator/description/device_path_parser.h"
#include "emulator/description/efi_application.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"

namespace emu::desc {

namespace {

// Callers limit v to the field's width beforehand; higher bits would be dropped silently.
void PutLe(std::vector<uint8_t> &out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

// Variable attribute names as efivarfs tools spell them.
struct AttributeName {
  const char *name;
  uint32_t bit;
};
constexpr AttributeName kAttributeNames[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AW", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"AT", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AP", EFI_VARIABLE_APPEND_WRITE},
};

// Takes a number, a string that starts with a digit, or names joined by |. Names must match in
// upper case here. Empty text gives 0, which ReadVariable then refuses because BS is missing.
uint32_t ReadAttributes(const Node &n) {
  if (n.IsNumber()) return (uint32_t)n.Uint(0xFFFFFFFF);
  std::string s = n.String();
  if (s.rfind("0x", 0) == 0 || (!s.empty() && s[0] >= '0' && s[0] <= '9')) return (uint32_t)n.Uint(0xFFFFFFFF);
  uint32_t v = 0;
  std::stringstream ss(s);
  std::string part;
  // Each part adds its bit: "NV|BS|RT" gives 1 | 2 | 4 = 7.
  while (std::getline(ss, part, '|')) {
    bool found = false;
    for (const auto &a : kAttributeNames)
      if (part == a.name) v |= a.bit, found = true;
    if (!found) n.Fail("unknown attribute \"" + part + "\" (use NV, BS, RT, HR, AW, AT, AP joined by |, or a number)");
  }
  return v;
}

// A string must be one of the names or start with "0x"; a decimal mode is written as a JSON
// number. Both "s3-resume" and "0x11" give 0x11.
EFI_BOOT_MODE ReadBootMode(const Node &n) {
  struct Name {
    const char *name;
    uint32_t mode;
  };
  static const Name names[] = {
      {"full-configuration", 0x00}, {"minimal-configuration", 0x01}, {"assuming-no-configuration-changes", 0x02},
      {"full-configuration-plus-diagnostics", 0x03}, {"default-settings", 0x04}, {"s4-resume", 0x05},
      {"s5-resume", 0x06}, {"mfg-mode-settings", 0x07}, {"s2-resume", 0x10}, {"s3-resume", 0x11},
      {"flash-update", 0x12}, {"recovery", 0x20},
  };
  if (n.IsString()) {
    std::string s = n.String();
    for (const auto &e : names)
      if (s == e.name) return e.mode;
    if (s.rfind("0x", 0) != 0) {
      std::string list;
      for (const auto &e : names) list += std::string(list.empty() ? "" : ", ") + e.name;
      n.Fail("unknown boot mode \"" + s + "\" (one of " + list + ", or a number)");
    }
  }
  return (EFI_BOOT_MODE)n.Uint(0xFFFFFFFF);
}

// "load_option" and "device_path" are accepted as data here, beside the plain forms that HOBs and
// patches take.
VariableDesc ReadVariable(const Node &n, const std::string &dir) {
  n.OnlyFields({"name", "guid", "attributes", "hex", "ascii", "ucs2", "u8", "u16", "u32", "u64", "u16_list", "size",
                "set", "file", "load_option", "device_path"});
  VariableDesc v;
  v.name = n.Field("name").Ucs2();
  if (v.name.empty()) n.Field("name").Fail("a variable name cannot be empty");
  // Firmware names a variable by a NUL-terminated string: a NUL inside could never be asked for.
  if (v.name.find(u'\0') != std::u16string::npos) n.Field("name").Fail("a variable name cannot hold NUL (\\u0000)");
  v.guid = n.Field("guid").Guid();
  // The default is a variable that is kept across boots and can be seen both before and after the
  // operating system takes over.
  v.attributes = n.Has("attributes") ? ReadAttributes(n.Field("attributes"))
                                     : EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if ((v.attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS)) == 0)
    n.Field("attributes").Fail("a variable firmware can read needs boot-service access (BS)");
  // One data form is required, so a variable without data is an error; empty data has to be
  // written out, for instance as "size": 0.
  v.data = ReadDataForms(n, dir);
  return v;
}

// Reads the token and type first, since the type decides how "value" is read: a boolean, hex
// digits, or a number within the type's range. An absent "space" keeps the default of PcdDesc.
PcdDesc ReadPcd(const Node &n, const std::string &dir) {
  n.OnlyFields({"token", "space", "type", "value", "ucs2"});
  PcdDesc p;
  p.token = n.Field("token").Uint();
  if (n.Has("space")) p.space = n.Field("space").Guid();
  struct Type {
    const char *name;
    PcdDesc::Kind kind;
    // Limits the integer kinds only; bool and ptr values are read by branches that don't look at
    // it.
    uint64_t max;
  };
  static const Type types[] = {{"u8", PcdDesc::Kind::kU8, 0xFF},
                               {"u16", PcdDesc::Kind::kU16, 0xFFFF},
                               {"u32", PcdDesc::Kind::kU32, 0xFFFFFFFF},
                               {"u64", PcdDesc::Kind::kU64, UINT64_MAX},
                               {"bool", PcdDesc::Kind::kBool, 1},
                               {"ptr", PcdDesc::Kind::kPtr, 0}};
  std::string t = n.Field("type").String();
  const Type *type = nullptr;
  for (const auto &e : types)
    if (t == e.name) type = &e;
  if (type == nullptr) n.Field("type").Fail("unknown PCD type \"" + t + "\" (u8, u16, u32, u64, bool, ptr)");
  p.kind = type->kind;
  if (n.Has("ucs2")) {
    // A pointer PCD holding a string: its UCS-2 code units and the terminating NUL.
    if (p.kind != PcdDesc::Kind::kPtr) n.Field("ucs2").Fail("only a ptr PCD takes a UCS-2 string");
    if (n.Has("value")) n.Fail("give the value as one of \"value\" (hex digits) or \"ucs2\"");
    // Each code unit takes two bytes and the NUL two more, so "AB" becomes 41 00 42 00 00 00.
    for (char16_t c : n.Field("ucs2").Ucs2()) PutLe(p.bytes, c, 2);
    PutLe(p.bytes, 0, 2);
    (void)dir;
    return p;
  }
  Node value = n.Field("value");
  if (p.kind == PcdDesc::Kind::kBool) {
    p.value = value.Bool() ? 1 : 0;
  } else if (p.kind == PcdDesc::Kind::kPtr) {
    (void)dir;
    p.bytes = value.Hex();
  } else {
    p.value = value.Uint(type->max);
  }
  return p;
}

GuidHobDesc ReadGuidHob(const Node &n, const std::string &dir) {
  n.OnlyFields({"name", "hex", "ascii", "ucs2", "u8", "u16", "u32", "u64", "u16_list", "size", "set", "file"});
  GuidHobDesc h;
  // Despite its field name this is a GUID or a GUID alias, not free text.
  h.name = n.Field("name").Guid();
  h.data = ReadDataForms(n, dir);
  return h;
}

// Generated images a content may be, by subsystem.
struct GeneratedImage {
  const char *field;
  uint16_t subsystem;
};
constexpr GeneratedImage kGeneratedImages[] = {
    {"efi_application", 10}, {"efi_driver", 11}, {"efi_runtime_driver", 12}};

// The machine's own fields: its name, boot mode, variables, PCDs and HOBs.
std::string ObjectOfSectionsText(const std::string &parent) {
  if (parent == "platform") return "\"platform\" is an object with one field per platform service";
  return "\"" + parent + "\" is an object";
}

// Runs for a description without "boot_mode" too, because applying doesn't depend on the field
// being present; the machine then gets the default held by MachineDescription.
void ApplyBootMode(const MachineDescription &d, Machine &m) { m.Hobs().SetBootMode(d.bootMode); }

void ApplyVariableDir(const MachineDescription &d, Machine &m) {
  if (d.variableDir.empty()) return;
  auto problems = m.Variables().Load(d.variableDir);
  // Load reports a list of problems, and the first one stops the setup. Going on would start a
  // machine that lacks part of its variables.
  if (!problems.empty()) throw DescriptionError(d.file, "$.variable_dir", problems[0].file + ": " + problems[0].reason);
}

// "variable_store": {"nv_size": N, "max_variable_size": N}, to describe a small or nearly full
// store. A variable counts its name (with NUL) and data against the largest size; the store
// counts a header per variable besides.
void ReadVariableStore(const Node &n, MachineDescription &d) {
  // nv_size is read before max_variable_size because it bounds it.
  n.OnlyFields({"nv_size", "max_variable_size"});
  if (n.Has("nv_size")) {
    d.nvStorageSize = n.Field("nv_size").Uint(1ull << 30);
    if (*d.nvStorageSize < 0x100) n.Field("nv_size").Fail("the store holds at least 256 bytes");
  }
  if (n.Has("max_variable_size")) {
    // A variable may not be larger than the store: with "nv_size": 4096, a "max_variable_size" of
    // 8192 is refused. Without nv_size the bound is the default store size of VariableConfig.
    d.maxVariableSize = n.Field("max_variable_size").Uint(d.nvStorageSize.value_or(VariableConfig{}.nvStorageSize));
    if (*d.maxVariableSize < 0x20) n.Field("max_variable_size").Fail("a variable may take at least 32 bytes");
  }
}

// A limit the description leaves out keeps the value the machine already has, so giving one
// doesn't reset the other.
void ApplyVariableStore(const MachineDescription &d, Machine &m) {
  const VariableConfig &now = m.Variables().Config();
  m.Variables().SetLimits(d.nvStorageSize.value_or(now.nvStorageSize), d.maxVariableSize.value_or(now.maxVariableSize));
}

void ApplyVariables(const MachineDescription &d, Machine &m) {
  for (const auto &v : d.variables) m.SetVariable(v.name, v.guid, v.attributes, v.data);
}

// The narrowing casts lose nothing, because ReadPcd has already held each value to the range of
// its kind. A kind added to PcdDesc needs a case here and a row in ReadPcd.
void ApplyPcds(const MachineDescription &d, Machine &m) {
  for (const auto &p : d.pcds) {
    switch (p.kind) {
      case PcdDesc::Kind::kU8: m.Pcds().Set8(p.space, p.token, (uint8_t)p.value); break;
      case PcdDesc::Kind::kU16: m.Pcds().Set16(p.space, p.token, (uint16_t)p.value); break;
      case PcdDesc::Kind::kU32: m.Pcds().Set32(p.space, p.token, (uint32_t)p.value); break;
      case PcdDesc::Kind::kU64: m.Pcds().Set64(p.space, p.token, p.value); break;
      case PcdDesc::Kind::kBool: m.Pcds().SetBool(p.space, p.token, p.value != 0); break;
      case PcdDesc::Kind::kPtr: m.Pcds().SetPtr(p.space, p.token, p.bytes); break;
    }
  }
}

void ApplyGuidHobs(const MachineDescription &d, Machine &m) {
  for (const auto &h : d.guidHobs) m.Hobs().AddGuid(h.name, h.data);
}

// Without `apply` the section only fills the description, and ApplyMachineDescription skips it.
Section MachineField(const char *path, std::function<void(const Node &, MachineDescription &)> read,
                     std::function<void(const MachineDescription &, Machine &)> apply = {}) {
  return Section{path, SectionOrder::kMachine, std::move(read), std::move(apply)};
}

// Initialising this constant registers the sections as a side effect, during static
// initialisation; its value carries no information. A new field of the machine needs a
// registration here, or the parser refuses it as unknown.
const bool kMachineFields = [] {
  RegisterSection(MachineField("name", [](const Node &n, MachineDescription &d) { d.name = n.String(); }));
  RegisterSection(MachineField("description", [](const Node &n, MachineDescription &d) { d.summary = n.String(); }));
  RegisterSection(MachineField(
      "boot_mode", [](const Node &n, MachineDescription &d) { d.bootMode = ReadBootMode(n); }, ApplyBootMode));
  RegisterSection(MachineField(
      "variables",
      [](const Node &n, MachineDescription &d) {
        for (const Node &e : n.Items()) d.variables.push_back(ReadVariable(e, d.directory));
      },
      ApplyVariables));
  RegisterSection(MachineField(
      "variable_dir",
      [](const Node &n, MachineDescription &d) {
        // A relative directory is taken from where the description lies, not from the current
        // directory of the process.
        d.variableDir = ResolvePath(d.directory, n.String());
        // A misspelt directory would otherwise boot the machine without its variables.
        std::error_code ec;
        // With an error code the test doesn't throw, so a directory that cannot be examined is
        // reported here as well.
        if (!std::filesystem::is_directory(d.variableDir, ec)) n.Fail("not a directory: \"" + d.variableDir + "\"");
      },
      ApplyVariableDir));
  RegisterSection(MachineField("variable_store", ReadVariableStore, ApplyVariableStore));
  RegisterSection(MachineField(
      "pcds",
      [](const Node &n, MachineDescription &d) {
        for (const Node &e : n.Items()) d.pcds.push_back(ReadPcd(e, d.directory));
      },
      ApplyPcds));
  RegisterSection(MachineField(
      "guid_hobs",
      [](const Node &n, MachineDescription &d) {
        for (const Node &e : n.Items()) d.guidHobs.push_back(ReadGuidHob(e, d.directory));
      },
      ApplyGuidHobs));
  return true;
}();

}  // namespace

// Finds the one form present, converts it to bytes, then lays the "set" patches over them. "set"
// is not in the list of forms because it needs data to patch. A load option leads back here
// through its optional data, so the two readers are mutually recursive.
std::vector<uint8_t> ReadDataForms(const Node &n, const std::string &dir) {
  static const char *forms[] = {"hex", "ascii", "ucs2", "u8", "u16", "u32", "u64", "u16_list", "size", "file",
                                "load_option", "device_path"};
  const char *form = nullptr;
  for (const char *f : forms) {
    if (!n.Has(f)) continue;
    // Checking every form before reading one makes a second form an error instead of silently
    // ignoring it.
    if (form != nullptr) n.Fail(std::string("give the data in one form only, not both \"") + form + "\" and \"" + f + "\"");
    form = f;
  }
  if (form == nullptr)
    n.Fail("missing data: give one of hex, ascii, ucs2, u8, u16, u32, u64, u16_list, size, file, load_option, "
           "device_path");
  std::string f = form;
  std::vector<uint8_t> out;
  Node v = n.Field(form);
  if (f == "hex") {
    out = v.Hex();
  } else if (f == "ascii") {
    // The text gets a NUL at the end, so "AB" becomes 41 42 00; the "ucs2" form likewise ends in a
    // two-byte NUL.
    for (char c : v.String()) {
      if ((unsigned char)c >= 0x80) v.Fail("ascii text holds a non-ASCII character");
      out.push_back((uint8_t)c);
    }
    out.push_back(0);
  } else if (f == "ucs2") {
    for (char16_t c : v.Ucs2()) PutLe(out, c, 2);
    PutLe(out, 0, 2);
  } else if (f == "u8") {
    PutLe(out, v.Uint(0xFF), 1);
  } else if (f == "u16") {
    PutLe(out, v.Uint(0xFFFF), 2);
  } else if (f == "u32") {
    PutLe(out, v.Uint(0xFFFFFFFF), 4);
  } else if (f == "u64") {
    PutLe(out, v.Uint(), 8);
  } else if (f == "u16_list") {
    // Packs the numbers without a count or terminator: [1, 2] becomes 01 00 02 00.
    for (const Node &e : v.Items()) PutLe(out, e.Uint(0xFFFF), 2);
  } else if (f == "size") {
    // Zero-filled data, capped at 0x1000000 bytes (16 MiB) so that a mistyped size doesn't exhaust
    // the host's memory. "set" can then fill in single fields.
    out.assign(v.Uint(0x1000000), 0);
  } else if (f == "file") {
    out = ReadHostFile(v, ResolvePath(dir, v.String()));
  } else if (f == "load_option") {
    out = ReadLoadOption(v, dir);
  } else if (f == "device_path") {
    out = ReadDevicePath(v);
  }
  if (n.Has("set")) {
    // The other forms are refused so that offsets refer to a byte image whose layout the author of
    // the description controls directly.
    if (f != "size" && f != "hex" && f != "file") n.Field("set").Fail("\"set\" patches data given by size, hex or file");
    Node set = n.Field("set");
    if (!set.IsObject()) set.Fail("\"set\" is an object of offset: value pairs");
    for (auto it = set.Json().begin(); it != set.Json().end(); ++it) {
      // The offset is a JSON key, so it is wrapped as a string value to let Node::Uint read "16"
      // and "0x10" alike. Node keeps a pointer, so keyText has to live as long as key.
      const nlohmann::json keyText = it.key();
      Node key(keyText, n.File(), set.Path() + "." + it.key());
      uint64_t offset = key.Uint();
      Node value(*it, n.File(), set.Path() + "." + it.key());
      // A bare number is one byte; an object gives the bytes in one of the data forms.
      std::vector<uint8_t> bytes;
      if (value.IsNumber()) {
        bytes.push_back((uint8_t)value.Uint(0xFF));
      } else {
        // Leaving out "set", "size" and "file" keeps patches one level deep.
        value.OnlyFields({"hex", "ascii", "ucs2", "u8", "u16", "u32", "u64", "u16_list"});
        bytes = ReadDataForms(value, dir);
      }
      // Subtracting after the first test avoids offset + size, which could wrap for a huge offset.
      // In 16-byte data, 4 bytes at offset 14 are refused because only 2 are left. Patches never
      // lengthen the data.
      if (offset > out.size() || bytes.size() > out.size() - offset)
        value.Fail("offset " + std::to_string(offset) + " with " + std::to_string(bytes.size()) +
                   " bytes lies past the end of the " + std::to_string(out.size()) + "-byte data");
      std::copy(bytes.begin(), bytes.end(), out.begin() + (ptrdiff_t)offset);
    }
  }
  return out;
}

// Takes names only; a number is refused by String(). "success" is in the table, so a caller that
// needs a failure has to rule it out itself, as the "faults" section does.
EFI_STATUS ReadStatus(const Node &n) {
  static const std::vector<std::pair<const char *, EFI_STATUS>> statuses = {
      {"success", EFI_SUCCESS},          {"not-found", EFI_NOT_FOUND},
      {"unsupported", EFI_UNSUPPORTED},  {"device-error", EFI_DEVICE_ERROR},
      {"not-ready", EFI_NOT_READY},      {"out-of-resources", EFI_OUT_OF_RESOURCES},
      {"invalid-parameter", EFI_INVALID_PARAMETER}, {"access-denied", EFI_ACCESS_DENIED},
      {"security-violation", EFI_SECURITY_VIOLATION}, {"aborted", EFI_ABORTED},
      {"already-started", EFI_ALREADY_STARTED}};
  const std::string s = n.String();
  for (const auto &e : statuses)
    if (s == e.first) return e.second;
  std::string list;
  for (const auto &e : statuses) list += std::string(list.empty() ? "" : ", ") + e.first;
  n.Fail("unknown status \"" + s + "\" (one of " + list + ")");
}

namespace {

// One table serves both directions, ReadMemoryType and MemoryTypeName, so a type added here can be
// read and printed.
const std::vector<std::pair<const char *, uint32_t>> &MemoryTypeNames() {
  static const std::vector<std::pair<const char *, uint32_t>> names = {
      {"reserved", EfiReservedMemoryType},
      {"loader-code", EfiLoaderCode},
      {"loader-data", EfiLoaderData},
      {"boot-services-code", EfiBootServicesCode},
      {"boot-services-data", EfiBootServicesData},
      {"runtime-services-code", EfiRuntimeServicesCode},
      {"runtime-services-data", EfiRuntimeServicesData},
      {"conventional", EfiConventionalMemory},
      {"unusable", EfiUnusableMemory},
      {"acpi-reclaim", EfiACPIReclaimMemory},
      {"acpi-nvs", EfiACPIMemoryNVS},
      {"memory-mapped-io", EfiMemoryMappedIO},
      {"memory-mapped-io-port-space", EfiMemoryMappedIOPortSpace},
      {"pal-code", EfiPalCode},
      {"persistent", EfiPersistentMemory},
  };
  return names;
}

}  // namespace

// The list of names is gathered while searching, so it is complete just when the loop finds no
// match and the message needs it.
uint32_t ReadMemoryType(const Node &n) {
  if (n.IsNumber()) return static_cast<uint32_t>(n.Uint(EfiPersistentMemory));
  const std::string s = n.String();
  std::string list;
  for (const auto &[name, value] : MemoryTypeNames()) {
    if (s == name) return value;
    list += std::string(list.empty() ? "" : ", ") + name;
  }
  n.Fail("unknown memory type \"" + s + "\" (one of " + list + ", or a number up to 14)");
}

// A type without a name is given as its decimal number.
std::string MemoryTypeName(uint32_t type) {
  for (const auto &[name, value] : MemoryTypeNames())
    if (value == type) return name;
  return std::to_string(type);
}

// Takes the first 16 bytes of the seed's SHA-256 digest, so the same seed gives the same GUID in
// every run without anything being stored. Changing a seed changes the identity derived from it.
EFI_GUID DerivedGuid(const std::string &seed) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(seed.data(), seed.size(), md, &n, EVP_sha256(), nullptr);
  EFI_GUID g;
  std::memcpy(&g, md, sizeof g);
  // The top four bits become the version: 0xABCD turns into 0x4BCD. The next line sets the two
  // variant bits in the same way, turning 0xFF into 0xBF.
  g.Data3 = (uint16_t)((g.Data3 & 0x0FFF) | 0x4000);  // version 4 layout
  g.Data4[0] = (uint8_t)((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// Data1 lies outside the version and variant bits, so all 32 bits come from the digest.
uint32_t DerivedNumber(const std::string &seed) {
  EFI_GUID g = DerivedGuid(seed);
  return g.Data1;
}

// Without a unit the value counts bytes. The unit is cut off the text first and the remaining
// digits follow the rules of Node::Uint, so "0x10 KiB" works and gives 16384.
uint64_t ReadByteSize(const Node &n, uint64_t max) {
  if (!n.IsString()) return n.Uint(max);
  std::string s = n.String();
  struct Unit {
    const char *name;
    uint64_t bytes;
  };
  // "B" must stay last: the other units end in B too, and an earlier match would leave "64 Mi" of
  // "64 MiB".
  static const Unit units[] = {{"TiB", 1ull << 40}, {"GiB", 1ull << 30}, {"MiB", 1ull << 20}, {"KiB", 1ull << 10}, {"B", 1}};
  uint64_t scale = 1;
  for (const Unit &u : units) {
    size_t len = std::strlen(u.name);
    if (s.size() > len && s.compare(s.size() - len, len, u.name) == 0) {
      scale = u.bytes;
      // "64 MiB" leaves "64 " here, and the spaces before the unit go next.
      s.erase(s.size() - len);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      break;
    }
  }
  // A temporary JSON string lets Node::Uint parse the digits; it must outlive the node made from
  // it. The catch below replaces the error, which would quote only the cut text, by one that shows
  // the whole value.
  nlohmann::json number = s;
  uint64_t v = 0;
  try {
    v = Node(number, n.File(), n.Path()).Uint();
  } catch (const DescriptionError &) {
    n.Fail("expected a size such as 4096, \"0x1000\" or \"64 MiB\" (B, KiB, MiB, GiB, TiB), found \"" + n.String() + "\"");
  }
  // Dividing max avoids an overflow in v * scale. With a limit of 1 GiB, "1 TiB" compares 1 with
  // 2^30 / 2^40 = 0 and is refused; a value that passes gives a product of at most max.
  if (v > max / scale) n.Fail("size " + n.String() + " is above the largest allowed, " + std::to_string(max) + " bytes");
  return v * scale;
}

// The length is checked in bytes, which equals characters once the loop has refused everything
// outside 0x20 to 0x7E.
std::string Ascii(const Node &n, size_t maxLength) {
  std::string s = n.String();
  if (s.size() > maxLength) n.Fail("longer than " + std::to_string(maxLength) + " characters");
  for (char c : s)
    if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) n.Fail("printable ASCII characters only");
  return s;
}

// Purely textual: an absolute or empty path comes back unchanged, and "disks/a.img" in "/m"
// becomes "/m/disks/a.img". Nothing is checked on the host.
std::string ResolvePath(const std::string &directory, const std::string &path) {
  if (path.empty() || path[0] == '/' || directory.empty()) return path;
  return directory + "/" + path;
}

// The number of single-character insertions, deletions and substitutions from A to B.
static size_t EditDistance(const std::string &a, const std::string &b) {
  // One row is enough: after round i, row[j] is the distance from the first i characters of A to
  // the first j of B. The initial row is the cost of building B from nothing.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      // Saved before it is overwritten, because it is the diagonal neighbour of the next column.
      // The minimum below weighs a deletion, an insertion and a substitution, which is free for
      // equal characters.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Checks existence, kind and size before opening, so that a wrong path is refused without reading
// from it.
std::vector<uint8_t> ReadHostFile(const Node &n, const std::string &path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Every failure says why, in the system's words (the errno text).
  auto why = [](int error) { return std::string(" (") + std::strerror(error) + ")"; };
  fs::file_status st = fs::status(path, ec);
  // ENOENT fills in when the status says the file is missing without setting an error code.
  if (ec || !fs::exists(st)) n.Fail("cannot read file \"" + path + "\"" + why(ec ? ec.value() : ENOENT));
  // A device or a pipe could be endless: only regular files are read.
  if (!fs::is_regular_file(st)) n.Fail("\"" + path + "\" is not a regular file");
  uint64_t size = fs::file_size(path, ec);
  if (ec) n.Fail("cannot read file \"" + path + "\"" + why(ec.value()));
  // Refused before reading, so an oversized file never gets loaded into memory.
  if (size > kMaxHostFileBytes) n.Fail("file \"" + path + "\" is larger than 256 MiB");
  // The stream doesn't report a cause itself. Clearing errno keeps a leftover from an earlier call
  // out of the message, and EIO is used when nothing was set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) n.Fail("cannot read file \"" + path + "\"" + why(errno != 0 ? errno : EIO));
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) n.Fail("cannot read file \"" + path + "\"" + why(errno != 0 ? errno : EIO));
  return out;
}

// Beside the data forms this lists "set", which ReadContent skips when it looks for the form
// because it only modifies one.
const std::vector<const char *> &ContentFields() {
  static const std::vector<const char *> fields = {"hex",  "ascii", "ucs2", "u8",   "u16",
                                                   "u32",  "u64",   "u16_list", "size", "set",
                                                   "file", "text",  "efi_application", "efi_driver", "efi_runtime_driver"};
  return fields;
}

// Adds generated images and plain text to the forms of ReadDataForms, and hands everything else on
// to it. The more general choice is made here first, since ReadDataForms doesn't know these extra
// fields.
std::vector<uint8_t> ReadContent(const Node &n, const std::string &dir) {
  const char *form = nullptr;
  for (const char *f : ContentFields()) {
    if (!n.Has(f) || std::string(f) == "set") continue;
    if (form != nullptr) n.Fail(std::string("give the contents in one form only, not both \"") + form + "\" and \"" + f + "\"");
    form = f;
  }
  if (form == nullptr)
    n.Fail("missing contents: give one of hex, ascii, ucs2, u8, u16, u32, u64, u16_list, size, file, text, "
           "efi_application, efi_driver, efi_runtime_driver");
  for (const GeneratedImage &g : kGeneratedImages) {
    if (std::string(form) != g.field) continue;
    if (n.Has("set")) n.Field("set").Fail("\"set\" patches data given by size, hex or file");
    std::string name = n.Field(g.field).String();
    // BuildEfiImage cuts a name to 255 characters, so two longer names with the same beginning
    // would give identical images; refusing them keeps different names different.
    if (name.empty() || name.size() > 255) n.Field(g.field).Fail("an image name has 1 to 255 characters");
    return BuildEfiImage(name, g.subsystem);
  }
  if (std::string(form) == "text") {
    if (n.Has("set")) n.Field("set").Fail("\"set\" patches data given by size, hex or file");
    std::string t = n.Field("text").String();
    // The bytes go in as they are, without the NUL that "ascii" adds and without its limit to
    // ASCII, which suits a text file on a disk.
    return std::vector<uint8_t>(t.begin(), t.end());
  }
  return ReadDataForms(n, dir);
}

namespace {

// Nesting deeper than this is refused: a machine description needs a handful of levels.
constexpr size_t kMaxNesting = 256;

// Where the parser is: one frame per open object or array, each holding only its own step of the
// JSON path (the whole path is built when an error names it), so memory stays linear in the
// input.
struct ParsePosition {
  struct Frame {
    bool array;
    // In an array, the index of the element being read, which is also the number already finished.
    size_t index;
    // In an object, the field read last, whose value is being parsed.
    std::string key;
    // The fields this object has given so far; an inner object has its own frame, so it may reuse
    // a name.
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;

  // The path of the element being read in the innermost open container.
  std::string ChildPath() const {
    // Frames run from the outermost inwards: an object at "disks", an array at index 1 and an
    // object at "image" give "$.disks[1].image".
    std::string path = "$";
    for (const Frame &f : frames) path += f.array ? "[" + std::to_string(f.index) + "]" : "." + f.key;
    return path;
  }
};

// A parser callback that refuses an object naming the same field twice (the parser would keep the
// last one and drop the first without a word), with the JSON path of the repeated field, and
// nesting deeper than kMaxNesting. It shares the position with the caller, which names the path
// of a value the parser itself refuses.
class DuplicateFieldCheck {
 public:
  DuplicateFieldCheck(const std::string &file, ParsePosition &position) : file_(file), position_(&position) {}

  // Called by the parser at each event. It always returns true, since false would drop the value
  // from the document; a refusal is thrown instead. DescriptionError is not one of the library's
  // exceptions, so it passes the handlers in ParseMachineDescription unchanged.
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
    using E = nlohmann::json::parse_event_t;
    std::vector<ParsePosition::Frame> &frames = position_->frames;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // Checked before the push, so 256 containers may be open at once and the next one is
        // refused, with the path where it starts.
        if (frames.size() >= kMaxNesting)
          throw DescriptionError(file_, position_->ChildPath(),
                                 "nested deeper than " + std::to_string(kMaxNesting) + " levels");
        frames.push_back(ParsePosition::Frame{event == E::array_start, 0, {}, {}});
        break;
      case E::key: {
        ParsePosition::Frame &f = frames.back();
        // The key is stored before the duplicate test, so that ChildPath names the repeated field.
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second)
          throw DescriptionError(file_, position_->ChildPath(), "the field is given twice");
        break;
      }
      case E::object_end:
      case E::array_end:
        // After the pop the innermost frame is the parent, and the container just closed counts as
        // one finished element of it.
        frames.pop_back();
        ElementDone();
        break;
      case E::value:
        ElementDone();
        break;
    }
    return true;
  }

 private:
  void ElementDone() {
    std::vector<ParsePosition::Frame> &frames = position_->frames;
    // Nothing is open after the top-level value, and an object moves on by its next key, so only
    // arrays count.
    if (!frames.empty() && frames.back().array) frames.back().index++;
  }

  const std::string &file_;
  // A pointer to the caller's position, because the parser works on a copy of this callback; a
  // position held by value would leave the caller with an empty one.
  ParsePosition *position_;
};

}  // namespace

// Names are checked at both levels before the first section reads, so a misspelt field is reported
// ahead of errors inside other fields. The file and directory are stored first because sections
// use them while reading.
MachineDescription ParseMachineDescription(const std::string &text, const std::string &file,
                                           const std::string &directory) {
  MachineDescription d;
  d.file = file;
  d.directory = directory;
  ParsePosition position;
  // The reader's text after its own "[json.exception...] " tag: where and what.
  auto readerText = [](const nlohmann::json::exception &e) {
    std::string what = e.what();
    // Turns "[json.exception.parse_error.101] parse error at ..." into "parse error at ...". Text
    // without the tag stays whole.
    if (size_t tag = what.find("] "); what.rfind("[json.exception", 0) == 0 && tag != std::string::npos)
      what.erase(0, tag + 2);
    return what;
  };
  try {
    d.document = nlohmann::json::parse(text, DuplicateFieldCheck(file, position));
  } catch (const nlohmann::json::parse_error &e) {
    // A syntax error is reported at "$", since the reader's own text says where in the input it
    // lies. This handler must stand before the one for the common base class.
    throw DescriptionError(file, "$", "not valid JSON: " + readerText(e));
  } catch (const nlohmann::json::out_of_range &e) {
    // A number no double holds (1e400, a million digits), refused where it stands.
    throw DescriptionError(file, position.ChildPath(), "a number out of range: " + readerText(e));
  } catch (const nlohmann::json::exception &e) {
    throw DescriptionError(file, position.ChildPath(), "not valid JSON: " + readerText(e));
  }
  // root and the nodes made from it point into d.document, which must not be changed while
  // sections read.
  Node root(d.document, file, "$");
  if (!root.IsObject()) root.Fail("a machine description is a JSON object");
  const std::vector<const Section *> sections = Sections();
  // Fields of the document and of its objects of sections ("platform"), each one a section's.
  std::map<std::string, std::vector<std::string>> children;
  std::set<std::string> topLevel;
  for (const Section *s : sections) {
    const size_t dot = s->path.find('.');
    // A section path is "field" or "parent.field". Without a dot, substr gets npos as its length
    // and takes the whole path.
    topLevel.insert(s->path.substr(0, dot));
    if (dot != std::string::npos) children[s->path.substr(0, dot)].push_back(s->path.substr(dot + 1));
  }
  for (auto it = d.document.begin(); it != d.document.end(); ++it) {
    if (topLevel.count(it.key()) != 0) continue;
    std::string known, closest;
    size_t closestDistance = 3;  // a name two edits away or nearer is offered
    for (const std::string &name : topLevel) {
      known += (known.empty() ? "" : ", ") + name;
      const size_t distance = EditDistance(it.key(), name);
      // Strictly smaller, so among equally near names the first in alphabetical order is offered.
      // A swap counts as two substitutions, so "cmso" still finds "cmos".
      if (distance < closestDistance) closestDistance = distance, closest = name;
    }
    throw DescriptionError(file, "$." + it.key(),
                           "unknown field" + (closest.empty() ? "" : " (did you mean \"" + closest + "\"?)") +
                               "; the known fields are " + known);
  }
  for (const auto &[parent, fields] : children) {
    if (!root.Has(parent.c_str())) continue;
    const Node n = root.Field(parent.c_str());
    if (!n.IsObject()) n.Fail(ObjectOfSectionsText(parent));
    std::vector<const char *> names;
    // The pointers refer to strings in `children`, which stays unchanged until OnlyFields is done.
    for (const std::string &f : fields) names.push_back(f.c_str());
    n.OnlyFields(names);
  }
  // Goes by the order of the sections, not of the JSON text, so a section may rely on what an
  // earlier one stored: "faults" looks up the disks already read. An absent field means the
  // section isn't called.
  for (const Section *s : sections) {
    const size_t dot = s->path.find('.');
    if (dot == std::string::npos) {
      if (root.Has(s->path.c_str())) s->read(root.Field(s->path.c_str()), d);
      continue;
    }
    const std::string parent = s->path.substr(0, dot), field = s->path.substr(dot + 1);
    if (!root.Has(parent.c_str())) continue;
    const Node p = root.Field(parent.c_str());
    if (p.Has(field.c_str())) s->read(p.Field(field.c_str()), d);
  }
  return d;
}

// The file's own directory, for ResolvePath: "a/m.json" gives "a", "m.json" gives ".", and
// "/m.json" keeps its slash and gives "/".
std::string DescriptionDirectory(const std::string &file) {
  const size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return file.substr(0, slash == 0 ? 1 : slash);
}

// Runs every section that has an apply step, whether or not its field was given. An exception
// leaves the machine partly set up, with the earlier sections already applied.
void ApplyMachineDescription(const MachineDescription &d, Machine &m) {
  for (const Section *s : Sections()) {
    if (!s->apply) continue;
    try {
      s->apply(d, m);
    } catch (const DescriptionError &) {
      throw;
    } catch (const std::exception &e) {
      // Errors from the machine's own models know nothing of the description, so they are given
      // the section's path. A DescriptionError already has a more exact one and passes through
      // above.
      throw DescriptionError(d.file, "$." + s->path, e.what());
    }
  }
}

// Null and the empty string differ: null means no name, "" a name of no characters.
std::optional<std::u16string> ReadControllerName(const Node &name) {
  if (name.IsNull()) return std::nullopt;
  std::u16string text;
  size_t at = 0;
  std::string why;
  // The kind test comes first because String() would fail with its own message; the second line
  // repeats it to choose the wording.
  if (!name.IsString() || !Utf8ToUcs2(name.String(), &text, &at, &why))
    name.Fail(name.IsString() ? "not UCS-2 text: " + why : "a controller name is a string or null");
  if (text.size() > 4096) name.Fail("a controller name of at most 4096 characters");
  return text;
}

// The parser's position and reason are put into the message, so that a fault in a long path can be
// found.
DevicePath ReadDevicePath(const Node &n) {
  const std::string text = n.String();
  DevicePath out;
  DevicePathTextError error;
  if (!ParseDevicePathText(text, &out, &error))
    n.Fail("device path \"" + text + "\" at character " + std::to_string(error.position) + ": " + error.reason);
  return out;
}

// Records who uses a path, so that two parts of the description cannot claim the same one. Storing
// n's JSON path lets the error name the earlier claimant, for example "$.disks[0].path".
void MachineDescription::ClaimDevicePath(const DevicePath &path, const Node &n) {
  for (const auto &e : claimedPaths)
    if (e.first == path) n.Fail("the device path of " + e.second + " already");
  claimedPaths.emplace_back(path, n.Path());
}

}  // namespace emu::desc

namespace emu::desc {
const std::string &DefaultMachineJson() {
  // The included text supplies the initialiser. The string is built at the first call and lives to
  // the end of the program, so the returned reference stays valid.
  static const std::string text =
#include "default_machine.inc"
      ;
  return text;
}
}  // namespace emu::desc

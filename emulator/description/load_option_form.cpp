// The "load_option" data form of a variable: an EFI_LOAD_OPTION written from its fields, with
// the firmware tags of options the boot selection driver maintains.
#include <sstream>

#include "emulator/description/device_path_parser.h"
#include "emulator/description/machine_description.h"

namespace emu::desc {

namespace {

constexpr uint32_t kFwOptionTag = 0x4F420000;
constexpr uint32_t kFwGroupTag = 0x4F470000;
constexpr uint32_t kFwNestedTag = 0x4F4E0000;

void PutLe(std::vector<uint8_t> &out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

struct AttributeName {
  const char *name;
  uint32_t bit;
};
constexpr AttributeName kOptionAttributes[] = {
    {"ACTIVE", 0x00000001}, {"FORCE_RECONNECT", 0x00000002}, {"HIDDEN", 0x00000008}, {"CATEGORY_APP", 0x00000100}};

uint32_t ReadOptionAttributes(const Node &n) {
  if (n.IsNumber()) return (uint32_t)n.Uint(0xFFFFFFFF);
  const std::string s = n.String();
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') return (uint32_t)n.Uint(0xFFFFFFFF);
  uint32_t v = 0;
  if (s.empty()) return v;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, '|')) {
    bool found = false;
    for (const AttributeName &a : kOptionAttributes)
      if (part == a.name) v |= a.bit, found = true;
    if (!found)
      n.Fail("unknown load option attribute \"" + part +
             "\" (use ACTIVE, FORCE_RECONNECT, HIDDEN, CATEGORY_APP joined by |, or a number)");
  }
  return v;
}

// Attributes, FilePathListLength, description and file path list.
std::vector<uint8_t> OptionHead(const Node &n) {
  std::vector<uint8_t> out;
  PutLe(out, n.Has("attributes") ? ReadOptionAttributes(n.Field("attributes")) : 0x1, 4);
  std::vector<uint8_t> list;
  const Node paths = n.Field("paths");
  for (const Node &p : paths.Items()) {
    DevicePath element = ReadDevicePath(p);
    list.insert(list.end(), element.begin(), element.end());
  }
  if (list.empty()) paths.Fail("a load option names at least one device path");
  if (list.size() > 0xFFFF) paths.Fail("the file path list is longer than 65535 bytes");
  PutLe(out, list.size(), 2);
  const std::u16string description = n.Has("description") ? n.Field("description").Ucs2() : std::u16string();
  for (char16_t c : description) {
    if (c == 0) n.Field("description").Fail("a description cannot hold a NUL character");
    PutLe(out, c, 2);
  }
  PutLe(out, 0, 2);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::vector<uint8_t> OptionalData(const Node &n, const std::string &dir) {
  if (!n.Has("optional_data")) return {};
  const Node d = n.Field("optional_data");
  if (!d.IsObject()) d.Fail("optional data is an object with one data form, such as {\"hex\": \"0102\"}");
  d.OnlyFields({"hex", "ascii", "ucs2", "u8", "u16", "u32", "u64", "u16_list", "size", "set", "file"});
  return ReadDataForms(d, dir);
}

}  // namespace

std::vector<uint8_t> ReadLoadOption(const Node &n, const std::string &dir) {
  if (!n.IsObject()) n.Fail("a load option is an object with attributes, description, paths, ...");
  n.OnlyFields({"attributes", "description", "paths", "firmware_tag", "members", "optional_data"});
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
      member.OnlyFields({"attributes", "description", "paths", "optional_data"});
      std::vector<uint8_t> nested = OptionHead(member);
      PutLe(nested, kFwOptionTag, 4);
      std::vector<uint8_t> own = OptionalData(member, dir);
      nested.insert(nested.end(), own.begin(), own.end());
      PutLe(out, kFwNestedTag, 4);
      PutLe(out, nested.size() + 8, 4);
      out.insert(out.end(), nested.begin(), nested.end());
    }
  }
  std::vector<uint8_t> own = OptionalData(n, dir);
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace emu::desc

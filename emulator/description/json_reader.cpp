/*
 * Gives typed, checked access to a parsed JSON document. A Node points at one value and carries
 * the file and path that lead to it; Field, At and Items make child nodes with a longer path, and
 * the typed readers check the JSON kind before they convert. A mismatch ends in Fail, which throws
 * DescriptionError, so callers need no error returns. Nodes don't own their JSON: the document
 * must outlive them and stay unchanged while they are used.
 */
#include "emulator/description/json_reader.h"

#include <cstdio>

#include "uefi/vendor_guids.h"

namespace emu::desc {

// The base class is initialised before the members, so the message is built from the three strings
// before they are moved from.
DescriptionError::DescriptionError(std::string file_, std::string path_, std::string reason_)
    : std::runtime_error(file_ + ": " + path_ + ": " + reason_),
      file(std::move(file_)),
      path(std::move(path_)),
      reason(std::move(reason_)) {}

void Node::Fail(const std::string &reason) const { throw DescriptionError(file_, path_, reason); }

namespace {
// Signed and unsigned integers share the default case, as "a number"; fractions are named apart
// because Uint refuses them.
const char *KindName(const nlohmann::json &j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_float: return "a fractional number";
    default: return "a number";
  }
}
}  // namespace

void Node::OnlyFields(std::initializer_list<const char *> known) const {
  OnlyFields(std::vector<const char *>(known));
}

// Fails on a value that is not an object, so a caller needs no IsObject check before it unless it
// wants its own message.
void Node::OnlyFields(const std::vector<const char *> &known) const {
  if (!j_->is_object()) Fail(std::string("expected an object, found ") + KindName(*j_));
  for (auto it = j_->begin(); it != j_->end(); ++it) {
    bool ok = false;
    for (const char *k : known) ok = ok || it.key() == k;
    if (!ok) {
      std::string list;
      for (const char *k : known) list += std::string(list.empty() ? "" : ", ") + k;
      // Thrown directly, not through Fail, so that the path names the unknown field itself and not
      // the object around it.
      throw DescriptionError(file_, path_ + "." + it.key(), "unknown field (known here: " + list + ")");
    }
  }
}

// Gives false for a value that is not an object instead of failing. A field whose value is null
// counts as present.
bool Node::Has(const char *field) const { return j_->is_object() && j_->contains(field); }

Node Node::Field(const char *field) const {
  if (!j_->is_object()) Fail(std::string("expected an object, found ") + KindName(*j_));
  auto it = j_->find(field);
  if (it == j_->end()) Fail(std::string("missing field \"") + field + "\"");
  return Node(*it, file_, path_ + "." + field);
}

size_t Node::Size() const {
  if (!j_->is_array()) Fail(std::string("expected an array, found ") + KindName(*j_));
  return j_->size();
}

Node Node::At(size_t index) const {
  if (!j_->is_array() || index >= j_->size()) Fail("index " + std::to_string(index) + " out of range");
  return Node((*j_)[index], file_, path_ + "[" + std::to_string(index) + "]");
}

// The kind check comes from Size in the loop condition, so an empty array gives an empty list
// while a non-array fails at the first test.
std::vector<Node> Node::Items() const {
  std::vector<Node> out;
  for (size_t i = 0; i < Size(); i++) out.push_back(At(i));
  return out;
}

std::string Node::String() const {
  if (!j_->is_string()) Fail(std::string("expected a string, found ") + KindName(*j_));
  return j_->get<std::string>();
}

bool Node::Bool() const {
  if (!j_->is_boolean()) Fail(std::string("expected true or false, found ") + KindName(*j_));
  return j_->get<bool>();
}

// Accepts a JSON integer or digits in a string; the string form lets a description write
// hexadecimal, which JSON numbers lack. Both end at the same check against max.
uint64_t Node::Uint(uint64_t max) const {
  uint64_t v = 0;
  if (j_->is_number_unsigned()) {
    v = j_->get<uint64_t>();
  } else if (j_->is_number_integer()) {
    int64_t s = j_->get<int64_t>();
    if (s < 0) Fail("expected a number of at least 0, found " + std::to_string(s));
    v = (uint64_t)s;
  } else if (j_->is_string()) {
    std::string s = j_->get<std::string>();
    // More than two characters are required, so a bare "0x" is read as decimal and refused at its
    // 'x'.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (s.size() == start) Fail("expected a number, found \"" + s + "\"");
    for (size_t i = start; i < s.size(); i++) {
      char c = s[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else Fail("expected a decimal or 0x-hexadecimal number, found \"" + s + "\"");
      uint64_t base = hex ? 16 : 10;
      // Tests before multiplying, so v never wraps. For decimal text, v = 1844674407370955161 may
      // still take the digit 5, giving UINT64_MAX, but with the digit 6 the limit drops to
      // 1844674407370955160 and the number is refused.
      if (v > (UINT64_MAX - d) / base) Fail("number \"" + s + "\" does not fit in 64 bits");
      v = v * base + d;
    }
  } else {
    Fail(std::string("expected a number, found ") + KindName(*j_));
  }
  if (v > max) Fail("value " + std::to_string(v) + " is above the largest allowed, " + std::to_string(max));
  return v;
}

EFI_GUID Node::Guid() const {
  std::string s = String();
  // Aliases are tried first and match in exact case; other text must parse as a GUID.
  for (const auto &a : GuidAliases())
    if (s == a.name) return *a.guid;
  EFI_GUID g;
  if (!ParseGuidText(s, &g)) {
    std::string names;
    for (const auto &a : GuidAliases()) names += std::string(names.empty() ? "" : ", ") + a.name;
    Fail("\"" + s + "\" is neither a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx) nor one of " + names);
  }
  return g;
}

std::vector<uint8_t> Node::Hex() const {
  std::string s = String();
  std::vector<uint8_t> out;
  // The pending high digit, or -1 between bytes. Blanks and ':' are skipped only in the latter
  // state, so "0A:1B" gives two bytes while "0 A" fails at character 1.
  int high = -1;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if ((c == ' ' || c == ':' || c == '\n' || c == '\t') && high < 0) continue;
    else Fail("not hexadecimal at character " + std::to_string(i) + " ('" + std::string(1, c) + "')");
    if (high < 0) {
      high = d;
    } else {
      out.push_back((uint8_t)(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) Fail("odd number of hexadecimal digits");
  return out;
}

// Builds the text aside and moves it to *out at the end, so a failure leaves *out untouched and
// sets *at and *why.
bool Utf8ToUcs2(const std::string &s, std::u16string *out, size_t *at, std::string *why) {
  std::u16string text;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    size_t n;
    auto fault = [&](size_t where, const char *reason) {
      *at = where;
      *why = reason;
      return false;
    };
    // The lead byte gives the length and the first bits. Three bytes carry at most 4 + 6 + 6 = 16
    // bits, so the cast to char16_t below is lossless. Example: E2 82 AC starts as 2, becomes
    // 0x82, then 0x20AC. Other lead bytes are refused.
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else return fault(i, "outside UCS-2");
    if (i + n > s.size()) return fault(i, "truncated UTF-8");
    for (size_t k = 1; k < n; k++) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return fault(i + k, "malformed UTF-8");
      cp = cp << 6 | (cc & 0x3F);
    }
    text.push_back((char16_t)cp);
    i += n;
  }
  *out = std::move(text);
  return true;
}

std::u16string Node::Ucs2() const {
  std::u16string out;
  size_t at = 0;
  std::string why;
  if (!Utf8ToUcs2(String(), &out, &at, &why)) {
    // Compares the reason text set by Utf8ToUcs2, so the two strings must be changed together.
    if (why == "outside UCS-2") Fail("character at byte " + std::to_string(at) + " is outside UCS-2");
    Fail(why + " at byte " + std::to_string(at));
  }
  return out;
}

// The fallback stands in for an absent field only; a present one of the wrong kind still fails.
// UintOr and BoolOr work alike, and UintOr doesn't check its fallback against max.
std::string Node::StringOr(const char *field, const std::string &fallback) const {
  return Has(field) ? Field(field).String() : fallback;
}
uint64_t Node::UintOr(const char *field, uint64_t fallback, uint64_t max) const {
  return Has(field) ? Field(field).Uint(max) : fallback;
}
bool Node::BoolOr(const char *field, bool fallback) const { return Has(field) ? Field(field).Bool() : fallback; }

std::string GuidText(const EFI_GUID &g) {
  // The text takes 36 characters and a NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Node::Guid returns the first match, so names must stay unique; its error message lists them in
// this order.
const std::vector<GuidAlias> &GuidAliases() {
  static const std::vector<GuidAlias> aliases = {
      {"global", &gEfiGlobalVariableGuid},
      {"capsule-vendor", &gCapsuleVendorGuid},
      {"capsule-report", &gEfiCapsuleReportGuid},
      {"fmp-capsule", &gEfiFirmwareManagementCapsuleIdGuid},
      {"bios-image", &gBiosImageTypeGuid},
      {"image-security", &gEfiImageSecurityDatabaseGuid},
      {"setup", &gSetupVariableGuid},
      {"sa-setup", &gSaSetupVariableGuid},
      {"pch-setup", &gPchSetupVariableGuid},
      {"platform", &gPlatformVariableGuid},
      {"fast-boot", &gFastBootVariableGuid},
      {"boot-flow", &gBootFlowVariableGuid},
      {"new-option-policy", &gNewOptionPolicyGuid},
      {"legacy-dev-order", &gLegacyDevOrderGuid},
      {"builtin-shell", &gBuiltinShellFileGuid},
      {"default-order-file", &gDefaultOrderFileGuid},
      {"default-order-section", &gDefaultOrderSectionGuid},
      {"default-legacy-dev-order", &gDefaultLegacyDevOrderGuid},
      {"default-boot-order", &gDefaultBootOrderGuid},
      {"trusted-console-hob", &gTrustedConsoleHobGuid},
      {"tds-config-hob", &gTdsConfigHobGuid},
      {"tds-platform-hob", &gTdsPlatformHobGuid},
      {"trusted-device", &gTrustedDeviceVariableGuid},
      {"gop-output", &gGopOutputVariableGuid},
      {"boot-state", &gBootStateVariableGuid},
      {"secure-boot-status", &gSecureBootStatusGuid},
      {"manufacture-key", &gManufactureKeyGuid},
      {"manufacture-mode", &gManufactureModeGuid},
      {"platform-config-change", &gPlatformConfigChangeGuid},
      {"secure-boot-setup", &gSecureBootSetupGuid},
      {"system-access", &gSystemAccessGuid},
  };
  return aliases;
}

}  // namespace emu::desc

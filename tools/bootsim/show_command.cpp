#include "tools/bootsim/show_command.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>

#include "emulator/description/json_reader.h"
#include "emulator/core/trace.h"
#include "emulator/core/variables.h"
#include "emulator/description/machine_description.h"
#include "emulator/platform/memory_type_information.h"
#include "tools/bootsim/firmware_text.h"
#include "tools/bootsim/input_file.h"
#include "tools/bootsim/json_text.h"
#include "tools/bootsim/run_command.h"
#include "tools/bootsim/signature_inputs.h"
#include "uefi/uefi.h"

namespace bootsim {

namespace {

constexpr uint32_t kFwOptionTag = 0x4F420000;
constexpr uint32_t kFwGroupTag = 0x4F470000;
constexpr uint32_t kFwNestedTag = 0x4F4E0000;


uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

nlohmann::ordered_json Error(const std::string &what, size_t offset) { return {{"error", what}, {"offset", offset}}; }

EFI_GUID GuidAt(const uint8_t *p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}

std::vector<std::string> AttributeNames(uint32_t a) {
  static const std::pair<uint32_t, const char *> names[] = {
      {0x00000001, "ACTIVE"}, {0x00000002, "FORCE_RECONNECT"}, {0x00000008, "HIDDEN"}, {0x00000100, "CATEGORY_APP"}};
  std::vector<std::string> out;
  for (const auto &[bit, name] : names)
    if (a & bit) out.push_back(name);
  return out;
}

// One EFI_LOAD_OPTION without its optional data: attributes, description, file path list.
// Returns the offset just after the file path list, or 0 with `out` holding the error.
size_t DecodeOptionHead(const uint8_t *p, size_t size, size_t base, nlohmann::ordered_json &out) {
  if (size < 6) {
    out = Error("shorter than the 6-byte load option header", base);
    return 0;
  }
  uint32_t attributes = Le32(p);
  uint16_t listLength = Le16(p + 4);
  out["attributes"] = attributes;
  out["attribute_names"] = AttributeNames(attributes);
  out["file_path_list_length"] = listLength;
  size_t at = 6;
  std::u16string description;
  for (;;) {
    if (size - at < 2) {
      out["error"] = "description is not NUL-terminated";
      out["offset"] = base + at;
      return 0;
    }
    char16_t c = Le16(p + at);
    at += 2;
    if (c == 0) break;
    description.push_back(c);
  }
  out["description"] = emu::Utf16ToUtf8(description);
  if (listLength > size - at) {
    out["error"] = "file path list runs past the end of the variable";
    out["offset"] = base + at;
    return 0;
  }
  // The list holds one or more whole device paths, each closed by End Entire.
  out["device_paths"] = nlohmann::ordered_json::array();
  if (listLength == 0) {
    out["error"] = "the file path list is empty: a load option names at least the device path it loads";
    out["offset"] = base + 4;
    return 0;
  }
  size_t pathStart = at, end = at + listLength;
  size_t node = at;
  while (node < end) {
    if (end - node < 4) {
      out["error"] = "device path node header cut off";
      out["offset"] = base + node;
      return 0;
    }
    size_t len = Le16(p + node + 2);
    if (len < 4 || len > end - node) {
      out["error"] = "device path node of length " + std::to_string(len) + " does not fit the list";
      out["offset"] = base + node;
      return 0;
    }
    node += len;
    if (p[node - len] == 0x7F && p[node - len + 1] == 0xFF) {
      out["device_paths"].push_back(FirmwareDevicePathText(p + pathStart, node - pathStart));
      pathStart = node;
    }
  }
  if (pathStart != end) {
    out["error"] = "the last device path of the list has no End Entire node";
    out["offset"] = base + pathStart;
    return 0;
  }
  // The firmware puts a marker path in front of an option whose device was absent at its last
  // boot, and takes it away when it loads the option again.
  static const uint8_t kMarkerHead[4] = {0x01, 0x04, 20, 0};
  const size_t first = end - listLength;
  out["absent_device_marker"] = listLength >= 24 && std::memcmp(p + first, kMarkerHead, 4) == 0 &&
                                GuidEqual(GuidAt(p + first + 4), gAbsentDeviceMarkerGuid) && p[first + 20] == 0x7F &&
                                p[first + 21] == 0xFF;
  return end;
}

nlohmann::ordered_json DecodeOptionAt(const uint8_t *p, size_t size, size_t base, int depth) {
  nlohmann::ordered_json out;
  size_t at = DecodeOptionHead(p, size, base, out);
  if (at == 0) return out;
  size_t tail = size - at;
  out["firmware_tag"] = nullptr;
  if (tail >= 4 && (Le32(p + at) == kFwOptionTag || Le32(p + at) == kFwGroupTag)) {
    bool group = Le32(p + at) == kFwGroupTag;
    out["firmware_tag"] = group ? "group" : "option";
    at += 4;
    if (group) {
      out["members"] = nlohmann::ordered_json::array();
      while (size - at > 8 && Le32(p + at) == kFwNestedTag) {
        uint32_t len = Le32(p + at + 4);
        if (len < 8 || len > size - at) {
          out["error"] = "nested option length " + std::to_string(len) + " does not fit";
          out["offset"] = base + at + 4;
          return out;
        }
        if (depth > 8) {
          out["error"] = "nested options deeper than 8 levels";
          out["offset"] = base + at;
          return out;
        }
        nlohmann::ordered_json nested = DecodeOptionAt(p + at + 8, len - 8, base + at + 8, depth + 1);
        out["members"].push_back(nested);
        at += len;
      }
    }
  }
  out["optional_data"] = HexText(p + at, size - at);
  return out;
}

std::string Text(const nlohmann::ordered_json &j, int indent = 0);

std::string CertificateSummary(const uint8_t *p, size_t n, nlohmann::ordered_json &entry) {
  const unsigned char *cursor = p;
  X509 *cert = d2i_X509(nullptr, &cursor, (long)n);
  if (cert == nullptr) return "not a DER certificate";
  auto name = [](X509_NAME *x) {
    char buf[512];
    X509_NAME_oneline(x, buf, sizeof buf);
    return std::string(buf);
  };
  entry["subject"] = name(X509_get_subject_name(cert));
  entry["issuer"] = name(X509_get_issuer_name(cert));
  X509_free(cert);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(p, n, digest);
  entry["sha256"] = HexText(digest, sizeof digest);
  return {};
}

struct SignatureType {
  const EFI_GUID *guid;
  const char *name;
  bool certificate;
};
const SignatureType kSignatureTypes[] = {
    {&gEfiCertX509Guid, "X509", true},           {&gEfiCertSha1Guid, "SHA1", false},
    {&gEfiCertSha224Guid, "SHA224", false},      {&gEfiCertSha256Guid, "SHA256", false},
    {&gEfiCertSha384Guid, "SHA384", false},      {&gEfiCertSha512Guid, "SHA512", false},
    {&gEfiCertRsa2048Guid, "RSA2048", false},    {&gEfiCertRsa2048Sha256Guid, "RSA2048_SHA256", false},
    {&gEfiCertRsa2048Sha1Guid, "RSA2048_SHA1", false}, {&gEfiCertX509Sha256Guid, "X509_SHA256", false},
    {&gEfiCertX509Sha384Guid, "X509_SHA384", false},   {&gEfiCertX509Sha512Guid, "X509_SHA512", false},
    {&gEfiCertPkcs7Guid, "PKCS7", false},
};

}  // namespace

nlohmann::ordered_json DecodeLoadOption(const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j = DecodeOptionAt(data.data(), data.size(), 0, 0);
  j["kind"] = "load-option";
  return j;
}

nlohmann::ordered_json DecodeOrder(const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "order";
  j["options"] = nlohmann::ordered_json::array();
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", Le16(data.data() + i));
    j["options"].push_back(buf);
  }
  if (data.size() % 2 != 0) {
    j["error"] = "odd size: the last byte is not part of an option number";
    j["offset"] = data.size() - 1;
  }
  return j;
}

// The BBS device types by name.
const char *BbsTypeName(uint32_t type) {
  switch (type) {
    case 1: return "floppy";
    case 2: return "hard-disk";
    case 3: return "cd-rom";
    case 4: return "pcmcia";
    case 5: return "usb";
    case 6: return "network";
    case 0x80: return "bev";
    default: return "unknown";
  }
}

nlohmann::ordered_json DecodeLegacyDevOrder(const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "legacy-device-order";
  j["groups"] = nlohmann::ordered_json::array();
  const uint8_t *p = data.data();
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 6) {
      j["error"] = "group header cut off: a group starts with a 4-byte type and a 2-byte length";
      j["offset"] = at;
      return j;
    }
    const uint32_t type = Le32(p + at);
    const uint16_t length = Le16(p + at + 4);
    if (length < 2 || length % 2 != 0 || length > data.size() - at - 4) {
      j["error"] = "group length " + std::to_string(length) +
                   (length > data.size() - at - 4 ? " runs past the end of the variable"
                                                  : " is not 2 and 2 bytes per entry");
      j["offset"] = at + 4;
      return j;
    }
    nlohmann::ordered_json group;
    group["type"] = type;
    group["type_name"] = BbsTypeName(type);
    group["entries"] = nlohmann::ordered_json::array();
    for (size_t e = at + 6; e < at + 4 + length; e += 2) {
      const uint16_t entry = Le16(p + e);
      const bool disabled = (entry & 0xFF00) == 0xFF00;
      group["entries"].push_back({{"bbs_index", disabled ? entry & 0xFF : entry}, {"disabled", disabled}});
    }
    j["groups"].push_back(group);
    at += 4 + length;
  }
  return j;
}

nlohmann::ordered_json DecodeNewOptionPolicy(const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "new-option-policy";
  // The firmware reads one byte; any other size counts as 0.
  const unsigned value = data.size() == 1 ? data[0] : 0;
  j["value"] = value;
  j["placement"] = value == 0 ? "where numbering puts them" : value == 1 ? "first" : value == 2 ? "last" : "keys from 0";
  if (data.size() != 1) {
    j["error"] = "NewOptionPolicy holds one byte, this one has " + std::to_string(data.size()) + ": read as 0";
    j["offset"] = std::min<size_t>(data.size(), 1);
  }
  return j;
}

nlohmann::ordered_json DecodeSignatureDatabase(const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "signature-database";
  j["lists"] = nlohmann::ordered_json::array();
  size_t at = 0;
  const uint8_t *p = data.data();
  while (at < data.size()) {
    if (data.size() - at < 28) {
      j["error"] = "signature list header cut off";
      j["offset"] = at;
      return j;
    }
    EFI_GUID type = GuidAt(p + at);
    uint32_t listSize = Le32(p + at + 16), headerSize = Le32(p + at + 20), sigSize = Le32(p + at + 24);
    nlohmann::ordered_json list;
    const SignatureType *known = nullptr;
    for (const auto &t : kSignatureTypes)
      if (GuidEqual(*t.guid, type)) known = &t;
    list["type"] = known != nullptr ? known->name : emu::GuidText(&type);
    list["list_size"] = listSize;
    list["header_size"] = headerSize;
    list["signature_size"] = sigSize;
    if (listSize < 28 || listSize > data.size() - at) {
      j["error"] = "list size " + std::to_string(listSize) + " does not fit the data";
      j["offset"] = at + 16;
      return j;
    }
    if (sigSize < 16 || headerSize > listSize - 28 || (listSize - 28 - headerSize) % sigSize != 0) {
      j["error"] = "signature size " + std::to_string(sigSize) + " and header size " + std::to_string(headerSize) +
                   " do not divide the list";
      j["offset"] = at + 20;
      return j;
    }
    list["entries"] = nlohmann::ordered_json::array();
    for (size_t e = at + 28 + headerSize; e < at + listSize; e += sigSize) {
      nlohmann::ordered_json entry;
      EFI_GUID owner = GuidAt(p + e);
      entry["owner"] = emu::GuidText(&owner);
      const uint8_t *body = p + e + 16;
      size_t bodySize = sigSize - 16;
      if (known != nullptr && known->certificate) {
        std::string problem = CertificateSummary(body, bodySize, entry);
        if (!problem.empty()) entry["error"] = problem;
      } else {
        entry["data"] = HexText(body, bodySize);
      }
      list["entries"].push_back(entry);
    }
    j["lists"].push_back(list);
    at += listSize;
  }
  return j;
}

// A memory type information array: 8-byte entries of type and pages, the last of type 15. The
// fault, if any, is the one the PEI side names when it falls back to its defaults.
nlohmann::ordered_json DecodeMemoryTypeInformation(const std::vector<uint8_t> &data) {
  constexpr size_t kEntry = sizeof(EFI_MEMORY_TYPE_INFORMATION);
  nlohmann::ordered_json j;
  j["kind"] = "memory-type-information";
  j["entries"] = nlohmann::ordered_json::array();
  size_t at = 0;
  for (; at + kEntry <= data.size(); at += kEntry) {
    const uint32_t type = Le32(data.data() + at);
    const uint32_t pages = Le32(data.data() + at + 4);
    if (type == MEMORY_TYPE_INFORMATION_END) {
      j["entries"].push_back({{"type", type}, {"type_name", "end"}});
      at += kEntry;
      break;
    }
    j["entries"].push_back({{"type", type}, {"type_name", emu::desc::MemoryTypeName(type)}, {"pages", pages}});
  }
  if (std::string problem = emu::MemoryTypeInformationProblem(data); !problem.empty()) {
    j["error"] = "the array " + problem;
    const size_t count = data.size() / kEntry;
    if (data.size() % kEntry != 0) j["offset"] = data.size() - data.size() % kEntry;
    else if (count > MEMORY_TYPE_INFORMATION_END + 1) j["offset"] = (MEMORY_TYPE_INFORMATION_END + 1) * kEntry;
    else j["offset"] = at;
  }
  return j;
}

nlohmann::ordered_json DecodeVariable(const std::string &name, const std::vector<uint8_t> &data) {
  // Lower-case digits too: the boot option readers fall back to "Boot%04x".
  static const std::regex option("^(Boot|Driver|SysPrep|PlatformRecovery)[0-9A-Fa-f]{4}$");
  static const std::regex order("^(Boot|Driver|SysPrep)Order$");
  static const std::regex database("^(db|dbx|dbt|dbr|KEK|PK)(Default)?$");
  nlohmann::ordered_json j;
  if (std::regex_match(name, option)) j = DecodeLoadOption(data);
  else if (std::regex_match(name, order)) j = DecodeOrder(data);
  else if (name == "LegacyDevOrder" || name == "OldLegacyDevOrder" || name == "DefaultLegacyDevOrder")
    j = DecodeLegacyDevOrder(data);
  else if (name == "DefaultBootOrder") j = DecodeOrder(data);
  else if (name == "NewOptionPolicy") j = DecodeNewOptionPolicy(data);
  else if (name == "MemoryTypeInformation" || name == "PreviousMemoryTypeInformation")
    j = DecodeMemoryTypeInformation(data);
  else if (name == "BootNext" || name == "BootCurrent") {
    // One option number: the firmware reads these with a 2-byte buffer, so any other size is unread.
    j = DecodeOrder(data);
    if (data.size() != 2) {
      j["error"] = name + " holds one 2-byte option number, this one has " + std::to_string(data.size()) +
                   (data.size() == 1 ? " byte" : " bytes");
      j["offset"] = std::min<size_t>(data.size(), 2);
    }
  }
  else if (std::regex_match(name, database)) {
    // A signed update (.auth) is what a writer hands to SetVariable: the lists follow its
    // authentication descriptor, which the variable keeps no copy of.
    const std::optional<size_t> descriptor =
        IsSignatureListSequence(data) ? std::nullopt : AuthenticationDescriptorSize(data);
    if (descriptor) {
      j = DecodeSignatureDatabase(std::vector<uint8_t>(data.begin() + static_cast<long>(*descriptor), data.end()));
      j["signed_update_descriptor_size"] = *descriptor;
      if (j.contains("offset")) j["offset"] = j["offset"].get<size_t>() + *descriptor;
    } else {
      j = DecodeSignatureDatabase(data);
    }
  }
  else j = {{"kind", "bytes"}, {"data", HexText(data.data(), data.size())}};
  nlohmann::ordered_json out;
  out["name"] = name;
  out["size"] = data.size();
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
  return out;
}

namespace {

std::string Text(const nlohmann::ordered_json &j, int indent) {
  std::string pad(indent, ' ');
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto &v = it.value();
    if (v.is_array()) {
      out += pad + it.key() + ":\n";
      for (const auto &e : v) {
        if (e.is_object()) out += pad + "  -\n" + Text(e, indent + 4);
        else out += pad + "  - " + (e.is_string() ? e.get<std::string>() : e.dump()) + "\n";
      }
    } else if (v.is_object()) {
      out += pad + it.key() + ":\n" + Text(v, indent + 2);
    } else {
      out += pad + it.key() + ": " + (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
    }
  }
  return out;
}

// True when the decoded data, or any part of it (a list, a nested option), names a fault.
bool HasError(const nlohmann::ordered_json &j) {
  if (j.is_object() && j.contains("error")) return true;
  for (const auto &v : j)
    if ((v.is_object() || v.is_array()) && HasError(v)) return true;
  return false;
}

struct ShowOptions {
  std::vector<std::string> files;
  std::string name;
  bool json = false;
};

int Show(const ShowOptions &opt) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  bool malformed = false;
  for (const std::string &file : opt.files) {
    std::string error;
    std::optional<std::vector<uint8_t>> read = ReadInputFile(file, &error);
    if (!read) {
      std::cerr << "bootsim: " << error << "\n";
      return kExitUsage;
    }
    const std::vector<uint8_t> &bytes = *read;
    std::string name = opt.name;
    std::vector<uint8_t> data = bytes;
    nlohmann::ordered_json head;
    if (name.empty()) {
      // efivarfs form: Name-GUID, four attribute bytes, then the data.
      std::string base = file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
      std::u16string varName;
      EFI_GUID guid;
      std::string why;
      if (!emu::VariableStore::ParseFileName(base, &varName, &guid, &why)) {
        std::cerr << "bootsim: " << file << ": " << why << " (give --name NAME for raw variable data)\n";
        return kExitUsage;
      }
      if (bytes.size() < 4) {
        std::cerr << "bootsim: " << file << ": shorter than the 4 attribute bytes of an efivarfs file\n";
        return kExitUsage;
      }
      name = emu::Utf16ToUtf8(varName);
      head["guid"] = emu::GuidText(&guid);
      head["variable_attributes"] = Le32(bytes.data());
      data.assign(bytes.begin() + 4, bytes.end());
    }
    // What the file is comes first, then what its data says.
    nlohmann::ordered_json decoded = DecodeVariable(name, data);
    nlohmann::ordered_json j;
    j["file"] = file;
    j["name"] = name;
    for (auto it = head.begin(); it != head.end(); ++it) j[it.key()] = it.value();
    for (auto it = decoded.begin(); it != decoded.end(); ++it)
      if (it.key() != "name") j[it.key()] = it.value();
    malformed = malformed || HasError(j);
    all.push_back(j);
  }
  if (opt.json) {
    std::cout << JsonText(all.size() == 1 ? all[0] : all) << "\n";
  } else {
    for (const auto &j : all) std::cout << Text(j, 0) << "\n";
  }
  return malformed ? 1 : 0;
}

}  // namespace

void AddShowCommand(CLI::App &app, int &exitCode) {
  auto opt = std::make_shared<ShowOptions>();
  CLI::App *show = app.add_subcommand("show", "Decode variable files the way the firmware reads them");
  show->add_option("files", opt->files, "Variable files (efivarfs form: Name-GUID, attributes, data)")
      ->required()
      ->check(CLI::ExistingFile);
  show->add_option("--name", opt->name, "The files hold raw variable data of this variable name");
  show->add_flag("--json", opt->json, "Print JSON");
  show->callback([opt, &exitCode]() { exitCode = Show(*opt); });
}

}  // namespace bootsim

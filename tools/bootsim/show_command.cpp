/*
 * Turns UEFI variable files into readable text or JSON and reports where their bytes are
 * malformed. Files and directories become a list of names; each file is split into attribute bytes
 * and data, and the variable's name picks the decoder that builds an ordered JSON object. Decoders
 * don't throw on bad bytes: they record `error` and `offset` beside what was decoded so far, and a
 * recursive search for `error` later decides the exit status. A second pass over the decoded set
 * joins order variables with the descriptions of their options, so it has to run after the last
 * file is decoded and before anything is printed.
 */
#include "tools/bootsim/show_command.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>

#include "emulator/description/json_reader.h"
#include "emulator/core/trace.h"
#include "emulator/core/variables.h"
#include "emulator/core/device_path.h"
#include "emulator/description/machine_description.h"
#include "emulator/platform/memory_type_information.h"
#include "tools/bootsim/input_file.h"
#include "tools/bootsim/json_text.h"
#include "tools/bootsim/run_command.h"
#include "tools/bootsim/signature_inputs.h"
#include "uefi/uefi.h"

namespace bootsim {

namespace {

// These are compared with values read by Le32, so in the data their low byte comes first. The
// first two stand directly after the file path list; the third opens each member record inside a
// group.
constexpr uint32_t kFwOptionTag = 0x4F420000;
constexpr uint32_t kFwGroupTag = 0x4F470000;
constexpr uint32_t kFwNestedTag = 0x4F4E0000;


// Reads by bytes, so `p` needs no alignment, but the caller must have checked that enough bytes
// remain. The top byte is cast before the shift because a promoted int would push a byte of 0x80
// or more into the sign bit.
uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

nlohmann::ordered_json Error(const std::string &what, size_t offset) { return {{"error", what}, {"offset", offset}}; }

// Copies instead of casting the pointer, since a GUID inside variable data can start at an odd
// address. The caller guarantees 16 readable bytes.
EFI_GUID GuidAt(const uint8_t *p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}

// Bits outside the table get no name here; they stay visible in the raw `attributes` number
// printed beside the names. For example 0x101 gives ACTIVE and CATEGORY_APP.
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
  // The fixed header is 4 bytes of attributes and 2 bytes of list length. Passing this check also
  // starts the invariant `at <= size`, which keeps the unsigned `size - at` below from wrapping.
  if (size < 6) {
    // Replaces the whole object, which is why callers add their own keys, such as `kind`, after
    // the decode. A return of 0 can't be mistaken for success, because a good head ends beyond its
    // 6-byte header.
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
  // Compared with the bytes left after the description, not with the whole size. With 60 bytes,
  // and a description that ends at 26, a list of up to 34 bytes fits.
  if (listLength > size - at) {
    out["error"] = "file path list runs past the end of the variable";
    out["offset"] = base + at;
    return 0;
  }
  // The list holds one or more whole device paths, each closed by End Entire.
  out["device_paths"] = nlohmann::ordered_json::array();
  // Offset 4 is the place of the length field itself, so the report points at the zero rather than
  // at the byte where a list would have begun.
  if (listLength == 0) {
    out["error"] = "the file path list is empty: a load option names at least the device path it loads";
    out["offset"] = base + 4;
    return 0;
  }
  size_t pathStart = at, end = at + listLength;
  // `node` walks single nodes while `pathStart` stays at the first node of the current path. Both
  // are absolute positions in `p`, and `pathStart` moves on just after an End Entire node.
  size_t node = at;
  while (node < end) {
    if (end - node < 4) {
      out["error"] = "device path node header cut off";
      out["offset"] = base + node;
      return 0;
    }
    size_t len = Le16(p + node + 2);
    // A length below 4 can't even cover the node's own header, and 0 would keep the walk on the
    // same node forever. The upper bound keeps the next read inside the list.
    if (len < 4 || len > end - node) {
      out["error"] = "device path node of length " + std::to_string(len) + " does not fit the list";
      out["offset"] = base + node;
      return 0;
    }
    node += len;
    // `node` has already moved past the node, so its type and subtype are read at `node - len`.
    // The text conversion then gets the path including its End Entire node.
    if (p[node - len] == 0x7F && p[node - len + 1] == 0xFF) {
      // A path whose nodes the firmware would misread (a node shorter than its fields, a file
      // name without its NUL) is named with the node's offset, not printed from guessed bytes.
      std::string text;
      emu::DpTextProblem problem;
      if (emu::DpTextOf(p + pathStart, node - pathStart, &text, &problem)) {
        out["device_paths"].push_back(text);
      } else {
        out["device_paths"].push_back(nullptr);
        // Keeps the first malformed path's message when several are bad. The walk goes on, because
        // node lengths were sound and the option's end is still known, so later paths and the
        // optional data are decoded too.
        if (!out.contains("error")) {
          out["error"] = "malformed device path: " + problem.what;
          out["offset"] = base + pathStart + problem.offset;
        }
      }
      pathStart = node;
    }
  }
  // Nodes were left over after the last End Entire, so the list doesn't finish on a closed path. A
  // list that ends exactly on one has `pathStart` equal to `end`.
  if (pathStart != end) {
    out["error"] = "the last device path of the list has no End Entire node";
    out["offset"] = base + pathStart;
    return 0;
  }
  // The firmware puts a marker path in front of an option whose device was absent at its last
  // boot, and takes it away when it loads the option again.
  static const uint8_t kMarkerHead[4] = {0x01, 0x04, 20, 0};
  // The marker is a 20-byte node (4-byte header, 16-byte GUID) followed by a 4-byte End Entire,
  // hence the minimum of 24. That length test must come first, since the later terms read up to
  // byte 21 of the list.
  const size_t first = end - listLength;
  out["absent_device_marker"] = listLength >= 24 && std::memcmp(p + first, kMarkerHead, 4) == 0 &&
                                GuidEqual(GuidAt(p + first + 4), gAbsentDeviceMarkerGuid) && p[first + 20] == 0x7F &&
                                p[first + 21] == 0xFF;
  return end;
}

// `base` is where `p` lies in the outermost variable and is added to reported offsets, so a fault
// in a nested option is still located from the variable's first byte. `depth` counts the nesting
// and bounds the recursion on crafted lengths.
nlohmann::ordered_json DecodeOptionAt(const uint8_t *p, size_t size, size_t base, int depth) {
  nlohmann::ordered_json out;
  // On failure the object already holds the fields read before the fault together with the error,
  // so it is returned as it is.
  size_t at = DecodeOptionHead(p, size, base, out);
  if (at == 0) return out;
  size_t tail = size - at;
  out["firmware_tag"] = nullptr;
  // The size test comes first because Le32 reads 4 bytes. Without a known tag `at` stays put and
  // the whole tail is shown as optional data.
  if (tail >= 4 && (Le32(p + at) == kFwOptionTag || Le32(p + at) == kFwGroupTag)) {
    bool group = Le32(p + at) == kFwGroupTag;
    out["firmware_tag"] = group ? "group" : "option";
    at += 4;
    if (group) {
      out["members"] = nlohmann::ordered_json::array();
      // A member record is a 4-byte tag, a 4-byte length and the option. The loop needs more than
      // 8 bytes left, so both fields can be read, and it stops at the first other tag, leaving
      // those bytes to the optional data.
      while (size - at > 8 && Le32(p + at) == kFwNestedTag) {
        // The length counts the record's own 8 bytes. With a length of 40 the nested option takes
        // the 32 bytes from `at + 8`, and the next record starts at `at + 40`. Below 8, `len - 8`
        // would wrap.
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
  // Whatever the tag and the members didn't consume. `at` can equal `size` here, which gives zero
  // bytes to print.
  out["optional_data"] = HexText(p + at, size - at);
  return out;
}

// The default for `indent` is given on this declaration, so the definition further down must not
// repeat it.
std::string Text(const nlohmann::ordered_json &j, int indent = 0);

// Returns an empty string on success, else the reason, which the caller stores in the entry. The
// names are copied into strings before the certificate is freed.
std::string CertificateSummary(const uint8_t *p, size_t n, nlohmann::ordered_json &entry) {
  // d2i_X509 advances the pointer it is given, so it gets a copy; `p` has to stay at the start for
  // the hash below.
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
  // Hashes the full signature body as stored in the list, not a re-encoded certificate, so bytes
  // that follow the DER structure change the digest.
  SHA256(p, n, digest);
  entry["sha256"] = HexText(digest, sizeof digest);
  return {};
}

// `certificate` marks types whose body is a DER certificate to be parsed for its names. The
// X509_SHA types hold a hash of a certificate, so they are false and print as hex like the plain
// hashes.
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

// Bytes 03 00 01 00 give "0003" and "0001", in stored order and with duplicates kept. A fifth byte
// is left out of the list and reported at offset 4. Empty data gives an empty list without an
// error.
nlohmann::ordered_json DecodeOrder(const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "order";
  j["options"] = nlohmann::ordered_json::array();
  // Written as `i + 1 < size` so that empty data doesn't wrap the unsigned size and an odd last
  // byte isn't read as half a number.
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

// Groups follow each other without padding. Those completed before a fault stay in the output,
// while the faulty one is left out because it is added after its checks.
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
    // The length counts itself but not the 4-byte type: two entries give 2 + 2 * 2 = 6, and the
    // group takes 10 bytes in all. The minimum of 2 means a group without entries, which is
    // accepted.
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
      // A high byte of 0xFF marks the entry as disabled and leaves the index in the low byte:
      // 0xFF02 is index 2, disabled, while 0x0002 is index 2, enabled.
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
    // Points at the first surplus byte when there are too many, or at 0, where the missing byte
    // belongs, when the variable is empty.
    j["offset"] = std::min<size_t>(data.size(), 1);
  }
  return j;
}

// A sequence of lists, each a 28-byte header (16-byte type GUID, three 4-byte sizes), an optional
// type header, and entries of one fixed size. A structural fault ends the decode with the earlier
// lists kept, since the next list can't be found without a sound size.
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
    // The lower bound makes `listSize - 28` below valid and guarantees that the outer loop
    // advances. The upper bound keeps the entry reads inside the data.
    if (listSize < 28 || listSize > data.size() - at) {
      j["error"] = "list size " + std::to_string(listSize) + " does not fit the data";
      j["offset"] = at + 16;
      return j;
    }
    // The order of the terms matters: `sigSize < 16` rules out a division by zero and an entry too
    // small for its owner GUID, and the header test keeps the subtraction from wrapping. Two
    // SHA-256 entries are 2 * (16 + 32) = 96 bytes, so with no type header the list size is 124.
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
        // A bad certificate marks its own entry and the walk goes on, because the entry size still
        // says where the next one starts.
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
  // The entries are listed whether or not the array is valid; validity is judged separately by
  // MemoryTypeInformationProblem over the same bytes. `at` outlives the loop because it can serve
  // as the fault's offset.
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
      // Steps past the end entry, so that `at` names the first byte behind it if the array is
      // faulted for another reason.
      at += kEntry;
      break;
    }
    j["entries"].push_back({{"type", type}, {"type_name", emu::desc::MemoryTypeName(type)}, {"pages", pages}});
  }
  if (std::string problem = emu::MemoryTypeInformationProblem(data); !problem.empty()) {
    j["error"] = "the array " + problem;
    const size_t count = data.size() / kEntry;
    // Chooses the place to point at: the start of a cut-off last entry (20 bytes give 16), else
    // the first entry beyond the largest allowed count, else the position where the walk above
    // stopped.
    if (data.size() % kEntry != 0) j["offset"] = data.size() - data.size() % kEntry;
    else if (count > MEMORY_TYPE_INFORMATION_END + 1) j["offset"] = (MEMORY_TYPE_INFORMATION_END + 1) * kEntry;
    else j["offset"] = at;
  }
  return j;
}

namespace {

// The option kind an order variable lists ("Boot" for BootOrder, BootNext, BootCurrent).
std::string OrderedKind(const std::string &name) {
  for (const char *k : {"Driver", "SysPrep"})
    if (name == std::string(k) + "Order") return k;
  // Also the answer for "DefaultBootOrder", whose numbers refer to Boot options.
  return "Boot";
}

// Adds names parallel to `options`: entry i of one belongs to entry i of the other, so "0003" in
// DriverOrder becomes "Driver0003". Show looks options up by these names.
void NameOptions(nlohmann::ordered_json &j, const std::string &variable) {
  // Created before the loop on purpose. An ordered JSON object stores its members in a vector, so
  // adding a key during the loop could move the `options` array being iterated.
  j["option_names"] = nlohmann::ordered_json::array();
  for (const auto &number : j["options"]) j["option_names"].push_back(OrderedKind(variable) + number.get<std::string>());
}

// Timeout: seconds the boot manager waits before it boots the first option.
nlohmann::ordered_json DecodeTimeout(const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "timeout";
  if (data.size() != 2) {
    j["error"] = "Timeout holds a 2-byte number of seconds, this one has " + std::to_string(data.size()) + " bytes";
    j["offset"] = std::min<size_t>(data.size(), 2);
    return j;
  }
  const unsigned seconds = Le16(data.data());
  j["seconds"] = seconds;
  // Other values get no `meaning`, just the number of seconds.
  if (seconds == 0xFFFF) j["meaning"] = "wait for a key";
  else if (seconds == 0) j["meaning"] = "boot at once";
  return j;
}

// A NUL-terminated ASCII string (PlatformLang "en-US", Lang "eng", and their code lists).
nlohmann::ordered_json DecodeAsciiText(const std::string &name, const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "text";
  std::string text;
  // The exits inside the loop are the first NUL and the first unprintable byte. Reaching the end
  // of the loop means there was no NUL, which includes empty data, reported at offset 0.
  for (size_t i = 0; i < data.size(); i++) {
    if (data[i] == 0) {
      j["text"] = text;
      if (i + 1 != data.size()) {
        j["error"] = "bytes after the terminating NUL";
        j["offset"] = i + 1;
      }
      if (name == "PlatformLangCodes" || name == "LangCodes") {
        j["languages"] = nlohmann::ordered_json::array();
        if (name == "LangCodes") {
          // LangCodes has no separators, just three letters per language: "engfra" gives "eng" and
          // "fra". One or two letters left over are not listed, though they still show in `text`.
          for (size_t at = 0; at + 3 <= text.size(); at += 3) j["languages"].push_back(text.substr(at, 3));
        } else {
          size_t at = 0;
          for (size_t semi; (semi = text.find(';', at)) != std::string::npos; at = semi + 1)
            j["languages"].push_back(text.substr(at, semi - at));
          // The last code has no semicolon after it, so it is added here. The test keeps a
          // trailing semicolon from adding an empty language.
          if (at < text.size()) j["languages"].push_back(text.substr(at));
        }
      }
      return j;
    }
    if (data[i] < 0x20 || data[i] >= 0x7F) {
      j["error"] = "not ASCII text: byte " + HexText(&data[i], 1);
      j["offset"] = i;
      return j;
    }
    text.push_back(static_cast<char>(data[i]));
  }
  j["text"] = text;
  j["error"] = "text without its terminating NUL";
  j["offset"] = data.size();
  return j;
}

// A multi-instance device path (ConIn, ConOut, ErrOut and their Dev forms): one text per instance.
nlohmann::ordered_json DecodeDevicePathVariable(const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "device-path";
  j["instances"] = nlohmann::ordered_json::array();
  // `start` is the first byte of the current instance and `at` the node being read. `entire`
  // reflects the last node seen, so after the loop it tells whether the path was properly closed.
  size_t start = 0, at = 0;
  bool entire = false;
  while (at < data.size()) {
    if (data.size() - at < 4) {
      j["error"] = "device path node header cut off";
      j["offset"] = at;
      return j;
    }
    const size_t len = Le16(&data[at + 2]);
    if (len < 4 || len > data.size() - at) {
      j["error"] = "device path node of length " + std::to_string(len) + " does not fit the variable";
      j["offset"] = at;
      return j;
    }
    // Subtype 0x01 ends one instance with another to follow; 0xFF ends the whole path.
    const bool end = data[at] == 0x7F && (data[at + 1] == 0xFF || data[at + 1] == 0x01);
    entire = end && data[at + 1] == 0xFF;
    at += len;
    if (!end) continue;
    // The instance is copied without its own end node and closed with an End Entire, because an
    // instance that ends in 7F 01 isn't a complete path by itself.
    std::vector<uint8_t> instance(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(at - len));
    instance.insert(instance.end(), {0x7F, 0xFF, 0x04, 0x00});
    std::string text;
    emu::DpTextProblem problem;
    if (emu::DpTextOf(instance.data(), instance.size(), &text, &problem)) {
      j["instances"].push_back(text);
    } else {
      j["instances"].push_back(nullptr);
      j["error"] = "malformed device path: " + problem.what;
      // The problem's offset counts from the start of the copied instance, so `start` converts it
      // to a position in the variable.
      j["offset"] = start + problem.offset;
      return j;
    }
    start = at;
    if (entire) break;
  }
  if (!entire) {
    j["error"] = "the path has no End Entire node";
    j["offset"] = start;
  } else if (at != data.size()) {
    j["error"] = "bytes after the End Entire node";
    j["offset"] = at;
  }
  return j;
}

// One-byte switches of the global variables.
nlohmann::ordered_json DecodeSwitch(const std::string &name, const std::vector<uint8_t> &data) {
  nlohmann::ordered_json j;
  j["kind"] = "switch";
  if (data.size() != 1) {
    j["error"] = name + " holds one byte, this one has " + std::to_string(data.size());
    j["offset"] = std::min<size_t>(data.size(), 1);
    return j;
  }
  j["value"] = data[0];
  // Just the value 1 counts as on; a byte such as 2 shows as off, with `value` keeping what was
  // stored.
  j["on"] = data[0] == 1;
  return j;
}

}  // namespace

// Chooses by name alone and expects the data without attribute bytes. The `kind` set by the
// decoders is read later: Show looks for "load-option" and VariableText for "bytes", so these
// strings must stay in step.
nlohmann::ordered_json DecodeVariable(const std::string &name, const std::vector<uint8_t> &data) {
  // Lower-case digits too: the boot option readers fall back to "Boot%04x".
  static const std::regex option("^(Boot|Driver|SysPrep|PlatformRecovery)[0-9A-Fa-f]{4}$");
  static const std::regex order("^(Boot|Driver|SysPrep)Order$");
  static const std::regex database("^(db|dbx|dbt|dbr|KEK|PK)(Default)?$");
  nlohmann::ordered_json j;
  if (std::regex_match(name, option)) j = DecodeLoadOption(data);
  else if (std::regex_match(name, order)) {
    j = DecodeOrder(data);
    NameOptions(j, name);
  }
  else if (name == "LegacyDevOrder" || name == "OldLegacyDevOrder" || name == "DefaultLegacyDevOrder")
    j = DecodeLegacyDevOrder(data);
  else if (name == "DefaultBootOrder") {
    j = DecodeOrder(data);
    NameOptions(j, name);
  }
  else if (name == "Timeout") j = DecodeTimeout(data);
  else if (name == "PlatformLang" || name == "PlatformLangCodes" || name == "Lang" || name == "LangCodes")
    j = DecodeAsciiText(name, data);
  else if (name == "ConIn" || name == "ConOut" || name == "ErrOut" || name == "ConInDev" || name == "ConOutDev" ||
           name == "ErrOutDev")
    j = DecodeDevicePathVariable(data);
  else if (name == "SecureBoot" || name == "SetupMode" || name == "AuditMode" || name == "DeployedMode")
    j = DecodeSwitch(name, data);
  else if (name == "NewOptionPolicy") j = DecodeNewOptionPolicy(data);
  else if (name == "MemoryTypeInformation" || name == "PreviousMemoryTypeInformation")
    j = DecodeMemoryTypeInformation(data);
  else if (name == "BootNext" || name == "BootCurrent") {
    // One option number: the firmware reads these with a 2-byte buffer, so any other size is unread.
    j = DecodeOrder(data);
    NameOptions(j, name);
    // Replaces the odd-size message DecodeOrder may have left with one that fits a single number.
    // For 4 bytes both numbers are still listed and the offset is 2, the first byte too many.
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
      // The decoder saw a copy that starts after the descriptor, so its offset is moved back to
      // count from the start of the given data: a fault at 16 behind a 1000-byte descriptor is
      // reported at 1016.
      if (j.contains("offset")) j["offset"] = j["offset"].get<size_t>() + *descriptor;
    } else {
      j = DecodeSignatureDatabase(data);
    }
  }
  else j = {{"kind", "bytes"}, {"data", HexText(data.data(), data.size())}};
  // Rebuilt instead of extended, because an ordered object prints its keys in insertion order and
  // the name and size should come first.
  nlohmann::ordered_json out;
  out["name"] = name;
  out["size"] = data.size();
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
  return out;
}

namespace {

// Nested objects are indented by 2, and objects inside an array by 4 below a line with a dash.
// Strings print without quotes; other scalars use their JSON form, so a device path that could not
// be converted shows as null.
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
  // Empty means that each file has to name its variable itself, in the efivarfs form.
  std::string name;
  bool json = false;
};

// Opaque data longer than this prints as a hex dump with offsets in the text report.
constexpr size_t kInlineHexBytes = 32;

// Prints 16 bytes a row. A short last row is filled with three blanks per missing byte so that its
// ASCII column stays aligned: 40 bytes make rows 000000, 000010 and 000020, the last with 8 bytes
// and 8 fillers.
std::string HexDump(const std::vector<uint8_t> &data, const std::string &pad) {
  std::string out;
  char line[96];
  for (size_t at = 0; at < data.size(); at += 16) {
    int n = std::snprintf(line, sizeof line, "%s%06zx ", pad.c_str(), at);
    std::string text = line;
    std::string ascii;
    for (size_t i = at; i < at + 16; i++) {
      if (i < data.size()) {
        n = std::snprintf(line, sizeof line, " %02x", data[i]);
        ascii.push_back(data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.');
      } else {
        n = std::snprintf(line, sizeof line, "   ");
      }
      text.append(line, static_cast<size_t>(n));
    }
    out += text + "  " + ascii + "\n";
  }
  return out;
}

// What the text report prints for one variable: order variables by option name (with the
// option's description when the same directory holds it), large opaque data as a hex dump.
std::string VariableText(nlohmann::ordered_json j, const std::vector<uint8_t> &data) {
  std::string tail;
  if (j.contains("option_names")) {
    nlohmann::ordered_json names = j["option_names"];
    nlohmann::ordered_json descriptions = j.contains("option_descriptions") ? j["option_descriptions"] : nullptr;
    j.erase("option_names");
    j.erase("option_descriptions");
    nlohmann::ordered_json shown = nlohmann::ordered_json::array();
    for (size_t i = 0; i < names.size(); i++) {
      std::string line = names[i].get<std::string>();
      // Descriptions are matched by index, and a null marks an option that wasn't found, which
      // then prints by name alone.
      if (descriptions.is_array() && i < descriptions.size() && descriptions[i].is_string())
        line += "  " + descriptions[i].get<std::string>();
      shown.push_back(line);
    }
    // Assigning to the existing key keeps its place in the output, so the named lines appear where
    // the bare numbers were.
    j["options"] = shown;
  }
  if (j.value("kind", "") == "bytes" && data.size() > kInlineHexBytes) {
    j.erase("data");
    tail = "data:\n" + HexDump(data, "  ");
  }
  return Text(j, 0) + tail;
}

// Variable attributes as an efivarfs file starts with them: boot-service access and no bits
// beyond the defined ones.
bool PlausibleAttributes(uint32_t a) { return (a & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 && (a & ~0x7Fu) == 0; }

// `data` is what the decoder was given, so without any attribute bytes that were stripped. It is
// kept beside the JSON for the hex dump of large opaque variables.
struct Shown {
  nlohmann::ordered_json json;
  std::vector<uint8_t> data;
};

// One file: its efivarfs name and attribute bytes, or raw data of the variable --name names.
// Returns false (with the message written) when the file cannot be shown at all.
bool ShowFile(const std::string &file, const std::string &givenName, Shown *out) {
  std::string error;
  std::optional<std::vector<uint8_t>> read = ReadInputFile(file, &error);
  if (!read) {
    std::cerr << "bootsim: " << error << "\n";
    return false;
  }
  const std::vector<uint8_t> &bytes = *read;
  // Without a slash the whole argument is the base name; the efivarfs name is parsed from that
  // part alone, so directory names don't matter.
  const std::string base = file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
  std::u16string varName;
  EFI_GUID guid;
  std::string why;
  const bool efivarfs = emu::VariableStore::ParseFileName(base, &varName, &guid, &why);
  std::string name = givenName;
  std::vector<uint8_t> data = bytes;
  nlohmann::ordered_json head;
  static const std::regex database("^(db|dbx|dbt|dbr|KEK|PK)(Default)?$");
  if (efivarfs) {
    const std::string fileName = emu::Utf16ToUtf8(varName);
    // An efivarfs file says whose variable it is; another name would read its attribute bytes as data.
    if (!name.empty() && name != fileName) {
      std::cerr << "bootsim: " << file << ": the efivarfs file of " << fileName << ", not of " << name
                << " (drop --name, or give the raw data in a file named otherwise)\n";
      return false;
    }
    name = fileName;
    head["guid"] = emu::GuidText(&guid);
    // The size test has to come first, since Le32 reads 4 bytes. The tests that follow run in
    // order of preference: attribute bytes, then a bare signature list, and raw data just when
    // --name confirmed the name.
    const bool attributes = bytes.size() >= 4 && PlausibleAttributes(Le32(bytes.data()));
    if (attributes) {
      head["variable_attributes"] = Le32(bytes.data());
      // From here on sizes and fault offsets count from the first data byte, so offset 0 in the
      // report is byte 4 of the file.
      data.assign(bytes.begin() + 4, bytes.end());
    } else if (std::regex_match(name, database) && IsSignatureListSequence(bytes)) {
      // A signature list saved under an efivarfs name (as key tools name their output): the lists
      // start at byte 0, without attribute bytes.
      head["form"] = "raw signature list without attribute bytes";
    } else if (givenName.empty()) {
      std::cerr << "bootsim: " << file << ": "
                << (bytes.size() < 4 ? "shorter than the 4 attribute bytes of an efivarfs file"
                                     : "its first 4 bytes (" + HexText(bytes.data(), 4) +
                                           ") are no variable attributes: not an efivarfs file")
                << " (give --name " << name << " to read it as raw data)\n";
      return false;
    } else {
      head["form"] = "raw data";
    }
  } else if (name.empty()) {
    std::cerr << "bootsim: " << file << ": " << why << " (give --name NAME for raw variable data)\n";
    return false;
  }
  // What the file is comes first, then what its data says.
  nlohmann::ordered_json decoded = DecodeVariable(name, data);
  nlohmann::ordered_json j;
  j["file"] = file;
  j["name"] = name;
  for (auto it = head.begin(); it != head.end(); ++it) j[it.key()] = it.value();
  for (auto it = decoded.begin(); it != decoded.end(); ++it)
    if (it.key() != "name") j[it.key()] = it.value();
  out->json = std::move(j);
  out->data = std::move(data);
  return true;
}

// The variable files of an efivarfs directory, by name; the store's own bookkeeping files
// (names starting with '.') are not variables.
std::optional<std::vector<std::string>> DirectoryFiles(const std::string &dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code forms report a failure instead of throwing. If the directory can't be opened,
  // the loop body doesn't run and the message is written below. Subdirectories are not entered.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !it->is_regular_file(ec)) continue;
    files.push_back(it->path().string());
  }
  if (ec) {
    std::cerr << "bootsim: " << dir << ": " << ec.message() << "\n";
    return std::nullopt;
  }
  // Directory iteration has no defined order; sorting makes the output repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Returns 0 when everything decoded cleanly, 1 when a fault was found or a file was passed over,
// and kExitUsage when the input can't be used. Results are printed at the end, so a usage error
// leaves standard output empty.
int Show(const ShowOptions &opt) {
  std::vector<std::string> files;
  bool directory = false;
  for (const std::string &f : opt.files) {
    std::error_code ec;
    if (!std::filesystem::is_directory(f, ec)) {
      files.push_back(f);
      continue;
    }
    if (!opt.name.empty()) {
      std::cerr << "bootsim: " << f << ": a directory holds efivarfs files, each named for its variable: --name "
                << "is for one file of raw data\n";
      return kExitUsage;
    }
    std::optional<std::vector<std::string>> inside = DirectoryFiles(f);
    if (!inside) return kExitUsage;
    files.insert(files.end(), inside->begin(), inside->end());
    // Also decides the shape of the JSON: once a directory was given the result is an array even
    // if it holds a single variable.
    directory = true;
  }
  std::vector<Shown> shown;
  bool malformed = false;
  for (const std::string &file : files) {
    Shown s;
    if (!ShowFile(file, opt.name, &s)) {
      // In a directory a file that is no variable is named and passed over.
      if (directory) {
        malformed = true;
        continue;
      }
      return kExitUsage;
    }
    malformed = malformed || HasError(s.json);
    shown.push_back(std::move(s));
  }
  // Order variables name their options with the descriptions of those shown beside them.
  for (Shown &s : shown) {
    if (!s.json.contains("option_names")) continue;
    nlohmann::ordered_json descriptions = nlohmann::ordered_json::array();
    bool any = false;
    for (const auto &option : s.json["option_names"]) {
      // Starts as null and is added even when nothing matched, which keeps the descriptions
      // aligned with `option_names`. If several shown files match, the last one supplies the text.
      nlohmann::ordered_json description = nullptr;
      for (const Shown &o : shown)
        if (o.json.value("kind", "") == "load-option" && o.json.value("guid", "") == s.json.value("guid", "") &&
            o.json["name"] == option && o.json.contains("description"))
          description = o.json["description"];
      any = any || !description.is_null();
      descriptions.push_back(description);
    }
    if (any) s.json["option_descriptions"] = descriptions;
  }
  if (opt.json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const Shown &s : shown) all.push_back(s.json);
    std::cout << JsonText(all.size() == 1 && !directory ? all[0] : all) << "\n";
  } else {
    for (const Shown &s : shown) std::cout << VariableText(s.json, s.data) << "\n";
  }
  return malformed ? 1 : 0;
}

}  // namespace

void AddShowCommand(CLI::App &app, int &exitCode) {
  // Shared with the callback because parsing happens after this function has returned, and the
  // parser writes into these fields then. `exitCode` is captured by reference, so the caller's
  // variable must outlive the parse.
  auto opt = std::make_shared<ShowOptions>();
  CLI::App *show = app.add_subcommand("show", "Decode variable files the way the firmware reads them");
  show->add_option("files", opt->files,
                   "Variable files (efivarfs form: Name-GUID, attributes, data), or directories of them")
      ->required()
      ->check(CLI::ExistingPath);
  show->add_option("--name", opt->name,
                   "The file holds raw variable data of this variable name (an efivarfs file: its own name only)");
  show->add_flag("--json", opt->json, "Print JSON");
  show->callback([opt, &exitCode]() { exitCode = Show(*opt); });
}

}  // namespace bootsim

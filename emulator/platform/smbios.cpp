/*
 * Emulates the firmware's SMBIOS protocol over a per-machine list of raw structures. The table
 * comes from a "platform.smbios" section, either as a dump file or as records assembled here, and
 * AddSmbios copies it into a model and installs the protocol. The four protocol entry points then
 * read and change that model's list directly, tracing each call. A structure is held as its exact
 * table bytes, header, formatted area and strings together, so a string edit rebuilds the whole
 * structure. SmbiosModel::Table takes a snapshot with the firmware's changes in it, and SmbiosDump
 * turns such a table back into a file that ParseSmbiosDump accepts.
 */
#include "emulator/platform/smbios.h"

#include <cstring>
#include <stdexcept>

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

// Type, length and a two-byte handle, which the length byte of a structure counts along with the
// formatted area.
constexpr size_t kHeader = 4;
constexpr size_t kStringMax = 64;  // SMBIOS_STRING_MAX_LENGTH of PI
constexpr uint8_t kEndOfTable = 127;
// Where SmbiosDump puts the first structure: the 0x18-byte entry point is followed by eight zero
// bytes.
constexpr size_t kTableOffset = 0x20;

// Table fields are little-endian and may be unaligned, so they are put together byte by byte: 34
// 12 reads as 0x1234.
uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t *p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const uint8_t *p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

// The sum is kept modulo 256; a block that carries its own checksum byte is intact when the result
// is 0.
uint8_t Checksum(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

std::string At(size_t offset) { return "at offset " + std::to_string(offset) + ": "; }

// The structures of a table of Length bytes at Table; false with the fault.
bool ParseStructures(const uint8_t *table, size_t length, size_t base, std::vector<SmbiosStructure> *out,
                     std::string *error) {
  // Each length is compared with what is left after `at`, so no read passes the table's end.
  // `base` only shifts the offsets in messages, making them positions in the dump. Structures read
  // before a fault stay in `out`.
  size_t at = 0;
  while (at < length) {
    // The comma expression stores the message first and then yields false, here and in the returns
    // below.
    if (length - at < kHeader) return *error = At(base + at) + "a structure header runs past the table", false;
    const uint8_t formatted = table[at + 1];
    if (formatted < kHeader) return *error = At(base + at) + "a structure shorter than its header", false;
    if (formatted > length - at) return *error = At(base + at) + "a formatted area runs past the table", false;
    // The search starts after the formatted area because that area may itself hold zero pairs.
    // With a 4-byte header followed by "A" and two NULs, `end` goes from 4 to 5 and the structure
    // is 7 bytes long.
    size_t end = at + formatted;
    // The strings end with two NUL bytes (a structure without strings has just those two).
    while (end + 1 < length && !(table[end] == 0 && table[end + 1] == 0)) end++;
    if (end + 1 >= length) return *error = At(base + at) + "unterminated strings", false;
    end += 2;
    out->push_back({std::vector<uint8_t>(table + at, table + end)});
    // The end-of-table structure is kept in the list, and bytes after it are ignored even when
    // `length` covers them.
    if (table[at] == kEndOfTable) break;
    at = end;
  }
  return true;
}

// The strings of a structure, in order.
std::vector<std::string> Strings(const SmbiosStructure &s) {
  std::vector<std::string> out;
  // Byte 1 is the length of the formatted area, hence the offset of the first string. A NUL there
  // means the structure has no strings.
  size_t at = s.bytes[1];
  while (at < s.bytes.size() && s.bytes[at] != 0) {
    const char *text = reinterpret_cast<const char *>(s.bytes.data() + at);
    out.emplace_back(text);
    at += out.back().size() + 1;
  }
  return out;
}

// Type, handle and formatted area are carried over unchanged. String numbers inside the formatted
// area remain right only if `strings` keeps its order and count.
SmbiosStructure Rebuild(const SmbiosStructure &s, const std::vector<std::string> &strings) {
  std::vector<uint8_t> formatted(s.bytes.begin() + kHeader, s.bytes.begin() + s.bytes[1]);
  return MakeSmbiosStructure(s.Type(), s.Handle(), formatted, strings);
}

// The firmware passes back the address of the model's `protocol` member, so the cast holds only
// while that member is at the very start of SmbiosModel.
SmbiosModel &Model(const EFI_SMBIOS_PROTOCOL *This) {
  return *reinterpret_cast<SmbiosModel *>(const_cast<EFI_SMBIOS_PROTOCOL *>(This));
}

SmbiosStructure *Find(SmbiosModel &s, uint16_t handle) {
  for (auto &r : s.structures)
    if (r.Handle() == handle) return &r;
  return nullptr;
}

// Common exit of the calls that may change the table: it adds the call to the platform record as
// well as ending the trace. GetNext returns through `call` directly, so enumeration stays out of
// that record.
EFI_STATUS Done(SmbiosModel &s, Call &call, const char *member, const std::string &args, EFI_STATUS status) {
  RecordPlatformCall(*s.machine, "smbios", member, args, StatusName(status));
  return call.Ret(status);
}

EFI_STATUS EFIAPI Add(const EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE, EFI_SMBIOS_HANDLE *Handle,
                      EFI_SMBIOS_TABLE_HEADER *Record) {
  SmbiosModel &s = Model(This);
  Call call(TraceKind::kProtocol, "Smbios.Add", Handle ? Hex(*Handle) : "NULL");
  if (Handle == nullptr || Record == nullptr) return Done(s, call, "Add", "", EFI_INVALID_PARAMETER);
  const std::string args = "type " + std::to_string(Record->Type) + ", handle " + Hex(*Handle);
  if (Record->Length < kHeader) return Done(s, call, "Add", args, EFI_INVALID_PARAMETER);
  uint16_t handle = *Handle;
  // The reserved value asks for a handle to be chosen: the lowest free one, so with 0, 1 and 3 in
  // use the new structure gets 2.
  if (handle == SMBIOS_HANDLE_PI_RESERVED) {
    handle = 0;
    while (Find(s, handle) != nullptr) handle++;
  } else if (Find(s, handle) != nullptr) {
    return Done(s, call, "Add", args, EFI_ALREADY_STARTED);
  }
  // The caller's record: the formatted area, then strings up to the double NUL.
  const auto *bytes = reinterpret_cast<const uint8_t *>(Record);
  size_t end = Record->Length;
  while (!(bytes[end] == 0 && bytes[end + 1] == 0)) end++;
  // The copy takes in both closing NULs, and the model keeps no pointer to the caller's record.
  SmbiosStructure added{std::vector<uint8_t>(bytes, bytes + end + 2)};
  // The final handle is written into the copy, low byte first, since Find reads handles from the
  // bytes; the caller's header is left as it was.
  added.bytes[2] = static_cast<uint8_t>(handle);
  added.bytes[3] = static_cast<uint8_t>(handle >> 8);
  s.structures.push_back(std::move(added));
  *Handle = handle;
  return Done(s, call, "Add", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI UpdateString(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle,
                               EFI_SMBIOS_STRING_NUMBER *StringNumber, CHAR8 *String) {
  SmbiosModel &s = Model(This);
  // Built before the argument checks, so each pointer is tested here and a rejected call still
  // shows which one was NULL.
  const std::string args = (Handle ? Hex(*Handle) : "NULL") + ", " + (StringNumber ? std::to_string(*StringNumber) : "NULL") +
                           ", " + (String ? "\"" + std::string(String) + "\"" : "NULL");
  Call call(TraceKind::kProtocol, "Smbios.UpdateString", args);
  if (Handle == nullptr || StringNumber == nullptr || String == nullptr)
    return Done(s, call, "UpdateString", args, EFI_INVALID_PARAMETER);
  SmbiosStructure *r = Find(s, *Handle);
  if (r == nullptr) return Done(s, call, "UpdateString", args, EFI_INVALID_PARAMETER);
  const std::string text(String);
  // Exactly 64 characters are accepted; 65 give EFI_UNSUPPORTED.
  if (text.size() > kStringMax) return Done(s, call, "UpdateString", args, EFI_UNSUPPORTED);
  std::vector<std::string> strings = Strings(*r);
  // String numbers count from 1, as in the table itself: number 2 is strings[1], and 0 stands for
  // no string.
  if (*StringNumber == 0 || *StringNumber > strings.size()) return Done(s, call, "UpdateString", args, EFI_NOT_FOUND);
  // Logged before the replacement below, while the old text is still in `strings`.
  s.changes.push_back({r->Handle(), r->Type(), *StringNumber, strings[*StringNumber - 1], text});
  strings[*StringNumber - 1] = text;
  *r = Rebuild(*r, strings);
  return Done(s, call, "UpdateString", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Remove(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE Handle) {
  SmbiosModel &s = Model(This);
  Call call(TraceKind::kProtocol, "Smbios.Remove", Hex(Handle));
  for (auto it = s.structures.begin(); it != s.structures.end(); ++it)
    if (it->Handle() == Handle) {
      // Erasing invalidates the iterator, so the function returns without advancing it.
      s.structures.erase(it);
      return Done(s, call, "Remove", Hex(Handle), EFI_SUCCESS);
    }
  return Done(s, call, "Remove", Hex(Handle), EFI_INVALID_PARAMETER);
}

// `*Handle` is the cursor: the reserved value starts at the front, any other resumes after the
// structure with that handle, whatever its type. Over handles 4 and 9, successive calls give 4, 9,
// then EFI_NOT_FOUND with the cursor reset to the reserved value. The returned record points into
// the model's own bytes, so it must not be used after that structure is updated or removed.
EFI_STATUS EFIAPI GetNext(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TYPE *Type,
                          EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *Producer) {
  SmbiosModel &s = Model(This);
  const std::string args = (Handle ? Hex(*Handle) : "NULL") + ", " + (Type ? std::to_string(*Type) : "any type");
  Call call(TraceKind::kProtocol, "Smbios.GetNext", args);
  if (Handle == nullptr || Record == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  auto it = s.structures.begin();
  if (*Handle != SMBIOS_HANDLE_PI_RESERVED) {
    while (it != s.structures.end() && it->Handle() != *Handle) ++it;
    // An unknown handle ends the call with the cursor untouched, unlike reaching the end of the
    // list.
    if (it == s.structures.end()) return call.Ret(EFI_NOT_FOUND);
    ++it;
  }
  for (; it != s.structures.end(); ++it) {
    if (Type != nullptr && it->Type() != *Type) continue;
    *Handle = it->Handle();
    *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(it->bytes.data());
    if (Producer != nullptr) *Producer = nullptr;
    return call.Ret(EFI_SUCCESS);
  }
  *Handle = SMBIOS_HANDLE_PI_RESERVED;
  return call.Ret(EFI_NOT_FOUND);
}

struct SmbiosSlot {
  SmbiosModel *model = nullptr;
};

// ---- "platform.smbios" ------------------------------------------------------------------------

SmbiosTable ReadSection(const desc::Node &n, const desc::MachineDescription &d) {
  n.OnlyFields({"dump", "records", "version"});
  // Equal answers mean both fields or neither, and both cases are refused.
  if (n.Has("dump") == n.Has("records")) n.Fail("give the table as one of \"dump\" (a dmidecode --dump-bin file) or \"records\"");
  SmbiosTable t;
  if (n.Has("dump")) {
    const desc::Node f = n.Field("dump");
    // A relative path is resolved against the directory of the machine description.
    const std::vector<uint8_t> bytes = desc::ReadHostFile(f, desc::ResolvePath(d.directory, f.String()));
    std::string error;
    if (!ParseSmbiosDump(bytes, &t, &error)) f.Fail("not an SMBIOS dump: " + error);
    return t;
  }
  // Without a version the defaults of SmbiosTable stand; a dump brings its version in its entry
  // point.
  if (n.Has("version")) {
    const std::string v = n.Field("version").String();
    unsigned major = 0, minor = 0;
    if (std::sscanf(v.c_str(), "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255)
      n.Field("version").Fail("a version such as \"3.2\"");
    t.major = static_cast<uint8_t>(major);
    t.minor = static_cast<uint8_t>(minor);
  }
  for (const desc::Node &r : n.Field("records").Items()) {
    r.OnlyFields({"type", "handle", "formatted", "strings"});
    std::vector<std::string> strings;
    if (r.Has("strings"))
      for (const desc::Node &sn : r.Field("strings").Items()) {
        strings.push_back(sn.String());
        // An empty string would read as the end of the string list, and an embedded NUL would
        // split one string into two, shifting the numbers of those after it.
        if (strings.back().empty() || strings.back().find('\0') != std::string::npos)
          sn.Fail("an SMBIOS string is not empty and holds no NUL");
      }
    const std::vector<uint8_t> formatted = r.Has("formatted") ? r.Field("formatted").Hex() : std::vector<uint8_t>{};
    // The length byte holds at most 255, and the header takes 4 of that.
    if (formatted.size() > 251) r.Field("formatted").Fail("a formatted area of at most 251 bytes after the header");
    const auto handle = static_cast<uint16_t>(r.Field("handle").Uint(0xFEFF));
    // Handles must be unique because lookups stop at the first match: with two structures numbered
    // 5, GetNext resuming from 5 would return the second one again and again.
    for (const SmbiosStructure &s : t.structures)
      if (s.Handle() == handle) r.Field("handle").Fail("handle " + std::to_string(handle) + " given twice");
    t.structures.push_back(
        MakeSmbiosStructure(static_cast<uint8_t>(r.Field("type").Uint(255)), handle, formatted, strings));
  }
  return t;
}

void ApplySection(const SmbiosTable &t, Machine &m, const desc::MachineDescription &) { AddSmbios(m, t); }

// Initializing this constant registers the section at program start; its value is not read.
[[maybe_unused]] const bool kSection =
    desc::RegisterModelSection<SmbiosTable>("platform.smbios", desc::SectionOrder::kPlatform, ReadSection, ApplySection);

}  // namespace

// Lays out the header, the formatted area, then each string with its NUL and one closing NUL. Type
// 1, handle 0x0100, formatted 01 02 and the string "A" give 01 06 00 01 01 02 41 00 00. Throws
// std::invalid_argument when the area is too long or a string contains a NUL.
SmbiosStructure MakeSmbiosStructure(uint8_t type, uint16_t handle, const std::vector<uint8_t> &formatted,
                                    const std::vector<std::string> &strings) {
  if (formatted.size() > 251) throw std::invalid_argument("an SMBIOS formatted area of at most 251 bytes");
  SmbiosStructure s;
  s.bytes = {type, static_cast<uint8_t>(kHeader + formatted.size()), static_cast<uint8_t>(handle),
             static_cast<uint8_t>(handle >> 8)};
  s.bytes.insert(s.bytes.end(), formatted.begin(), formatted.end());
  for (const std::string &text : strings) {
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("an SMBIOS string with a NUL");
    s.bytes.insert(s.bytes.end(), text.begin(), text.end());
    s.bytes.push_back(0);
  }
  // With strings, the last one's NUL and the closing NUL make the required pair; without any, both
  // must be added here.
  if (strings.empty()) s.bytes.push_back(0);
  s.bytes.push_back(0);
  return s;
}

// Takes a 64-bit or a 32-bit entry point at offset 0 and treats its table address as an offset
// into the file. On failure `table` may already hold the version and some structures.
bool ParseSmbiosDump(const std::vector<uint8_t> &dump, SmbiosTable *table, std::string *error) {
  const uint8_t *p = dump.data();
  uint64_t address = 0, length = 0;
  if (dump.size() >= 0x18 && std::memcmp(p, "_SM3_", 5) == 0) {
    const uint8_t epLength = p[6];
    // The length comes from the file, so it is bounded before the checksum reads that many bytes.
    if (epLength < 0x18 || epLength > dump.size()) return *error = At(6) + "entry point length", false;
    if (Checksum(p, epLength) != 0) return *error = At(5) + "entry point checksum", false;
    table->major = p[7];
    table->minor = p[8];
    length = U32(p + 12);
    address = U64(p + 16);
  } else if (dump.size() >= 0x1F && std::memcmp(p, "_SM_", 4) == 0) {
    const uint8_t epLength = p[5];
    if (epLength < 0x1E || epLength > dump.size()) return *error = At(5) + "entry point length", false;
    if (Checksum(p, epLength) != 0) return *error = At(4) + "entry point checksum", false;
    if (std::memcmp(p + 0x10, "_DMI_", 5) != 0) return *error = At(0x10) + "no _DMI_ anchor", false;
    // The part from the _DMI_ anchor on has a checksum of its own, over the 15 bytes from 0x10 to
    // 0x1E.
    if (Checksum(p + 0x10, 15) != 0) return *error = At(0x15) + "intermediate checksum", false;
    table->major = p[6];
    table->minor = p[7];
    length = U16(p + 0x16);
    address = U32(p + 0x18);
  } else {
    return *error = At(0) + "no _SM3_ or _SM_ entry point anchor", false;
  }
  // Testing the address first keeps the subtraction from wrapping, and address + length is never
  // formed, as it could overflow. In a 100-byte file with the table at 32, a length of 68 passes
  // and 69 fails.
  if (address > dump.size() || length > dump.size() - address)
    return *error = "the table (" + std::to_string(length) + " bytes at " + std::to_string(address) +
                    ") lies outside the file of " + std::to_string(dump.size()) + " bytes",
           false;
  table->structures.clear();
  return ParseStructures(p + address, length, address, &table->structures, error);
}

// Writes a 64-bit entry point whatever kind the table was read from, with the structures' bytes
// following unchanged.
std::vector<uint8_t> SmbiosDump(const SmbiosTable &table) {
  std::vector<uint8_t> body;
  for (const SmbiosStructure &s : table.structures) body.insert(body.end(), s.bytes.begin(), s.bytes.end());
  std::vector<uint8_t> out(kTableOffset, 0);
  std::memcpy(out.data(), "_SM3_", 5);
  out[6] = 0x18;
  out[7] = table.major;
  out[8] = table.minor;
  out[10] = 1;  // entry point revision: SMBIOS 3.0
  const uint32_t max = static_cast<uint32_t>(body.size());
  // Copied in host byte order, which matches the little-endian reads in ParseSmbiosDump on a
  // little-endian host.
  std::memcpy(out.data() + 12, &max, 4);
  const uint64_t address = kTableOffset;
  std::memcpy(out.data() + 16, &address, 8);
  // Computed last, while byte 5 is still zero, so that the 0x18 bytes sum to 0. A sum of 0x30
  // stores 0xD0; a sum of 0 gives 0x100, which the cast turns into 0.
  out[5] = static_cast<uint8_t>(0x100 - Checksum(out.data(), 0x18));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The structures are copied, so later protocol calls do not alter the returned table.
SmbiosTable SmbiosModel::Table() const {
  SmbiosTable t;
  t.major = protocol.MajorVersion;
  t.minor = protocol.MinorVersion;
  t.structures.assign(structures.begin(), structures.end());
  return t;
}

SmbiosModel *AddSmbios(Machine &m, const SmbiosTable &table) {
  auto *s = m.Make<SmbiosModel>();
  s->machine = &m;
  s->structures.assign(table.structures.begin(), table.structures.end());
  // The version is part of the interface the firmware sees, and Table() reads it back from there.
  s->protocol = {Add, UpdateString, Remove, GetNext, table.major, table.minor};
  m.Ext<SmbiosSlot>().model = s;
  // Installed last, once the machine, structures and function pointers that the entry points use
  // are set.
  m.Install(&s->handle, gEfiSmbiosProtocolGuid, &s->protocol);
  return s;
}

// Gives the model most recently added to this machine, or null while the slot still has its
// initial value.
SmbiosModel *FindSmbios(Machine &m) { return m.Ext<SmbiosSlot>().model; }

}  // namespace emu

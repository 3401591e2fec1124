/*
 * Keeps HII package lists in memory for the emulated machine and serves them through the HII
 * database and string protocols. ParseHiiPackageList checks a raw list and splits it into a
 * record, and ParseStringPackage turns each string package into a map from id to text. The
 * protocol functions reach the shared HiiDatabaseModel through their This pointer, look a record
 * up by handle, and report a status for each call. AddHiiDatabase must run before the protocols
 * can be used; RemoveHiiDatabase takes them away again when the machine description turns them
 * off.
 */
#include "emulator/platform/hii_database.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

// String block types (33.3.6.2).
enum : uint8_t {
  kSibtEnd = 0x00,
  kSibtStringScsu = 0x10,
  // The font variants carry one font identifier byte ahead of the text, or ahead of the count when
  // the block holds a run of strings.
  kSibtStringScsuFont = 0x11,
  kSibtStringsScsu = 0x12,
  kSibtStringsScsuFont = 0x13,
  kSibtStringUcs2 = 0x14,
  kSibtStringUcs2Font = 0x15,
  kSibtStringsUcs2 = 0x16,
  kSibtStringsUcs2Font = 0x17,
  kSibtDuplicate = 0x20,
  kSibtSkip2 = 0x21,
  kSibtSkip1 = 0x22,
  // The three extended kinds differ in the width of their length field: 1, 2 or 4 bytes.
  kSibtExt1 = 0x30,
  kSibtExt2 = 0x31,
  kSibtExt4 = 0x32,
};

// The fixed part of EFI_HII_STRING_PACKAGE_HDR: header, HdrSize, StringInfoOffset,
// LanguageWindow[16], LanguageName; the language text follows.
constexpr size_t kStringHeaderFixed = 4 + 4 + 4 + 32 + 2;

// Every layout error leaves the parsers as std::invalid_argument, which the protocol functions
// turn into EFI_INVALID_PARAMETER.
[[noreturn]] void Bad(const std::string &why) { throw std::invalid_argument(why); }

// A bounds-checked cursor over one string package. The invariant is at <= size: each read calls
// Need before it touches a byte, and code that sets at directly has to check the new position
// first. The bytes are borrowed, so the package must outlive the reader.
struct Reader {
  const uint8_t *p;
  size_t size;
  size_t at = 0;
  void Need(size_t n, const char *what) const {
    // Comparing with the remaining room, not at + n with size, keeps a large n from wrapping
    // around; this relies on at never passing size.
    if (n > size - at) Bad(std::string(what) + " runs past the end of the string package");
  }
  uint8_t U8(const char *what) {
    Need(1, what);
    return p[at++];
  }
  uint16_t U16(const char *what) {
    Need(2, what);
    // Built byte by byte, low byte first, because text and counts can start at odd offsets after
    // one-byte fields.
    uint16_t v = static_cast<uint16_t>(p[at] | p[at + 1] << 8);
    at += 2;
    return v;
  }
  uint32_t U32(const char *what) {
    Need(4, what);
    uint32_t v;
    // memcpy, since the field may be unaligned.
    std::memcpy(&v, p + at, 4);
    at += 4;
    return v;
  }
  std::u16string Ucs2(const char *what) {
    std::u16string s;
    for (;;) {
      // Characters are taken one 16-bit unit at a time up to the terminating zero; text without a
      // terminator ends in Need's exception when the package runs out.
      const uint16_t c = U16(what);
      if (c == 0) return s;
      s += static_cast<char16_t>(c);
    }
  }
  // SCSU text without tags: ASCII and the Latin-1 characters of the initial window.
  std::u16string Scsu(const char *what) {
    std::u16string s;
    for (;;) {
      const uint8_t c = U8(what);
      if (c == 0) return s;
      // Tab, line feed and carriage return stand for themselves in SCSU. Other bytes below 0x20
      // are tags that change how later bytes decode, so reading on past one would give wrong text.
      if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D)
        Bad(std::string(what) + ": SCSU tag byte 0x" + Hex(c) + " (only the ASCII form is read)");
      s += static_cast<char16_t>(c);
    }
  }
};

// Reads the header, then walks the string blocks with one running id counter. Ids are not stored
// in the package: a string's id follows from how many strings and skips come before it, so no
// block may be dropped silently. Returns only at an end block; anything malformed throws.
HiiStringPackage ParseStringPackage(const uint8_t *pkg, size_t length) {
  // The fixed part is 46 bytes, and the language needs at least its NUL, so 47 is the smallest
  // length that makes the header reads below valid.
  if (length < kStringHeaderFixed + 1) Bad("string package shorter than its header");
  uint32_t hdrSize, infoOffset;
  std::memcpy(&hdrSize, pkg + 4, 4);
  std::memcpy(&infoOffset, pkg + 8, 4);
  if (hdrSize < kStringHeaderFixed + 1 || hdrSize > length) Bad("string package HdrSize " + std::to_string(hdrSize) + " out of range");
  // The blocks must start after the header and inside the package, which also gives the reader a
  // valid starting position.
  if (infoOffset < hdrSize || infoOffset >= length) Bad("string package StringInfoOffset out of range");
  HiiStringPackage out;
  out.languageName = static_cast<EFI_STRING_ID>(pkg[44] | pkg[45] << 8);
  const uint8_t *lang = pkg + kStringHeaderFixed;
  const size_t langRoom = hdrSize - kStringHeaderFixed;
  // The search stops at HdrSize, so a missing NUL cannot draw the string blocks into the language
  // text.
  const void *nul = std::memchr(lang, 0, langRoom);
  if (nul == nullptr) Bad("string package language is not closed inside the header");
  out.languages.assign(reinterpret_cast<const char *>(lang), static_cast<const uint8_t *>(nul) - lang);
  // Tests the part before the first semicolon, so ";fr" is refused as well as an empty text.
  if (out.Primary().empty()) Bad("string package without a language");
  for (char c : out.languages)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) Bad("string package language is not printable ASCII");

  Reader r{pkg, length, infoOffset};
  // Wider than EFI_STRING_ID so that it can hold 0x10000, the state after id 0xFFFF has been used,
  // without wrapping to 0. Ids start at 1; 0 is never given out.
  uint32_t next = 1;  // the id the next string gets
  // Takes the text by value, so a duplicate block can pass a string that already lives in the map.
  auto add = [&](std::u16string text, std::optional<uint8_t> font) {
    if (next > 0xFFFF) Bad("string ids run past 0xFFFF");
    out.strings[static_cast<EFI_STRING_ID>(next)] = HiiString{std::move(text), font};
    next++;
  };
  for (;;) {
    const uint8_t type = r.U8("block type");
    switch (type) {
      case kSibtEnd:
        // Trailing skips count too: two strings followed by a skip of 3 leave next at 6 and lastId
        // at 5. A package without strings or skips gets lastId 0.
        out.lastId = static_cast<EFI_STRING_ID>(next - 1);
        return out;
      case kSibtStringScsu: add(r.Scsu("SCSU string"), std::nullopt); break;
      case kSibtStringScsuFont: {
        const uint8_t font = r.U8("font identifier");
        add(r.Scsu("SCSU string"), font);
        break;
      }
      case kSibtStringsScsu:
      case kSibtStringsScsuFont: {
        std::optional<uint8_t> font;
        // One font identifier covers the whole run and comes before the count. A count of 0 adds
        // nothing.
        if (type == kSibtStringsScsuFont) font = r.U8("font identifier");
        const uint16_t count = r.U16("string count");
        for (uint16_t i = 0; i < count; i++) add(r.Scsu("SCSU string"), font);
        break;
      }
      case kSibtStringUcs2: add(r.Ucs2("UCS-2 string"), std::nullopt); break;
      case kSibtStringUcs2Font: {
        const uint8_t font = r.U8("font identifier");
        add(r.Ucs2("UCS-2 string"), font);
        break;
      }
      case kSibtStringsUcs2:
      case kSibtStringsUcs2Font: {
        std::optional<uint8_t> font;
        if (type == kSibtStringsUcs2Font) font = r.U8("font identifier");
        const uint16_t count = r.U16("string count");
        for (uint16_t i = 0; i < count; i++) add(r.Ucs2("UCS-2 string"), font);
        break;
      }
      case kSibtDuplicate: {
        const uint16_t of = r.U16("duplicated string id");
        // Only strings already read can be found, so a duplicate may refer backwards but not
        // forwards. It gets an id of its own along with the copied text and font.
        auto it = out.strings.find(of);
        if (it == out.strings.end()) Bad("duplicate of string " + std::to_string(of) + ", which comes later or not at all");
        add(it->second.text, it->second.font);
        break;
      }
      // Skipped ids get no map entry: with next at 5, a skip of 3 makes the following string
      // number 8.
      case kSibtSkip2: next += r.U16("skip count"); break;
      case kSibtSkip1: next += r.U8("skip count"); break;
      case kSibtExt1:
      case kSibtExt2:
      case kSibtExt4: {
        // BlockType2, then the length of the whole block (font blocks and others: no string).
        const size_t start = r.at - 1;
        r.U8("extended block type");
        const uint32_t blockLength = type == kSibtExt1 ? r.U8("block length")
                                     : type == kSibtExt2 ? r.U16("block length")
                                                         : r.U32("block length");
        // The length counts from the block's first byte, so it must cover at least the fields just
        // read: 3, 4 or 6 bytes for the three kinds. For example, a kSibtExt2 block at offset 60
        // with length 10 leaves the cursor at 64 after its fields, and the next block starts at
        // 70. The lower bound also guarantees that the loop moves forward.
        if (blockLength < r.at - start || blockLength > length - start) Bad("extended block length out of range");
        r.at = start + blockLength;
        break;
      }
      default: Bad("unknown string block type 0x" + Hex(type));
    }
    // Checked after each block because skips advance the counter without going through add.
    // Exactly 0x10000 is allowed: it means that id 0xFFFF was the last one used or skipped.
    if (next > 0x10000) Bad("string ids run past 0xFFFF");
  }
}

// Case-insensitive comparison of language tags (RFC 4646 tags ignore case).
bool SameLanguage(const std::string &a, const char *b) {
  const size_t n = std::strlen(b);
  // With the lengths equal, the loop can index both texts by the same range. b must not be null;
  // the callers check that first.
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Works because protocol is the first member of DatabaseInterface, so a pointer to it is also a
// pointer to the whole struct with its owner. This must be the instance that AddHiiDatabase set
// up, not a copy of the protocol table.
HiiDatabaseModel &DbOf(const EFI_HII_DATABASE_PROTOCOL *This) {
  return *reinterpret_cast<const HiiDatabaseModel::DatabaseInterface *>(This)->owner;
}
// The same step back to the model for the string protocol, relying on protocol being first in
// StringInterface.
HiiDatabaseModel &StrOf(const EFI_HII_STRING_PROTOCOL *This) {
  return *reinterpret_cast<const HiiDatabaseModel::StringInterface *>(This)->owner;
}

// Runs the part of a protocol function that allocates or parses and turns exceptions into a
// status, since the callers on the other side of the EFI interface expect a status and no C++
// exception.
template <class F>
EFI_STATUS Guard(F &&body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return EFI_OUT_OF_RESOURCES;
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
}

// Copies text (and its NUL) out as bytes: EFI_BUFFER_TOO_SMALL with the size when it does not fit.
EFI_STATUS CopyOut(const void *data, size_t bytes, void *buffer, UINTN *size) {
  // *size is the room on entry and the needed or written byte count on return. A caller can ask
  // with size 0 and a null buffer first: for the text "OK", GetString then reports 6, three 16-bit
  // units with the NUL.
  if (*size < bytes) {
    *size = bytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, data, bytes);
  *size = bytes;
  return EFI_SUCCESS;
}

// Formats a language argument for the trace, null included, reading at most 64 characters.
// GetLanguages has a parameter of the same name that hides this function there.
std::string Languages(const char *s) { return s == nullptr ? "NULL" : "\"" + std::string(s, strnlen(s, 64)) + "\""; }

// ---- EFI_HII_DATABASE_PROTOCOL -----------------------------------------------------------

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  // Parses and copies the caller's list into a new record and returns that record's address as the
  // handle. PackageLength is read from the list itself, so the caller's buffer must be readable
  // for that many bytes. *Handle is written only on success.
  HiiDatabaseModel &db = DbOf(This);
  Call call(TraceKind::kProtocol, "HiiDatabase.NewPackageList",
            Args({PackageList ? GuidText(&PackageList->PackageListGuid) : "NULL", db.machine->Sym(DriverHandle)}));
  if (PackageList == nullptr || Handle == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // Declared outside the lambda so that the reason for a refusal is still there for the trace.
  std::string why;
  EFI_STATUS s = Guard([&] {
    HiiPackageListRecord rec;
    try {
      // The parser's exception is caught here because Guard would report it as EFI_DEVICE_ERROR;
      // running out of memory still goes through to Guard.
      rec = ParseHiiPackageList(PackageList, PackageList->PackageLength);
    } catch (const std::invalid_argument &e) {
      why = e.what();
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &l : db.lists)
      if (GuidEqual(l->guid, rec.guid)) {
        why = "a package list with this GUID is registered already";
        return EFI_INVALID_PARAMETER;
      }
    rec.driverHandle = DriverHandle;
    // Each record sits in its own heap allocation, so its address, and with it the handle, stays
    // valid when the vector grows or other lists are removed.
    db.lists.push_back(std::make_unique<HiiPackageListRecord>(std::move(rec)));
    *Handle = db.lists.back().get();
    return EFI_SUCCESS;
  });
  if (s == EFI_SUCCESS) return call.Ret(s, db.machine->Sym(*Handle));
  return call.Ret(s, why);
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  HiiDatabaseModel &db = DbOf(This);
  Call call(TraceKind::kProtocol, "HiiDatabase.RemovePackageList", db.machine->Sym(Handle));
  for (auto it = db.lists.begin(); it != db.lists.end(); ++it)
    if (it->get() == Handle) {
      // Destroys the record with its strings, so pointers obtained from Find for this handle must
      // not be kept across a removal.
      db.lists.erase(it);
      return call.Ret(EFI_SUCCESS);
    }
  return call.Ret(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  HiiDatabaseModel &db = DbOf(This);
  Call call(TraceKind::kProtocol, "HiiDatabase.UpdatePackageList", db.machine->Sym(Handle));
  if (PackageList == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  HiiPackageListRecord *rec = db.Find(Handle);
  if (rec == nullptr) return call.Ret(EFI_NOT_FOUND);
  // The new list is parsed completely before the record is touched, so a malformed update leaves
  // the registered strings and packages as they were.
  return call.Ret(Guard([&] {
    HiiPackageListRecord update;
    try {
      update = ParseHiiPackageList(PackageList, PackageList->PackageLength);
    } catch (const std::invalid_argument &) {
      return EFI_INVALID_PARAMETER;
    }
    // A string package replaces the one of its language; others are added.
    for (HiiStringPackage &p : update.strings) {
      // The replacement is whole: ids that only the old package of this language had are gone
      // afterwards, and lastId comes from the new one.
      auto same = std::find_if(rec->strings.begin(), rec->strings.end(),
                               [&](const HiiStringPackage &o) { return o.Primary() == p.Primary(); });
      if (same != rec->strings.end()) *same = std::move(p);
      else rec->strings.push_back(std::move(p));
    }
    for (const auto &t : update.packages)
      if (t.first != EFI_HII_PACKAGE_END && t.first != EFI_HII_PACKAGE_STRINGS) rec->packages.push_back(t);
    return EFI_SUCCESS;
  }));
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType, const EFI_GUID *PackageGuid,
                                   UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle) {
  HiiDatabaseModel &db = DbOf(This);
  Call call(TraceKind::kProtocol, "HiiDatabase.ListPackageLists", Args({Hex(PackageType)}));
  // The length may be 0 with a null buffer, which is the size query. PackageGuid matters only when
  // GUID packages are searched for.
  if (HandleBufferLength == nullptr || (*HandleBufferLength != 0 && Handle == nullptr) ||
      (PackageType == EFI_HII_PACKAGE_TYPE_GUID && PackageGuid == nullptr))
    return call.Ret(EFI_INVALID_PARAMETER);
  std::vector<EFI_HII_HANDLE> found;
  for (const auto &l : db.lists) {
    bool match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
    // A record lists its end package as well, so asking for that type matches every parsed list.
    // GUID packages must match in both type and GUID.
    for (const auto &p : l->packages)
      match = match || (p.first == PackageType && (PackageType != EFI_HII_PACKAGE_TYPE_GUID || GuidEqual(p.second, *PackageGuid)));
    if (match) found.push_back(l.get());
  }
  if (found.empty()) return call.Ret(EFI_NOT_FOUND);
  // The length is in bytes, not handles: two matches need 2 * sizeof(EFI_HII_HANDLE), 16 bytes
  // with 64-bit pointers.
  return call.Ret(CopyOut(found.data(), found.size() * sizeof(EFI_HII_HANDLE), Handle, HandleBufferLength),
                  std::to_string(found.size()));
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  HiiDatabaseModel &db = DbOf(This);
  Call call(TraceKind::kProtocol, "HiiDatabase.ExportPackageLists", db.machine->Sym(Handle));
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return call.Ret(EFI_INVALID_PARAMETER);
  // Strings changed by NewString or SetString are not written back into the exported bytes.
  std::vector<uint8_t> all;
  for (const auto &l : db.lists)
    if (Handle == nullptr || l.get() == Handle) all.insert(all.end(), l->bytes.begin(), l->bytes.end());
  // A parsed record always holds at least a header and an end package, so no bytes for a given
  // handle means that the handle is unknown.
  if (Handle != nullptr && all.empty()) return call.Ret(EFI_NOT_FOUND);
  return call.Ret(CopyOut(all.data(), all.size(), Buffer, BufferSize));
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                        EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  Call call(TraceKind::kProtocol, "HiiDatabase.RegisterPackageNotify", "");
  // Notifications are not offered, which is why UnregisterPackageNotify below has nothing to find.
  return call.Ret(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
  Call call(TraceKind::kProtocol, "HiiDatabase.UnregisterPackageNotify", "");
  return call.Ret(EFI_NOT_FOUND);
}
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *Length, EFI_GUID *) {
  Call call(TraceKind::kProtocol, "HiiDatabase.FindKeyboardLayouts", "");
  if (Length == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // No keyboard layouts are kept, so the layout functions check at most their length pointer and
  // then answer that nothing was found.
  return call.Ret(EFI_NOT_FOUND);
}
EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *Length,
                                    EFI_HII_KEYBOARD_LAYOUT *) {
  Call call(TraceKind::kProtocol, "HiiDatabase.GetKeyboardLayout", "");
  if (Length == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  return call.Ret(EFI_NOT_FOUND);
}
EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) {
  Call call(TraceKind::kProtocol, "HiiDatabase.SetKeyboardLayout", "");
  return call.Ret(EFI_NOT_FOUND);
}
EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                       EFI_HANDLE *DriverHandle) {
  HiiDatabaseModel &db = DbOf(This);
  Call call(TraceKind::kProtocol, "HiiDatabase.GetPackageListHandle", db.machine->Sym(PackageListHandle));
  if (DriverHandle == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  HiiPackageListRecord *rec = db.Find(PackageListHandle);
  // An unknown handle is EFI_INVALID_PARAMETER here, unlike the other functions that look a list
  // up, which answer EFI_NOT_FOUND.
  if (rec == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  *DriverHandle = rec->driverHandle;
  return call.Ret(EFI_SUCCESS);
}

// ---- EFI_HII_STRING_PROTOCOL -------------------------------------------------------------

HiiStringPackage *PackageOf(HiiPackageListRecord &rec, const char *language) {
  for (HiiStringPackage &p : rec.strings)
    if (SameLanguage(p.Primary(), language)) return &p;
  return nullptr;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  HiiDatabaseModel &db = StrOf(This);
  Call call(TraceKind::kProtocol, "HiiString.GetString",
            Args({Languages(Language), db.machine->Sym(PackageList), std::to_string(StringId),
                  StringSize ? std::to_string(*StringSize) : "NULL"}));
  if (Language == nullptr || StringSize == nullptr || (*StringSize != 0 && String == nullptr))
    return call.Ret(EFI_INVALID_PARAMETER);
  HiiPackageListRecord *rec = db.Find(PackageList);
  if (rec == nullptr || StringId == 0) return call.Ret(EFI_NOT_FOUND);
  HiiStringPackage *pkg = PackageOf(*rec, Language);
  if (pkg == nullptr) {
    // Tells two failures apart: the id exists, but in another language (EFI_INVALID_LANGUAGE), or
    // no language of this list has it (EFI_NOT_FOUND).
    bool elsewhere = false;
    for (const HiiStringPackage &p : rec->strings) elsewhere = elsewhere || p.strings.count(StringId) != 0;
    return call.Ret(elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND);
  }
  auto it = pkg->strings.find(StringId);
  // An id at or below lastId can still be missing here, because it was skipped or was created by
  // NewString for another language.
  if (it == pkg->strings.end()) return call.Ret(EFI_NOT_FOUND);
  const std::u16string &text = it->second.text;
  EFI_STATUS s = CopyOut(text.c_str(), (text.size() + 1) * sizeof(char16_t), String, StringSize);
  if (s == EFI_SUCCESS && StringFontInfo != nullptr) *StringFontInfo = nullptr;  // fonts are not modelled
  // When the buffer was too small, CopyOut has already stored the needed size, so the trace shows
  // what the caller has to provide.
  return call.Ret(s, s == EFI_SUCCESS ? "\"" + Utf16ToUtf8(text) + "\"" : "size " + std::to_string(*StringSize));
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  HiiDatabaseModel &db = StrOf(This);
  Call call(TraceKind::kProtocol, "HiiString.GetLanguages",
            Args({db.machine->Sym(PackageList), LanguagesSize ? std::to_string(*LanguagesSize) : "NULL"}));
  if (LanguagesSize == nullptr || (*LanguagesSize != 0 && Languages == nullptr)) return call.Ret(EFI_INVALID_PARAMETER);
  HiiPackageListRecord *rec = db.Find(PackageList);
  if (rec == nullptr) return call.Ret(EFI_NOT_FOUND);
  std::string all;
  // Joins the primary languages in package order: "en-US" and "fr-FR" give "en-US;fr-FR", 12 bytes
  // with the NUL. A list without string packages gives an empty text of 1 byte.
  for (const HiiStringPackage &p : rec->strings) all += (all.empty() ? "" : ";") + p.Primary();
  EFI_STATUS s = CopyOut(all.c_str(), all.size() + 1, Languages, LanguagesSize);
  return call.Ret(s, s == EFI_SUCCESS ? "\"" + all + "\"" : "size " + std::to_string(*LanguagesSize));
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                        const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                        UINTN *SecondaryLanguagesSize) {
  HiiDatabaseModel &db = StrOf(This);
  Call call(TraceKind::kProtocol, "HiiString.GetSecondaryLanguages",
            Args({db.machine->Sym(PackageList), Languages(PrimaryLanguage)}));
  if (PrimaryLanguage == nullptr || SecondaryLanguagesSize == nullptr ||
      (*SecondaryLanguagesSize != 0 && SecondaryLanguages == nullptr))
    return call.Ret(EFI_INVALID_PARAMETER);
  HiiPackageListRecord *rec = db.Find(PackageList);
  if (rec == nullptr) return call.Ret(EFI_NOT_FOUND);
  HiiStringPackage *pkg = PackageOf(*rec, PrimaryLanguage);
  if (pkg == nullptr) return call.Ret(EFI_INVALID_LANGUAGE);
  const size_t semi = pkg->languages.find(';');
  // Everything after the first semicolon: "en-US;en;fr" gives "en;fr". A package with a primary
  // language alone gives an empty text, which still needs 1 byte for its NUL.
  const std::string secondary = semi == std::string::npos ? "" : pkg->languages.substr(semi + 1);
  return call.Ret(CopyOut(secondary.c_str(), secondary.size() + 1, SecondaryLanguages, SecondaryLanguagesSize));
}

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                            const CHAR8 *Language, const CHAR16 *LanguageName, const CHAR16 *String,
                            const EFI_FONT_INFO *) {
  HiiDatabaseModel &db = StrOf(This);
  Call call(TraceKind::kProtocol, "HiiString.NewString", Args({db.machine->Sym(PackageList), Languages(Language)}));
  if (StringId == nullptr || Language == nullptr || String == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  HiiPackageListRecord *rec = db.Find(PackageList);
  if (rec == nullptr) return call.Ret(EFI_NOT_FOUND);
  return call.Ret(Guard([&] {
    // One new id for the whole list: past the highest id of every language.
    uint32_t last = 0;
    // For example, packages reaching ids 7 and 9 give the new string id 10 in both, so one id
    // never means different strings in different languages.
    for (const HiiStringPackage &p : rec->strings) last = std::max<uint32_t>(last, p.lastId);
    if (last >= 0xFFFF) return EFI_OUT_OF_RESOURCES;
    // The first string in a language creates its package. If a language name is given, the name is
    // stored as a string of the new package and takes the next id; with 9 as the highest id, the
    // name gets 10 and the string itself 11.
    if (PackageOf(*rec, Language) == nullptr) {
      HiiStringPackage p;
      p.languages = std::string(Language, strnlen(Language, 256));
      if (LanguageName != nullptr) {
        p.strings[static_cast<EFI_STRING_ID>(++last)] = HiiString{LanguageName, std::nullopt};
        p.languageName = static_cast<EFI_STRING_ID>(last);
        // The other packages move up as well, so that they count the name's id as used.
        for (HiiStringPackage &o : rec->strings) o.lastId = static_cast<EFI_STRING_ID>(last);
        if (last >= 0xFFFF) return EFI_OUT_OF_RESOURCES;
      }
      rec->strings.push_back(std::move(p));
    }
    const EFI_STRING_ID id = static_cast<EFI_STRING_ID>(last + 1);
    // The id is reserved in every language; the text goes to the language given.
    for (HiiStringPackage &p : rec->strings) {
      if (SameLanguage(p.Primary(), Language)) p.strings[id] = HiiString{String, std::nullopt};
      // Raised in every package, which keeps the next NewString past this id whichever language it
      // is for.
      p.lastId = id;
    }
    *StringId = id;
    return EFI_SUCCESS;
  }));
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                            const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *) {
  HiiDatabaseModel &db = StrOf(This);
  Call call(TraceKind::kProtocol, "HiiString.SetString",
            Args({db.machine->Sym(PackageList), std::to_string(StringId), Languages(Language)}));
  if (Language == nullptr || String == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  HiiPackageListRecord *rec = db.Find(PackageList);
  if (rec == nullptr) return call.Ret(EFI_NOT_FOUND);
  HiiStringPackage *pkg = PackageOf(*rec, Language);
  // Any id up to lastId can be set, even one that has no text in this language yet. That is how a
  // translation is added for an id that NewString created in another language; ids beyond lastId
  // have to come from NewString.
  if (pkg == nullptr || StringId == 0 || StringId > pkg->lastId) return call.Ret(EFI_NOT_FOUND);
  return call.Ret(Guard([&] {
    // Replaces text and font together, so a font identifier read from the package is dropped.
    pkg->strings[StringId] = HiiString{String, std::nullopt};
    return EFI_SUCCESS;
  }));
}

// The machine description's "hii": false leaves the platform without the two protocols.
struct HiiSection {
  bool present = true;
};
HiiSection ReadHiiSection(const desc::Node &n, const desc::MachineDescription &) { return {n.Bool()}; }
void ApplyHiiSection(const HiiSection &s, Machine &m, const desc::MachineDescription &) {
  // Only false has an effect: the section removes protocols that are already installed and never
  // adds them.
  if (!s.present) RemoveHiiDatabase(m);
}
// The variable itself is not used; its initializer registers the section during static
// initialization.
[[maybe_unused]] const bool kHiiSection =
    desc::RegisterModelSection<HiiSection>("hii", desc::SectionOrder::kMachine, ReadHiiSection, ApplyHiiSection);

}  // namespace

void RemoveHiiDatabase(Machine &m) {
  HiiDatabaseModel *db = FindHiiDatabase(m);
  // Makes a second call, or a call on a machine without the database, do nothing.
  if (db == nullptr) return;
  m.BootServices()->UninstallProtocolInterface(db->handle, &gEfiHiiStringProtocolGuid, &db->string.protocol);
  m.BootServices()->UninstallProtocolInterface(db->handle, &gEfiHiiDatabaseProtocolGuid, &db->database.protocol);
  // Clears the slot that FindHiiDatabase reads, so later lookups see a machine without the
  // database. The model object is not destroyed here.
  m.Ext<HiiDatabaseModel *>() = nullptr;
}

// Compares addresses without dereferencing the handle, so null or an arbitrary pointer simply
// yields nullptr.
HiiPackageListRecord *HiiDatabaseModel::Find(EFI_HII_HANDLE h) {
  for (const auto &l : lists)
    if (l.get() == h) return l.get();
  return nullptr;
}

// Walks the packages from the list header to the end package and fills a record that owns copies
// of everything, so the caller's buffer is not needed afterwards. The end package must finish
// exactly at size, so size has to be the list's exact length and not just the room in a larger
// buffer.
HiiPackageListRecord ParseHiiPackageList(const void *list, size_t size) {
  if (list == nullptr) Bad("no package list");
  if (size < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4) Bad("package list shorter than its header and an end package");
  const auto *bytes = static_cast<const uint8_t *>(list);
  HiiPackageListRecord rec;
  std::memcpy(&rec.guid, bytes, sizeof(EFI_GUID));
  rec.bytes.assign(bytes, bytes + size);
  size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (;;) {
    // at never exceeds size, because each length is checked against the remaining bytes before it
    // is added; the subtraction therefore cannot wrap.
    if (size - at < 4) Bad("package header at offset " + std::to_string(at) + " runs past the list's length");
    uint32_t word;
    std::memcpy(&word, bytes + at, 4);
    // The header word packs the length into the low 24 bits and the type into the top 8:
    // 0x04000050 is type 0x04 with length 80. The length includes these 4 header bytes.
    const size_t length = word & 0x00FFFFFF;
    const uint8_t type = static_cast<uint8_t>(word >> 24);
    // The minimum of 4 also makes sure that each round moves forward; a length of 0 would
    // otherwise repeat the same package forever.
    if (length < 4 || length > size - at)
      Bad("package at offset " + std::to_string(at) + " has length " + std::to_string(length));
    // Stays zero for the other package types, whose GUID entry is not compared.
    EFI_GUID guid{};
    if (type == EFI_HII_PACKAGE_TYPE_GUID) {
      if (length < 4 + sizeof(EFI_GUID)) Bad("GUID package shorter than its GUID");
      std::memcpy(&guid, bytes + at + 4, sizeof guid);
    }
    rec.packages.emplace_back(type, guid);
    if (type == EFI_HII_PACKAGE_STRINGS) rec.strings.push_back(ParseStringPackage(bytes + at, length));
    at += length;
    if (type == EFI_HII_PACKAGE_END) {
      if (length != 4) Bad("end package of length " + std::to_string(length));
      if (at != size) Bad("bytes after the end package");
      return rec;
    }
  }
}

// Creates the model on the machine, fills both protocol tables and installs them. The owner
// pointers are set before installation, since every protocol call that uses the model goes through
// them.
HiiDatabaseModel *AddHiiDatabase(Machine &m) {
  auto *db = m.Make<HiiDatabaseModel>();
  db->machine = &m;
  db->database.owner = db;
  // The initializers are positional, so the functions must stand in the order of the protocol's
  // members.
  db->database.protocol = EFI_HII_DATABASE_PROTOCOL{NewPackageList,        RemovePackageList,     UpdatePackageList,
                                                    ListPackageLists,      ExportPackageLists,    RegisterPackageNotify,
                                                    UnregisterPackageNotify, FindKeyboardLayouts, GetKeyboardLayout,
                                                    SetKeyboardLayout,     GetPackageListHandle};
  db->string.owner = db;
  db->string.protocol = EFI_HII_STRING_PROTOCOL{NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
  m.Install(&db->handle, gEfiHiiDatabaseProtocolGuid, &db->database.protocol);
  // Passes the handle that the first installation filled in, which puts both protocols on the same
  // one.
  m.Install(&db->handle, gEfiHiiStringProtocolGuid, &db->string.protocol);
  m.Ext<HiiDatabaseModel *>() = db;
  return db;
}

HiiDatabaseModel *FindHiiDatabase(Machine &m) { return m.Ext<HiiDatabaseModel *>(); }

}  // namespace emu

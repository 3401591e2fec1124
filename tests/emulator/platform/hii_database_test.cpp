// The platform's HII database and string protocols: package lists as the package list tool
// builds them (one and two languages, gaps in the ids), every string block kind, the checks of
// NewPackageList, and the answers of GetString, GetLanguages, GetSecondaryLanguages, NewString
// and SetString (sizes in bytes, too-small buffers, unknown languages).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/hii_database.h"
#include "support/disk_images.h"

namespace {

// Builds HII package lists byte by byte, or with the package list tool, and feeds them to the
// emulated HII database and string protocols. The small helpers nest: strings go into blocks,
// blocks into a string package, packages into a list whose length is patched in last. The fixture
// owns a machine and wraps the calls, so a test registers a list, keeps the handle and queries
// strings by language and id. This GUID is the default for lists built here, and a database
// accepts it only once at a time.
const EFI_GUID kListGuid = {0x8F4B8F82, 0x9B91, 0x4028, {0x86, 0xE6, 0xF4, 0xDB, 0x7D, 0x4C, 0x1D, 0xFF}};

using Bytes = std::vector<uint8_t>;

// Takes the left side by value, so appending an end block leaves the original bytes unchanged.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(Bytes &b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(Bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
// Emits one 16-bit unit per character and a 16-bit zero, so "g" becomes 67 00 00 00.
void PutUcs2(Bytes &b, const std::u16string &s) {
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
}

// A string package: header with `languages`, then `blocks` as given (ending block included).
Bytes StringPackage(const std::string &languages, const Bytes &blocks, uint16_t languageName = 1) {
  Bytes body;
  // The header size also counts the 4-byte package header, which is only added at the end. For
  // "en-US" it is 46 fixed bytes plus 5 characters and the NUL, 52 in all.
  const uint32_t hdrSize = 4 + 4 + 4 + 32 + 2 + static_cast<uint32_t>(languages.size()) + 1;
  Put32(body, hdrSize);
  // The second value is the offset of the string blocks; it equals the header size because they
  // follow the header directly.
  Put32(body, hdrSize);
  body.insert(body.end(), 32, 0);
  Put16(body, languageName);
  body.insert(body.end(), languages.begin(), languages.end());
  body.push_back(0);
  body.insert(body.end(), blocks.begin(), blocks.end());
  Bytes pkg;
  // The length fills the low 24 bits and includes these 4 bytes themselves; the package type sits
  // in the top 8 bits.
  Put32(pkg, static_cast<uint32_t>(4 + body.size()) | (EFI_HII_PACKAGE_STRINGS << 24));
  pkg.insert(pkg.end(), body.begin(), body.end());
  return pkg;
}

// Writes the GUID, a zero placeholder for the length, the packages and, if asked, the end package.
// The total goes to offset 16 once everything is in place. An empty list with its end package
// comes to 16 + 4 + 4 = 24 bytes.
Bytes PackageList(const std::vector<Bytes> &packages, bool end = true, const EFI_GUID &guid = kListGuid) {
  Bytes b(reinterpret_cast<const uint8_t *>(&guid), reinterpret_cast<const uint8_t *>(&guid) + 16);
  Put32(b, 0);
  for (const Bytes &p : packages) b.insert(b.end(), p.begin(), p.end());
  if (end) Put32(b, 4 | (EFI_HII_PACKAGE_END << 24));
  const uint32_t length = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 16, &length, 4);
  return b;
}

Bytes Ucs2Block(const std::u16string &s) {
  Bytes b{0x14};
  PutUcs2(b, s);
  return b;
}

// The package list tool's output for a JSON description.
Bytes ToolPackageList(const std::string &json) {
  const std::string dir = disk_images::ScratchDir(TEST_WORK_DIR);
  {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the tool opens it.
    std::ofstream(dir + "/strings.json") << json;
  }
  disk_images::RunTool({"python3", std::string(SOURCE_DIR) + "/cmake/hii_package_list.py", dir + "/strings.json", dir + "/out.hpk"});
  return disk_images::ReadFileBytes(dir + "/out.hpk");
}

// A machine with shortcuts to its HII protocols. The machine must stay declared before db, because
// members are initialised in declaration order and db is looked up in it.
struct Hii {
  emu::Machine m;
  emu::HiiDatabaseModel *db = emu::FindHiiDatabase(m);
  EFI_HII_DATABASE_PROTOCOL *Db() { return &db->database.protocol; }
  EFI_HII_STRING_PROTOCOL *Str() { return &db->string.protocol; }
  // Registers a list and checks the status, success unless the caller expects otherwise.
  EFI_HII_HANDLE Add(const Bytes &list, EFI_STATUS expect = EFI_SUCCESS) {
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(Db()->NewPackageList(Db(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &h),
              expect);
    return h;
  }
  // GetString into a buffer of `size` bytes; the text, the status and the size it reports.
  EFI_STATUS Get(EFI_HII_HANDLE h, const char *lang, EFI_STRING_ID id, std::u16string *text, UINTN size = 512,
                 UINTN *reported = nullptr) {
    // Holds at least one unit more than the size passed on, so an odd size fits too: 21 bytes give
    // 11 units. The 0xEEEE filling means a missing terminator does not pass for the end of the
    // text.
    std::vector<CHAR16> buf(size / 2 + 1, 0xEEEE);
    UINTN s = size;
    // A size of zero is passed with a null buffer, and s comes back as the size the protocol
    // reports.
    EFI_STATUS st = Str()->GetString(Str(), lang, h, id, size ? buf.data() : nullptr, &s, nullptr);
    if (reported) *reported = s;
    if (st == EFI_SUCCESS && text) *text = std::u16string(buf.data());
    return st;
  }
  std::string Languages(EFI_HII_HANDLE h) {
    UINTN size = 0;
    EXPECT_EQ(Str()->GetLanguages(Str(), h, nullptr, &size), EFI_BUFFER_TOO_SMALL);
    // The reported size includes the NUL, so the string is rebuilt from c_str() on return to drop
    // it.
    std::string out(size, '\0');
    EXPECT_EQ(Str()->GetLanguages(Str(), h, out.data(), &size), EFI_SUCCESS);
    return out.c_str();
  }
};

}  // namespace

TEST(HiiDatabase, PackagesOfThePackageListToolInOneAndTwoLanguages) {
  Hii hii;
  const Bytes one = ToolPackageList(R"({"guid": "8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF", "packages": [
      {"language": "en-US", "strings": [[1, "English"], [2, "Built-in EFI Shell"], [4, "Hard Drive"], [300, "Far"]]}]})");
  EFI_HII_HANDLE h = hii.Add(one);
  EXPECT_EQ(hii.Languages(h), "en-US");
  struct Case {
    EFI_STRING_ID id;
    EFI_STATUS status;
    std::u16string text;
  };
  // The gaps (3, 5-299) are skip blocks: the ids after them keep their numbers.
  const Case cases[] = {{1, EFI_SUCCESS, u"English"}, {2, EFI_SUCCESS, u"Built-in EFI Shell"}, {3, EFI_NOT_FOUND, u""},
                        {4, EFI_SUCCESS, u"Hard Drive"},  {299, EFI_NOT_FOUND, u""},          {300, EFI_SUCCESS, u"Far"},
                        {301, EFI_NOT_FOUND, u""},        {0, EFI_NOT_FOUND, u""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    std::u16string text;
    EXPECT_EQ(hii.Get(h, "en-US", c.id, &text), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(text, c.text);
    }
  }
  // A language the list has no package for, for an id it has.
  EXPECT_EQ(hii.Get(h, "fr-FR", 1, nullptr), EFI_INVALID_LANGUAGE);
  // Language codes match regardless of letter case.
  EXPECT_EQ(hii.Get(h, "EN-us", 1, nullptr), EFI_SUCCESS);
  hii.Db()->RemovePackageList(hii.Db(), h);

  const Bytes two = ToolPackageList(R"({"guid": "1B2C3D4E-9B91-4028-86E6-F4DB7D4C1DFF", "packages": [
      {"language": "en-US", "strings": [[1, "English"], [2, "Hard Drive"]]},
      {"language": "fr-FR", "strings": [[1, "Francais"], [2, "Disque dur"]]}]})");
  h = hii.Add(two);
  EXPECT_EQ(hii.Languages(h), "en-US;fr-FR");
  std::u16string text;
  EXPECT_EQ(hii.Get(h, "fr-FR", 2, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Disque dur");
}

TEST(HiiDatabase, EveryStringBlockKind) {
  // Blocks store no id of their own. Each string takes the next number from 1, so every block must
  // advance the count correctly or all later ids shift.
  Bytes blocks;
  blocks.push_back(0x10);  // SCSU: ASCII and Latin-1 bytes
  // The cast keeps 0xE9 as a single Latin-1 byte, which has to come back as U+00E9.
  for (char c : std::string("Caf\xE9")) blocks.push_back(static_cast<uint8_t>(c));
  blocks.push_back(0);
  blocks.insert(blocks.end(), {0x11, 7, 'F', 0});         // SCSU with a font
  // The 16-bit count 2 makes this one block supply ids 3 and 4.
  blocks.insert(blocks.end(), {0x12, 2, 0, 'a', 0, 'b', 0});  // two SCSU strings
  blocks.insert(blocks.end(), {0x13, 7, 1, 0, 'c', 0});   // SCSU strings with a font
  Bytes u = Ucs2Block(u"\u00C5ngstr\u00F6m");             // 6: UCS-2
  blocks.insert(blocks.end(), u.begin(), u.end());
  blocks.insert(blocks.end(), {0x15, 7});                 // 7: UCS-2 with a font
  PutUcs2(blocks, u"g");
  blocks.insert(blocks.end(), {0x16, 2, 0});              // 8, 9: UCS-2 strings
  PutUcs2(blocks, u"h");
  PutUcs2(blocks, u"i");
  blocks.insert(blocks.end(), {0x17, 7, 1, 0});           // 10
  PutUcs2(blocks, u"j");
  // Refers to id 6 by number but uses up an id itself, so 11 returns the same text as 6.
  blocks.insert(blocks.end(), {0x20, 6, 0});              // 11: a duplicate of 6
  blocks.insert(blocks.end(), {0x22, 3});                 // skip 12-14
  // The skip count is 16 bits, low byte first: 00 01 is 256, so the next id moves from 15 to 271.
  blocks.insert(blocks.end(), {0x21, 0x00, 0x01});        // skip 15-270
  // The length of an extended block covers its own header and is 8, 16 or 32 bits wide. The three
  // blocks are 4, 6 and 7 bytes long, and the last has no data. Reading a length wrongly would
  // lose the string after them.
  blocks.insert(blocks.end(), {0x30, 0x40, 4, 0xAA});     // extended blocks carry no string
  blocks.insert(blocks.end(), {0x31, 0x40, 6, 0, 0xAA, 0xBB});
  blocks.insert(blocks.end(), {0x32, 0x41, 7, 0, 0, 0, 0});
  Bytes last = Ucs2Block(u"last");                        // 271
  blocks.insert(blocks.end(), last.begin(), last.end());
  blocks.push_back(0x00);

  Hii hii;
  EFI_HII_HANDLE h = hii.Add(PackageList({StringPackage("en-US", blocks)}));
  const std::pair<EFI_STRING_ID, std::u16string> want[] = {
      {1, u"Caf\u00E9"}, {2, u"F"}, {3, u"a"},  {4, u"b"}, {5, u"c"}, {6, u"\u00C5ngstr\u00F6m"},
      {7, u"g"},         {8, u"h"}, {9, u"i"},  {10, u"j"}, {11, u"\u00C5ngstr\u00F6m"}, {271, u"last"}};
  for (const auto &w : want) {
    SCOPED_TRACE(w.first);
    std::u16string text;
    EXPECT_EQ(hii.Get(h, "en-US", w.first, &text), EFI_SUCCESS);
    EXPECT_EQ(text, w.second);
  }
  // Probes both ends of each skipped range, 12 to 14 and 15 to 270, and the first id after the
  // last string.
  for (EFI_STRING_ID id : {12, 14, 15, 270, 272}) EXPECT_EQ(hii.Get(h, "en-US", id, nullptr), EFI_NOT_FOUND) << id;
}

TEST(HiiDatabase, NewPackageListRefusesMalformedLists) {
  // The valid list that the cases damage: 20 bytes of list header, a 58-byte string package and a
  // 4-byte end package, 82 bytes in all.
  const Bytes good = PackageList({StringPackage("en-US", Ucs2Block(u"x") + Bytes{0})});
  auto with = [&](size_t offset, std::vector<uint8_t> patch) {
    Bytes b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<long>(offset));
    return b;
  };
  // 16 bytes of GUID and 4 of length come first. From here, + 4 is the header size and + 8 the
  // offset of the strings.
  const size_t pkg = 20;  // the string package header
  struct Case {
    const char *name;
    Bytes list;
  };
  const std::vector<Case> cases = {
      {"no end package", PackageList({StringPackage("en-US", Ucs2Block(u"x") + Bytes{0})}, false)},
      {"list length shorter than its packages", with(16, {30, 0, 0, 0})},
      {"package length past the list", with(pkg, {0xFF, 0xFF, 0, EFI_HII_PACKAGE_STRINGS})},
      {"package length below its header", with(pkg, {2, 0, 0, EFI_HII_PACKAGE_STRINGS})},
      {"HdrSize past the package", with(pkg + 4, {0xFF, 0, 0, 0})},
      {"StringInfoOffset before the header's end", with(pkg + 8, {4, 0, 0, 0})},
      {"language without its NUL", PackageList({[] {
         Bytes p = StringPackage("en-US", Bytes{0});
         p[4 + 4 + 4 + 32 + 2 + 5] = 'X';  // the language's NUL, the last byte of the header
         return p;
       }()})},
      {"strings without an end block", PackageList({StringPackage("en-US", Ucs2Block(u"x"))})},
      {"UCS-2 string without its NUL", PackageList({StringPackage("en-US", Bytes{0x14, 'x', 0})})},
      {"unknown block type", PackageList({StringPackage("en-US", Bytes{0x7E, 0})})},
      {"SCSU tag byte", PackageList({StringPackage("en-US", Bytes{0x10, 0x05, 'a', 0, 0})})},
      {"duplicate of a later string", PackageList({StringPackage("en-US", Bytes{0x20, 5, 0, 0})})},
      {"extended block past the package", PackageList({StringPackage("en-US", Bytes{0x31, 0x40, 0xFF, 0x00, 0})})},
      {"end package with a body", [] {
         Bytes b = PackageList({}, false);
         // The end package claims 8 bytes and gets 4 of body. They are added after PackageList has
         // stored its length, so the length is patched again to 28 and the end package is the only
         // defect.
         Put32(b, 8 | (EFI_HII_PACKAGE_END << 24));
         Put32(b, 0);
         const uint32_t n = static_cast<uint32_t>(b.size());
         std::memcpy(b.data() + 16, &n, 4);
         return b;
       }()},
  };
  Hii hii;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HII_HANDLE h = reinterpret_cast<EFI_HII_HANDLE>(1);
    EXPECT_EQ(hii.Db()->NewPackageList(hii.Db(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(c.list.data()),
                                       nullptr, &h),
              EFI_INVALID_PARAMETER);
  }
  // All cases share one database and one GUID. Had any list been kept, the later ones could have
  // been refused as duplicates rather than for their own defect.
  EXPECT_TRUE(hii.db->lists.empty());
  EFI_HII_HANDLE h = nullptr;
  EXPECT_EQ(hii.Db()->NewPackageList(hii.Db(), nullptr, nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hii.Db()->NewPackageList(hii.Db(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(good.data()), nullptr,
                                     nullptr),
            EFI_INVALID_PARAMETER);
  // The same list twice: its GUID is registered already.
  h = hii.Add(good);
  hii.Add(good, EFI_INVALID_PARAMETER);
  // Removal releases the GUID and retires the handle: a second removal finds nothing, and the same
  // list can be registered again.
  EXPECT_EQ(hii.Db()->RemovePackageList(hii.Db(), h), EFI_SUCCESS);
  EXPECT_EQ(hii.Db()->RemovePackageList(hii.Db(), h), EFI_NOT_FOUND);
  hii.Add(good);
}

TEST(HiiString, SizesInBytesAndTheErrorsOfEachMember) {
  Hii hii;
  EFI_HII_HANDLE h =
      hii.Add(PackageList({StringPackage("en-US;en-GB", Ucs2Block(u"Hard Drive") + Bytes{0}),
                           StringPackage("de-DE", Ucs2Block(u"Festplatte") + Bytes{0})}));
  // "Hard Drive" and its NUL: 22 bytes.
  UINTN reported = 0;
  EXPECT_EQ(hii.Get(h, "en-US", 1, nullptr, 21, &reported), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(reported, 22u);
  std::u16string text;
  EXPECT_EQ(hii.Get(h, "en-US", 1, &text, 22, &reported), EFI_SUCCESS);
  EXPECT_EQ(reported, 22u);
  EXPECT_EQ(text, u"Hard Drive");
  // Claims 4 bytes without giving a buffer, which is a caller error and not a buffer that is too
  // small.
  UINTN size = 4;
  EXPECT_EQ(hii.Str()->GetString(hii.Str(), "en-US", h, 1, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hii.Str()->GetString(hii.Str(), nullptr, h, 1, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  // The address of a local variable serves as a handle the database never issued.
  EXPECT_EQ(hii.Get(reinterpret_cast<EFI_HII_HANDLE>(&size), "en-US", 1, nullptr), EFI_NOT_FOUND);

  // Languages: primaries in package order; the secondaries of one primary.
  EXPECT_EQ(hii.Languages(h), "en-US;de-DE");
  char buf[32] = {};
  size = sizeof buf;
  EXPECT_EQ(hii.Str()->GetSecondaryLanguages(hii.Str(), h, "en-US", buf, &size), EFI_SUCCESS);
  EXPECT_STREQ(buf, "en-GB");
  size = sizeof buf;
  EXPECT_EQ(hii.Str()->GetSecondaryLanguages(hii.Str(), h, "fr-FR", buf, &size), EFI_INVALID_LANGUAGE);
  size = 3;
  EXPECT_EQ(hii.Str()->GetLanguages(hii.Str(), h, buf, &size), EFI_BUFFER_TOO_SMALL);
  // Languages are 8-bit text: 11 characters of "en-US;de-DE" and the NUL make 12 bytes.
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(hii.Str()->GetLanguages(hii.Str(), h, buf, nullptr), EFI_INVALID_PARAMETER);

  // NewString: one new id for every language, the text in the one given; SetString changes it.
  EFI_STRING_ID id = 0;
  ASSERT_EQ(hii.Str()->NewString(hii.Str(), h, &id, "de-DE", nullptr, u"Neu", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(hii.Get(h, "de-DE", 2, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Neu");
  // The id now exists for en-US but has no text there, hence not found rather than an invalid
  // language. SetString can then fill it in.
  EXPECT_EQ(hii.Get(h, "en-US", 2, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(hii.Str()->SetString(hii.Str(), h, 2, "en-US", u"New", nullptr), EFI_SUCCESS);
  EXPECT_EQ(hii.Get(h, "en-US", 2, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"New");
  // SetString does not create ids: 3 has not been handed out yet.
  EXPECT_EQ(hii.Str()->SetString(hii.Str(), h, 3, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(hii.Str()->NewString(hii.Str(), h, nullptr, "de-DE", nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  // A new language gets its own package (its name as a string of its own).
  ASSERT_EQ(hii.Str()->NewString(hii.Str(), h, &id, "fr-FR", u"Francais", u"Nouveau", nullptr), EFI_SUCCESS);
  // The language name "Francais" takes id 3 first, so the text itself gets 4.
  EXPECT_EQ(id, 4);
  EXPECT_EQ(hii.Languages(h), "en-US;de-DE;fr-FR");
  EXPECT_EQ(hii.Get(h, "fr-FR", 3, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Francais");

  // Listing: by type, by GUID package, none.
  EFI_HII_HANDLE handles[4] = {};
  size = sizeof handles;
  // Size is in bytes, capacity on the way in and bytes used on the way out. The list now has three
  // string packages but is returned once.
  EXPECT_EQ(hii.Db()->ListPackageLists(hii.Db(), EFI_HII_PACKAGE_STRINGS, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(handles[0], h);
  size = sizeof handles;
  EXPECT_EQ(hii.Db()->ListPackageLists(hii.Db(), EFI_HII_PACKAGE_FORMS, nullptr, &size, handles), EFI_NOT_FOUND);
  // Listing by GUID type needs a package GUID to compare with, so a null one is refused.
  EXPECT_EQ(hii.Db()->ListPackageLists(hii.Db(), EFI_HII_PACKAGE_TYPE_GUID, nullptr, &size, handles), EFI_INVALID_PARAMETER);
  size = 0;
  EXPECT_EQ(hii.Db()->ListPackageLists(hii.Db(), EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HII_HANDLE));
}

TEST(HiiDatabase, AbsentWhenTheMachineHasNone) {
  // With HII switched off, both the model lookup and the protocol lookup must come back empty, so
  // firmware sees a platform without these services.
  emu::MachineConfig cfg;
  cfg.hii = false;
  emu::Machine m(cfg);
  EXPECT_EQ(emu::FindHiiDatabase(m), nullptr);
  void *iface = nullptr;
  EXPECT_EQ(m.BootServices()->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &iface), EFI_NOT_FOUND);
}

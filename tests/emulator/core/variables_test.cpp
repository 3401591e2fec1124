// Variables: the UEFI attribute rules of SetVariable, GetVariable sizes, GetNextVariableName,
// storage limits, and the efivarfs-style persistence (round trip, malformed files).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "emulator/emu_test_util.h"

namespace {

using emu::Machine;

constexpr uint32_t kNV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t kBS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kRT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kAppend = EFI_VARIABLE_APPEND_WRITE;
// A vendor GUID other than the global one, so these names cannot meet the standard variables.
const EFI_GUID kVendor = emutest::TestGuid(0x31);

// One SetVariable call on a variable "Var" that either does not exist or holds 3 bytes, with the
// status and the size expected afterwards.
struct SetCase {
  const char *name;
  uint32_t existing;  // 0: no variable yet
  uint32_t attributes;
  size_t size;
  EFI_STATUS expect;
  size_t sizeAfter;  // SIZE_MAX: the variable is gone
};

TEST(SetVariable, AttributeRules) {
  const SetCase cases[] = {
      {"create", 0, kNV | kBS | kRT, 4, EFI_SUCCESS, 4},
      {"rewrite same attributes", kBS, kBS, 2, EFI_SUCCESS, 2},
      {"attribute change refused", kNV | kBS, kBS, 2, EFI_INVALID_PARAMETER, 3},
      {"runtime without boot access", 0, kRT, 4, EFI_INVALID_PARAMETER, SIZE_MAX},
      {"size zero deletes", kNV | kBS, kNV | kBS, 0, EFI_SUCCESS, SIZE_MAX},
      {"no access attributes delete", kNV | kBS | kRT, 0, 4, EFI_SUCCESS, SIZE_MAX},
      {"delete with other attributes refused", kNV | kBS, kBS, 0, EFI_INVALID_PARAMETER, 3},
      {"delete of nothing", 0, kBS, 0, EFI_NOT_FOUND, SIZE_MAX},
      {"append", kBS, kBS | kAppend, 2, EFI_SUCCESS, 5},
      {"append creates", 0, kBS | kAppend, 2, EFI_SUCCESS, 2},
      {"append of nothing changes nothing", kBS, kBS | kAppend, 0, EFI_SUCCESS, 3},
      {"append with other attributes refused", kBS, kNV | kBS | kAppend, 2, EFI_INVALID_PARAMETER, 3},
      {"hardware error record needs its name and GUID", 0, kNV | kBS | kRT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 4,
       EFI_INVALID_PARAMETER, SIZE_MAX},
      {"authenticated write access is obsolete", 0, kNV | kBS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 4,
       EFI_UNSUPPORTED, SIZE_MAX},
      {"unknown attribute bit", 0, kBS | 0x100, 4, EFI_INVALID_PARAMETER, SIZE_MAX},
      {"too large", 0, kBS, 0x10000, EFI_INVALID_PARAMETER, SIZE_MAX},
  };
  for (const auto &c : cases) {
    Machine m;
    EFI_RUNTIME_SERVICES *rt = m.RuntimeServices();
    // As large as the biggest request in the table, and later reused as the output buffer, so
    // GetVariable never fails for lack of room.
    uint8_t data[0x10000] = {1, 2, 3, 4};
    if (c.existing) {
      // Always 3 bytes. That is why the append case ends at 5 and each refused change ends at 3.
      ASSERT_EQ(rt->SetVariable(u"Var", &kVendor, c.existing, 3, data), EFI_SUCCESS) << c.name;
    }
    EXPECT_EQ(rt->SetVariable(u"Var", &kVendor, c.attributes, c.size, data), c.expect) << c.name;
    // Read back even after a refused call, to show that the refusal left the old variable as it
    // was.
    UINTN size = sizeof data;
    EFI_STATUS s = rt->GetVariable(u"Var", &kVendor, nullptr, &size, data);
    if (c.sizeAfter == SIZE_MAX) {
      EXPECT_EQ(s, EFI_NOT_FOUND) << c.name;
    } else {
      EXPECT_EQ(s, EFI_SUCCESS) << c.name;
      EXPECT_EQ(size, c.sizeAfter) << c.name;
    }
  }
}

TEST(SetVariable, ParameterChecks) {
  Machine m;
  EFI_RUNTIME_SERVICES *rt = m.RuntimeServices();
  uint8_t b = 0;
  EXPECT_EQ(rt->SetVariable(nullptr, &kVendor, kBS, 1, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(u"", &kVendor, kBS, 1, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(u"V", nullptr, kBS, 1, &b), EFI_INVALID_PARAMETER);
  // Null data is refused here because the size is 1; RoundTripThroughTheDirectory passes null with
  // size 0 to delete.
  EXPECT_EQ(rt->SetVariable(u"V", &kVendor, kBS, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST(GetVariable, SizesAndAttributes) {
  Machine m;
  EFI_RUNTIME_SERVICES *rt = m.RuntimeServices();
  const uint8_t data[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(rt->SetVariable(u"Five", &kVendor, kBS | kRT, 5, data), EFI_SUCCESS);
  uint8_t out[8] = {};
  // Less than the 5 bytes stored, so the call has to fail and report the real size.
  UINTN size = 2;
  UINT32 attrs = 0;
  EXPECT_EQ(rt->GetVariable(u"Five", &kVendor, &attrs, &size, out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attrs, kBS | kRT);  // given with EFI_BUFFER_TOO_SMALL too
  // The buffer is not filled even in part when it is too small.
  EXPECT_EQ(out[0], 0);
  size = 8;
  // Eight bytes would be enough, so the missing buffer is the error, not the size.
  EXPECT_EQ(rt->GetVariable(u"Five", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rt->GetVariable(u"Five", &kVendor, nullptr, &size, out), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(out[4], 5);
  // Name and GUID together make the key; the same name under another GUID is a different variable.
  EXPECT_EQ(rt->GetVariable(u"Five", &gEfiGlobalVariableGuid, nullptr, &size, out), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(u"Five", &kVendor, nullptr, nullptr, out), EFI_INVALID_PARAMETER);
}

TEST(GetNextVariableName, WalksEveryVariableOnce) {
  Machine m;
  EFI_RUNTIME_SERVICES *rt = m.RuntimeServices();
  uint8_t b = 1;
  // The volatile one is created first, so the order expected below cannot come from the order of
  // creation.
  rt->SetVariable(u"Vol", &kVendor, kBS, 1, &b);
  rt->SetVariable(u"NvA", &kVendor, kNV | kBS, 1, &b);
  rt->SetVariable(u"NvB", &gEfiGlobalVariableGuid, kNV | kBS | kRT, 1, &b);
  std::vector<std::string> names;
  // An empty name starts the walk from the beginning.
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  for (;;) {
    // Set again in each round, because the call replaces it with the length of the name it
    // returned.
    UINTN size = sizeof name;
    // Name and GUID are input and output at once: the pair returned by one call is the place from
    // which the next goes on, so neither may be changed in between.
    EFI_STATUS s = rt->GetNextVariableName(&size, name, &guid);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    names.push_back(emu::Utf16ToUtf8(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"NvA", "NvB", "Vol"}));  // non-volatile first
  // Too small: the size needed comes back.
  name[0] = 0;
  // Four bytes hold two characters; the first name, "NvA", needs four with its terminator, so 8
  // bytes come back.
  UINTN tiny = 4;
  EXPECT_EQ(rt->GetNextVariableName(&tiny, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(tiny, 8u);
  // A name that is not a variable, and one with no terminator inside the size given.
  CHAR16 bogus[] = u"Nope";
  UINTN size = sizeof bogus;
  EXPECT_EQ(rt->GetNextVariableName(&size, bogus, &guid), EFI_INVALID_PARAMETER);
  // These are the letters of an existing variable, but no terminator lies within the 6 bytes
  // given, so the name must be refused without reading on.
  CHAR16 unterminated[3] = {u'N', u'v', u'A'};
  size = sizeof unterminated;
  EXPECT_EQ(rt->GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
}

TEST(QueryVariableInfo, CountsWhatIsStored) {
  Machine m;
  EFI_RUNTIME_SERVICES *rt = m.RuntimeServices();
  UINT64 max = 0, remaining = 0, maxVar = 0;
  ASSERT_EQ(rt->QueryVariableInfo(kNV | kBS, &max, &remaining, &maxVar), EFI_SUCCESS);
  uint8_t data[100] = {};
  rt->SetVariable(u"Big", &kVendor, kNV | kBS, sizeof data, data);
  UINT64 after = 0;
  ASSERT_EQ(rt->QueryVariableInfo(kNV | kBS, &max, &after, &maxVar), EFI_SUCCESS);
  // More than the 100 data bytes must be gone, since the name and the bookkeeping of the variable
  // take up space as well.
  EXPECT_LT(after, remaining - 100);
  EXPECT_EQ(rt->QueryVariableInfo(0, &max, &after, &maxVar), EFI_INVALID_PARAMETER);
  // Runtime access without boot services access is not a valid combination here, just as in
  // SetVariable.
  EXPECT_EQ(rt->QueryVariableInfo(kRT, &max, &after, &maxVar), EFI_INVALID_PARAMETER);
}

// Empties the directory first, so files from an earlier run cannot affect the result. The path is
// put in single quotes for the shell and so must not contain one itself.
std::string FreshDir(const std::string &name) {
  std::string dir = std::string(TEST_WORK_DIR) + "/" + name;
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir;
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so compare the
// result with real content.
std::vector<uint8_t> ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The stream is closed on return, so the file is complete before a
// Machine reads it.
void WriteAll(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(VariablePersistence, RoundTripThroughTheDirectory) {
  std::string dir = FreshDir("vars_round_trip");
  const std::string bootOrder = dir + "/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  {
    emu::MachineConfig cfg;
    cfg.variableDir = dir;
    Machine m(cfg);
    const uint8_t order[4] = {1, 0, 2, 0};
    uint8_t v = 7;
    m.RunOnFirmwareStack([&] {
      EFI_RUNTIME_SERVICES *rt = m.RuntimeServices();
      rt->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, kNV | kBS | kRT, 4, order);
      rt->SetVariable(u"Volatile", &kVendor, kBS, 1, &v);
      rt->SetVariable(u"Gone", &kVendor, kNV | kBS, 1, &v);
      // Created and deleted before the save, so it must leave no file behind.
      rt->SetVariable(u"Gone", &kVendor, 0, 0, nullptr);
    });
    // The variables set above are saved as part of the run, not when the Machine is destroyed.
    emu::RunResult r = m.Run();
    EXPECT_TRUE(r.variablesSaved) << r.saveError;
  }
  // A file holds the attributes as four little-endian bytes, then the data. Non-volatile, boot and
  // runtime access are 1 + 2 + 4 = 7.
  EXPECT_EQ(ReadAll(bootOrder), (std::vector<uint8_t>{7, 0, 0, 0, 1, 0, 2, 0}));
  struct stat st;
  EXPECT_NE(stat((dir + "/Volatile-" + emu::GuidText(&kVendor)).c_str(), &st), 0);
  EXPECT_NE(stat((dir + "/Gone-" + emu::GuidText(&kVendor)).c_str(), &st), 0);
  {
    emu::MachineConfig cfg;
    cfg.variableDir = dir;
    Machine m(cfg);
    // The machine's first-boot state yields to what the directory stored since.
    m.SetVariable(u"BootOrder", gEfiGlobalVariableGuid, kNV | kBS | kRT, {9, 0});
    emu::RunResult r = m.Run();  // loads at the start
    EXPECT_TRUE(r.variableProblems.empty());
    auto v = m.GetVariable(u"BootOrder", gEfiGlobalVariableGuid);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->attributes, kNV | kBS | kRT);
    // The stored order, not the {9, 0} set before the run: loading replaces what was there.
    EXPECT_EQ(v->data, (std::vector<uint8_t>{1, 0, 2, 0}));
    EXPECT_FALSE(m.GetVariable(u"Volatile", kVendor).has_value());
  }
  // Deleting it in a later boot removes the file.
  {
    emu::MachineConfig cfg;
    cfg.variableDir = dir;
    Machine m(cfg);
    // This relies on the hook running after the directory is loaded. Removed any earlier, the
    // variable would come back from its file and the file would stay.
    m.OnBeforeRun([&] { m.Variables().Remove(u"BootOrder", gEfiGlobalVariableGuid); });
    m.Run();
  }
  EXPECT_NE(stat(bootOrder.c_str(), &st), 0);
}

TEST(VariablePersistence, MalformedFilesAreReportedAndLeftAlone) {
  std::string dir = FreshDir("vars_malformed");
  const std::string g = "-" + emu::GuidText(&kVendor);
  WriteAll(dir + "/Good" + g, {7, 0, 0, 0, 42});
  WriteAll(dir + "/Short" + g, {7, 0});
  // 6 is boot and runtime access without the non-volatile bit, which a stored variable must have.
  WriteAll(dir + "/Volatile" + g, {6, 0, 0, 0, 1});
  // Attributes alone with no data: a variable of size zero does not exist.
  WriteAll(dir + "/NoData" + g, {7, 0, 0, 0});
  WriteAll(dir + "/BadGuid-zzzzzzzz-93ca-11d2-aa0d-00e098032b8c", {7, 0, 0, 0, 1});
  WriteAll(dir + "/nodash", {7, 0, 0, 0, 1});
  // 5 is non-volatile and runtime access without boot access, which SetVariable refuses too.
  WriteAll(dir + "/RtOnly" + g, {5, 0, 0, 0, 1});
  std::string upper = g;  // the same variable again, its GUID in capitals
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both files hold 42, so the check at the end holds whichever of them is read first; the other
  // is reported as a problem.
  WriteAll(dir + "/Good" + upper, {7, 0, 0, 0, 42});
  emu::MachineConfig cfg;
  cfg.variableDir = dir;
  Machine m(cfg);
  emu::RunResult r = m.Run();
  std::vector<std::string> refused;
  // Cuts the name at the first dash. In "nodash" find gives npos, and substr then keeps the whole
  // name.
  for (const auto &p : r.variableProblems) refused.push_back(p.file.substr(0, p.file.find('-')));
  // The order in which a directory lists its files is not fixed. Sorted by character code,
  // capitals come before "nodash".
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"BadGuid", "Good", "NoData", "RtOnly", "Short", "Volatile", "nodash"}));
  for (const auto &p : r.variableProblems) EXPECT_FALSE(p.reason.empty()) << p.file;
  ASSERT_TRUE(m.GetVariable(u"Good", kVendor).has_value());
  EXPECT_EQ(m.GetVariable(u"Good", kVendor)->data, std::vector<uint8_t>{42});
  // Saving did not touch the files it could not read.
  EXPECT_EQ(ReadAll(dir + "/Short" + g), (std::vector<uint8_t>{7, 0}));
}

// Boots a machine over `dir` that runs `boot` on its firmware stack.
emu::RunResult BootOver(const std::string &dir, const std::function<void(EFI_RUNTIME_SERVICES *)> &boot) {
  emu::MachineConfig cfg;
  cfg.variableDir = dir;
  Machine m(cfg);
  // `boot` runs inside Run, once the directory has been loaded and before the variables are saved,
  // so it sees the stored values and its changes reach the disk.
  m.OnBeforeRun([&] { m.RunOnFirmwareStack([&] { boot(m.RuntimeServices()); }); });
  return m.Run();
}

// Tells whether a file was touched: replacing it by a new file changes the inode, writing into it
// changes the time.
struct FileIdentity {
  ino_t inode;
  struct timespec modified;
};
FileIdentity IdentityOf(const std::string &path) {
  struct stat st;
  // lstat looks at the entry itself and does not follow a symbolic link.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}
bool Same(const FileIdentity &a, const FileIdentity &b) {
  return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// Only what changed is written, under the name it was read from; the rest is left as it is.
TEST(VariablePersistence, OnlyChangedVariablesAreWrittenUnderTheirOwnNames) {
  std::string dir = FreshDir("vars_changed_only");
  std::string upper = "-" + emu::GuidText(&kVendor);
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string kept = dir + "/Kept-" + emu::GuidText(&kVendor);
  const std::string changed = dir + "/Changed" + upper;
  const std::string same = dir + "/SameBytes-" + emu::GuidText(&kVendor);
  WriteAll(kept, {7, 0, 0, 0, 1});
  WriteAll(changed, {7, 0, 0, 0, 2});
  WriteAll(same, {7, 0, 0, 0, 3});
  // Taken before the boot, since afterwards there would be nothing to compare with.
  const FileIdentity keptBefore = IdentityOf(kept), sameBefore = IdentityOf(same);
  emu::RunResult r = BootOver(dir, [](EFI_RUNTIME_SERVICES *rt) {
    const uint8_t two = 0x22, three = 3;
    // The attributes match the 7 in the file; a call with different ones would be refused and
    // change nothing.
    EXPECT_EQ(rt->SetVariable(u"Changed", &kVendor, kNV | kBS | kRT, 1, &two), EFI_SUCCESS);
    // Written, but with the bytes it had.
    EXPECT_EQ(rt->SetVariable(u"SameBytes", &kVendor, kNV | kBS | kRT, 1, &three), EFI_SUCCESS);
  });
  EXPECT_TRUE(r.variablesSaved) << r.saveError;
  EXPECT_TRUE(Same(IdentityOf(kept), keptBefore));
  EXPECT_TRUE(Same(IdentityOf(same), sameBefore));
  // The changed one keeps its upper-case name; no lower-case twin appears.
  EXPECT_EQ(ReadAll(changed), (std::vector<uint8_t>{7, 0, 0, 0, 0x22}));
  struct stat st;
  EXPECT_NE(stat((dir + "/Changed-" + emu::GuidText(&kVendor)).c_str(), &st), 0);
  // And it is read back as the same variable in the next boot.
  r = BootOver(dir, [](EFI_RUNTIME_SERVICES *) {});
  // A second file for the same variable would be reported here as a duplicate, so an empty list
  // also shows that only one exists.
  EXPECT_TRUE(r.variableProblems.empty());
}

// A file the store refused at the start is never replaced, and nothing it did not load is
// written over: the variable is reported as not saved, with why.
TEST(VariablePersistence, RefusedFilesAndThingsInTheWayAreNeverReplaced) {
  // `make` puts something at the path where the variable would be saved; `why` is the part of the
  // save error that names the reason.
  struct Case {
    const char *name;
    std::function<void(const std::string &path)> make;
    const char *why;
  } cases[] = {
      {"too short", [](const std::string &p) { WriteAll(p, {7, 0}); }, "shorter than the four attribute bytes"},
      {"a symbolic link",
       [](const std::string &p) {
         // The target is a well-formed variable file, so only the link itself can be the reason
         // for the refusal.
         WriteAll(p + ".target", {7, 0, 0, 0, 9});
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
       },
       "was refused"},
      {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "was refused"},
      {"a directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "was refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The same directory for each case, emptied each time so that the previous obstacle is gone.
    std::string dir = FreshDir("vars_refused");
    const std::string file = dir + "/Made-" + emu::GuidText(&kVendor);
    c.make(file);
    struct stat before;
    ASSERT_EQ(lstat(file.c_str(), &before), 0);
    // Only a regular file is read: opening the FIFO for reading would block until something opened
    // it for writing.
    const std::vector<uint8_t> content = S_ISREG(before.st_mode) ? ReadAll(file) : std::vector<uint8_t>{};
    emu::RunResult r = BootOver(dir, [](EFI_RUNTIME_SERVICES *rt) {
      const uint8_t v = 5;
      rt->SetVariable(u"Made", &kVendor, kNV | kBS, 1, &v);
    });
    EXPECT_FALSE(r.variablesSaved);
    EXPECT_NE(r.saveError.find("variable Made-" + emu::GuidText(&kVendor) + " not saved"), std::string::npos)
        << r.saveError;
    EXPECT_NE(r.saveError.find(c.why), std::string::npos) << r.saveError;
    // "; " separates several errors, so it must not be left hanging after the last one.
    EXPECT_NE(r.saveError.substr(r.saveError.size() - 2), "; ") << r.saveError;
    struct stat after;
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    // The same inode and type mean that the entry is still the one made above, not a new one under
    // its name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(ReadAll(file), content);
    }
  }
  // Something that appears while the machine runs is not written over either.
  std::string dir = FreshDir("vars_in_the_way");
  const std::string file = dir + "/Late-" + emu::GuidText(&kVendor);
  emu::RunResult r = BootOver(dir, [&](EFI_RUNTIME_SERVICES *rt) {
    const uint8_t v = 5;
    rt->SetVariable(u"Late", &kVendor, kNV | kBS, 1, &v);
    // Made after the load, so the store has not seen it as refused and has to discover it while
    // saving; hence the different message below.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  });
  EXPECT_FALSE(r.variablesSaved);
  EXPECT_EQ(r.saveError, "variable Late-" + emu::GuidText(&kVendor) +
                             " not saved: a directory that was not loaded is in the way (Late-" +
                             emu::GuidText(&kVendor) + ")");
}

// Many variables: each service stays proportional to one variable, so a store of 100,000 is
// written, walked, saved and loaded in one pass each.
TEST(VariableStoreScale, AHundredThousandVariables) {
  const size_t kCount = 100000;
  std::string dir = FreshDir("vars_many");
  emu::MachineConfig cfg;
  cfg.variableDir = dir;
  // 64 MiB, so that the storage limit is not what stops the loop of SetVariable calls.
  cfg.variables.nvStorageSize = 64ull << 20;
  // With tracing on, each of the many service calls would add its own entries.
  cfg.trace = false;
  {
    Machine m(cfg);
    m.OnBeforeRun([&] {
      m.RunOnFirmwareStack([&] {
        EFI_RUNTIME_SERVICES *rt = m.RuntimeServices();
        for (size_t i = 0; i < kCount; i++) {
          const std::string n = "V" + std::to_string(i);
          // Widens character by character, which is correct because the name is plain ASCII.
          std::u16string name(n.begin(), n.end());
          const uint32_t value = static_cast<uint32_t>(i);
          // Stops at the first failure instead of reporting up to 100,000 of them.
          ASSERT_EQ(rt->SetVariable(name.c_str(), &kVendor, kNV | kBS, sizeof value, &value), EFI_SUCCESS);
        }
        CHAR16 name[64] = {0};
        EFI_GUID guid{};
        size_t walked = 0;
        for (;;) {
          UINTN size = sizeof name;
          if (rt->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
          walked++;
        }
        // At least, not exactly: the walk would also pass any variable that the loop did not
        // create.
        EXPECT_GE(walked, kCount);
      });
    });
    emu::RunResult r = m.Run();
    // Cut to 200 characters, as the error could otherwise name every variable.
    EXPECT_TRUE(r.variablesSaved) << r.saveError.substr(0, 200);
  }
  Machine m(cfg);
  emu::RunResult r = m.Run();
  EXPECT_TRUE(r.variableProblems.empty());
  auto v = m.GetVariable(u"V99999", kVendor);
  ASSERT_TRUE(v.has_value());
  // 99999 is 0x1869F, stored with the low byte first.
  EXPECT_EQ(v->data, (std::vector<uint8_t>{0x9f, 0x86, 0x01, 0x00}));
}

TEST(VariableTrace, EveryChangeIsRecorded) {
  Machine m;
  EFI_RUNTIME_SERVICES *rt = m.RuntimeServices();
  uint8_t b[2] = {1, 2};
  rt->SetVariable(u"T", &kVendor, kBS, 1, b);
  rt->SetVariable(u"T", &kVendor, kBS, 1, b);  // same contents: no change
  // Appends the second byte, 2, to the 1 already stored; the trace shows the whole new content,
  // 0102.
  rt->SetVariable(u"T", &kVendor, kBS | kAppend, 1, b + 1);
  rt->SetVariable(u"T", &kVendor, 0, 0, nullptr);
  std::vector<std::string> changes;
  for (const auto &e : m.GetTrace().Entries())
    if (e.kind == emu::TraceKind::kVariable) changes.push_back(e.service + " " + e.result);
  // Three changes from four calls. A deletion has no bytes to show, so its text ends in a space.
  EXPECT_EQ(changes, (std::vector<std::string>{"set 0 -> 1 bytes 01", "append 1 -> 2 bytes 0102",
                                               "delete 2 -> 0 bytes "}));
  // The calls themselves are all counted, including the one that changed nothing.
  EXPECT_EQ(m.GetTrace().Count("SetVariable"), 4u);
}

}  // namespace

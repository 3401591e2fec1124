// Load option records and option variables: the record parser and writer, option names, order
// sizes, the reusable read buffer, the lower-case boot option names, the cached Secure Boot
// state and the write that replaces a variable stored with other attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_select/context/load_option.h"
#include "engine_fixture.h"
#include "foundation/pool.h"
#include "option_fixture.h"

namespace {

using enginetest::EngineMachine;
using optiontest::Record;
using optiontest::SetGlobal;

const emu::DevicePath kLoader = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 2), emu::DpSata(0, 0xFFFF, 0),
                                         emu::DpFile(u"\\EFI\\os\\loader.efi")});
const emu::DevicePath kSecond = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});

// A record starts with 4 bytes of attributes and 2 bytes of list length, so the description begins
// at offset 6. pathsOffset is therefore 6 plus the bytes of the description with its NUL.
struct ParseCase {
  const char *name;
  std::vector<uint8_t> record;
  bool valid;
  size_t pathsOffset;    // valid records: where the file path list starts
  size_t optionalSize;   // and how much optional data follows it
};

// Shortens the record without touching its length field, so the record may then claim more than it
// holds. The size should not exceed the current one, as resize would pad with zeros.
std::vector<uint8_t> Cut(std::vector<uint8_t> r, size_t size) {
  r.resize(size);
  return r;
}
// Overwrites the list length, which sits behind the 4 attribute bytes. The record must have at
// least 6 bytes. The paths stay as they are, so the field and the data can disagree.
std::vector<uint8_t> WithLength(std::vector<uint8_t> r, uint16_t length) {
  std::memcpy(r.data() + 4, &length, 2);
  return r;
}

std::vector<ParseCase> ParseCases() {
  const std::vector<uint8_t> twoPaths = Record(LOAD_OPTION_ACTIVE, u"OS", {kLoader, kSecond}, {0xAA, 0xBB, 0xCC});
  const std::vector<uint8_t> plain = Record(LOAD_OPTION_ACTIVE, u"Disk", {kLoader});
  // A path whose only node claims more bytes than the list holds.
  std::vector<uint8_t> overlong = Record(0, u"", {emu::DpEnd()});
  // With an empty description the list starts at 6 + 2 = 8, and a node's length is at its offset
  // 2. The end node now claims 0x40 = 64 bytes in a list of 4.
  overlong[8 + 2] = 0x40;
  // A zero-length node inside the list.
  std::vector<uint8_t> zeroNode = Record(0, u"", {emu::Dp({emu::DpPci(1, 0)})});
  // The high length byte is already 0, as the PCI node is 6 bytes long. A parser that steps on by
  // the node length would stay on this node forever.
  zeroNode[8 + 2] = 0;
  // A path with no End Entire node inside the list (it ends with End Instance).
  std::vector<uint8_t> noEnd = Record(0, u"", {emu::Dp({emu::DpPci(1, 0)})});
  // The PCI node takes 6 bytes, so 8 + 6 is the end node and the next byte is its subtype. A value
  // of 0x01 ends one instance, where 0xFF would end the entire path.
  noEnd[8 + 6 + 1] = 0x01;
  // "OS" takes 3 * 2 = 6 bytes with its NUL and "Disk" takes 10, which gives the offsets 6 + 6 and
  // 6 + 10. Cutting the "Disk" record at 12 leaves "Dis" without a NUL. A list length 1 too large
  // runs past the record, and one 4 too small leaves the path's end node outside the list.
  return {
      {"two device paths, optional data after both", twoPaths, true, 6 + 6, 3},
      {"empty description: list at offset 8", Record(0, u"", {kLoader}), true, 8, 0},
      {"no optional data", plain, true, 6 + 10, 0},
      {"description without its NUL", Cut(plain, 6 + 6), false, 0, 0},
      {"only the header", Cut(plain, 6), false, 0, 0},
      {"file path list past the end", WithLength(plain, static_cast<uint16_t>(kLoader.size() + 1)), false, 0, 0},
      {"file path list shorter than its path", WithLength(plain, static_cast<uint16_t>(kLoader.size() - 4)), false, 0,
       0},
      {"empty file path list", WithLength(Cut(plain, 6 + 10), 0), false, 0, 0},
      {"node longer than the list", overlong, false, 0, 0},
      {"node of length 0", zeroNode, false, 0, 0},
      {"path not closed by End Entire", noEnd, false, 0, 0},
  };
}

TEST(LoadOptionRecord, ParseLocatesThePartsOrRefuses) {
  EngineMachine em;
  em.Bind();
  for (ParseCase c : ParseCases()) {
    SCOPED_TRACE(c.name);
    // Left uninitialised on purpose of the check below: the null FilePathList after a refusal has
    // to be written by LoadOptionParse.
    LOAD_OPTION_VIEW view;
    EFI_STATUS s = LoadOptionParse(c.record.data(), c.record.size(), &view);
    if (!c.valid) {
      EXPECT_EQ(s, EFI_INVALID_PARAMETER);
      EXPECT_EQ(view.FilePathList, nullptr);
      continue;
    }
    ASSERT_EQ(s, EFI_SUCCESS);
    const uint8_t *base = c.record.data();
    // The view points into the record and holds no copies, so the record must live as long as the
    // view is used.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(view.Description), base + 6);
    EXPECT_EQ(view.DescriptionSize, c.pathsOffset - 6);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(view.FilePathList), base + c.pathsOffset);
    EXPECT_EQ(view.OptionalDataSize, c.optionalSize);
    // Without optional data the pointer is null and not the address just past the list.
    if (c.optionalSize == 0) {
      EXPECT_EQ(view.OptionalData, nullptr);
    } else {
      // Optional data starts behind the whole list, which for the first case means behind the
      // second path and not behind the first end node.
      EXPECT_EQ(view.OptionalData, base + c.pathsOffset + view.FilePathListLength);
    }
    // The first path is the loader.
    EXPECT_EQ(emu::DpCopy(view.FilePathList), kLoader);
  }
}

TEST(LoadOptionRecord, BuildWritesTheStoredLayout) {
  EngineMachine em;
  em.Bind();
  // The two paths lie back to back, each with its own end node. The builder takes them as one
  // block with a total length.
  std::vector<uint8_t> list = kLoader;
  list.insert(list.end(), kSecond.begin(), kSecond.end());
  const uint8_t optional[] = {1, 2, 3, 4, 5};
  struct Case {
    const char16_t *description;
    std::u16string expected;
    bool withOptional;
  } cases[] = {{u"Windows", u"Windows", true}, {nullptr, u"", false}, {u"", u"", true}};
  for (const Case &c : cases) {
    VOID *record = nullptr;
    UINTN size = 0;
    ASSERT_EQ(LoadOptionBuild(0x80000109, c.description, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(list.data()),
                              list.size(), c.withOptional ? optional : nullptr, c.withOptional ? sizeof optional : 0,
                              &record, &size),
              EFI_SUCCESS);
    std::vector<uint8_t> expected =
        Record(0x80000109, c.expected, {kLoader, kSecond},
               c.withOptional ? std::vector<uint8_t>(optional, optional + sizeof optional) : std::vector<uint8_t>{});
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(record), static_cast<uint8_t *>(record) + size), expected);
    // The record comes from the pool and belongs to the caller after a successful build.
    PoolFree(record);
  }

  // Both outputs start with non-zero values, so the checks after the first refusal show that a
  // failed build clears them and leaves no stale pointer to free.
  VOID *record = reinterpret_cast<VOID *>(1);
  UINTN size = 7;
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(kLoader.data());
  EXPECT_EQ(LoadOptionBuild(0, u"x", nullptr, 4, nullptr, 0, &record, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(size, 0u);
  // Three bytes are less than one node header, which takes 4.
  EXPECT_EQ(LoadOptionBuild(0, u"x", path, 3, nullptr, 0, &record, &size), EFI_INVALID_PARAMETER);
  // The length field of the record has 16 bits, so 0x10000 would be stored as 0. The call has to
  // refuse on the length alone, since kLoader is much shorter than that.
  EXPECT_EQ(LoadOptionBuild(0, u"x", path, 0x10000, nullptr, 0, &record, &size), EFI_INVALID_PARAMETER);
  // One byte of optional data is claimed without a pointer to it.
  EXPECT_EQ(LoadOptionBuild(0, u"x", path, kLoader.size(), nullptr, 1, &record, &size), EFI_INVALID_PARAMETER);
}

TEST(LoadOptionNames, FourUpperCaseHexDigitsAndTheLowerCaseBootForm) {
  EngineMachine em;
  em.Bind();
  struct Case {
    LOAD_OPTION_KIND kind;
    uint16_t number;
    std::u16string name;
  } cases[] = {
      {LoadOptionBoot, 0x0003, u"Boot0003"},      {LoadOptionBoot, 0xABCD, u"BootABCD"},
      {LoadOptionBootLower, 0xABCD, u"Bootabcd"}, {LoadOptionDriver, 0x00FE, u"Driver00FE"},
      {LoadOptionSysPrep, 0xFFFF, u"SysPrepFFFF"}, {LoadOptionSysPrep, 0, u"SysPrep0000"},
  };
  for (const Case &c : cases) {
    CHAR16 name[LOAD_OPTION_NAME_CHARS];
    // Non-zero filler makes a missing terminator show up in the comparison. The longest name here,
    // "SysPrepFFFF", needs 12 characters with its NUL.
    std::memset(name, 0xEE, sizeof name);
    LoadOptionName(c.kind, c.number, name);
    EXPECT_EQ(std::u16string(name), c.name);
  }
  // An order holds 16-bit numbers, and an odd trailing byte is dropped: 3 bytes give 1 entry and 7
  // give 3.
  for (UINTN size : {0u, 1u, 2u, 3u, 7u, 8u}) EXPECT_EQ(OrderEntryCount(size), size / 2);
}

// The upper-case and lower-case names are two different variables. The first byte of the data,
// 0x11 or 0x22, tells which of them was read.
TEST(LoadOptionRead, LowerCaseNameTriedOnNotFoundOrOnAnyFailure) {
  struct Case {
    const char *name;
    bool upper, lower, upperTooBig;
    BOOLEAN retryOnAny;
    EFI_STATUS status;
    uint8_t firstByte;
  } cases[] = {
      {"upper-case name present", true, true, false, FALSE, EFI_SUCCESS, 0x11},
      {"only the lower-case name", false, true, false, FALSE, EFI_SUCCESS, 0x22},
      {"neither", false, false, false, TRUE, EFI_NOT_FOUND, 0},
      // An upper-case variable that can't be read for another reason: only the boot step tries
      // the lower-case name then.
      {"upper unreadable, enumeration", true, true, true, FALSE, EFI_OUT_OF_RESOURCES, 0},
      {"upper unreadable, boot step", true, true, true, TRUE, EFI_SUCCESS, 0x22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu::MachineConfig cfg;
    // Refuse the allocation a too-large upper-case variable needs.
    if (c.upperTooBig) cfg.faults.predicate = [](const emu::AllocationRecord &a) { return a.size >= 0x4000; };
    EngineMachine em(cfg);
    em.Bind();
    if (c.upper) SetGlobal(em.m, u"Boot00AB", std::vector<uint8_t>(c.upperTooBig ? 0x8000 : 8, 0x11));
    if (c.lower) SetGlobal(em.m, u"Boot00ab", std::vector<uint8_t>(8, 0x22));
    OPTION_BUFFER buffer = {};
    UINTN size = 0;
    EXPECT_EQ(BootOptionRead(0x00AB, c.retryOnAny, &buffer, &size), c.status);
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(buffer.Data, nullptr);
      EXPECT_EQ(size, 8u);
      EXPECT_EQ(static_cast<uint8_t *>(buffer.Data)[0], c.firstByte);
    } else {
      EXPECT_EQ(size, 0u);
    }
    // Called after failed reads as well, since the buffer can have been used before the failure.
    OptionBufferFree(&buffer);
  }
}

// The size returned is that of the variable just read, while the buffer keeps its own capacity. A
// walk over many options can thus reuse one allocation, but each read overwrites the data of the
// one before.
TEST(LoadOptionRead, OneBufferServesAWalkAndGrowsOnlyWhenNeeded) {
  EngineMachine em;
  em.Bind();
  SetGlobal(em.m, u"Driver0001", std::vector<uint8_t>(40, 1));
  SetGlobal(em.m, u"Driver0002", std::vector<uint8_t>(16, 2));
  SetGlobal(em.m, u"Driver0003", std::vector<uint8_t>(100, 3));
  OPTION_BUFFER buffer = {};
  UINTN size = 0;
  ASSERT_EQ(LoadOptionRead(LoadOptionDriver, 1, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 40u);
  VOID *first = buffer.Data;
  ASSERT_EQ(LoadOptionRead(LoadOptionDriver, 2, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(buffer.Data, first);
  // 40 bytes still fit after a 16-byte read: the capacity is kept.
  ASSERT_EQ(LoadOptionRead(LoadOptionDriver, 1, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(buffer.Data, first);
  // 100 bytes exceed what the 40-byte variable needed, so the buffer may move here. The address is
  // not compared, and a pointer kept from an earlier read must not be used after this.
  ASSERT_EQ(LoadOptionRead(LoadOptionDriver, 3, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(static_cast<uint8_t *>(buffer.Data)[99], 3);
  // A missing variable sets the size to 0 but leaves the buffer allocated, so a walk can go on
  // past gaps in the numbers. The size and not the pointer tells whether there is data.
  EXPECT_EQ(LoadOptionRead(LoadOptionDriver, 4, &buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(size, 0u);
  EXPECT_NE(buffer.Data, nullptr);
  OptionBufferFree(&buffer);
  EXPECT_EQ(buffer.Data, nullptr);
}

// Enforcement needs a variable of exactly one byte with the value 1. A missing variable, another
// size or another value counts as not enforced.
TEST(SecureBootState, ReadOnceOnFirstUse) {
  struct Case {
    const char *name;
    std::vector<uint8_t> value;  // empty: no variable
    bool enforced;
  } cases[] = {
      {"enforced", {1}, true},
      {"not enforced", {0}, false},
      {"other value", {2}, false},
      {"missing", {}, false},
      {"wrong size", {1, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    if (!c.value.empty()) SetGlobal(em.m, u"SecureBoot", c.value, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    EXPECT_EQ(SecureBootEnforced() == TRUE, c.enforced);
    // Whatever the variable becomes later, the boot keeps the first answer.
    SetGlobal(em.m, u"SecureBoot", {static_cast<uint8_t>(c.enforced ? 0 : 1)},
              EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    EXPECT_EQ(SecureBootEnforced() == TRUE, c.enforced);
    // Two calls made one read, even where the variable was missing: the negative answer is cached
    // too. The test's own accesses through em.m are not part of this count.
    EXPECT_EQ(em.m.GetTrace().Count("GetVariable"), 1u);
  }
}

// The count of SetVariable calls shows the path taken. A write that is accepted needs one call.
// With other stored attributes the first write is refused, then the variable is deleted and
// written again, which makes three. Storing the initial value through em.m is not counted.
TEST(VariableWrite, ReplacesAVariableStoredWithOtherAttributes) {
  const EFI_GUID guid = gLegacyDevOrderGuid;
  struct Case {
    const char *name;
    bool existing;
    uint32_t existingAttributes;
    size_t setCalls;
  } cases[] = {
      {"new variable", false, 0, 1},
      {"same attributes", true, optiontest::kNvBsRt, 1},
      {"other attributes: deleted and written again", true, EFI_VARIABLE_BOOTSERVICE_ACCESS, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    if (c.existing) em.m.SetVariable(u"LegacyDevOrder", guid, c.existingAttributes, {9, 9, 9});
    const uint8_t data[] = {1, 2, 3, 4};
    EXPECT_EQ(VarWriteReplacing(u"LegacyDevOrder", &guid, optiontest::kNvBsRt, sizeof data, data), EFI_SUCCESS);
    auto v = em.m.GetVariable(u"LegacyDevOrder", guid);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->attributes, optiontest::kNvBsRt);
    EXPECT_EQ(v->data, std::vector<uint8_t>(data, data + sizeof data));
    EXPECT_EQ(em.m.GetTrace().Count("SetVariable"), c.setCalls);
  }
  // A refused write whose deletion fails too: the deletion's status, no third write.
  EngineMachine em;
  em.Bind();
  // Runtime access without boot service access is not a valid combination, so the first write is
  // refused. There is no variable "X" to delete, which gives EFI_NOT_FOUND as the second and last
  // call.
  EXPECT_EQ(VarWriteReplacing(u"X", &guid, EFI_VARIABLE_RUNTIME_ACCESS, 1, "x"), EFI_NOT_FOUND);
  EXPECT_EQ(em.m.GetTrace().Count("SetVariable"), 2u);
}

}  // namespace

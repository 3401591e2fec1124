// Boot order maintenance: the record sort and its comparisons, numbering of new options, empty
// legacy groups, and the write-back of the options and "BootOrder".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_order_fixture.h"
#include "boot_select/boot_options/boot_order.h"
#include "engine_fixture.h"
#include "option_fixture.h"

namespace {

using enginetest::EngineMachine;
using optiontest::Order;
using optiontest::SetGlobal;
using ordertest::AddRecord;
using ordertest::BbsPath;
using ordertest::BootName;
using ordertest::ListRecords;
using ordertest::RecordSpec;
using ordertest::StoredOption;

// Runs the steps that keep the boot order over the shared option list and an emulated variable
// store. The sort is compared with std::stable_sort, numbering and the removal of empty groups are
// checked on the list, and the write-back on the bytes of the stored variables. Most tests follow
// one path: add records or variables, run one step, compare, free the list. The write tests also
// limit the size of the store, to show which numbers and variables remain when a write fails.
const emu::DevicePath kLoader = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 2), emu::DpSata(0, 0xFFFF, 0),
                                         emu::DpFile(u"\\EFI\\os\\loader.efi")});
const emu::DevicePath kUsb = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});

// A missing variable gives an empty vector, the same as one without data, so tests that ask
// whether a variable exists call GetVariable themselves.
std::vector<uint8_t> VariableBytes(emu::Machine &m, const std::u16string &name, const EFI_GUID &guid = gEfiGlobalVariableGuid) {
  auto v = m.GetVariable(name, guid);
  return v ? v->data : std::vector<uint8_t>{};
}

// Equal records must keep their order, so the lists are compared by pointer: swapping two records
// with the same keys would already fail.
TEST(BootOptionSort, MatchesAStableSortForEveryComparison) {
  EngineMachine em;
  em.Bind();
  struct Comparison {
    const char *name;
    BOOT_OPTION_COMPARE compare;
  } comparisons[] = {{"group", OrderByGroup}, {"priority", OrderByPriority}, {"bbs index", OrderByBbsIndex}};
  uint32_t seed = 12345;
  // The fixed seed makes a failure repeatable. The high half of the state is used because the low
  // bits of such a generator repeat after a short period.
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % range;
  };
  for (const Comparison &c : comparisons) {
    for (size_t size : {0u, 1u, 2u, 5u, 9u, 33u}) {
      SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size));
      BootListsEmpty();
      for (size_t i = 0; i < size; i++) {
        RecordSpec s;
        // Few distinct values, so that ties are common; the extremes of the unsigned range too.
        static const uint32_t keys[] = {0, 1, 0x80000000u, kPriorityNone};
        s.priority = keys[next(4)];
        s.groupKey = keys[next(4)];
        s.number = static_cast<uint16_t>(next(3));
        s.header = next(2) != 0;
        s.bbsIndex = static_cast<uint16_t>(next(2) ? 0xFFFF : 3);
        ASSERT_NE(AddRecord(s), nullptr);
      }
      // Taken before the sort below relinks the records. std::stable_sort moves just these
      // pointers, so BootOptionSort still starts from the original order.
      std::vector<BootOptionRecord *> expected = ListRecords();
      std::stable_sort(expected.begin(), expected.end(),
                       [&](const BootOptionRecord *a, const BootOptionRecord *b) { return c.compare(a, b) < 0; });
      BootOptionSort(c.compare);
      EXPECT_EQ(ListRecords(), expected);
      EXPECT_EQ(BootOptions()->Count, size);
      // The back links and the last pointer follow the new order.
      const BootOptionRecord *previous = nullptr;
      for (const BootOptionRecord *r : ListRecords()) {
        EXPECT_EQ(r->Previous, previous);
        previous = r;
      }
      // With no records previous is still null, so an empty list must have a null Last.
      EXPECT_EQ(BootOptions()->Last, previous);
      BootOptionListFreeAll();
    }
  }
}

TEST(BootOptionSort, ComparisonKeys) {
  // These records stay outside the option list; the comparisons read nothing but their fields, so
  // there is nothing to free.
  BootOptionRecord a{}, b{};
  a.GroupKey = b.GroupKey = 2;
  a.Priority = 5;
  b.Priority = 1;
  a.GroupHeader = 1;
  EXPECT_LT(OrderByGroup(&a, &b), 0) << "a header leads its group whatever its priority";
  // The same pair the other way round: in priority order the header flag does not outweigh 5
  // against 1, as it does within a group.
  EXPECT_GT(OrderByPriority(&a, &b), 0);
  b.Priority = 5;
  a.OptionNumber = 3;
  b.OptionNumber = 2;
  EXPECT_GT(OrderByPriority(&a, &b), 0) << "equal priorities: the number decides";
  b.OptionNumber = 3;
  EXPECT_LT(OrderByPriority(&a, &b), 0) << "then the header first";
  a.GroupKey = 0xFFFFFFFF;
  b.GroupKey = 0;
  a.BbsIndex = 0;
  b.BbsIndex = 9;
  // Read as signed, 0xFFFFFFFF would be -1 and come before 0. The smaller BBS index of a does not
  // help it either, as the group is compared first.
  EXPECT_GT(OrderByBbsIndex(&a, &b), 0) << "unsigned: no group sorts last";
  a.GroupKey = 0;
  // In the same group now, so the index decides: 0 before 9.
  EXPECT_LT(OrderByBbsIndex(&a, &b), 0);
}

struct NumberCase {
  const char *name;
  std::vector<RecordSpec> records;
  std::vector<uint16_t> orphans;         // Boot#### variables outside the list
  std::vector<std::u16string> lowerCase;  // variables under the lower-case name
  // Numbers and priorities of the records in list order afterwards.
  std::vector<std::pair<uint16_t, uint32_t>> expected;
};

TEST(BootOrderNumbering, NewRecordsFollowTheirGroupAndSkipTakenNumbers) {
  // A record as loaded from a stored order, with number and priority. The records from fresh have
  // neither, and that is how the numbering step finds them.
  auto known = [](uint16_t n, uint32_t p, uint32_t g = kGroupKeyNone) {
    RecordSpec s;
    s.number = n;
    s.priority = p;
    s.groupKey = g;
    return s;
  };
  auto fresh = [](uint32_t g = kGroupKeyNone) {
    RecordSpec s;
    s.groupKey = g;
    return s;
  };
  // A new record goes behind the last one of its group and takes that one's priority plus 1. In
  // the group row, record 3 at 768 is the last of group 0x10000, so the new one becomes 4 with
  // 769, and the one in group 0x20000 follows 512 with 513. The priority does not skip along with
  // the number: when 5 is taken, the record becomes 6 but still gets 257. In the last row 1 is in
  // use, so the number is 2, while the priority starts at 1.
  const std::vector<NumberCase> cases = {
      {"two new after priority 512", {known(1, 256), known(0x200, 512), fresh(), fresh()}, {}, {},
       {{1, 256}, {0x200, 512}, {0x201, 513}, {0x202, 514}}},
      {"a number held by a variable outside the list is skipped", {known(4, 256), fresh()}, {5}, {},
       {{4, 256}, {6, 257}}},
      {"also under the lower-case name", {known(9, 256), fresh()}, {}, {u"Boot000a"}, {{9, 256}, {0xB, 257}}},
      {"no numbered record: from 1", {fresh(), fresh()}, {}, {}, {{1, 1}, {2, 2}}},
      {"0xFFFF is never a number", {known(0xFFFE, 256), known(0, 512), fresh()}, {}, {},
       {{0xFFFE, 256}, {0, 512}, {1, 513}}},
      {"new records land after their group",
       {known(1, 256, 0x10000), known(2, 512, 0x20000), known(3, 768, 0x10000), fresh(0x10000), fresh(0x20000)},
       {}, {},
       {{1, 256}, {3, 768}, {4, 769}, {2, 512}, {5, 513}}},
      {"a new record first in its group starts at 1", {known(1, 256, 2), fresh(1)}, {}, {}, {{2, 1}, {1, 256}}},
  };
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    // These variables belong to no record, so the step can learn that the number is taken only
    // from the store. Their bytes do not have to form an option.
    for (uint16_t n : c.orphans) SetGlobal(em.m, BootName(n), {1, 0, 0, 0});
    // Variable names are case-sensitive: "Boot000a" and "Boot000A" are two variables, and a look
    // at the upper-case name alone would miss this one.
    for (const std::u16string &name : c.lowerCase) SetGlobal(em.m, name, {1, 0, 0, 0});
    for (const RecordSpec &s : c.records) ASSERT_NE(AddRecord(s), nullptr);
    NewOptionsNumberStep();
    std::vector<std::pair<uint16_t, uint32_t>> got;
    for (const BootOptionRecord *r : ListRecords()) got.push_back({r->OptionNumber, r->Priority});
    EXPECT_EQ(got, c.expected);
    BootOptionListFreeAll();
  }
}

TEST(BootOrderEmptyGroups, HeadersWithoutMembersAreDeletedWithTheirVariable) {
  EngineMachine em;
  em.Bind();
  auto header = [](uint16_t n, uint32_t g, uint32_t p) {
    RecordSpec s;
    s.number = n;
    s.groupKey = g;
    s.priority = p;
    s.header = true;
    s.paths = {BbsPath(2)};
    return s;
  };
  // Shares number 1 with its header, because a group and its members are stored in one variable.
  RecordSpec member;
  member.number = 1;
  member.groupKey = 1;
  member.priority = 300;
  member.paths = {BbsPath(2)};
  RecordSpec other;
  other.number = 4;
  other.groupKey = 3;
  other.priority = 100;
  other.paths = {kUsb};
  // One byte each is enough, as the test asks only whether the variable is still there.
  for (uint16_t n : {1, 2, 3, 4}) SetGlobal(em.m, BootName(n), {1});
  // The records are added in group order, so a header's members, if it has some, come directly
  // after it.
  AddRecord(header(1, 1, 256));  // has a member: stays
  AddRecord(member);
  AddRecord(header(2, 2, 512));  // followed by another group: goes
  AddRecord(other);
  AddRecord(header(3, 4, 768));  // last: goes
  EmptyGroupsStep();
  std::vector<uint16_t> numbers;
  for (const BootOptionRecord *r : ListRecords()) numbers.push_back(r->OptionNumber);
  // The two entries with number 1 are the header and its member. Record 4 stays without a header
  // in front of it, since just headers can be empty groups.
  EXPECT_EQ(numbers, (std::vector<uint16_t>{1, 1, 4}));
  EXPECT_TRUE(em.m.GetVariable(u"Boot0001", gEfiGlobalVariableGuid));
  EXPECT_FALSE(em.m.GetVariable(u"Boot0002", gEfiGlobalVariableGuid));
  EXPECT_FALSE(em.m.GetVariable(u"Boot0003", gEfiGlobalVariableGuid));
  EXPECT_TRUE(em.m.GetVariable(u"Boot0004", gEfiGlobalVariableGuid));
  BootOptionListFreeAll();
}

TEST(BootOrderWrite, OptionsGroupsAndTheOrderAsStored) {
  EngineMachine em;
  em.Bind();
  const std::vector<uint8_t> own = {0xDE, 0xAD};
  // In list order; the write sorts by priority.
  RecordSpec os;  // written by an OS: no tag, its optional data as it is
  os.number = 7;
  os.priority = 100;
  os.description = u"OS";
  os.paths = {kLoader};
  os.optional = {'a', 0, 'r', 0, 'g', 0};
  os.attributes = LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN;
  RecordSpec header;
  header.number = 2;
  header.priority = 50;
  header.header = true;
  header.description = u"Hard Disks";
  header.paths = {BbsPath(2)};
  header.optional = own;
  RecordSpec first;
  // Same number as the header and a priority right behind it, so the sort keeps the group together
  // and it becomes one variable.
  first.number = 2;
  first.priority = 51;
  first.tagged = true;
  first.description = u"Disk A";
  first.paths = {BbsPath(2), kUsb};
  first.bbsIndex = 3;
  // A copy, so number, tag and BBS index stay those of the first member. Its attributes are
  // cleared further down, to show that they are stored for each member separately.
  RecordSpec second = first;
  second.priority = 52;
  second.description = u"Disk B";
  second.paths = {BbsPath(2)};
  second.optional = {9};
  second.attributes = 0;
  RecordSpec usb;
  usb.number = 0x1A;
  usb.priority = 200;
  usb.tagged = true;
  usb.description = u"USB";
  usb.paths = {kUsb};
  RecordSpec dropped;  // left out of BootOrder, its variable kept as it is
  dropped.number = 3;
  dropped.priority = kPriorityNone;
  dropped.tagged = true;
  dropped.description = u"Network";
  dropped.paths = {kUsb};
  // Sorts first but has no number, and so neither a variable name nor a place in BootOrder.
  RecordSpec unnumbered = usb;
  unnumbered.number = kOptionNumberNone;
  unnumbered.priority = 10;
  // Has a number but no device path to boot from; it is neither written nor listed.
  RecordSpec pathless = usb;
  pathless.number = 9;
  pathless.priority = 11;
  pathless.paths = {};
  // Added out of priority order on purpose, so that the expected BootOrder depends on the sort in
  // the write step.
  for (const RecordSpec *s : {&os, &usb, &dropped, &header, &first, &second, &unnumbered, &pathless}) AddRecord(*s);
  // A marker that is no valid option: if the dropped record were written after all, this byte
  // would be gone.
  SetGlobal(em.m, u"Boot0003", {0x55});
  BootOptionsWriteStep();

  // By priority: 10 has no number, 11 has no path, 50 to 52 give the number 2 once, 100 gives 7
  // and 200 gives 0x1A. The dropped record is left out.
  EXPECT_EQ(VariableBytes(em.m, u"BootOrder"), Order({2, 7, 0x1A}));
  // The header's own bytes come after the nested members, and each member keeps its description,
  // paths and optional data.
  EXPECT_EQ(VariableBytes(em.m, u"Boot0002"),
            StoredOption(LOAD_OPTION_ACTIVE, u"Hard Disks", {BbsPath(2)}, true,
                         {{LOAD_OPTION_ACTIVE, u"Disk A", {BbsPath(2), kUsb}, {}}, {0, u"Disk B", {BbsPath(2)}, {9}}},
                         own));
  // No tag is added to the option of an operating system, whose loader would otherwise receive it
  // with its arguments.
  EXPECT_EQ(VariableBytes(em.m, u"Boot0007"),
            optiontest::Record(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, u"OS", {kLoader}, os.optional));
  EXPECT_EQ(VariableBytes(em.m, u"Boot001A"), StoredOption(LOAD_OPTION_ACTIVE, u"USB", {kUsb}, false, {}));
  EXPECT_EQ(VariableBytes(em.m, u"Boot0003"), std::vector<uint8_t>{0x55});
  EXPECT_FALSE(em.m.GetVariable(u"Boot0009", gEfiGlobalVariableGuid));
  auto order = em.m.GetVariable(u"BootOrder", gEfiGlobalVariableGuid);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->attributes, optiontest::kNvBsRt);
  BootOptionListFreeAll();
}

TEST(BootOrderWrite, AnEmptyListDeletesBootOrder) {
  EngineMachine em;
  em.Bind();
  SetGlobal(em.m, u"BootOrder", Order({1}));
  BootOptionsWriteStep();
  // The variable is removed and not left behind with its old entry.
  EXPECT_FALSE(em.m.GetVariable(u"BootOrder", gEfiGlobalVariableGuid));
}

TEST(BootOrderWrite, ARepeatedNumberIsWrittenAndListedOnce) {
  EngineMachine em;
  em.Bind();
  RecordSpec a;
  a.number = 5;
  a.priority = 256;
  a.description = u"First";
  a.paths = {kLoader};
  // Same number, later priority and another description, so the stored text shows which of the two
  // was written. Neither is a group header, so the second does not become a nested member.
  RecordSpec b = a;
  b.priority = 512;
  b.description = u"Again";
  AddRecord(a);
  AddRecord(b);
  BootOptionsWriteStep();
  EXPECT_EQ(VariableBytes(em.m, u"BootOrder"), Order({5}));
  EXPECT_EQ(VariableBytes(em.m, u"Boot0005"), optiontest::Record(LOAD_OPTION_ACTIVE, u"First", {kLoader}));
  BootOptionListFreeAll();
}

// An option read under its lower-case name ("Boot000a", as some writers spell it) is written back
// under the upper-case one; the lower-case copy goes, and only once the new variable is written.
TEST(BootOrderWrite, ALowerCaseCopyGoesOnceTheUpperCaseNameIsWritten) {
  struct Case {
    const char *name;
    uint16_t number;
    // The small store holds 0x100 = 256 bytes, enough for the short option set first and for
    // BootOrder.
    uint64_t store;  // 0: room for everything
    bool upper, lower;
  } cases[] = {
      {"letters in the number", 0x000A, 0, true, false},
      {"no letter: both spellings are one name", 0x0009, 0, true, false},
      {"the write fails: the copy stays", 0x000A, 0x100, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu::MachineConfig cfg;
    if (c.store != 0) cfg.variables.nvStorageSize = c.store;
    EngineMachine em(cfg);
    em.Bind();
    // Eight characters and the NUL.
    char lower[9], upper[9];
    std::snprintf(lower, sizeof lower, "Boot%04x", c.number);
    std::snprintf(upper, sizeof upper, "Boot%04X", c.number);
    const std::u16string lowerName(lower, lower + 8), upperName(upper, upper + 8);
    SetGlobal(em.m, lowerName, optiontest::Record(LOAD_OPTION_ACTIVE, u"Stored", {kLoader}));
    RecordSpec r;
    r.number = c.number;
    r.priority = 256;
    // A hundred characters and a NUL already take 202 bytes. With the loader's path the option is
    // larger than the 256-byte store, so the write fails whatever else is stored.
    r.description = c.store != 0 ? std::u16string(100, u'x') : u"Stored";
    r.paths = {kLoader};
    AddRecord(r);
    BootOptionsWriteStep();
    EXPECT_EQ(em.m.GetVariable(upperName, gEfiGlobalVariableGuid).has_value(), c.upper);
    // For 0x0009 both names are "Boot0009", and the check above has already covered that variable.
    if (lowerName != upperName) {
      EXPECT_EQ(em.m.GetVariable(lowerName, gEfiGlobalVariableGuid).has_value(), c.lower);
    }
    EXPECT_EQ(VariableBytes(em.m, u"BootOrder"), Order({c.number})) << "the number keeps its place either way";
    BootOptionListFreeAll();
  }
}

TEST(BootOrderWrite, AFullStoreKeepsTheNumbersWhoseVariableStays) {
  emu::MachineConfig cfg;
  cfg.variables.nvStorageSize = 0x100;
  EngineMachine em(cfg);
  em.Bind();
  // Short enough for the small store, so there is an old version to fall back on when the rewrite
  // fails.
  const std::vector<uint8_t> stored = optiontest::Record(LOAD_OPTION_ACTIVE, u"Old", {kLoader});
  SetGlobal(em.m, u"Boot0001", stored);
  RecordSpec grown;  // its rewrite no longer fits
  grown.number = 1;
  grown.priority = 256;
  grown.description = std::u16string(100, u'x');
  grown.paths = {kLoader};
  // Just as long as the other record, so its write fails too, but no earlier variable exists under
  // its number.
  RecordSpec added = grown;  // new: nothing to keep
  added.number = 2;
  added.priority = 257;
  AddRecord(grown);
  AddRecord(added);
  BootOptionsWriteStep();
  EXPECT_EQ(VariableBytes(em.m, u"Boot0001"), stored);
  EXPECT_FALSE(em.m.GetVariable(u"Boot0002", gEfiGlobalVariableGuid));
  // Number 1 still leads to a bootable option, the old one. Number 2 would point at a variable
  // that does not exist, so it is left out.
  EXPECT_EQ(VariableBytes(em.m, u"BootOrder"), Order({1}));
  BootOptionListFreeAll();
}

TEST(BootOrderPriorOrder, SetWhenNoRecordHasAPriority) {
  EngineMachine em;
  em.Bind();
  // An empty list counts as having no earlier order.
  NoPriorOrderStep();
  EXPECT_TRUE(NoPriorOrder());
  RecordSpec s;
  // A record without a priority does not change the answer, since new devices look like this
  // before they are numbered.
  AddRecord(s);
  NoPriorOrderStep();
  EXPECT_TRUE(NoPriorOrder());
  s.priority = 256;
  AddRecord(s);
  NoPriorOrderStep();
  // One record with a priority is enough, even with the other still without one. The result is
  // worked out again on each run, so the earlier true does not stick.
  EXPECT_FALSE(NoPriorOrder());
  BootOptionListFreeAll();
}

}  // namespace

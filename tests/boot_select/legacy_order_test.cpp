// Legacy device order: the order record, the absent marker of legacy options, "LegacyDevOrder"
// and "OldLegacyDevOrder" with their attributes, and the default orders.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot_order_fixture.h"
#include "boot_select/boot_options/boot_order.h"
#include "boot_select/boot_options/legacy_order.h"
#include "engine_fixture.h"
#include "option_fixture.h"
#include "uefi/vendor_guids.h"

namespace {

using enginetest::EngineMachine;
using optiontest::kNvBsRt;
using ordertest::AddRecord;
using ordertest::BbsPath;
using ordertest::ListRecords;
using ordertest::RecordSpec;

// Unlike kNvBsRt this leaves out runtime access. The tests below expect it on "LegacyDevOrder"
// when there is no "Setup" variable, and on "OldLegacyDevOrder" whatever "Setup" holds.
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// A path with no BBS node, so a record that carries it stands for a UEFI option in these tests.
const emu::DevicePath kUsb = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});

// A packed order record: per group the type, the length and the entries.
struct Group {
  uint32_t type;
  std::vector<uint16_t> entries;
};
// Joins the groups in the order given, with no count or terminator, so an empty list of groups
// gives an empty record. The expectations for deleted variables rely on that.
std::vector<uint8_t> OrderBytes(const std::vector<Group> &groups) {
  std::vector<uint8_t> b;
  for (const Group &g : groups) {
    std::vector<uint8_t> type = optiontest::Le32(g.type);
    b.insert(b.end(), type.begin(), type.end());
    // The length counts its own two bytes and the entries, but not the type in front. Two entries
    // 0x0003 and 0xFF05 give 2 + 2 * 2 = 6, so the bytes after the type are 06 00 03 00 05 FF.
    uint16_t length = static_cast<uint16_t>(2 + 2 * g.entries.size());
    b.insert(b.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    for (uint16_t e : g.entries) b.insert(b.end(), {static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8)});
  }
  return b;
}

// The records made by Add point into bbs, so a Legacy object has to stay in place and outlive the
// use of those records. An index must be below 8, and two records with the same index share one
// entry, whose type is the last one set.
struct Legacy {
  BBS_TABLE bbs[8] = {};
  // A legacy record bound to BBS entry `index` of `type`.
  BootOptionRecord *Add(uint16_t number, uint32_t priority, uint16_t type, uint16_t index, bool active = true,
                        bool header = false) {
    RecordSpec s;
    s.number = number;
    s.priority = priority;
    s.header = header;
    s.tagged = true;
    s.description = u"Legacy";
    s.paths = {BbsPath(type)};
    s.attributes = active ? LOAD_OPTION_ACTIVE : 0;
    BootOptionRecord *r = AddRecord(s);
    // A header stands for its group and not for a device, so it gets no BBS entry and the index
    // argument is ignored for it.
    if (!header) {
      bbs[index].DeviceType = type;
      r->BbsEntry = &bbs[index];
      r->BbsIndex = index;
    }
    return r;
  }
};

// Gives an empty vector both for a missing variable and for one without data. A test that must
// tell a deletion apart has to ask GetVariable itself.
std::vector<uint8_t> Var(emu::Machine &m, const std::u16string &name, const EFI_GUID &guid) {
  auto v = m.GetVariable(name, guid);
  return v ? v->data : std::vector<uint8_t>{};
}

// Legacy options with the same option number form one group, in priority order. An inactive option
// keeps its place, but its entry has 0xFF in the high byte. The default record holds the plain
// index instead.
TEST(LegacyDevOrder, GroupsPerOptionNumberWithDisabledEntriesMarked) {
  struct Case {
    const char *name;
    std::function<void(Legacy &)> build;
    std::vector<Group> current;
    std::vector<Group> defaults;
  };
  const std::vector<Case> cases = {
      {"a header with two disks, the second disabled",
       [](Legacy &l) {
         l.Add(1, 256, 2, 0, true, true);
         l.Add(1, 512, 2, 3);
         // Inactive with BBS index 5, so the current order holds 0xFF05 while the default order
         // holds 0x0005.
         l.Add(1, 768, 2, 5, false);
       },
       {{2, {0x0003, 0xFF05}}},
       {{2, {0x0003, 0x0005}}}},
      {"two stand-alone options of one type are two groups",
       [](Legacy &l) {
         // The lower priority value puts entry 2 first in the current order. The default order is
         // expected the other way round, entry 1 before entry 2, so it is not a plain copy of the
         // current one.
         l.Add(1, 256, 3, 2);
         l.Add(2, 512, 3, 1);
       },
       {{3, {2}}, {3, {1}}},
       {{3, {1}}, {3, {2}}}},
      {"UEFI options between them are left out",
       [](Legacy &l) {
         RecordSpec u;
         u.number = 5;
         u.priority = 300;
         u.paths = {kUsb};
         l.Add(1, 256, 1, 0);
         AddRecord(u);
         l.Add(2, 512, 6, 4, false);
       },
       {{1, {0}}, {6, {0xFF04}}},
       {{1, {0}}, {6, {4}}}},
      {"a BBS node too short for its type: the entry's type",
       [](Legacy &l) {
         BootOptionRecord *r = l.Add(1, 256, 0x80, 6);
         // A length of 4 covers just the node header, so the device type lies outside the node.
         // The group type 0x80 must then come from the bound BBS entry.
         r->FilePathList->Length[0] = 4;  // a 4-byte BBS node followed by the rest of the list
         r->FilePathListLength = 4;
       },
       {{0x80, {6}}},
       {{0x80, {6}}}},
      {"no legacy options: empty", [](Legacy &) {}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    RecordSpec keep;  // a UEFI option, so that the list is not empty
    keep.number = 9;
    keep.priority = 100;
    keep.paths = {kUsb};
    AddRecord(keep);
    Legacy l;
    c.build(l);
    // Both variables start with stale bytes, so that the case without legacy options proves a
    // deletion and not merely that nothing was written. "OldLegacyDevOrder" starts out missing and
    // has to be created.
    em.m.SetVariable(u"LegacyDevOrder", gLegacyDevOrderGuid, kNvBs, {1, 2});
    em.m.SetVariable(u"DefaultLegacyDevOrder", gDefaultLegacyDevOrderGuid, kNvBsRt, {1, 2});
    LegacyDevOrderStep();
    DefaultOrdersWriteStep();
    const std::vector<uint8_t> current = OrderBytes(c.current);
    EXPECT_EQ(Var(em.m, u"LegacyDevOrder", gLegacyDevOrderGuid), current);
    EXPECT_EQ(Var(em.m, u"OldLegacyDevOrder", gLegacyDevOrderGuid), current);
    EXPECT_EQ(Var(em.m, u"DefaultLegacyDevOrder", gDefaultLegacyDevOrderGuid), OrderBytes(c.defaults));
    if (current.empty()) {
      EXPECT_FALSE(em.m.GetVariable(u"LegacyDevOrder", gLegacyDevOrderGuid)) << "an empty record deletes";
      EXPECT_FALSE(em.m.GetVariable(u"DefaultLegacyDevOrder", gDefaultLegacyDevOrderGuid));
    }
    // The records still point into l.bbs, so the list is freed before l goes out of scope at the
    // end of the iteration.
    BootOptionListFreeAll();
  }
}

// "LegacyDevOrder" takes over the attributes of "Setup", or NV|BS when there is none. In each case
// the stored variable has other attributes than the expected ones, so a plain overwrite would not
// be enough.
TEST(LegacyDevOrder, AttributesFollowSetupAndReplaceOthers) {
  struct Case {
    const char *name;
    std::optional<uint32_t> setup;  // "Setup" attributes; none: no "Setup"
    uint32_t stored;                // the existing "LegacyDevOrder"
    uint32_t expected;
  } cases[] = {
      {"Setup NV|BS|RT", kNvBsRt, kNvBs, kNvBsRt},
      {"Setup NV|BS over an NV|BS|RT variable", kNvBs, kNvBsRt, kNvBs},
      {"no Setup: NV|BS", std::nullopt, kNvBsRt, kNvBs},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    // The 16 data bytes are zero in each case that has "Setup", so the attributes are what tells
    // the cases apart.
    if (c.setup) em.m.SetVariable(u"Setup", gSetupVariableGuid, *c.setup, std::vector<uint8_t>(16));
    em.m.SetVariable(u"LegacyDevOrder", gLegacyDevOrderGuid, c.stored, {1, 2, 3});
    // Stored with runtime access each time and expected without it below, even where "Setup" has
    // it: the old order does not follow "Setup".
    em.m.SetVariable(u"OldLegacyDevOrder", gLegacyDevOrderGuid, kNvBsRt, {1, 2, 3});
    Legacy l;
    l.Add(1, 256, 2, 1);
    LegacyDevOrderStep();
    auto v = em.m.GetVariable(u"LegacyDevOrder", gLegacyDevOrderGuid);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->attributes, c.expected);
    // The three stale bytes give way to one group with one entry: a type, a length of 2 + 2 = 4
    // and the entry 1.
    EXPECT_EQ(v->data, OrderBytes({{2, {1}}}));
    auto old = em.m.GetVariable(u"OldLegacyDevOrder", gLegacyDevOrderGuid);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->attributes, kNvBs);
    BootOptionListFreeAll();
  }
}

// A header is judged by the members that follow it under its number, so the outcome for one header
// is known only when the next group starts or the list ends. Options 1 and 3 have no members,
// option 2 has a bound one, and option 4 is a plain option whose own entry is gone.
TEST(LegacyAbsentMark, HeadersWithoutPresentMembersAndUnboundOptionsAreMarked) {
  EngineMachine em;
  em.Bind();
  Legacy l;
  BootOptionRecord *emptyHeader = l.Add(1, 256, 2, 0, true, true);
  BootOptionRecord *presentHeader = l.Add(2, 512, 3, 0, true, true);
  l.Add(2, 768, 3, 2);
  BootOptionRecord *lastHeader = l.Add(3, 1024, 1, 0, true, true);  // pending at the end
  BootOptionRecord *unbound = l.Add(4, 1280, 2, 4);
  // Add has bound the record to entry 4. Taking the pointer away while the BBS path stays gives a
  // legacy option whose device is absent.
  unbound->BbsEntry = nullptr;
  RecordSpec uefi;  // not legacy, unbound: left alone
  uefi.number = 5;
  uefi.priority = 1536;
  uefi.paths = {kUsb};
  BootOptionRecord *other = AddRecord(uefi);
  LegacyAbsentMarkStep();

  // Dp closes the vendor node with an end node, so the marker is a complete device path and can
  // stand as the first element of a file path list.
  const emu::DevicePath marker = emu::Dp({emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, gAbsentDeviceMarkerGuid)});
  // Copies by FilePathListLength and not up to an end node, so the comparisons also cover the
  // stored length and a second path in the list.
  auto path = [](const BootOptionRecord *r) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(r->FilePathList),
                                reinterpret_cast<const uint8_t *>(r->FilePathList) + r->FilePathListLength);
  };
  // The original BBS path is kept behind the marker. A marked list therefore holds two paths, and
  // the device type can still be found in the second.
  auto marked = [&](uint16_t type) {
    std::vector<uint8_t> p = marker;
    emu::DevicePath bbs = BbsPath(type);
    p.insert(p.end(), bbs.begin(), bbs.end());
    return p;
  };
  EXPECT_EQ(path(emptyHeader), marked(2));
  EXPECT_EQ(path(presentHeader), std::vector<uint8_t>(BbsPath(3)));
  EXPECT_EQ(path(lastHeader), marked(1));
  EXPECT_EQ(path(unbound), marked(2));
  EXPECT_EQ(path(other), std::vector<uint8_t>(kUsb));
  BootOptionListFreeAll();
}

// Visible options come first in priority order, then the hidden ones. Inactive options still count
// as visible: 6 has no attributes at all and is listed.
TEST(DefaultBootOrder, VisibleFirstThenHiddenEachWrittenNumberOnce) {
  EngineMachine em;
  em.Bind();
  auto add = [](uint16_t n, uint32_t p, uint32_t attributes, bool withPath = true) {
    RecordSpec s;
    s.number = n;
    s.priority = p;
    s.attributes = attributes;
    if (withPath) s.paths = {kUsb};
    return AddRecord(s);
  };
  add(1, 10, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);  // first by its keys, listed last
  add(2, 20, LOAD_OPTION_ACTIVE);
  add(3, kPriorityNone, LOAD_OPTION_ACTIVE);      // left out of BootOrder
  add(4, 30, LOAD_OPTION_ACTIVE, false);          // never written
  add(kOptionNumberNone, 40, LOAD_OPTION_ACTIVE);  // never numbered
  add(2, 50, 0);                                   // a repeated number
  add(6, 60, 0);
  DefaultOrdersWriteStep();
  auto v = em.m.GetVariable(u"DefaultBootOrder", gDefaultBootOrderGuid);
  ASSERT_TRUE(v);
  // By priority the numbers run 1, 2, 3, 4, none, 2, 6. Dropping 3, 4, the unnumbered one and the
  // second 2 leaves 1, 2, 6, and the hidden 1 then moves behind the visible two.
  EXPECT_EQ(v->data, optiontest::Order({2, 6, 1}));
  EXPECT_EQ(v->attributes, kNvBsRt);
  EXPECT_FALSE(em.m.GetVariable(u"DefaultLegacyDevOrder", gDefaultLegacyDevOrderGuid));
  BootOptionListFreeAll();
}

TEST(DefaultBootOrder, AnEmptyListDeletesBothDefaults) {
  EngineMachine em;
  em.Bind();
  // Both variables exist beforehand, so their absence after the step shows that an empty result
  // deletes them.
  em.m.SetVariable(u"DefaultBootOrder", gDefaultBootOrderGuid, kNvBsRt, {1, 0});
  em.m.SetVariable(u"DefaultLegacyDevOrder", gDefaultLegacyDevOrderGuid, kNvBsRt, {1, 0});
  DefaultOrdersWriteStep();
  EXPECT_FALSE(em.m.GetVariable(u"DefaultBootOrder", gDefaultBootOrderGuid));
  EXPECT_FALSE(em.m.GetVariable(u"DefaultLegacyDevOrder", gDefaultLegacyDevOrderGuid));
}

}  // namespace

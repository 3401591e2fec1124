// Placement of options on a first boot and of new OS loader options: the default order from the
// platform's order file and the new-option policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot_order_fixture.h"
#include "boot_select/boot_options/boot_order.h"
#include "emulator/storage/storage.h"
#include "engine_fixture.h"
#include "uefi/vendor_guids.h"

namespace {

using enginetest::EngineMachine;
using ordertest::AddRecord;
using ordertest::BbsPath;
using ordertest::ListRecords;
using ordertest::RecordSpec;

// Fills the option list with records, runs a placement step and reads the option numbers back in
// priority order. For a first boot, FirstBoot makes six device records and numbers them, and
// DefaultOrderStep then rearranges them by the codes of an order file in a firmware volume. For
// new loader options, the tests give the records fixed priorities, register the new ones with
// NewOptionPathAdd and run NewOptionPolicyStep, which reads the policy variable. The steps work on
// one shared list, so a case frees it before the next one starts.
const emu::DevicePath kUsbStick = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});
const EFI_GUID kEsp = {0x6F1C2A4B, 0x8E3D, 0x4B7A, {0x9C, 0x21, 0x5D, 0x0E, 0x3F, 0x4A, 0x6B, 0x7C}};
// The hard drive node at the end makes this a partition on a disk, on a SATA port that none of the
// legacy devices use.
const emu::DevicePath kUefiDisk =
    emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(2, 0xFFFF, 0), emu::DpHardDrive(1, 2048, 4096, kEsp)});
const emu::DevicePath kSataPort1 = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(1, 0xFFFF, 0)});
const emu::DevicePath kSataPort0 = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
const emu::DevicePath kSataPort3 = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(3, 0xFFFF, 0)});
const emu::DevicePath kNic = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 6),
                                      emu::DpNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, std::vector<uint8_t>(33).data(), 33)});
const emu::DevicePath kBuiltin = emu::Dp({emu::DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, gBuiltinImageMediaGuid)});

// The devices of a first boot, enumerated in this order (numbers 1.. and priorities 1..).
struct FirstBoot {
  // Records get their numbers in the order they are added, so the expected lists of the tests
  // depend on the order of these calls.
  explicit FirstBoot(EngineMachine &em) {
    bbs[0].DeviceType = 2;  // hard disk on SATA port 1
    bbs[1].DeviceType = 3;  // CD on SATA port 0
    bbs[2].DeviceType = 2;  // group member: hard disk on SATA port 3
    Uefi(em, kUsbStick);    // 1
    Uefi(em, kUefiDisk);    // 2
    Legacy(em, kSataPort1, 0);  // 3
    Legacy(em, kSataPort0, 1);  // 4
    RecordSpec shell;           // 5
    shell.paths = {kBuiltin};
    AddRecord(shell);
    network = Uefi(em, kNic);  // 6, dropped by its setting
    // Must come before the numbering: the new records have no priority yet, which is what marks a
    // first boot, and NewOptionsNumberStep gives them priorities 1 to 6.
    NoPriorOrderStep();
    NewOptionsNumberStep();
    // Done after the numbering, which would otherwise give the record a priority again. It keeps
    // number 6 and sorts last.
    network->Priority = kPriorityNone;
  }
  BootOptionRecord *Uefi(EngineMachine &em, const emu::DevicePath &path) {
    RecordSpec s;
    s.paths = {path};
    BootOptionRecord *r = AddRecord(s);
    r->DeviceHandle = em.m.AddDevice(path);
    return r;
  }
  // The record's own path is a bare BBS node with the device type. The SATA port is found only in
  // the path of the device handle, so both are needed to match a code such as "hard disk on SATA
  // port 1". The record also points into bbs, so this FirstBoot must outlive the use of its
  // records.
  BootOptionRecord *Legacy(EngineMachine &em, const emu::DevicePath &path, uint16_t index) {
    RecordSpec s;
    s.paths = {BbsPath(bbs[index].DeviceType)};
    BootOptionRecord *r = AddRecord(s);
    r->DeviceHandle = em.m.AddDevice(path);
    r->BbsEntry = &bbs[index];
    r->BbsIndex = index;
    return r;
  }
  BBS_TABLE bbs[3] = {};
  BootOptionRecord *network = nullptr;
};

// The words are stored low byte first: {5, 0x14} becomes 05 00 14 00.
std::vector<uint8_t> Section(std::vector<uint16_t> words) {
  std::vector<uint8_t> b;
  for (uint16_t w : words) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  return b;
}

// Has to run before DefaultOrderStep, which looks for the file by this name.
void AddOrderFile(emu::Machine &m, std::vector<emu::FvSection> sections) {
  emu::FvFile f;
  f.name = gDefaultOrderFileGuid;
  f.type = EFI_FV_FILETYPE_FREEFORM;
  f.sections = std::move(sections);
  emu::FvDescription fv;
  fv.files = {f};
  emu::AddFirmwareVolume(m, fv);
}

// Sorts the shared list itself and not a copy, so later calls of ListRecords see the records in
// priority order too.
std::vector<uint16_t> NumbersByPriority() {
  BootOptionSort(OrderByPriority);
  std::vector<uint16_t> v;
  for (const BootOptionRecord *r : ListRecords()) v.push_back(r->OptionNumber);
  return v;
}

const EFI_GUID kOtherSubtype = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(DefaultOrderFile, CodesOrderTheDevicesOfAFirstBoot) {
  struct Case {
    const char *name;
    std::vector<emu::FvSection> sections;  // none: no order file
    bool firstBoot;
    std::vector<uint16_t> expected;
  };
  // The first word is the number of codes and the rest are the codes. An empty list gives a
  // section without even the count.
  auto order = [](std::vector<uint16_t> words) { return emu::FvSection::FreeformSubtypeGuid(gDefaultOrderSectionGuid, Section(words)); };
  const std::vector<uint16_t> unchanged = {1, 2, 3, 4, 5, 6};
  // In the first row 0x14, 0x42, 0x25 and 0x46 pick records 4, 2, 3 and 5. 0x44 names the dropped
  // network record, which stays last, and record 1, which no code names, follows the chosen ones.
  // In the second row 0x24 asks for a hard disk on port 0, where the CD is, so 0x46 alone takes
  // effect. {10, 0x46} promises ten codes but holds one, which is used. In the row with two
  // sections, reading the foreign one would put 5 in front instead of 2.
  const std::vector<Case> cases = {
      // CD on SATA 0, UEFI hard drive, hard disk on SATA 1, built-in image, network (dropped: stays out).
      {"codes over UEFI and legacy devices", {order({5, 0x14, 0x42, 0x25, 0x46, 0x44})}, true, {4, 2, 3, 5, 1, 6}},
      {"unknown codes, codes for no device and a port that differs are skipped",
       {order({5, 0x99, 0x40, 0xFF, 0x24, 0x46})}, true, {5, 1, 2, 3, 4, 6}},
      {"hard disk on SATA port 1, then USB", {order({2, 0x20 + 4 + 1, 0x45})}, true, {3, 1, 2, 4, 5, 6}},
      {"a count past the end uses the codes that fit", {order({10, 0x46})}, true, {5, 1, 2, 3, 4, 6}},
      {"a section too short for its count is not used", {order({})}, true, unchanged},
      {"the first section with the order GUID is used",
       {emu::FvSection::FreeformSubtypeGuid(kOtherSubtype, Section({1, 0x46})), order({1, 0x42})}, true,
       {2, 1, 3, 4, 5, 6}},
      {"no order file", {}, true, unchanged},
      {"not a first boot", {order({1, 0x46})}, false, unchanged},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    if (!c.sections.empty()) AddOrderFile(em.m, c.sections);
    FirstBoot boot(em);
    // A record with a priority makes the repeated NoPriorOrderStep clear the first-boot state. It
    // is deleted again at once, so the list holds the same six records as in the other rows.
    if (!c.firstBoot) {
      RecordSpec loaded;
      loaded.number = 9;
      loaded.priority = 256;
      loaded.paths = {kUsbStick};
      BootOptionRecord *r = AddRecord(loaded);
      NoPriorOrderStep();
      BootOptionDelete(r);
    }
    DefaultOrderStep();
    EXPECT_EQ(NumbersByPriority(), c.expected);
    // A code for the network must not bring back a device that its setting has dropped.
    EXPECT_EQ(boot.network->Priority, kPriorityNone);
    BootOptionListFreeAll();
  }
}

TEST(DefaultOrderFile, EachKeyCarriesItsRunsLeadInTheHighHalf) {
  EngineMachine em;
  em.Bind();
  AddOrderFile(em.m, {emu::FvSection::FreeformSubtypeGuid(gDefaultOrderSectionGuid, Section({2, 0x14, 0x42}))});
  FirstBoot boot(em);
  DefaultOrderStep();
  BootOptionSort(OrderByPriority);
  std::vector<std::pair<uint16_t, uint32_t>> got;
  for (const BootOptionRecord *r : ListRecords()) got.push_back({r->OptionNumber, r->Priority});
  // Each run here is a single record, so its lead is its own place and both halves are equal:
  // record 2 stands at place 1 and gets (1 << 16) | 1 = 0x10001. The dropped record gets no key.
  const std::vector<std::pair<uint16_t, uint32_t>> expected = {
      {4, 0}, {2, 0x10001}, {1, 0x20002}, {3, 0x30003}, {5, 0x40004}, {6, kPriorityNone}};
  EXPECT_EQ(got, expected);
  BootOptionListFreeAll();
}

TEST(NewOptionPolicy, PlacesNewLoaderOptionsAsAsked) {
  struct Case {
    const char *name;
    std::vector<uint8_t> policy;  // empty: no variable
    std::vector<uint16_t> expected;
  };
  // The new records 4 and 5 have keys 257 and 258, so policy 0 leaves them between record 1 at 256
  // and record 2 at 512. A two-byte value counts as 0 even though its first byte is 2.
  const std::vector<Case> cases = {
      {"no variable", {}, {1, 4, 5, 2, 3}},
      {"0: where numbering put them", {0}, {1, 4, 5, 2, 3}},
      {"1: before all others", {1}, {4, 5, 1, 2, 3}},
      {"2: after all others", {2}, {1, 2, 3, 4, 5}},
      {"other: keys 0, 1 without moving the others", {7}, {4, 5, 1, 2, 3}},
      {"not one byte: as 0", {2, 0}, {1, 4, 5, 2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    if (!c.policy.empty()) em.m.SetVariable(u"NewOptionPolicy", gNewOptionPolicyGuid, optiontest::kNvBsRt, c.policy);
    auto add = [](uint16_t n, uint32_t p) {
      RecordSpec s;
      s.number = n;
      s.priority = p;
      s.paths = {kUsbStick};
      return AddRecord(s);
    };
    add(1, 256);
    add(2, 512);
    add(3, 768);
    // Record 5 is added to the list before record 4, so the expected 4, 5 cannot come from the
    // list position.
    BootOptionRecord *second = add(5, 258);
    BootOptionRecord *first = add(4, 257);
    // The same path in another buffer is not a new option.
    add(6, 900)->OptionNumber = 6;
    NewOptionPathAdd(first);
    NewOptionPathAdd(second);
    NewOptionPolicyStep();
    std::vector<uint16_t> got = NumbersByPriority();
    // Record 6 is taken out before the comparison; the expected lists name the other five.
    got.erase(std::remove(got.begin(), got.end(), 6), got.end());
    EXPECT_EQ(got, c.expected);
    if (c.policy == std::vector<uint8_t>{7}) {
      EXPECT_EQ(first->Priority, 0u);
      EXPECT_EQ(second->Priority, 1u);
      // Index 2 is record 1: NumbersByPriority has sorted the list, and the two new records with
      // keys 0 and 1 come first.
      EXPECT_EQ(ListRecords()[2]->Priority, 256u) << "the others keep their keys";
    }
    // The list is gone: a second pass moves nothing.
    first->Priority = 1000;
    NewOptionPolicyStep();
    EXPECT_EQ(first->Priority, 1000u);
    BootOptionListFreeAll();
  }
}

TEST(NewOptionPolicy, KeysSaturateBelowTheDroppedValue) {
  struct Case {
    uint8_t policy;
    uint32_t highest;  // the key of the last placed record
    uint32_t newKey;   // the key the new record gets
    uint32_t highestAfter;
  } cases[] = {
      {2, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFD},
      {2, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE},
      {1, 0xFFFFFFFE, 256, 0xFFFFFFFE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.policy) + " " + std::to_string(c.highest));
    EngineMachine em;
    em.Bind();
    em.m.SetVariable(u"NewOptionPolicy", gNewOptionPolicyGuid, optiontest::kNvBsRt, {c.policy});
    RecordSpec s;
    s.paths = {kUsbStick};
    s.number = 1;
    s.priority = 256;
    AddRecord(s);
    s.number = 2;
    s.priority = c.highest;
    BootOptionRecord *highest = AddRecord(s);
    s.number = 3;
    s.priority = kPriorityNone;
    // Its key is the largest in the list, yet it must neither count as the last placed record nor
    // be moved.
    BootOptionRecord *dropped = AddRecord(s);
    s.number = 4;
    s.priority = 300;
    BootOptionRecord *added = AddRecord(s);
    NewOptionPathAdd(added);
    NewOptionPolicyStep();
    EXPECT_EQ(added->Priority, c.newKey);
    EXPECT_EQ(highest->Priority, c.highestAfter);
    EXPECT_EQ(dropped->Priority, kPriorityNone);
    BootOptionListFreeAll();
  }
}

TEST(NewOptionPolicy, ADeletedRecordLeavesTheList) {
  EngineMachine em;
  em.Bind();
  em.m.SetVariable(u"NewOptionPolicy", gNewOptionPolicyGuid, optiontest::kNvBsRt, {1});
  RecordSpec s;
  s.paths = {kUsbStick};
  s.number = 1;
  s.priority = 256;
  BootOptionRecord *kept = AddRecord(s);
  s.number = 2;
  BootOptionRecord *gone = AddRecord(s);
  NewOptionPathAdd(gone);
  // The deletion must also take the record out of the list of new options, or the step would
  // follow a pointer to a freed record. Policy 1 would then also move the key of the kept record,
  // which the last check would show.
  BootOptionDelete(gone);
  NewOptionPolicyStep();
  EXPECT_EQ(kept->Priority, 256u) << "an empty list changes nothing";
  BootOptionListFreeAll();
}

}  // namespace

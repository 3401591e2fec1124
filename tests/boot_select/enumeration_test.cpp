// Boot option loading and boot device enumeration: the well-formedness check and the record
// parser over stored bytes (tagged layouts, groups, and the malformed forms that must neither
// read past the variable nor nest without end), the load from "BootOrder", the absent-device
// marker, the ISA bridge connection and the boot device list with the CSM's BBS table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_select/context/boot_option_list.h"
#include "boot_select/boot_options/enumeration.h"
#include "emulator/platform/network_boot.h"
#include "emulator/isa/isa_bridge.h"
#include "emulator/platform/legacy_bios.h"
#include "emulator/pci/pci_root_bridge.h"
#include "engine_fixture.h"
#include "option_fixture.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/vendor_guids.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using enginetest::EngineMachine;
using optiontest::GroupTag;
using optiontest::OptionTag;
using optiontest::Record;

// The payload is the device type in two little-endian bytes (2, hard disk), two zero status bytes
// and the NUL of an empty string. With its 4-byte header the node takes 9 bytes, and the end node
// makes the list 13, the size the length arithmetic of the cases below relies on.
const DevicePath kBbsHd = Dp({emu::DpNode(BBS_DEVICE_PATH, BBS_BBS_DP, std::vector<uint8_t>{2, 0, 0, 0, 0}.data(), 5)});
const DevicePath kUsbStick = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(2, 0)});
const DevicePath kLoader = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpFile(u"\\EFI\\a.efi")});

// A null description reads as "<null>", so a record without a description never compares equal to
// one whose description is empty.
std::u16string Text(const CHAR16 *s) { return s == nullptr ? u"<null>" : std::u16string(reinterpret_cast<const char16_t *>(s)); }

// One record of the list as the tests compare it.
struct Loaded {
  std::u16string description;
  // Members of a group carry the number of the option they were stored in, so this does not
  // identify a record by itself.
  uint16_t number;
  // Taken from the caller's counter, which grows by 256 for each record made, members included.
  uint32_t priority;
  bool tagged, header;
  // Raw bytes: all device paths of the option one after the other with their end nodes, and what
  // is left of the tail once the tag and the member blocks the parser accepted are taken off.
  std::vector<uint8_t> paths, optional;
  bool operator==(const Loaded &) const = default;
};

// Lets gtest print a record when a comparison fails. It gives sizes only, without description or
// bytes, so two records that differ can print the same; look at the case's text and the vectors
// themselves then.
std::ostream &operator<<(std::ostream &o, const Loaded &l) {
  o << "{" << l.number << " " << l.priority << (l.tagged ? " tagged" : "") << (l.header ? " header" : "")
    << " paths " << l.paths.size() << " optional " << l.optional.size() << "}";
  return o;
}

// Copies the list into plain values, so the expectations compare contents rather than pool
// pointers and the copy stays usable after the records are freed.
std::vector<Loaded> List() {
  std::vector<Loaded> out;
  for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next) {
    const auto *p = reinterpret_cast<const uint8_t *>(r->FilePathList);
    out.push_back({Text(r->Description), r->OptionNumber, r->Priority, r->FwTagged != 0, r->GroupHeader != 0,
                   std::vector<uint8_t>(p, p + r->FilePathListLength),
                   std::vector<uint8_t>(r->OptionalData, r->OptionalData + r->OptionalDataSize)});
  }
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A machine bound for direct calls into the enumeration steps, with its lists empty.
struct EnumerationMachine : EngineMachine {
  // Bind only sets up the service tables and does not run the driver's entry, so the lists have to
  // be reset here before a test parses or loads anything.
  EnumerationMachine() {
    Bind();
    BootListsResetStep();
  }
  // Runs before the base class destroys the machine, so the records are released while the
  // services they came from still exist.
  ~EnumerationMachine() { BootListsFree(); }
  // Static, so that a table-driven test can empty the lists between cases while keeping its
  // machine: the parser adds to the list that is already there, and records of one case would
  // otherwise show up in the next.
  static void BootListsFree() {
    BootOptionListFreeAll();
    while (BootDevices()->First != nullptr) BootDeviceRemove(BootDevices()->First);
  }
  bool Has(const std::u16string &name) const { return m.GetVariable(name, gEfiGlobalVariableGuid).has_value(); }
};

// ---- Well-formedness --------------------------------------------------------------------------

TEST(BootOptionIsValid, JudgesTheRecordWithoutReadingPastIt) {
  const std::vector<uint8_t> end = emu::DpEnd();
  // Five bytes, so the node fits the list exactly and only its length is wrong: an end node is 4
  // bytes long.
  std::vector<uint8_t> end5 = {0x7F, 0xFF, 5, 0, 0};
  // A node whose length runs past the list; a path without End Entire whose bytes after the list
  // would read as one; a node of type 0.
  std::vector<uint8_t> overlong = Cat({emu::DpPci(1, 0), end});
  // Byte 2 is the low byte of the node length. The node now claims 64 bytes in a list of 10 (6 for
  // the PCI node, 4 for the end node).
  overlong[2] = 0x40;
  const std::vector<uint8_t> noEnd = emu::DpPci(1, 0);
  const std::vector<uint8_t> typeZero = Cat({emu::DpNode(0, 1), end});
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {"one path", Record(1, u"A", {kLoader}), true},
      {"two paths and optional data", Record(1, u"A", {kUsbStick, kBbsHd}, {1, 2, 3}), true},
      {"empty description", Record(1, u"", {kBbsHd}), true},
      {"description without NUL in its space", [] {
         auto r = Record(1, u"AB", {kBbsHd});
         // Attributes take bytes 0 to 3, the list length 4 and 5, and "AB" 6 to 9, so the NUL sits
         // at 10. Without it the next zero character lies inside the BBS payload at 16; the text
         // would then end at 18, and a 13-byte list no longer fits the 23-byte record.
         r.erase(r.begin() + 10, r.begin() + 12);  // drop the NUL: the list's bytes follow the text
         return r;
       }(), false},
      {"End Entire of length 5", [&] {
         auto r = Record(1, u"A", {});
         // Byte 4 is the low byte of the file path list length. The record is built with no paths
         // and the list is appended by hand, so its length has to be set here too.
         r[4] = 5;
         return Cat({r, end5});
       }(), false},
      {"node past the list", [&] {
         auto r = Record(1, u"A", {});
         r[4] = (uint8_t)overlong.size();
         // The 64 zero bytes keep the long node inside the record: it starts at 10 and ends at 74
         // of 84. Only a check against the end of the list, not the end of the record, rejects it.
         return Cat({r, overlong, std::vector<uint8_t>(0x40, 0)});
       }(), false},
      {"no End Entire inside the list", [&] {
         auto r = Record(1, u"A", {});
         r[4] = (uint8_t)noEnd.size();
         return Cat({r, noEnd, end});  // an End Entire after the list is optional data, not the path's end
       }(), false},
      {"node of type 0", Record(1, u"A", {typeZero}), false},
      {"list shorter than 4", [&] {
         auto r = Record(1, u"A", {kBbsHd});
         // An end node alone needs 4 bytes, so no list of 3 can hold a path.
         r[4] = 3;
         return r;
       }(), false},
      {"list filling the record", [&] {
         auto r = Record(1, u"", {kBbsHd});
         // Claims everything after the 6 fixed bytes, which leaves no room for the description's
         // NUL: 21 - 6 = 15, while only 13 bytes follow the empty description.
         r[4] = (uint8_t)(r.size() - 6);
         return r;
       }(), false},
      {"shorter than 8 bytes", {1, 0, 0, 0, 4, 0, 0}, false},
  };
  for (const Case &c : cases) {
    // An exact-size heap copy, so a read past the record is caught.
    auto *bytes = new uint8_t[c.bytes.size()];
    std::memcpy(bytes, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(BootOptionIsValid(bytes, c.bytes.size()) != FALSE, c.valid) << c.what;
    delete[] bytes;
  }
  // The size is plausible on purpose, so it is the null pointer that has to be refused, before any
  // byte is read.
  EXPECT_FALSE(BootOptionIsValid(nullptr, 64));
}

// ---- The record parser ------------------------------------------------------------------------

TEST(BootOptionParse, TagsGroupsAndTheNestedBlocksThatEndTheMembers) {
  // One machine serves all cases, which is why each pass ends by freeing the lists.
  EnumerationMachine em;
  // A nested option as a group stores it: a complete record with its own tag, where `own` is the
  // optional data left after that tag.
  const auto member = [](const std::u16string &d, std::vector<uint8_t> own = {}) {
    return Record(1, d, {kBbsHd}, OptionTag(own));
  };
  const std::vector<uint8_t> bbs = kBbsHd;
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    std::vector<Loaded> records;
  } cases[] = {
      {"untagged: the tail is optional data", Record(1, u"OS", {kLoader, kBbsHd}, {9, 8}),
       {{u"OS", 7, 256, false, false, Cat({kLoader, kBbsHd}), {9, 8}}}},
      {"option tag", Record(1, u"T", {kUsbStick}, OptionTag({5})), {{u"T", 7, 256, true, false, kUsbStick, {5}}}},
      {"tag and nothing else", Record(1, u"T", {kUsbStick}, OptionTag()), {{u"T", 7, 256, true, false, kUsbStick, {}}}},
      {"a tail shorter than a tag", Record(1, u"T", {kUsbStick}, {0, 0, 0x42}),
       {{u"T", 7, 256, false, false, kUsbStick, {0, 0, 0x42}}}},
      {"group with two members", Record(1, u"G", {kBbsHd}, GroupTag({member(u"M1", {1}), member(u"M2")}, {0xEE})),
       {{u"G", 7, 256, true, true, bbs, {0xEE}}, {u"M1", 7, 512, true, false, bbs, {1}}, {u"M2", 7, 768, true, false, bbs, {}}}},
      // A member's own group tag counts as an option tag: no group inside a group.
      {"member with a group tag", Record(1, u"G", {kBbsHd}, GroupTag({Record(1, u"M", {kBbsHd}, GroupTag({member(u"X")}))})),
       {{u"G", 7, 256, true, true, bbs, {}},
        {u"M", 7, 512, true, false, bbs, optiontest::Nested(member(u"X"))}}},
  };
  for (const Case &c : cases) {
    // The counter is passed by address and comes back as the priority for the next record. A group
    // with two members starting at 256 gives 256, 512 and 768 and leaves 1024.
    UINT32 counter = 256;
    ASSERT_EQ(BootOptionParse(c.bytes.data(), c.bytes.size(), 7, &counter), EFI_SUCCESS) << c.what;
    EXPECT_EQ(List(), c.records) << c.what;
    EXPECT_EQ(counter, 256 + 256 * c.records.size()) << c.what;
    EnumerationMachine::BootListsFree();
  }
}

TEST(BootOptionParse, AMalformedNestedBlockLeavesTheRestAsOptionalData) {
  EnumerationMachine em;
  const std::vector<uint8_t> good = Record(1, u"M", {kBbsHd}, OptionTag());
  // The length field counts the block's own 8 bytes of tag and length as well as the body, so a
  // correct block around `good` would say good.size() + 8. The cases vary either this number or
  // the body.
  const auto block = [&](uint32_t length, const std::vector<uint8_t> &body) {
    return Cat({optiontest::Le32(optiontest::kFwNestedTag), optiontest::Le32(length), body});
  };
  std::vector<uint8_t> invalid = good;
  // The block's length is right in the case that uses this, so only the check of the nested option
  // itself can stop the parser there.
  invalid[4] = 3;  // its file path list is shorter than an end node
  struct Case {
    const char *what;
    std::vector<uint8_t> tail;
  } cases[] = {
      {"length below the smallest option", block(7, good)},
      {"length 0", block(0, good)},
      {"length past the data", block((uint32_t)good.size() + 9, good)},
      {"a nested option that is not well formed", block((uint32_t)invalid.size() + 8, invalid)},
  };
  for (const Case &c : cases) {
    // The first member is good; the second block ends the members and stays as data.
    const std::vector<uint8_t> bytes = Record(1, u"G", {kBbsHd}, Cat({GroupTag({good}), c.tail}));
    UINT32 counter = 256;
    ASSERT_EQ(BootOptionParse(bytes.data(), bytes.size(), 1, &counter), EFI_SUCCESS) << c.what;
    std::vector<Loaded> list = List();
    ASSERT_EQ(list.size(), 2u) << c.what;
    EXPECT_TRUE(list[0].header);
    // The whole rejected block is kept, its tag and length included, so nothing of the stored
    // option is lost.
    EXPECT_EQ(list[0].optional, c.tail) << c.what;
    EXPECT_EQ(list[1].description, u"M");
    EnumerationMachine::BootListsFree();
  }
}

// Guards the stack: a parser that descended into each member's own group would go one level deeper
// for every wrap made below, with the depth set by the stored bytes.
TEST(BootOptionParse, DeeplyNestedGroupsDoNotRecurse) {
  EnumerationMachine em;
  // 64 KiB of groups inside groups: one member is parsed, the rest of it is its optional data.
  std::vector<uint8_t> option = Record(1, u"", {kBbsHd}, OptionTag());
  while (option.size() < 0xFF00) option = Record(1, u"", {kBbsHd}, GroupTag({option}));
  UINT32 counter = 256;
  ASSERT_EQ(BootOptionParse(option.data(), option.size(), 1, &counter), EFI_SUCCESS);
  // Two records, the outer option and its direct member. The member carries a group tag too but is
  // not made a header, which is what stops the descent.
  EXPECT_EQ(BootOptions()->Count, 2u);
  EXPECT_FALSE(BootOptions()->Last->GroupHeader);
}

// ---- Loading "BootOrder" ----------------------------------------------------------------------------------

TEST(BootOptionsLoad, ReadsTheOrderedOptionsAndKeepsWhatItCannotRead) {
  EnumerationMachine em;
  const auto member = [](const std::u16string &d) { return Record(1, d, {kBbsHd}, OptionTag()); };
  std::vector<uint8_t> malformed = Record(1, u"bad", {kBbsHd});
  malformed[4] = 5;  // the list would end inside its End Entire node
  optiontest::SetGlobal(em.m, u"Boot0001", Record(1, u"upper", {kLoader}));
  // Stored only under the lower-case hex name, while "BootOrder" holds just the number 0xA. The
  // load has to find it under this spelling as well.
  optiontest::SetGlobal(em.m, u"Boot000a", Record(1, u"lower only", {kLoader}));
  optiontest::SetGlobal(em.m, u"Boot0004", malformed);
  optiontest::SetGlobal(em.m, u"Boot0005", Record(1, u"G", {kBbsHd}, GroupTag({member(u"M1"), member(u"M2")})));
  optiontest::SetGlobal(em.m, u"Boot0006", Record(1, u"last", {kUsbStick}, OptionTag()));
  // 0003 does not exist; the odd byte at the end is no entry.
  std::vector<uint8_t> order = optiontest::Order({1, 0xA, 3, 4, 5, 6});
  // The order is now 13 bytes, six whole entries and half of one; reading it as a seventh would
  // run past the data.
  order.push_back(0x07);
  optiontest::SetGlobal(em.m, u"BootOrder", order);
  BootOptionsLoadStep();

  std::vector<std::pair<std::u16string, uint32_t>> loaded;
  for (const Loaded &l : List()) loaded.emplace_back(l.description, l.priority);
  // 256 per record, in order; the group's members follow its header; the next option after them.
  EXPECT_EQ(loaded, (std::vector<std::pair<std::u16string, uint32_t>>{
                        {u"upper", 256}, {u"lower only", 512}, {u"G", 768}, {u"M1", 1024}, {u"M2", 1280}, {u"last", 1536}}));
  EXPECT_EQ(BootOptions()->First->Next->OptionNumber, 0xA);
  // Deletion of stored options hangs on a switch in the driver, so the expectation follows that
  // switch and holds in either setting.
  EXPECT_EQ(em.Has(u"Boot0004"), !StoredOptionDeletionOn()) << "a malformed option is deleted (once deletion is on)";
  EXPECT_TRUE(em.Has(u"Boot000a"));
}

// Stored options count only through "BootOrder". The first machine has its own scope because the
// lists are module state: its destructor must free them before the second machine's constructor
// resets that state.
TEST(BootOptionsLoad, NoOrderNoOptionsAndAnUnreadableOptionIsSkipped) {
  {
    EnumerationMachine em;
    optiontest::SetGlobal(em.m, u"Boot0001", Record(1, u"A", {kLoader}));
    BootOptionsLoadStep();
    EXPECT_EQ(BootOptions()->Count, 0u);
  }
  // An option that can't be read (its buffer can't be had) is skipped, not deleted.
  emu::MachineConfig cfg;
  // Refuses every request above 0x8000 bytes. The 0x9000 bytes of optional data put Boot0001 over
  // the limit, while Boot0002 stays far below it.
  cfg.faults.predicate = [](const emu::AllocationRecord &r) { return r.size > 0x8000; };
  // EnumerationMachine takes no configuration, so this test does its binding, reset and final
  // freeing by hand.
  EngineMachine em(cfg);
  em.Bind();
  BootListsResetStep();
  optiontest::SetGlobal(em.m, u"Boot0001", Record(1, u"big", {kLoader}, std::vector<uint8_t>(0x9000, 1)));
  optiontest::SetGlobal(em.m, u"Boot0002", Record(1, u"small", {kLoader}));
  optiontest::SetGlobal(em.m, u"BootOrder", optiontest::Order({1, 2}));
  BootOptionsLoadStep();
  ASSERT_EQ(BootOptions()->Count, 1u);
  EXPECT_EQ(Text(BootOptions()->First->Description), u"small");
  EXPECT_TRUE(em.m.GetVariable(u"Boot0001", gEfiGlobalVariableGuid).has_value());
  EnumerationMachine::BootListsFree();
}

// ---- The absent-device marker ----------------------------------------------------------------------------------

TEST(AbsentMarkerStrip, RemovesTheMarkerAndUnhidesUefiOptions) {
  const DevicePath marker = Dp({emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, gAbsentDeviceMarkerGuid)});
  DevicePath shortMarker = marker;  // a vendor node of 19 bytes cannot hold the GUID
  // The full vendor node is 20 bytes, 4 of header and 16 of GUID. Both the length and the last
  // GUID byte go, so the next node still starts where this one says it ends and the path remains
  // walkable.
  shortMarker[2] = 19;
  shortMarker.erase(shortMarker.begin() + 19);
  const DevicePath otherVendor = Dp({emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, gLegacyDeviceNodeGuid)});
  struct Case {
    const char *what;
    std::vector<DevicePath> paths;
    std::vector<uint8_t> after;
    bool hidden;
  } cases[] = {
      {"UEFI option", {marker, kUsbStick}, kUsbStick, false},
      {"legacy option stays hidden", {marker, kBbsHd}, kBbsHd, true},
      {"the marker alone stays", {marker}, marker, false},
      {"a marker too short for its GUID", {shortMarker, kUsbStick}, Cat({shortMarker, kUsbStick}), true},
      {"another vendor node", {otherVendor, kUsbStick}, Cat({otherVendor, kUsbStick}), true},
  };
  for (const Case &c : cases) {
    EnumerationMachine em;
    // Each option starts active and hidden, so a hidden bit that is gone afterwards was cleared by
    // the step.
    const auto bytes = Record(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, u"A", c.paths);
    UINT32 counter = 256;
    ASSERT_EQ(BootOptionParse(bytes.data(), bytes.size(), 1, &counter), EFI_SUCCESS) << c.what;
    AbsentMarkerStripStep();
    const BootOptionRecord *r = BootOptions()->First;
    EXPECT_EQ(List()[0].paths, c.after) << c.what;
    EXPECT_EQ((r->Attributes & LOAD_OPTION_HIDDEN) != 0, c.hidden) << c.what;
  }
}

// ---- ISA bridges ----------------------------------------------------------------------------------

TEST(IsaBridgesConnect, ConnectsEveryIsaBridgeWithoutItsChildren) {
  EnumerationMachine em;
  emu::PciRootBridge *root = emu::AddPciRootBridge(em.m);
  emu::IsaBridgeConfig a, b;
  a.devices = {{EISA_PNP_ID(0x0604), 0, true, false}};
  b.device = 0x1E;
  emu::IsaBridgeModel *first = emu::AddIsaBridge(em.m, a);
  emu::IsaBridgeModel *second = emu::AddIsaBridge(em.m, b);
  // Tells a check of the base class alone from one that includes the subclass: were this bridge
  // connected too, the count at the end would be 4 instead of 3.
  emu::PciDeviceConfig other;  // a PCI-to-PCI bridge is class 06 too, subclass 04
  other.device = 0x1C;
  other.baseClass = 0x06;
  other.subClass = 0x04;
  emu::AddPciDevice(em.m, other);
  // Not recursive, so the PCI I/O handles appear but the bridges are not started yet; otherwise
  // the start counts below would not show the step's own work.
  ASSERT_EQ(em.m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  IsaBridgesConnectStep();
  EXPECT_EQ(first->starts, 1u);
  EXPECT_EQ(second->starts, 1u);
  EXPECT_NE(first->LiveChild(EISA_PNP_ID(0x0604)), nullptr);
  // Three PCI I/O handles, two connections, none recursive.
  EXPECT_EQ(em.CallsWith("ConnectController", "TRUE"), 0u);
  EXPECT_EQ(em.CallsWith("ConnectController", "NULL, NULL, FALSE"), 3u);  // the root bridge's and the two bridges'
}

// ---- Boot devices ----------------------------------------------------------------------------------

struct DeviceRow {
  EFI_HANDLE handle;
  // The entry's slot in the BBS table, or kBbsIndexNone for a device found through a protocol.
  uint16_t bbsIndex;
  // Whether a BBS entry is attached; the entry itself is compared by address where that matters.
  bool entry;
  bool operator==(const DeviceRow &) const = default;
};

std::vector<DeviceRow> Devices() {
  std::vector<DeviceRow> out;
  for (const BootDeviceRecord *d = BootDevices()->First; d != nullptr; d = d->Next)
    out.push_back({d->Handle, d->BbsIndex, d->BbsEntry != nullptr});
  return out;
}

// The expected rows fix the order of the three sources and show that duplicates are kept: the
// volume carries both protocols and gets one row from each.
TEST(BootDevicesCollect, LoadFileThenFileSystemsThenTheBbsTable) {
  EnumerationMachine em;
  emu::NetworkBootConfig net;
  emu::NetworkBootDevice *nic = emu::AddNetworkBoot(em.m, net);
  // Static, so the interface outlives the machine it is installed on. Its members stay null, since
  // only the handles carrying the protocols matter here.
  static EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs{};
  EFI_HANDLE volume = em.m.AddDevice(kUsbStick);
  ASSERT_EQ(em.m.Install(&volume, gEfiSimpleFileSystemProtocolGuid, &fs), EFI_SUCCESS);
  ASSERT_EQ(em.m.Install(&volume, gEfiLoadFileProtocolGuid, &fs), EFI_SUCCESS);  // listed twice
  const DevicePath sata = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)});
  EFI_HANDLE controller = em.m.AddDevice(sata);
  emu::LegacyBiosConfig cfg;
  emu::BbsEntryConfig disk, ignored, floppy;
  disk.index = 2;
  // The path leads from a BBS entry to a handle: this one equals the path of the controller added
  // above, so the row gets that handle.
  disk.devicePath = sata;
  ignored.index = 3;
  ignored.bootPriority = BBS_IGNORE_ENTRY;
  floppy.index = 5;
  floppy.deviceType = BBS_FLOPPY;
  floppy.devicePath = Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 0)});  // not there: no handle
  cfg.bbs = {disk, ignored, floppy};
  emu::LegacyBiosModel *bios = emu::AddLegacyBios(em.m, cfg);
  BootDevicesCollectStep();
  EXPECT_EQ(Devices(), (std::vector<DeviceRow>{{nic->handle, kBbsIndexNone, false},
                                               {volume, kBbsIndexNone, false},
                                               {volume, kBbsIndexNone, false},
                                               {controller, 2, true},
                                               {nullptr, 5, true}}));
  // The record points into the CSM's table instead of holding a copy, so it is valid only as long
  // as that table is.
  EXPECT_EQ(BootDevices()->Last->BbsEntry, &bios->table[5]) << "the CSM's own entry";
}

TEST(BootDevicesCollect, AnEmptyOrIgnoredBbsTableGivesNoLegacyDevices) {
  emu::BbsEntryConfig ignored;
  ignored.bootPriority = BBS_IGNORE_ENTRY;
  emu::BbsEntryConfig alsoIgnored = ignored;
  // Gives the second ignored entry a slot of its own, so that both are in the table.
  alsoIgnored.index = 1;
  struct Case {
    const char *what;
    std::vector<emu::BbsEntryConfig> entries;
    uint16_t tableSize;
  } cases[] = {
      {"no entries", {}, 0},
      {"every slot unused", {}, 4},
      {"every entry ignored", {ignored, alsoIgnored}, 0},
  };
  for (const Case &c : cases) {
    EnumerationMachine em;
    emu::LegacyBiosConfig cfg;
    cfg.bbs = c.entries;
    cfg.tableSize = c.tableSize;
    emu::AddLegacyBios(em.m, cfg);
    BootDevicesCollectStep();
    EXPECT_EQ(BootDevices()->Count, 0u) << c.what;
  }
}

// Two ways to fail: an error status, and success with a null table. The second means the step
// cannot go by the status alone before it reads entries.
TEST(BootDevicesCollect, ABbsTableThatCannotBeHadGivesNoLegacyDevices) {
  for (bool nullTable : {false, true}) {
    EnumerationMachine em;
    emu::LegacyBiosConfig cfg;
    emu::BbsEntryConfig disk;
    cfg.bbs = {disk};
    cfg.nullTable = nullTable;
    cfg.status = nullTable ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    emu::AddLegacyBios(em.m, cfg);
    BootDevicesCollectStep();
    EXPECT_EQ(BootDevices()->Count, 0u) << nullTable;
  }
}

}  // namespace

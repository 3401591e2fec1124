// The CSM's legacy BIOS service and its description: GetBbsInfo hands out the CSM's own table
// with the handles of the named devices as they are at the call, description strings at their
// real-mode addresses, the configured status; the "platform.legacy_bios" section and the
// "load_option" data form read strictly.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/platform/legacy_bios.h"
#include "uefi/guids.h"

namespace emu {
namespace {

struct BbsInfo {
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT16 hddCount = 0xEEEE, count = 0xEEEE;
  HDD_INFO *hdd = nullptr;
  BBS_TABLE *table = nullptr;
};

BbsInfo GetBbsInfo(Machine &m) {
  void *iface = nullptr;
  EXPECT_EQ(m.BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  auto *bios = static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(iface);
  BbsInfo r;
  r.status = bios->GetBbsInfo(bios, &r.hddCount, &r.hdd, &r.count, &r.table);
  return r;
}

EFI_HANDLE Ibv(const BBS_TABLE &e) { return reinterpret_cast<EFI_HANDLE>((uint64_t)e.IBV1 | (uint64_t)e.IBV2 << 32); }

const char *StringAt(const BBS_TABLE &e) {
  return reinterpret_cast<const char *>(RealModeAddress(e.DescStringSegment, e.DescStringOffset));
}

TEST(LegacyBios, GetBbsInfoHandsOutTheCsmsOwnTableWithTheHandlesOfTheMoment) {
  Machine m;
  const DevicePath sata = Dp({DpPciRoot(0), DpPci(0x17, 0)});
  LegacyBiosConfig cfg;
  BbsEntryConfig disk;
  disk.index = 1;
  disk.devicePath = sata;
  disk.description = std::vector<uint8_t>{'S', 'A', 'T', 'A', 0};
  disk.bus = 0x100;  // the table's field is 32 bits wide
  BbsEntryConfig raw;
  raw.index = 3;
  raw.deviceType = BBS_BEV_DEVICE;
  raw.ibv = 0x1122334455667788ull;
  raw.description = std::vector<uint8_t>{'B', 'E', 'V', 0};
  raw.descriptionAt = std::make_pair(uint16_t{0x1000}, uint16_t{0x10});
  cfg.bbs = {disk, raw};
  cfg.tableSize = 5;
  LegacyBiosModel *model = AddLegacyBios(m, cfg);

  BbsInfo first = GetBbsInfo(m);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(first.hddCount, 0);
  EXPECT_NE(first.hdd, nullptr);
  ASSERT_EQ(first.count, 5);
  EXPECT_EQ(first.table, model->table.data()) << "the CSM's table, not a copy";
  for (int unused : {0, 2, 4}) EXPECT_EQ(+first.table[unused].BootPriority, BBS_IGNORE_ENTRY) << unused;
  EXPECT_EQ(+first.table[1].BootPriority, BBS_UNPRIORITIZED_ENTRY);
  EXPECT_EQ(+first.table[1].Bus, 0x100u);
  EXPECT_EQ(Ibv(first.table[1]), nullptr) << "the SATA controller is not there yet";
  EXPECT_EQ(Ibv(first.table[3]), reinterpret_cast<EFI_HANDLE>(0x1122334455667788ull));
  EXPECT_STREQ(StringAt(first.table[1]), "SATA");
  EXPECT_STREQ(StringAt(first.table[3]), "BEV");
  EXPECT_EQ(RealModeAddress(first.table[3].DescStringSegment, first.table[3].DescStringOffset), 0x10010u);

  // A device that appears later is named at the next call; a write to the table stays.
  first.table[1].BootPriority = 0;
  EFI_HANDLE controller = m.AddDevice(sata);
  BbsInfo second = GetBbsInfo(m);
  EXPECT_EQ(second.table, first.table);
  EXPECT_EQ(Ibv(second.table[1]), controller);
  EXPECT_EQ(+second.table[1].BootPriority, 0);
  EXPECT_EQ(model->bbsInfoCalls, 2u);
}

TEST(LegacyBios, ConfiguredFailuresAndTheMembersNoModelImplements) {
  {
    Machine m;
    LegacyBiosConfig cfg;
    cfg.status = EFI_DEVICE_ERROR;
    AddLegacyBios(m, cfg);
    EXPECT_EQ(GetBbsInfo(m).status, EFI_DEVICE_ERROR);
  }
  {
    Machine m;
    LegacyBiosConfig cfg;
    cfg.nullTable = true;
    LegacyBiosModel *model = AddLegacyBios(m, cfg);
    BbsInfo r = GetBbsInfo(m);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.table, nullptr);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(model->protocol.ShadowAllLegacyOproms(&model->protocol), EFI_UNSUPPORTED);
    EXPECT_EQ(model->protocol.LegacyBoot(&model->protocol, nullptr, 0, nullptr), EFI_UNSUPPORTED);
    EFI_IA32_REGISTER_SET regs{};
    EXPECT_TRUE(model->protocol.Int86(&model->protocol, 0x13, &regs));
    EXPECT_EQ(regs.E.EFlags.Bits & 1, 1u);
  }
  Machine m;
  LegacyBiosConfig cfg;
  BbsEntryConfig e;
  e.description = std::vector<uint8_t>{'x', 0};
  e.descriptionAt = std::make_pair(uint16_t{0x0F00}, uint16_t{0});  // below 0x10000: not mappable
  cfg.bbs = {e};
  EXPECT_THROW(AddLegacyBios(m, cfg), std::invalid_argument);
}

namespace desc = emu::desc;

TEST(LegacyBiosDescription, EntriesReachTheTable) {
  auto d = desc::ParseMachineDescription(R"J({"platform": {"legacy_bios": {"table_size": 4, "bbs": [
      {"index": 0, "device_type": "floppy", "description": "Floppy", "boot_priority": 1},
      {"index": 2, "device_type": "hard-disk", "bus": "0x100", "device": 23, "class": 1, "sub_class": 6,
       "description": {"hex": "41 42"}, "description_at": "F000:FFF0", "status_flags": "0x100"},
      {"index": 3, "device_type": 128, "description": null, "ibv": 7}]}}})J",
                                         "t.json", ".");
  Machine m;
  desc::ApplyMachineDescription(d, m);
  BbsInfo r = GetBbsInfo(m);
  ASSERT_EQ(r.count, 4);
  EXPECT_EQ(+r.table[0].DeviceType, BBS_FLOPPY);
  EXPECT_EQ(+r.table[0].BootPriority, 1);
  EXPECT_STREQ(StringAt(r.table[0]), "Floppy");
  EXPECT_EQ(+r.table[1].BootPriority, BBS_IGNORE_ENTRY);
  EXPECT_EQ(+r.table[2].Bus, 0x100u);
  EXPECT_EQ(+r.table[2].Device, 23u);
  EXPECT_EQ(+r.table[2].Class, 1);
  EXPECT_EQ(+r.table[2].SubClass, 6);
  EXPECT_EQ(+r.table[2].StatusFlags, 0x100);
  EXPECT_EQ(RealModeAddress(r.table[2].DescStringSegment, r.table[2].DescStringOffset), 0xFFFF0u);
  EXPECT_EQ(std::memcmp(StringAt(r.table[2]), "AB", 2), 0) << "hex bytes are placed as they are";
  EXPECT_EQ(+r.table[3].DeviceType, BBS_BEV_DEVICE);
  EXPECT_EQ(+r.table[3].DescStringSegment, 0);
  EXPECT_EQ(+r.table[3].DescStringOffset, 0);
  EXPECT_EQ(Ibv(r.table[3]), reinterpret_cast<EFI_HANDLE>(7));
}

void ExpectRefused(const std::string &json, const std::string &path, const std::string &reason) {
  try {
    desc::ParseMachineDescription(json, "t.json", ".");
    ADD_FAILURE() << json << ": accepted";
  } catch (const desc::DescriptionError &e) {
    EXPECT_EQ(e.path, path) << json << ": " << e.reason;
    EXPECT_NE(e.reason.find(reason), std::string::npos) << json << ": " << e.reason;
  }
}

TEST(LegacyBiosDescription, MalformedFieldsAreRefusedWithTheirPath) {
  struct Case {
    const char *json, *path, *reason;
  } cases[] = {
      {R"J({"platform": {"csm": {}}})J", "$.platform.csm", "unknown field"},
      {R"J({"platform": {"legacy_bios": {"bbs": [{"device_type": "tape"}]}}})J", "$.platform.legacy_bios.bbs[0].device_type",
       "unknown BBS device type \"tape\""},
      {R"J({"platform": {"legacy_bios": {"bbs": [{"index": 1}, {"index": 1}]}}})J", "$.platform.legacy_bios.bbs[1]",
       "share an index"},
      {R"J({"platform": {"legacy_bios": {"table_size": 2, "bbs": [{"index": 2}]}}})J", "$.platform.legacy_bios.bbs[0]",
       "past the table"},
      {R"J({"platform": {"legacy_bios": {"bbs": [{"description": "x", "description_at": "0F00:0000"}]}}})J",
       "$.platform.legacy_bios.bbs[0].description_at", "outside legacy memory"},
      {R"J({"platform": {"legacy_bios": {"bbs": [{"description": "x", "description_at": "F000"}]}}})J",
       "$.platform.legacy_bios.bbs[0].description_at", "SEGMENT:OFFSET"},
      {R"J({"platform": {"legacy_bios": {"bbs": [{"description_at": "F000:0000"}]}}})J",
       "$.platform.legacy_bios.bbs[0].description_at", "without a description"},
      {R"J({"platform": {"legacy_bios": {"bbs": [{"description": 5}]}}})J", "$.platform.legacy_bios.bbs[0].description",
       "a text, {\"hex\""},
      {R"J({"platform": {"legacy_bios": {"bbs": [{"device_path": "Pci(0x1,0x0)", "ibv": 1}]}}})J",
       "$.platform.legacy_bios.bbs[0]", "not both"},
      {R"J({"platform": {"legacy_bios": {"bbs": [{"class": 256}]}}})J", "$.platform.legacy_bios.bbs[0].class",
       "above the largest"},
      {R"J({"platform": {"legacy_bios": {"status": "fine"}}})J", "$.platform.legacy_bios.status", "unknown status"},
  };
  for (const Case &c : cases) ExpectRefused(c.json, c.path, c.reason);
}

std::vector<uint8_t> LoadOption(const std::string &form) {
  auto d = desc::ParseMachineDescription(R"J({"variables": [{"name": "Boot0001", "guid": "global", "load_option": )J" +
                                             form + "}]}",
                                         "t.json", ".");
  return d.variables.at(0).data;
}

std::vector<uint8_t> Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LoadOptionForm, WritesTheRecordWithItsTagsAndMembers) {
  const DevicePath bbs = Dp({DpNode(5, 1, std::vector<uint8_t>{2, 0, 0, 0, 0}.data(), 5)});
  const DevicePath usb = Dp({DpPciRoot(0), DpPci(0x14, 0), DpUsb(2, 0)});
  // Attributes, FilePathListLength, "A" and NUL, the path.
  EXPECT_EQ(LoadOption(R"J({"description": "A", "paths": ["BBS(HD,,0x0)"]})J"),
            Cat({Le32(1), {(uint8_t)bbs.size(), 0}, {'A', 0, 0, 0}, bbs}));
  EXPECT_EQ(LoadOption(R"J({"attributes": "ACTIVE|HIDDEN", "paths": ["PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "BBS(HD,,0x0)"],
                            "firmware_tag": "option", "optional_data": {"hex": "AABB"}})J"),
            Cat({Le32(9), {(uint8_t)(usb.size() + bbs.size()), 0}, {0, 0}, usb, bbs, Le32(0x4F420000), {0xAA, 0xBB}}));
  // A group: its tag, then a nested block per member (tag, length, option, option tag, data).
  const std::vector<uint8_t> member = Cat({Le32(1), {(uint8_t)bbs.size(), 0}, {'M', 0, 0, 0}, bbs, Le32(0x4F420000), {1}});
  EXPECT_EQ(LoadOption(R"J({"description": "G", "paths": ["BBS(HD,,0x0)"], "firmware_tag": "group",
                            "members": [{"description": "M", "paths": ["BBS(HD,,0x0)"], "optional_data": {"u8": 1}}]})J"),
            Cat({Le32(1), {(uint8_t)bbs.size(), 0}, {'G', 0, 0, 0}, bbs, Le32(0x4F470000), Le32(0x4F4E0000),
                 Le32((uint32_t)member.size() + 8), member}));
}

TEST(LoadOptionForm, MalformedFieldsAreRefusedWithTheirPath) {
  const std::string v = "$.variables[0].load_option";
  struct Case {
    std::string form, path, reason;
  } cases[] = {
      {R"J({"description": "A"})J", v, "missing"},
      {R"J({"paths": []})J", v + ".paths", "at least one device path"},
      {R"J({"paths": ["Pcx(1)"]})J", v + ".paths[0]", "unknown node type"},
      {R"J({"paths": ["BBS(HD,,0x0)"], "attributes": "ON"})J", v + ".attributes", "unknown load option attribute"},
      {R"J({"paths": ["BBS(HD,,0x0)"], "firmware_tag": "nested"})J", v + ".firmware_tag", "\"option\" or \"group\""},
      {R"J({"paths": ["BBS(HD,,0x0)"], "members": []})J", v + ".members", "only a group"},
      {R"J({"paths": ["BBS(HD,,0x0)"], "firmware_tag": "group", "members": [{"paths": ["BBS(HD,,0x0)"],
            "firmware_tag": "group"}]})J",
       v + ".members[0].firmware_tag", "unknown field"},
      {R"J({"paths": ["BBS(HD,,0x0)"], "optional_data": "AB"})J", v + ".optional_data", "one data form"},
      {R"J({"paths": ["BBS(HD,,0x0)"], "colour": 1})J", v + ".colour", "unknown field"},
  };
  for (const Case &c : cases)
    ExpectRefused(R"J({"variables": [{"name": "Boot0001", "guid": "global", "load_option": )J" + c.form + "}]}",
                  c.path, c.reason);
}

}  // namespace
}  // namespace emu

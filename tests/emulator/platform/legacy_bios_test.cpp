// The CSM's legacy BIOS service and its description: GetBbsInfo hands out the CSM's own table
// with the handles of the named devices as they are at the call, description strings at their
// real-mode addresses, the configured status; the "platform.legacy_bios" section and the
// "load_option" data form read strictly; legacy option ROMs checked, shadowed and turned into BBS
// entries; the legacy boot by priority.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/description/machine_description.h"
#include "emulator/platform/network_boot.h"
#include "emulator/pci/pci_rom_device.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/storage/block_device.h"
#include "emulator/machine.h"
#include "emulator/platform/legacy_bios.h"
#include "uefi/guids.h"

namespace emu {
namespace {

// The counts start at 0xEEEE and the status at EFI_NOT_STARTED so that an output the call leaves
// unwritten shows up as a wrong value. A test that expects a count of 0 would pass by accident if
// these fields began at 0.
struct BbsInfo {
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT16 hddCount = 0xEEEE, count = 0xEEEE;
  HDD_INFO *hdd = nullptr;
  BBS_TABLE *table = nullptr;
};

// Goes through LocateProtocol as a boot loader would, not through the model pointer. The returned
// table pointer refers to the model's own storage, so a write through it lasts to the next call
// and nothing here is freed.
BbsInfo GetBbsInfo(Machine &m) {
  void *iface = nullptr;
  EXPECT_EQ(m.BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  auto *bios = static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(iface);
  BbsInfo r;
  r.status = bios->GetBbsInfo(bios, &r.hddCount, &r.hdd, &r.count, &r.table);
  return r;
}

// The handle is split into two 32-bit halves, the low one in IBV1: 0x1122334455667788 is stored as
// 0x55667788 and 0x11223344. Both are widened before the shift, because shifting a 32-bit value by
// 32 is undefined.
EFI_HANDLE Ibv(const BBS_TABLE &e) { return reinterpret_cast<EFI_HANDLE>((uint64_t)e.IBV1 | (uint64_t)e.IBV2 << 32); }

const char *StringAt(const BBS_TABLE &e) {
  // The real-mode address, segment times 16 plus offset, is used directly as a pointer, so that
  // low address has to be mapped in the test process. Callers that read it as a C string also need
  // a NUL in the configured bytes.
  return reinterpret_cast<const char *>(RealModeAddress(e.DescStringSegment, e.DescStringOffset));
}

TEST(LegacyBios, GetBbsInfoHandsOutTheCsmsOwnTableWithTheHandlesOfTheMoment) {
  Machine m;
  // The path is configured before any device has it. That lets the test see a null handle at the
  // first call and the real one at the second.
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
  // This entry gives its handle value as a number instead of a device path, so there is nothing to
  // look up and the same value must come out of both halves.
  raw.ibv = 0x1122334455667788ull;
  raw.description = std::vector<uint8_t>{'B', 'E', 'V', 0};
  raw.descriptionAt = std::make_pair(uint16_t{0x1000}, uint16_t{0x10});
  cfg.bbs = {disk, raw};
  // Indexes 1 and 3 of a table of five leave 0, 2 and 4 as gaps, which must read as ignored
  // entries, not as zeroed ones with a valid priority of 0.
  cfg.tableSize = 5;
  LegacyBiosModel *model = AddLegacyBios(m, cfg);

  BbsInfo first = GetBbsInfo(m);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(first.hddCount, 0);
  EXPECT_NE(first.hdd, nullptr);
  ASSERT_EQ(first.count, 5);
  EXPECT_EQ(first.table, model->table.data()) << "the CSM's table, not a copy";
  // The unary plus hands the macro a promoted copy instead of a reference to a field inside the
  // table, and makes it compare and print as an integer.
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
  // The handles are resolved inside GetBbsInfo, so adding the device does not itself have to touch
  // the table; the next call fills in the entry.
  EFI_HANDLE controller = m.AddDevice(sata);
  BbsInfo second = GetBbsInfo(m);
  EXPECT_EQ(second.table, first.table);
  EXPECT_EQ(Ibv(second.table[1]), controller);
  // The refresh must leave the priorities alone: 0 was written by the test through the first
  // pointer, while the model had set BBS_UNPRIORITIZED_ENTRY.
  EXPECT_EQ(+second.table[1].BootPriority, 0);
  EXPECT_EQ(model->bbsInfoCalls, 2u);
}

TEST(LegacyBios, ConfiguredFailuresAnEmptyTableAndTheMembersNoModelImplements) {
  {
    Machine m;
    LegacyBiosConfig cfg;
    // The configured status is what GetBbsInfo itself returns; AddLegacyBios still succeeds and
    // the protocol can be located.
    cfg.status = EFI_DEVICE_ERROR;
    AddLegacyBios(m, cfg);
    EXPECT_EQ(GetBbsInfo(m).status, EFI_DEVICE_ERROR);
  }
  {
    Machine m;
    LegacyBiosConfig cfg;
    // Success with a null table and a count of 0 is a state of its own, which a caller has to
    // handle apart from a failing status.
    cfg.nullTable = true;
    LegacyBiosModel *model = AddLegacyBios(m, cfg);
    BbsInfo r = GetBbsInfo(m);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.table, nullptr);
    EXPECT_EQ(r.count, 0);
    // Nothing admitted to shadow, nothing to boot.
    EXPECT_EQ(model->protocol.ShadowAllLegacyOproms(&model->protocol), EFI_SUCCESS);
    // With no entry to boot, LegacyBoot comes back to its caller with an error. When it does boot
    // something, control leaves through a handoff, as the boot test below shows.
    EXPECT_EQ(model->protocol.LegacyBoot(&model->protocol, nullptr, 0, nullptr), EFI_DEVICE_ERROR);
    EXPECT_EQ(model->protocol.PrepareToBootEfi(&model->protocol, nullptr, nullptr), EFI_UNSUPPORTED);
    EFI_IA32_REGISTER_SET regs{};
    // Int86 reports failure in two places: a TRUE return value and the carry flag, which is bit 0
    // of EFLAGS and is checked next.
    EXPECT_TRUE(model->protocol.Int86(&model->protocol, 0x13, &regs));
    EXPECT_EQ(regs.E.EFlags.Bits & 1, 1u);
  }
  Machine m;
  LegacyBiosConfig cfg;
  BbsEntryConfig e;
  e.description = std::vector<uint8_t>{'x', 0};
  e.descriptionAt = std::make_pair(uint16_t{0x0F00}, uint16_t{0});  // below 0x10000: not mappable
  cfg.bbs = {e};
  // The address 0F00:0000 is 0xF000, and it is refused while the model is being added, so no
  // machine ends up with a table pointing at it.
  EXPECT_THROW(AddLegacyBios(m, cfg), std::invalid_argument);
}

namespace desc = emu::desc;

TEST(LegacyBiosDescription, EntriesReachTheTable) {
  // Wide numbers may be written as hex strings, since JSON has no hex literals, and the device
  // type as a name or a number. Index 1 is left out on purpose to get a gap between configured
  // entries.
  auto d = desc::ParseMachineDescription(R"J({"platform": {"legacy_bios": {"table_size": 4, "bbs": [
      {"index": 0, "device_type": "floppy", "description": "Floppy", "boot_priority": 1},
      {"index": 2, "device_type": "hard-disk", "bus": "0x100", "device": 23, "class": 1, "sub_class": 6,
       "description": {"hex": "41 42"}, "description_at": "F000:FFF0", "status_flags": "0x100"},
      {"index": 3, "device_type": 128, "description": null, "ibv": 7}]}}})J",
                                         "t.json", ".");
  Machine m;
  // Parsing only builds the description; the legacy BIOS is in the machine, and its protocol can
  // be located, after this step.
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
  // F000:FFF0 is 0xF0000 + 0xFFF0 = 0xFFFF0, which leaves 16 bytes below the 1 MiB mark, enough
  // for the two bytes placed there.
  EXPECT_EQ(RealModeAddress(r.table[2].DescStringSegment, r.table[2].DescStringOffset), 0xFFFF0u);
  // The two hex bytes carry no terminator and none is added, so the comparison is limited to two
  // bytes instead of reading a C string.
  EXPECT_EQ(std::memcmp(StringAt(r.table[2]), "AB", 2), 0) << "hex bytes are placed as they are";
  EXPECT_EQ(+r.table[3].DeviceType, BBS_BEV_DEVICE);
  // A null description means no string at all: segment and offset both stay 0, unlike an empty
  // string, which would need an address.
  EXPECT_EQ(+r.table[3].DescStringSegment, 0);
  EXPECT_EQ(+r.table[3].DescStringOffset, 0);
  EXPECT_EQ(Ibv(r.table[3]), reinterpret_cast<EFI_HANDLE>(7));
}

// The path must match exactly while the reason need only contain the given words, so messages can
// be extended without touching the cases. Only the parser runs, so each refusal has to come before
// any machine is built.
void ExpectRefused(const std::string &json, const std::string &path, const std::string &reason) {
  try {
    desc::ParseMachineDescription(json, "t.json", ".");
    // Reached only when parsing returned normally. An exception of another type is not caught
    // below and fails the test through the framework.
    ADD_FAILURE() << json << ": accepted";
  } catch (const desc::DescriptionError &e) {
    EXPECT_EQ(e.path, path) << json << ": " << e.reason;
    EXPECT_NE(e.reason.find(reason), std::string::npos) << json << ": " << e.reason;
  }
}

TEST(LegacyBiosDescription, MalformedFieldsAreRefusedWithTheirPath) {
  // The bbs[n] in a path is the position in the JSON array, not the table index: index 2 in a
  // table of two is reported at bbs[0]. For a duplicate index the later entry is the one blamed.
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

// Splices the form as raw JSON text into a description with one variable and returns the bytes the
// parser produced for it. No machine is involved, so the controller has to be described in the
// same text.
std::vector<uint8_t> LoadOption(const std::string &form) {
  // The USB controller the paths below run through.
  auto d = desc::ParseMachineDescription(R"J({"pci_root_bridges": [{"uid": 0}],
                                              "pci": [{"kind": "function", "device": "0x14", "class": "0x0C"}],
                                              "variables": [{"name": "Boot0001", "guid": "global", "load_option": )J" +
                                             form + "}]}",
                                         "t.json", ".");
  return d.variables.at(0).data;
}

// The casts keep the low eight bits of each shifted value, so 0x4F420000 becomes 00 00 42 4F
// whatever the byte order of the host.
std::vector<uint8_t> Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LoadOptionForm, WritesTheRecordWithItsTagsAndMembers) {
  // The five data bytes are device type 2 (hard disk), status flags 0 and an empty string's NUL.
  // With the 4-byte node header and the 4-byte end node the path is 13 bytes long. The temporary
  // vector lives until the full initializer is done, so its pointer is good for DpNode.
  const DevicePath bbs = Dp({DpNode(5, 1, std::vector<uint8_t>{2, 0, 0, 0, 0}.data(), 5)});
  const DevicePath usb = Dp({DpPciRoot(0), DpPci(0x14, 0), DpUsb(2, 0)});
  // Attributes, FilePathListLength, "A" and NUL, the path.
  EXPECT_EQ(LoadOption(R"J({"description": "A", "paths": ["BBS(HD,,0x0)"]})J"),
            Cat({Le32(1), {(uint8_t)bbs.size(), 0}, {'A', 0, 0, 0}, bbs}));
  // ACTIVE|HIDDEN is 1 | 8 = 9, and ACTIVE alone is the default seen above. Without a description
  // just the NUL is written. The length covers both paths, each with its own end node; its high
  // byte is written as 0, which holds while the sum stays below 256.
  EXPECT_EQ(LoadOption(R"J({"attributes": "ACTIVE|HIDDEN", "paths": ["PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "BBS(HD,,0x0)"],
                            "firmware_tag": "option", "optional_data": {"hex": "AABB"}})J"),
            Cat({Le32(9), {(uint8_t)(usb.size() + bbs.size()), 0}, {0, 0}, usb, bbs, Le32(0x4F420000), {0xAA, 0xBB}}));
  // A group: its tag, then a nested block per member (tag, length, option, option tag, data).
  const std::vector<uint8_t> member = Cat({Le32(1), {(uint8_t)bbs.size(), 0}, {'M', 0, 0, 0}, bbs, Le32(0x4F420000), {1}});
  // The nested length counts its own tag and length words, hence the 8: the member is 4 + 2 + 4 +
  // 13 + 4 + 1 = 28 bytes, so 36 is written. The member gets an option tag without asking for one,
  // and the table below shows that a member may not set firmware_tag itself.
  EXPECT_EQ(LoadOption(R"J({"description": "G", "paths": ["BBS(HD,,0x0)"], "firmware_tag": "group",
                            "members": [{"description": "M", "paths": ["BBS(HD,,0x0)"], "optional_data": {"u8": 1}}]})J"),
            Cat({Le32(1), {(uint8_t)bbs.size(), 0}, {'G', 0, 0, 0}, bbs, Le32(0x4F470000), Le32(0x4F4E0000),
                 Le32((uint32_t)member.size() + 8), member}));
}

TEST(LoadOptionForm, MalformedFieldsAreRefusedWithTheirPath) {
  // Both the form's own errors and those of its nested members are reported below this prefix, so
  // the cases just append the rest of the path.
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
  // Uses the same wrapper as LoadOption but without the PCI sections, because the well-formed
  // paths in these cases are BBS ones that run through no controller.
  for (const Case &c : cases)
    ExpectRefused(R"J({"variables": [{"name": "Boot0001", "guid": "global", "load_option": )J" + c.form + "}]}",
                  c.path, c.reason);
}

// ---- Legacy option ROMs and the legacy boot -------------------------------------------------

EFI_LEGACY_BIOS_PROTOCOL *Bios(Machine &m) {
  void *iface = nullptr;
  // EXPECT is used since ASSERT returns without a value and so cannot stand in a function that
  // returns a pointer.
  EXPECT_EQ(m.BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  return static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(iface);
}

// A machine with a legacy BIOS (an empty table unless given), a root bridge, and PCI functions
// with option ROMs.
struct CsmMachine {
  // The root bridge is added but not connected here. Function connects it, so PCI functions get
  // their handles one by one as the tests add them.
  explicit CsmMachine(LegacyBiosConfig cfg = {}) {
    model = AddLegacyBios(m, std::move(cfg));
    root = AddPciRootBridge(m);
  }
  // A function at `device` of `baseClass` with the ROM images given (vendor 0x8086, device 0x1234).
  EFI_HANDLE Function(uint8_t device, uint8_t baseClass, std::vector<PciRomImageSpec> images, uint16_t romDevice = 0x1234) {
    PciRomDeviceConfig c;
    c.device = device;
    c.baseClass = baseClass;
    c.images = std::move(images);
    c.loadRomImages = false;
    c.deviceId = 0x1234;
    // Two configurations are kept apart: c describes the function as the bus sees it, built
    // describes what the ROM claims. With romDevice 0x9999 the function is still 0x1234 but its
    // ROM names a different device, which is how a mismatch is made.
    PciRomDeviceConfig built = c;
    built.deviceId = romDevice;  // the device the ROM's PCI data structures name
    PciDeviceConfig pci = PciFunctionOf(c);
    pci.baseClass = baseClass;
    pci.rom = BuildOptionRom(built);
    pci.loadRomImages = false;
    AddPciDevice(m, pci);
    // The function gets its PCI I/O handle through this connect, so it has to come before the
    // lookup on the next line. It is not recursive, as just the bus driver's work is needed.
    m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE);
    return FindPciIoDevice(m, 0, device, 0)->handle;
  }
  Machine m;
  LegacyBiosModel *model = nullptr;
  PciRootBridge *root = nullptr;
};

// The 64 filler bytes stand for code that is not run here. The kind decides which BBS entries an
// install adds, and the product text becomes their description.
PciRomImageSpec Legacy(LegacyRomKind kind, const std::string &product) {
  PciRomImageSpec s;
  s.legacy = std::vector<uint8_t>(64, 0x90);
  s.legacyKind = kind;
  s.product = product;
  return s;
}

PciRomImageSpec EfiImage() {
  PciRomImageSpec s;
  s.pe = std::vector<uint8_t>(600, 0x4D);
  return s;
}

TEST(LegacyBiosRoms, CheckPciRomFindsTheLegacyImageOfThisDevice) {
  struct Case {
    const char *name;
    std::vector<PciRomImageSpec> images;
    uint16_t romDevice;
    EFI_STATUS status;
    UINTN flags;
  };
  // The flags tell three situations apart: 2 for a usable legacy image, 1 for a legacy image that
  // is present but not usable for this device, 0 for none. The first case also needs the search to
  // go on past the EFI image in front.
  const std::vector<Case> cases = {
      {"legacy image of this device after an EFI one", {EfiImage(), Legacy(LegacyRomKind::kBev, "PXE")}, 0x1234,
       EFI_SUCCESS, 2},
      {"legacy image of another device", {Legacy(LegacyRomKind::kBev, "PXE")}, 0x9999, EFI_UNSUPPORTED, 1},
      {"EFI image only", {EfiImage()}, 0x1234, EFI_UNSUPPORTED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CsmMachine cm;
    EFI_HANDLE pci = cm.Function(3, 0x02, c.images, c.romDevice);
    // Starts at a value no case expects, so the case that wants 0 passes only if the call wrote
    // it.
    UINTN flags = 0xEE;
    EXPECT_EQ(Bios(cm.m)->CheckPciRom(Bios(cm.m), pci, nullptr, nullptr, &flags), c.status);
    EXPECT_EQ(flags, c.flags);
  }
  // A legacy image whose bytes do not sum to 0 is not for running.
  CsmMachine cm;
  EFI_HANDLE pci = cm.Function(3, 0x02, {Legacy(LegacyRomKind::kBev, "PXE")});
  PciIoDevice *d = FindPciIoDevice(cm.m, 0, 3, 0);
  // Flipping one bit changes the byte sum by 1, so it can no longer be 0 modulo 256. The image
  // still counts as found, hence flags 1 together with EFI_UNSUPPORTED.
  static_cast<uint8_t *>(d->pciIo.RomImage)[0x50] ^= 1;
  UINTN flags = 0;
  EXPECT_EQ(Bios(cm.m)->CheckPciRom(Bios(cm.m), pci, nullptr, nullptr, &flags), EFI_UNSUPPORTED);
  EXPECT_EQ(flags, 1u);
}

TEST(LegacyBiosRoms, InstallPciRomShadowsAndAddsTheDevicesItServes) {
  CsmMachine cm;
  EFI_HANDLE nic = cm.Function(3, 0x02, {Legacy(LegacyRomKind::kBev, "Boot Agent PXE")});
  EFI_HANDLE sata = cm.Function(0x17, 0x01, {Legacy(LegacyRomKind::kBcv, "SATA Option ROM")});
  EFI_HANDLE vga = cm.Function(2, 0x03, {Legacy(LegacyRomKind::kVideo, "VGA BIOS")});
  const DevicePath controller = Dp({DpPciRoot(0), DpPci(0x17, 0)});
  // The two disks sit below the SATA function's path and must exist before its ROM is installed,
  // since the install turns the disks it finds there into drive numbers and BBS entries.
  for (uint16_t port : {0, 1}) {
    DiskConfig disk;
    disk.image.assign(64 * 512, 0);
    disk.path = Dp({controller, DpSata(port, 0xFFFF, 0)});
    disk.withDrivers = false;
    AddDisk(cm.m, disk);
  }
  EFI_LEGACY_BIOS_PROTOCOL *bios = Bios(cm.m);
  UINTN flags = 0;
  UINT8 start = 0, end = 0;
  VOID *shadow = nullptr;
  UINT32 size = 0;
  ASSERT_EQ(bios->InstallPciRom(bios, nic, nullptr, &flags, &start, &end, &shadow, &size), EFI_SUCCESS);
  EXPECT_EQ(flags, 2u);
  // The network ROM is installed first and therefore lands at the very start of the area. A
  // different install order would break this check and the table order checked below.
  EXPECT_EQ(reinterpret_cast<uint64_t>(shadow), kLegacyRomAreaStart);
  EXPECT_EQ(std::memcmp(shadow, FindPciIoDevice(cm.m, 0, 3, 0)->pciIo.RomImage, size), 0);
  ASSERT_EQ(bios->InstallPciRom(bios, sata, nullptr, &flags, &start, &end, &shadow, &size), EFI_SUCCESS);
  EXPECT_EQ(start, 0x80);
  // The end is one past the last drive: two disks take 0x80 and 0x81, so the range is 0x80 to
  // 0x82.
  EXPECT_EQ(end, 0x82);
  EXPECT_EQ(reinterpret_cast<uint64_t>(shadow) % 0x800, 0u);
  EXPECT_FALSE(cm.model->legacyVideo);
  // The outputs after the flags are optional, so a caller that needs no drive numbers or shadow
  // address may pass null.
  ASSERT_EQ(bios->InstallPciRom(bios, vga, nullptr, &flags, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(cm.model->legacyVideo);

  BbsInfo info = GetBbsInfo(cm.m);
  // One entry for the network ROM and one per disk for the SATA ROM make three; the video ROM sets
  // legacyVideo but adds no entry.
  ASSERT_EQ(info.count, 3);
  EXPECT_EQ(+info.table[0].DeviceType, BBS_BEV_DEVICE);
  EXPECT_STREQ(StringAt(info.table[0]), "Boot Agent PXE");
  EXPECT_EQ(Ibv(info.table[0]), nic);
  for (int i : {1, 2}) {
    EXPECT_EQ(+info.table[i].DeviceType, BBS_HARDDISK);
    EXPECT_STREQ(StringAt(info.table[i]), "SATA Option ROM");
    EXPECT_EQ(+info.table[i].Device, 0x17u);
    EXPECT_EQ(+info.table[i].Class, 0x01);
  }
  // Installed once: a second call adds nothing and reports the same place.
  ASSERT_EQ(bios->InstallPciRom(bios, nic, nullptr, &flags, &start, &end, &shadow, &size), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(shadow), kLegacyRomAreaStart);
  EXPECT_EQ(GetBbsInfo(cm.m).count, 3);
}

TEST(LegacyBiosRoms, TheRomAreaFillsUp) {
  CsmMachine cm;
  std::vector<EFI_HANDLE> functions;
  // 48 KiB legacy images: two fit in the 128 KiB area with their 2 KiB alignment, a third does not.
  for (uint8_t dev = 3; dev < 6; dev++) {
    PciRomImageSpec big = Legacy(LegacyRomKind::kOther, "Big");
    // Taking 200 bytes off leaves room for the headers within 48 KiB. Two images use 96 KiB of the
    // 128, and the 32 KiB left cannot hold the third.
    big.legacy.assign(48 * 1024 - 200, 0x90);
    functions.push_back(cm.Function(dev, 0x0C, {big}));
  }
  EFI_LEGACY_BIOS_PROTOCOL *bios = Bios(cm.m);
  UINTN flags = 0;
  EXPECT_EQ(bios->InstallPciRom(bios, functions[0], nullptr, &flags, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bios->InstallPciRom(bios, functions[1], nullptr, &flags, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bios->InstallPciRom(bios, functions[2], nullptr, &flags, nullptr, nullptr, nullptr, nullptr),
            EFI_OUT_OF_RESOURCES);
  // ShadowAllLegacyOproms installs what the bus driver admitted, and only that.
  CsmMachine other;
  EFI_HANDLE a = other.Function(3, 0x02, {Legacy(LegacyRomKind::kBev, "A")});
  other.Function(4, 0x02, {Legacy(LegacyRomKind::kBev, "B")});
  AdmitLegacyRom(other.m, a);
  EXPECT_EQ(Bios(other.m)->ShadowAllLegacyOproms(Bios(other.m)), EFI_SUCCESS);
  // The second function has an equally good ROM but was not admitted, so a size of 1 shows that
  // admission, not mere presence, decides.
  ASSERT_EQ(other.model->installed.size(), 1u);
  EXPECT_EQ(other.model->installed[0].pci, a);
}

// The context is the address of the test's flag, which must still exist when the event is
// signalled.
VOID EFIAPI NoteSignal(EFI_EVENT, VOID *context) { *static_cast<bool *>(context) = true; }

TEST(LegacyBiosBoot, BootsTheFirstBootableEntryByPriority) {
  const DevicePath blank = Dp({DpPciRoot(0), DpPci(0x17, 0), DpSata(0, 0xFFFF, 0)});
  const DevicePath bootable = Dp({DpPciRoot(0), DpPci(0x17, 0), DpSata(1, 0xFFFF, 0)});
  const DevicePath skipped = Dp({DpPciRoot(0), DpPci(0x17, 0), DpSata(2, 0xFFFF, 0)});
  const DevicePath nic = Dp({DpPciRoot(0), DpPci(0x19, 0)});
  // The extra 1 in the range copies the terminating NUL too, because description bytes are stored
  // as given.
  auto entry = [](uint16_t index, uint16_t type, uint16_t priority, const DevicePath &path, const char *name) {
    BbsEntryConfig e;
    e.index = index;
    e.deviceType = type;
    e.bootPriority = priority;
    e.devicePath = path;
    e.description = std::vector<uint8_t>(name, name + std::strlen(name) + 1);
    return e;
  };
  struct Case {
    const char *name;
    bool serverAnswers;
    std::optional<uint16_t> booted;  // the BBS index, or none (EFI_DEVICE_ERROR)
  };
  for (const Case &c : std::vector<Case>{{"no server: the disk with a boot sector", false, 2},
                                         {"a server that answers: the network first", true, 3}}) {
    SCOPED_TRACE(c.name);
    LegacyBiosConfig cfg;
    // By priority the order is blank disk (0), network (1), boot disk (2). The blank disk has no
    // boot signature and is passed over, so the network wins if its server answers and the boot
    // disk wins otherwise. The skipped disk is held back by its priority value alone.
    cfg.bbs = {entry(0, BBS_HARDDISK, BBS_DO_NOT_BOOT_FROM, skipped, "Skipped"),
               entry(1, BBS_HARDDISK, 0, blank, "Blank disk"), entry(2, BBS_HARDDISK, 2, bootable, "Boot disk"),
               entry(3, BBS_BEV_DEVICE, 1, nic, "PXE")};
    CsmMachine cm(cfg);
    for (const DevicePath *p : {&blank, &bootable, &skipped}) {
      DiskConfig disk;
      disk.image.assign(16 * 512, 0);
      // The skipped disk gets a valid boot sector as well; otherwise its missing signature, not
      // its priority, could be the reason it is not booted.
      if (p != &blank) {
        disk.image[0] = 0xEB;
        // Bytes 510 and 511 holding 55 AA mark a sector as bootable. The 0xEB at the start is a
        // jump opcode and serves below to recognise the sector that was handed over.
        disk.image[510] = 0x55;
        disk.image[511] = 0xAA;
      }
      disk.path = *p;
      disk.withDrivers = false;
      AddDisk(cm.m, disk);
    }
    NetworkBootConfig net;
    net.controllerPath = nic;
    net.answer = c.serverAnswers ? EFI_SUCCESS : EFI_TIMEOUT;
    AddNetworkBoot(cm.m, net);
    bool legacyBootSignalled = false;
    EFI_EVENT e = nullptr;
    // Registered before the boot, since LegacyBoot signals this event group on its way out and
    // there is no later chance to see it.
    cm.m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteSignal, &legacyBootSignalled,
                                       &gEfiEventLegacyBootGuid, &e);
    // A successful LegacyBoot does not return into the lambda; the run ends and is reported as an
    // outcome. Had it returned with an error, the kind would differ and the next check would stop
    // the test.
    Outcome o = cm.m.RunOnFirmwareStack([&] { Bios(cm.m)->LegacyBoot(Bios(cm.m), nullptr, 0, nullptr); });
    ASSERT_EQ(o.kind, OutcomeKind::kHandoff) << o.detail;
    ASSERT_TRUE(o.legacy.has_value());
    EXPECT_EQ(o.legacy->bbsIndex, *c.booted);
    EXPECT_TRUE(legacyBootSignalled);
    if (*c.booted == 2) {
      EXPECT_EQ(o.legacy->description, "Boot disk");
      EXPECT_EQ(o.legacy->device, bootable);
      // The size is asserted first because the next line indexes the vector, which is empty for a
      // network boot.
      ASSERT_EQ(o.legacy->bootSector.size(), 512u);
      EXPECT_EQ(o.legacy->bootSector[0], 0xEB);
    } else {
      EXPECT_EQ(o.legacy->deviceType, BBS_BEV_DEVICE);
      EXPECT_TRUE(o.legacy->bootSector.empty());
    }
    // The priorities are listed by table index, not in boot order, and are the configured ones, so
    // trying entries must not change them.
    EXPECT_EQ(o.legacy->priorities, (std::vector<uint16_t>{BBS_DO_NOT_BOOT_FROM, 0, 2, 1}));
  }
  // Nothing bootable: EFI_DEVICE_ERROR and the run goes on.
  LegacyBiosConfig cfg;
  cfg.bbs = {entry(0, BBS_HARDDISK, 0, blank, "Blank disk")};
  CsmMachine cm(cfg);
  DiskConfig disk;
  disk.image.assign(16 * 512, 0);
  disk.path = blank;
  disk.withDrivers = false;
  AddDisk(cm.m, disk);
  // Called directly, without the firmware stack, because a failed legacy boot returns to its
  // caller like an ordinary service.
  EXPECT_EQ(Bios(cm.m)->LegacyBoot(Bios(cm.m), nullptr, 0, nullptr), EFI_DEVICE_ERROR);
}

}  // namespace
}  // namespace emu

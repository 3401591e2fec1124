// The boot sequence: the walk over "BootOrder" (lower-case names, inactive options, repeated and
// unreadable entries, legacy options), the "BootNext" class lookup and redirection, the class of
// an option's path, and the legacy boot of a BBS option through a legacy BIOS of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot_select/boot/boot_sequence.h"
#include "boot_select/boot/legacy_boot.h"
#include "boot_select/context/boot_option_list.h"
#include "emulator/storage/storage.h"
#include "engine_fixture.h"
#include "foundation/pool.h"
#include "option_fixture.h"
#include "support/disk_images.h"
#include "support/efiboot_options.h"
#include "support/host_entry_image.h"
#include "uefi/protocol/loaded_image.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using enginetest::EngineMachine;
using optiontest::Order;
using optiontest::Record;
using optiontest::SetGlobal;

// Runs single boot steps directly on an emulated machine and compares what they did with tables of
// expected results. A test first stores options and boot variables and sets up small loader images
// or a legacy BIOS, because the step reads them only once it runs on the firmware stack. A
// ReadyToBoot callback then records each announced attempt while the step is still running, and
// the test checks those records, the returned status and the variables afterwards. Path
// classification needs no machine and is checked on plain byte buffers. Cases that do need a
// machine build a new one each, so no variable or image carries over.
constexpr uint16_t kApp = testpe::kSubsystemApplication;

// ---- Device paths ----------------------------------------------------------------------------

DevicePath Bbs(uint16_t deviceType) {
  // The device type is stored low byte first, followed by a zero status flag and an empty string
  // of one zero byte. Type 0x80 gives 80 00 00 00 00, a 9-byte node with its 4-byte header.
  uint8_t payload[5] = {static_cast<uint8_t>(deviceType), static_cast<uint8_t>(deviceType >> 8), 0, 0, 0};
  return emu::DpNode(BBS_DEVICE_PATH, BBS_BBS_DP, payload, sizeof payload);
}
DevicePath Mac() {
  // A MAC node has a 32-byte address field and a one-byte interface type, hence 33 bytes. The six
  // given bytes are the address and the rest is zero padding.
  uint8_t payload[33] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, payload, sizeof payload);
}
DevicePath Cdrom() {
  // The payload is a 4-byte boot entry and two 8-byte values for start and size. Only the boot
  // entry is set, to 1, since classification needs just the node's type.
  uint8_t payload[20] = {1};
  return emu::DpNode(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, payload, sizeof payload);
}
const EFI_GUID kSignature = {0x1a2b3c4d, 0x5e6f, 0x4a1b, {0x8c, 0x2d, 0x3e, 0x4f, 0x50, 0x61, 0x72, 0x83}};
DevicePath HardDrive() { return emu::DpHardDrive(1, 2048, 4096, kSignature); }
const DevicePath kPci = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0)});

// Joins raw bytes, so the end node of the first path stays in the middle. That makes a list of two
// paths, whereas Dp builds one path from its parts.
DevicePath Concat(DevicePath a, const DevicePath &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The class depends on the order of nodes and not just their presence. A USB node decides nothing
// alone: followed by a hard drive node it gives the USB disk class, followed by a MAC node the
// network class, and followed by neither no class at all.
TEST(BootPathClass, FirstDecidingNodeOfTheFirstPath) {
  struct Case {
    const char *name;
    DevicePath path;
    uint16_t expected;
  };
  // A CD-ROM node ahead of a hard drive node gives the CD class, because the first deciding node
  // wins. In the last case the hard drive node lies behind an end node, so it must not count.
  const std::vector<Case> cases = {
      {"SATA disk partition", Dp({kPci, emu::DpSata(0, 0xFFFF, 0), HardDrive(), emu::DpFile(u"\\a.efi")}),
       BOOT_CLASS_HARD_DRIVE},
      {"USB disk partition", Dp({kPci, emu::DpUsb(1, 0), HardDrive()}), BOOT_CLASS_USB_HARD_DRIVE},
      {"short-form hard drive", Dp({HardDrive()}), BOOT_CLASS_HARD_DRIVE},
      {"CD-ROM", Dp({kPci, emu::DpSata(1, 0xFFFF, 0), Cdrom()}), BOOT_CLASS_CD_DVD},
      {"CD-ROM before a hard drive node", Dp({Cdrom(), HardDrive()}), BOOT_CLASS_CD_DVD},
      {"network", Dp({kPci, Mac()}), BOOT_CLASS_NETWORK},
      {"USB, then a MAC address", Dp({kPci, emu::DpUsb(1, 0), Mac()}), BOOT_CLASS_NETWORK},
      {"whole USB disk: no class", Dp({kPci, emu::DpUsb(1, 0)}), BOOT_CLASS_NONE},
      {"BBS class option: no class", Dp({Bbs(0x80)}), BOOT_CLASS_NONE},
      {"a second path is not walked", Concat(Dp({kPci}), Dp({HardDrive()})), BOOT_CLASS_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BootPathClass(emu::DpPtr(c.path), c.path.size()), c.expected);
  }
  // A walk bounded by the record's length: a path cut before its hard drive node, a node whose
  // length runs past the end, a zero-length node, and no path.
  DevicePath usb = Dp({kPci, emu::DpUsb(1, 0), HardDrive()});
  // The end node takes 4 bytes and the hard drive node 42, so the given length stops exactly after
  // the USB node. The hard drive node is still in memory behind it, and reading past the length
  // would wrongly return the USB disk class.
  EXPECT_EQ(BootPathClass(emu::DpPtr(usb), usb.size() - 4 - 42), BOOT_CLASS_NONE);
  DevicePath longNode = HardDrive();
  // Byte 2 is the low byte of the node's length. The node now claims 240 bytes in a buffer of 46,
  // so it must not decide the class although its type is a hard drive.
  longNode[2] = 0xF0;
  EXPECT_EQ(BootPathClass(emu::DpPtr(longNode), longNode.size()), BOOT_CLASS_NONE);
  DevicePath zero = Dp({kPci});
  // The first node now has length 0. A walk that advanced by this length would stay on the same
  // node forever, so it has to stop.
  zero[2] = 0;
  EXPECT_EQ(BootPathClass(emu::DpPtr(zero), zero.size()), BOOT_CLASS_NONE);
  EXPECT_EQ(BootPathClass(nullptr, 0), BOOT_CLASS_NONE);
}

// ---- A legacy BIOS of the test's own ---------------------------------------------------------

struct TestLegacyBios {
  // Must stay the first member: Self turns the protocol pointer that the firmware passes back into
  // the whole object by a plain cast.
  EFI_LEGACY_BIOS_PROTOCOL protocol{};
  std::vector<BBS_TABLE> table;
  EFI_STATUS bbsStatus = EFI_SUCCESS;
  bool nullTable = false;
  // Failing by default lets LegacyBoot return as an unsuccessful attempt, so a walk can go on to
  // the next option and the test can look at the result.
  EFI_STATUS bootStatus = EFI_DEVICE_ERROR;
  std::vector<std::vector<uint16_t>> prioritiesAtBoot;  // the table's priorities at each LegacyBoot
  std::vector<uint16_t> bootedTypes;
  size_t shadowCalls = 0;

  static TestLegacyBios *Self(EFI_LEGACY_BIOS_PROTOCOL *p) { return reinterpret_cast<TestLegacyBios *>(p); }
  static EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *p, UINT16 *hddCount, HDD_INFO **hdd, UINT16 *count,
                                      BBS_TABLE **table) {
    // The caller gets a pointer into the test's own vector, so priorities it changes are changed
    // in place and can be read back here. With nullTable set the count still gives the real number
    // of entries, so the caller has to check the pointer as well as the count.
    TestLegacyBios *self = Self(p);
    *hddCount = 0;
    *hdd = nullptr;
    *count = static_cast<UINT16>(self->table.size());
    *table = self->nullTable || self->table.empty() ? nullptr : self->table.data();
    return self->bbsStatus;
  }
  static EFI_STATUS EFIAPI LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *p, BBS_BBS_DEVICE_PATH *option, UINT32 size,
                                      VOID *data) {
    TestLegacyBios *self = Self(p);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    // Priorities are copied at the moment of the call, because the order the BIOS sees while
    // booting is what matters, not what the table holds later.
    self->prioritiesAtBoot.push_back(Priorities(self->table));
    uint16_t type = 0;
    // The device path structure is packed, so the type is copied out bytewise instead of being
    // read through a possibly misaligned reference.
    std::memcpy(&type, &option->DeviceType, sizeof type);
    self->bootedTypes.push_back(type);
    return self->bootStatus;
  }
  static EFI_STATUS EFIAPI Shadow(EFI_LEGACY_BIOS_PROTOCOL *p) {
    Self(p)->shadowCalls++;
    return EFI_SUCCESS;
  }
  TestLegacyBios() {
    protocol.GetBbsInfo = GetBbsInfo;
    protocol.LegacyBoot = LegacyBoot;
    protocol.ShadowAllLegacyOproms = Shadow;
  }
  void Install(emu::Machine &m) {
    // A null handle makes the install create a new one. The machine keeps a pointer to the
    // protocol inside this object, so the object must not be moved or destroyed while firmware
    // code can still call it.
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(m.Install(&h, gEfiLegacyBiosProtocolGuid, &protocol), EFI_SUCCESS);
  }
  // Copies of the packed fields (a reference to one could be misaligned).
  static std::vector<uint16_t> Priorities(const std::vector<BBS_TABLE> &table) {
    std::vector<uint16_t> p;
    for (const BBS_TABLE &e : table) p.push_back(static_cast<uint16_t>(e.BootPriority));
    return p;
  }
  static BBS_TABLE Entry(uint16_t priority, uint16_t deviceType) {
    BBS_TABLE e{};
    e.BootPriority = priority;
    e.DeviceType = deviceType;
    return e;
  }
};
static_assert(offsetof(TestLegacyBios, protocol) == 0, "the protocol leads the test legacy BIOS");

// A machine that runs applications from a firmware volume, bound for direct calls into the boot
// sequence, noting "BootCurrent" at every ReadyToBoot.
struct BootMachine : EngineMachine {
  BootMachine() : EngineMachine(Config()) {
    Bind();
    // The callback gets this object as its context, so a BootMachine has to stay at one address
    // for as long as the event exists.
    m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, this, &gEfiEventReadyToBootGuid,
                                    &readyToBoot);
  }
  // Static because it runs to build the argument for the base class, before any member of this
  // object exists.
  static emu::MachineConfig Config() {
    emu::MachineConfig cfg;
    cfg.runApplications = true;
    return cfg;
  }
  // Runs inside the boot step, before the image is started, so attempts holds the options in the
  // order they were announced. An option whose load failed is never announced and leaves no entry.
  static VOID EFIAPI ReadyToBootNotify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<BootMachine *>(context);
    auto v = self->m.GetVariable(u"BootCurrent", gEfiGlobalVariableGuid);
    // Stays 0xEEEE if "BootCurrent" is missing or not two bytes long. No case uses that number, so
    // the comparison of attempts then fails visibly.
    uint16_t n = 0xEEEE;
    if (v && v->data.size() == 2) std::memcpy(&n, v->data.data(), 2);
    self->attempts.push_back(n);
    // The image about to start has its load options by now; they live in the walk's buffer.
    emu::ImageRec *img = self->m.Images().empty() ? nullptr : self->m.Images().back().get();
    const auto *options = img ? static_cast<const uint8_t *>(img->loaded.LoadOptions) : nullptr;
    // The bytes are copied because the buffer does not outlive the walk. Without options both ends
    // of the range are null, which leaves the vector empty instead of keeping the bytes of the
    // attempt before.
    self->loadOptions.assign(options, options ? options + img->loaded.LoadOptionsSize : options);
    // A core whose policy refuses the start: StartImage fails and the image stays loaded.
    if (img != nullptr && self->refuseStart) img->startable = false;
  }
  // Loaders in one firmware volume, each returning its status.
  void AddLoaders(const std::vector<EFI_STATUS> &statuses) {
    // File i gets the name FileName(i), which is how Loader(i) finds it again. Call this before
    // Loader, which reads the volume set here.
    emu::FvDescription fv;
    for (size_t i = 0; i < statuses.size(); i++) {
      emu::FvFile f;
      f.name = FileName(i);
      f.type = EFI_FV_FILETYPE_APPLICATION;
      f.sections.push_back(emu::FvSection::Pe32(testpe::ReturningImage(statuses[i], kApp)));
      fv.files.push_back(std::move(f));
    }
    volume = emu::AddFirmwareVolume(m, fv);
  }
  static EFI_GUID FileName(size_t i) {
    // Only the first field changes with the index: loader 2 is 0x7b2e0002. Names are therefore
    // distinct and the same on every run.
    return {0x7b2e0000u + static_cast<uint32_t>(i), 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x00}};
  }
  DevicePath Loader(size_t i) const { return Dp({volume->devicePath, emu::DpFvFile(FileName(i))}); }
  EFI_STATUS Boot() {
    // Starts with a status that no test expects, so a step that never delivered its result cannot
    // pass for one that did.
    EFI_STATUS s = EFI_NOT_STARTED;
    m.RunOnFirmwareStack([&] { s = BootStep(); });
    return s;
  }

  emu::FirmwareVolumeDevice *volume = nullptr;
  EFI_EVENT readyToBoot = nullptr;
  std::vector<uint16_t> attempts;
  std::vector<uint8_t> loadOptions;  // of the image started last
  bool refuseStart = false;
};

// ---- Step 84 ---------------------------------------------------------------------------------

struct StoredOption {
  // An option's bytes come from one of three sources: raw if it is not empty, otherwise a record
  // around loader's path, or around path if loader is -1. With raw given, the attributes field is
  // not used.
  std::u16string name;
  uint32_t attributes;
  int loader;  // index of the loader; -1: the path below
  DevicePath path = {};
  std::vector<uint8_t> raw = {};  // the variable's bytes as given (a malformed record)
};

struct WalkCase {
  const char *name;
  // Without a value the variable is not created at all, which differs from an empty or malformed
  // one.
  std::optional<std::vector<uint8_t>> bootOrder;
  std::vector<StoredOption> options;
  std::optional<std::vector<uint8_t>> bootNext;
  std::vector<uint16_t> attempts;  // "BootCurrent" at each ReadyToBoot
  EFI_STATUS status;
};

TEST(BootStep, WalksBootOrderUntilAnOptionTakesOver) {
  // Loader 0 returns EFI_ABORTED, loader 1 EFI_SUCCESS, loader 2 EFI_LOAD_ERROR; a returning
  // image is an attempt that did not take over, so the walk goes on.
  const DevicePath missing = Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 7), emu::DpFile(u"\\none.efi")});
  // The status is that of the last option tried: in order 2, 1 the loader of 2 returns
  // EFI_ABORTED, then 1 is not found, and EFI_NOT_FOUND is the result. Order bytes 1, 0, 2 hold
  // one whole entry, so option 2 is not tried. The first malformed record promises a 4-byte path,
  // but its description "AB" has no terminator; the second claims 0x40 path bytes and holds only
  // 4. A BBS node without payload is just its 4-byte header and has no room for a device type.
  const std::vector<WalkCase> cases = {
      {"options in order, each attempt announced", Order({1, 2, 3}),
       {{u"Boot0001", 1, 0}, {u"Boot0002", 1, 1}, {u"Boot0003", 1, 2}}, {}, {1, 2, 3}, EFI_LOAD_ERROR},
      {"Boot000a found by its lower-case name", Order({0x000A}), {{u"Boot000a", 1, 1}}, {}, {0x000A}, EFI_SUCCESS},
      {"upper-case name read first", Order({0x000B}), {{u"Boot000B", 1, 1}, {u"Boot000b", 1, 0}}, {}, {0x000B},
       EFI_SUCCESS},
      {"an inactive option is skipped", Order({1, 2}), {{u"Boot0001", 0, 0}, {u"Boot0002", 1, 1}}, {}, {2}, EFI_SUCCESS},
      {"an inactive option named by BootNext is tried", Order({1, 2}), {{u"Boot0001", 0, 0}, {u"Boot0002", 1, 1}},
       Order({1}), {1, 2}, EFI_SUCCESS},
      {"a BootNext of 3 bytes names nothing", Order({1, 2}), {{u"Boot0001", 0, 0}, {u"Boot0002", 1, 1}},
       std::vector<uint8_t>{1, 0, 0}, {2}, EFI_SUCCESS},
      {"a refused load goes on with the next", Order({1, 2}), {{u"Boot0001", 1, -1, missing}, {u"Boot0002", 1, 0}}, {},
       {2}, EFI_ABORTED},
      {"the last failure is the result", Order({2, 1}), {{u"Boot0001", 1, -1, missing}, {u"Boot0002", 1, 0}}, {}, {2},
       EFI_NOT_FOUND},
      {"a missing option is skipped", Order({5, 1}), {{u"Boot0001", 1, 1}}, {}, {1}, EFI_SUCCESS},
      {"a repeated number is tried once", Order({1, 2, 1, 2}), {{u"Boot0001", 1, 0}, {u"Boot0002", 1, 2}}, {}, {1, 2},
       EFI_LOAD_ERROR},
      {"an odd byte of BootOrder is ignored", std::vector<uint8_t>{1, 0, 2}, {{u"Boot0001", 1, 1}, {u"Boot0002", 1, 0}},
       {}, {1}, EFI_SUCCESS},
      {"a record whose description runs off the end is skipped", Order({1, 2}),
       {{u"Boot0001", 1, -1, {}, {1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0}}, {u"Boot0002", 1, 1}}, {}, {2}, EFI_SUCCESS},
      {"a record whose path runs past the end is skipped", Order({1, 2}),
       {{u"Boot0001", 1, -1, {}, {1, 0, 0, 0, 0x40, 0, 0, 0, 0x7F, 0xFF, 4, 0}}, {u"Boot0002", 1, 1}}, {}, {2},
       EFI_SUCCESS},
      {"a BBS node under 6 bytes is skipped", Order({1, 2}),
       {{u"Boot0001", 1, -1, Dp({emu::DpNode(BBS_DEVICE_PATH, BBS_BBS_DP)})}, {u"Boot0002", 1, 1}}, {}, {2},
       EFI_SUCCESS},
      {"a legacy option without a legacy BIOS fails with the lookup", Order({2, 1}),
       {{u"Boot0001", 1, -1, Dp({Bbs(BBS_HARDDISK)})}, {u"Boot0002", 1, 1}}, {}, {2}, EFI_NOT_FOUND},
      {"no BootOrder: nothing tried", std::nullopt, {{u"Boot0001", 1, 1}}, {}, {}, EFI_NOT_FOUND},
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.name);
    BootMachine bm;
    bm.AddLoaders({EFI_ABORTED, EFI_SUCCESS, EFI_LOAD_ERROR});
    if (c.bootOrder) SetGlobal(bm.m, u"BootOrder", *c.bootOrder);
    if (c.bootNext) SetGlobal(bm.m, u"BootNext", *c.bootNext);
    for (const StoredOption &o : c.options) {
      std::vector<uint8_t> bytes = o.raw;
      // Loader paths can only be built here, since they contain the device path of the volume in
      // this case's own machine.
      if (bytes.empty())
        bytes = Record(o.attributes, u"Option", {o.loader >= 0 ? bm.Loader(static_cast<size_t>(o.loader)) : o.path});
      SetGlobal(bm.m, o.name, bytes);
    }
    EXPECT_EQ(bm.Boot(), c.status);
    EXPECT_EQ(bm.attempts, c.attempts);
  }
}

TEST(BootStep, PassesTheBytesAfterThePathListAsLoadOptions) {
  BootMachine bm;
  bm.AddLoaders({EFI_SUCCESS});
  // Zero bytes at the front would be lost if the data were handled as text or if its start were
  // off by a little. The comparison below covers both content and length.
  const std::vector<uint8_t> optional = {0x00, 0x00, 0x42, 0x4F, 'x', 'y'};
  // Two paths: the first is loaded, the optional data starts after both.
  SetGlobal(bm.m, u"Boot0004", Record(1, u"Two paths", {bm.Loader(0), Dp({kPci})}, optional));
  SetGlobal(bm.m, u"BootOrder", Order({4}));
  EXPECT_EQ(bm.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(bm.m.Images().back()->started);
  EXPECT_EQ(bm.loadOptions, optional);
}

TEST(BootStep, AnImageLeftLoadedKeepsNoLoadOptionsInTheWalksBuffer) {
  BootMachine bm;
  bm.AddLoaders({EFI_SUCCESS, EFI_SUCCESS});
  // A refused start is what leaves an image loaded after its attempt. Such an image can be
  // inspected later, so a pointer into the walk's buffer would outlive that buffer.
  bm.refuseStart = true;
  // The second option is larger: the walk's buffer grows (moves) to read it.
  const std::vector<uint8_t> small = {0x11, 0x22, 0x33};
  const std::vector<uint8_t> large(600, 0x5A);
  SetGlobal(bm.m, u"Boot0001", Record(1, u"First", {bm.Loader(0)}, small));
  SetGlobal(bm.m, u"Boot0002", Record(1, u"Second", {bm.Loader(1)}, large));
  SetGlobal(bm.m, u"BootOrder", Order({1, 2}));
  EXPECT_EQ(bm.Boot(), EFI_SECURITY_VIOLATION);
  // Both numbers appear although neither image ran, because ReadyToBoot is signalled before the
  // start is refused.
  EXPECT_EQ(bm.attempts, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(bm.loadOptions, large);  // it had them when it was to start
  // Both images are still loaded; neither points into the walk's buffer, which is gone.
  size_t loaded = 0;
  for (const auto &img : bm.m.Images()) {
    VOID *iface = nullptr;
    // Images already unloaded, or whose handle no longer carries the protocol, have no load
    // options to inspect.
    if (img->unloaded || EFI_ERROR(bm.m.BootServices()->HandleProtocol(img->handle, &gEfiLoadedImageProtocolGuid, &iface)))
      continue;
    const auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(iface);
    // Narrows the search to loaded applications: they have a parent image and their code lies in
    // loader memory.
    if (li->ParentHandle == nullptr || li->ImageCodeType != EfiLoaderCode) continue;
    loaded++;
    EXPECT_EQ(li->LoadOptions, nullptr);
    EXPECT_EQ(li->LoadOptionsSize, 0u);
  }
  // Guards the loop above, which would also pass if it had skipped every image.
  EXPECT_EQ(loaded, 2u);
}

// Options as efibootmgr writes them (libefiboot): the short form of a loader on an ESP, made
// inactive with `efibootmgr -A`, or named by `efibootmgr -n` ("BootNext").
TEST(BootStep, InactiveAndBootNextOptionsEfibootmgrWrote) {
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
  // The same GUID goes into the partition entry and into the option's signature. A short-form path
  // names no disk, so this match is what ties the option to the partition.
  const char *const kEspGuid = "5B2E4C7A-1D3F-4A6B-9C8E-7F0A1B2C3D4E";
  disk_images::GptPartitionSpec esp;
  esp.sizeBytes = 16ull << 20;
  esp.typeCode = "EF00";
  esp.uniqueGuid = kEspGuid;
  esp.fat.emplace();
  // Returning EFI_ABORTED makes the walk go on to the second option, so a run of this loader shows
  // up as 1, 2 in the attempts.
  esp.fat->files.push_back({"EFI/os/loader.efi", testpe::ReturningImage(EFI_ABORTED, kApp)});
  const std::string image = disk_images::CachedGptDisk(32ull << 20, {esp});
  const std::vector<disk_images::SgdiskPartition> parts = disk_images::SgdiskReport(image);
  ASSERT_FALSE(parts.empty());
  // Start and size come from the finished image rather than from the request, so they fit wherever
  // the partition was placed. The last sector is inclusive, hence the added 1: sectors 2048 to
  // 34815 are 32768 sectors, or 16 MiB at 512 bytes each.
  efiboot_options::HardDriveFile where;
  where.startLba = parts[0].firstSector;
  where.sizeLba = parts[0].lastSector - parts[0].firstSector + 1;
  where.signature = disk_images::GuidBytes(kEspGuid);
  where.file = "\\EFI\\os\\loader.efi";
  struct Case {
    const char *name;
    uint32_t attributes;
    std::optional<std::vector<uint8_t>> bootNext;
    std::vector<uint16_t> attempts;
    EFI_STATUS status;
  } cases[] = {
      {"active: the loader runs, returns, and the next option boots", LOAD_OPTION_ACTIVE, std::nullopt, {1, 2}, EFI_SUCCESS},
      {"deactivated: skipped", 0, std::nullopt, {2}, EFI_SUCCESS},
      {"deactivated and named by BootNext: tried", 0, Order({1}), {1, 2}, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BootMachine bm;
    bm.AddLoaders({EFI_SUCCESS});
    emu::DiskConfig disk;
    disk.imagePath = image;
    // The option does not contain this path. Its short form starts at the hard drive node, so the
    // boot code has to find the disk by itself.
    disk.path = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
    emu::DiskDevice *added = emu::AddDisk(bm.m, disk);
    ASSERT_NE(added, nullptr);
    // The final TRUE makes the connect recursive, so that drivers also bind to the partition and
    // file system below the disk, not just to the disk itself.
    bm.m.BootServices()->ConnectController(added->handle, nullptr, nullptr, TRUE);
    SetGlobal(bm.m, u"Boot0001", efiboot_options::LoadOption(c.attributes, "os", where));
    SetGlobal(bm.m, u"Boot0002", Record(1, u"Loader", {bm.Loader(0)}));
    SetGlobal(bm.m, u"BootOrder", Order({1, 2}));
    if (c.bootNext) SetGlobal(bm.m, u"BootNext", *c.bootNext);
    EXPECT_EQ(bm.Boot(), c.status);
    EXPECT_EQ(bm.attempts, c.attempts);
  }
  unsetenv("BOOTSIM_IMAGE_CACHE");
}

TEST(BootStep, LegacyOptionsBootThroughTheLegacyBios) {
  BootMachine bm;
  bm.AddLoaders({EFI_SUCCESS});
  TestLegacyBios bios;
  // The CD holds priority 0, so booting the disk option requires picking the table entry by its
  // type and not simply the first one.
  bios.table = {TestLegacyBios::Entry(0, BBS_CDROM), TestLegacyBios::Entry(1, BBS_HARDDISK)};
  bios.Install(bm.m);
  SetGlobal(bm.m, u"Boot0001", Record(1, u"Legacy disk", {Dp({Bbs(BBS_HARDDISK)})}));
  SetGlobal(bm.m, u"Boot0002", Record(1, u"Loader", {bm.Loader(0)}));
  SetGlobal(bm.m, u"BootOrder", Order({1, 2}));
  // The legacy boot failed (no boot sector): the UEFI option is next.
  EXPECT_EQ(bm.Boot(), EFI_SUCCESS);
  EXPECT_EQ(bios.bootedTypes, std::vector<uint16_t>{BBS_HARDDISK});
  // A legacy attempt is announced through ReadyToBoot just like the start of a UEFI image, so
  // option 1 is recorded too.
  EXPECT_EQ(bm.attempts, (std::vector<uint16_t>{1, 2}));
}

// ---- Legacy boot of one option ---------------------------------------------------------------

struct LegacyCase {
  const char *name;
  std::vector<BBS_TABLE> table;
  uint16_t deviceType;
  EFI_STATUS bbsStatus;
  // Reports success and a nonzero count but hands out a null table.
  bool nullTable;
  EFI_STATUS status;
  std::vector<uint16_t> priorities;  // at LegacyBoot; empty: LegacyBoot not called
};

TEST(LegacyBootOption, TheChosenDeviceBecomesTheFirst) {
  using E = TestLegacyBios;
  // The chosen entry is the usable one of the wanted type with the lowest priority, and it trades
  // places with the holder of 0. For 0, 3, 1 with disks at 3 and 1, the last entry gets 0 and the
  // CD gets its old 1, giving 1, 3, 0. If nobody holds 0, as with 5 and 7, just the chosen 7
  // becomes 0. Entries marked as ignored or not bootable keep their marks, since these are special
  // values and not ranks.
  const std::vector<LegacyCase> cases = {
      {"disks at 3 and 1, CD at 0: the disk at 1 gets 0, the CD 1",
       {E::Entry(0, BBS_CDROM), E::Entry(3, BBS_HARDDISK), E::Entry(1, BBS_HARDDISK)}, BBS_HARDDISK, EFI_SUCCESS, false,
       EFI_DEVICE_ERROR, {1, 3, 0}},
      {"the chosen entry already first: unchanged", {E::Entry(2, BBS_CDROM), E::Entry(0, BBS_HARDDISK)}, BBS_HARDDISK,
       EFI_SUCCESS, false, EFI_DEVICE_ERROR, {2, 0}},
      {"ties: the first", {E::Entry(4, BBS_HARDDISK), E::Entry(4, BBS_HARDDISK)}, BBS_HARDDISK, EFI_SUCCESS, false,
       EFI_DEVICE_ERROR, {0, 4}},
      {"no entry at 0: only the chosen one changes", {E::Entry(5, BBS_FLOPPY), E::Entry(7, BBS_HARDDISK)}, BBS_HARDDISK,
       EFI_SUCCESS, false, EFI_DEVICE_ERROR, {5, 0}},
      {"ignored and do-not-boot entries are never chosen nor first",
       {E::Entry(BBS_IGNORE_ENTRY, BBS_HARDDISK), E::Entry(BBS_DO_NOT_BOOT_FROM, BBS_HARDDISK), E::Entry(0, BBS_CDROM),
        E::Entry(9, BBS_HARDDISK)},
       BBS_HARDDISK, EFI_SUCCESS, false, EFI_DEVICE_ERROR, {BBS_IGNORE_ENTRY, BBS_DO_NOT_BOOT_FROM, 9, 0}},
      {"only unusable entries of the type", {E::Entry(BBS_IGNORE_ENTRY, BBS_HARDDISK), E::Entry(0, BBS_CDROM)},
       BBS_HARDDISK, EFI_SUCCESS, false, EFI_NOT_FOUND, {}},
      {"no entry of the type", {E::Entry(0, BBS_CDROM)}, BBS_HARDDISK, EFI_SUCCESS, false, EFI_NOT_FOUND, {}},
      {"an empty table", {}, BBS_HARDDISK, EFI_SUCCESS, false, EFI_NOT_FOUND, {}},
      {"GetBbsInfo failing", {E::Entry(1, BBS_HARDDISK)}, BBS_HARDDISK, EFI_DEVICE_ERROR, false, EFI_NOT_FOUND, {}},
      {"GetBbsInfo giving no table", {E::Entry(1, BBS_HARDDISK)}, BBS_HARDDISK, EFI_SUCCESS, true, EFI_NOT_FOUND, {}},
  };
  for (const LegacyCase &c : cases) {
    SCOPED_TRACE(c.name);
    BootMachine bm;
    TestLegacyBios bios;
    bios.table = c.table;
    bios.bbsStatus = c.bbsStatus;
    bios.nullTable = c.nullTable;
    bios.Install(bm.m);
    // Taken from the case's own table, which the BIOS copy cannot affect, so any change made on a
    // failing path is noticed.
    const std::vector<uint16_t> before = TestLegacyBios::Priorities(c.table);
    DevicePath path = Dp({Bbs(c.deviceType)});
    EFI_STATUS s = EFI_NOT_STARTED;
    // The 7 is the option number, which has to turn up as "BootCurrent" when the attempt is
    // announced.
    bm.m.RunOnFirmwareStack([&] { s = LegacyBootOption(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), 7); });
    EXPECT_EQ(s, c.status);
    // When no device can be chosen, the option must fail before it has any effect: no
    // announcement, no changed priority and no call to LegacyBoot.
    if (c.priorities.empty()) {
      EXPECT_TRUE(bios.prioritiesAtBoot.empty());
      EXPECT_TRUE(bm.attempts.empty()) << "announced without a device to boot";
      EXPECT_EQ(TestLegacyBios::Priorities(bios.table), before) << "table changed without a device to boot";
      continue;
    }
    // Has to stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(bios.prioritiesAtBoot.size(), 1u);
    EXPECT_EQ(bios.prioritiesAtBoot[0], c.priorities);
    EXPECT_EQ(bm.attempts, std::vector<uint16_t>{7});
  }
}

TEST(LegacyBootSteps, ShadowOnlyWithALegacyBiosAndSignalTheRomPhaseEnd) {
  BootMachine bm;
  // With no legacy BIOS installed the step must simply return. The count of 1 below then comes
  // from the second call alone.
  bm.m.RunOnFirmwareStack([] { LegacyOpromShadowStep(); });
  TestLegacyBios bios;
  bios.Install(bm.m);
  bm.m.RunOnFirmwareStack([] { LegacyOpromShadowStep(); });
  EXPECT_EQ(bios.shadowCalls, 1u);

  // Shows that the counts below come from the step itself and not from machine setup.
  EXPECT_EQ(bm.CallsWith("InstallProtocolInterface", "gLegacyRomPhaseEndGuid"), 0u);
  bm.m.RunOnFirmwareStack([] { LegacyRomPhaseEndStep(); });
  EXPECT_EQ(bm.CallsWith("InstallProtocolInterface", "gLegacyRomPhaseEndGuid"), 1u);
  // The protocol is removed again after its install: it serves as a signal to those waiting for
  // it, not as a lasting interface.
  EXPECT_EQ(bm.CallsWith("UninstallProtocolInterface", "gLegacyRomPhaseEndGuid"), 1u);
}

// ---- Steps 51 and 76 -------------------------------------------------------------------------

struct ListOption {
  uint16_t number;
  DevicePath path;  // empty: a record without a path
};

struct BootNextCase {
  const char *name;
  std::vector<ListOption> list;
  std::optional<std::vector<uint8_t>> bootNext;
  uint32_t bootNextAttributes;
  // Describes what the steps take as the next option. For a malformed variable this is none,
  // although the variable itself stays in the store.
  std::optional<uint16_t> expected;  // "BootNext" after both steps (nullopt: absent)
  uint32_t expectedAttributes;
};

// Must run on the firmware stack after BootListsEmpty. Nothing here links the record into a list,
// so that is left to BootOptionCreate, and the order of calls gives the order in which the steps
// meet the options.
BootOptionRecord *AddRecord(const ListOption &o) {
  BootOptionRecord *r = BootOptionCreate();
  r->OptionNumber = o.number;
  if (!o.path.empty()) {
    // The record gets a pool copy and so does not point into the test case's vector. With an empty
    // path both fields stay as BootOptionCreate set them.
    r->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(o.path.size(), o.path.data()));
    r->FilePathListLength = o.path.size();
  }
  return r;
}

TEST(BootNextSteps, AClassOptionIsRedirectedToTheLastUefiOptionOfItsClass) {
  const DevicePath usbDisk = Dp({kPci, emu::DpUsb(1, 0), HardDrive(), emu::DpFile(u"\\a.efi")});
  const DevicePath usbDisk2 = Dp({kPci, emu::DpUsb(2, 0), HardDrive()});
  const DevicePath sataDisk = Dp({kPci, emu::DpSata(0, 0xFFFF, 0), HardDrive()});
  const DevicePath network = Dp({kPci, Mac()});
  constexpr uint32_t kNv = optiontest::kNvBsRt;
  constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // In the first case "BootNext" names option 1, of class 0x82. Options 2 and 4 are USB disks, the
  // later one wins, and the variable becomes 4. Type 2 is a real legacy device and not a class, so
  // it stays although a SATA disk is listed. UEFI rejects a write to an existing variable with
  // different attributes, so the volatile one has to be deleted before 2 can be stored as
  // non-volatile.
  const std::vector<BootNextCase> cases = {
      {"USB hard drive class: the second of two USB disks",
       {{1, Dp({Bbs(0x82)})}, {2, usbDisk}, {3, sataDisk}, {4, usbDisk2}, {5, network}}, Order({1}), kNv, 4, kNv},
      {"network class", {{1, network}, {2, Dp({Bbs(0x83)})}, {3, usbDisk}}, Order({2}), kNv, 1, kNv},
      {"a class without a UEFI option: unchanged", {{1, Dp({Bbs(0x81)})}, {2, usbDisk}}, Order({1}), kNv, 1, kNv},
      {"a plain UEFI option: unchanged", {{1, Dp({Bbs(0x82)})}, {2, usbDisk}, {3, usbDisk2}}, Order({2}), kNv, 2, kNv},
      {"a legacy device option (type 2): unchanged", {{1, Dp({Bbs(BBS_HARDDISK)})}, {2, sataDisk}}, Order({1}), kNv, 1,
       kNv},
      {"stored with other attributes: replaced", {{1, Dp({Bbs(0x80)})}, {2, sataDisk}}, Order({1}), kVolatile, 2, kNv},
      {"BootNext of 1 byte: absent", {{1, Dp({Bbs(0x80)})}, {2, sataDisk}}, std::vector<uint8_t>{1}, kNv, std::nullopt,
       0},
      {"no BootNext", {{1, Dp({Bbs(0x80)})}, {2, sataDisk}}, std::nullopt, kNv, std::nullopt, 0},
      {"records without a path are not walked", {{1, {}}, {2, Dp({Bbs(0x80)})}, {3, {}}, {4, sataDisk}}, Order({2}),
       kNv, 4, kNv},
  };
  for (const BootNextCase &c : cases) {
    SCOPED_TRACE(c.name);
    BootMachine bm;
    if (c.bootNext) SetGlobal(bm.m, u"BootNext", *c.bootNext, c.bootNextAttributes);
    std::vector<BootOptionRecord *> records;
    bm.m.RunOnFirmwareStack([&] {
      // The lists must be set up before the first record is created, and the records must exist
      // before the steps look for the option that "BootNext" names.
      BootListsEmpty();
      for (const ListOption &o : c.list) records.push_back(AddRecord(o));
      // The lookup comes before the redirection, which builds on its result. Expectations apply to
      // the state after both.
      BootNextClassStep();
      BootNextRedirectStep();
    });
    auto v = bm.m.GetVariable(u"BootNext", gEfiGlobalVariableGuid);
    if (!c.expected) {
      if (c.bootNext) {
        ASSERT_TRUE(v.has_value()) << "an unreadable BootNext is left alone";
        // A "BootNext" of one byte names no option, but the steps neither delete nor repair it, so
        // the same single byte must still be there.
        EXPECT_EQ(v->data, *c.bootNext);
      }
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->data, Order({*c.expected}));
      EXPECT_EQ(v->attributes, c.expectedAttributes);
    }
    // Class options are the firmware's own; others are left as they were.
    for (size_t i = 0; i < records.size(); i++) {
      UINT16 type = 0;
      // A record without a path, or whose path is not a BBS one, gives false. Of the BBS types
      // just 0x80 to 0x83 count, so a type 2 option must keep its tag at 0.
      bool classOption = BootPathBbsDeviceType(records[i]->FilePathList, records[i]->FilePathListLength, &type) &&
                         type >= 0x80 && type <= 0x83;
      EXPECT_EQ(records[i]->FwTagged, classOption ? 1 : 0) << "record " << i;
    }
    // Freed only now because the checks above still read the records, and on the firmware stack
    // like their creation.
    bm.m.RunOnFirmwareStack([] { BootOptionListFreeAll(); });
  }
}

}  // namespace

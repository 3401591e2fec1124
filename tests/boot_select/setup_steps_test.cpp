// The Setup-driven steps over boot option and boot device records: groups, the group order,
// network options leaving the order, the Setup filter of boot devices, and the boot delay.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "boot_select/context/boot_option_list.h"
#include "boot_select/context/setup_variables.h"
#include "boot_select/platform/setup_steps.h"
#include "emulator/description/device_path_parser.h"
#include "engine_fixture.h"
#include "foundation/pool.h"
#include "uefi/protocol/platform_setup.h"
#include "uefi/vendor_guids.h"

using enginetest::EngineMachine;

namespace {

constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

emu::DevicePath Path(const std::string &text) {
  // The function returns a value, so it cannot use ASSERT_TRUE. After a parse error the test is
  // marked as failed but continues with whatever the path holds.
  emu::DevicePath p;
  emu::desc::DevicePathTextError e;
  EXPECT_TRUE(emu::desc::ParseDevicePathText(text, &p, &e)) << text << ": " << e.reason;
  return p;
}

class SetupSteps : public ::testing::Test {
 protected:
  SetupSteps() {
    em.Bind();
    // The option records live on lists shared by the whole process, so they are emptied before
    // each test and freed after it. Otherwise the steps would also work on records of an earlier
    // test.
    BootListsEmpty();
  }
  ~SetupSteps() override { BootOptionListFreeAll(); }

  // "Setup" with the given bytes set (all others 0).
  void Setup(std::vector<std::pair<size_t, uint8_t>> bytes, size_t size = SETUP_VARIABLE_SIZE) {
    // The variable is replaced as a whole. A size below the normal one makes a Setup that ends
    // before the bytes a step wants to read.
    std::vector<uint8_t> data(size, 0);
    for (auto [offset, value] : bytes) data[offset] = value;
    em.m.SetVariable(u"Setup", gSetupVariableGuid, kNvBsRt, data);
  }
  // Every device class offered.
  void SetupAllOffered(std::vector<std::pair<size_t, uint8_t>> more = {}) {
    std::vector<std::pair<size_t, uint8_t>> bytes = {{0xF3A, 1}, {0xF3F, 1}, {0xF40, 1}, {0xF41, 1}, {0xF42, 1}};
    // The extra pairs go last because Setup applies them in order and the later one wins: {0xF42,
    // 1} followed by {0xF42, 0} leaves USB off.
    bytes.insert(bytes.end(), more.begin(), more.end());
    Setup(bytes);
  }

  // A handle carrying the device path of `text`.
  EFI_HANDLE Device(const std::string &text) {
    // The protocol interface points straight at the path's bytes. A deque does not move its
    // elements on push_back, so earlier handles stay valid as more devices are added; a vector
    // could move them.
    paths.push_back(Path(text));
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(em.m.BootServices()->InstallProtocolInterface(&h, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                           paths.back().data()),
              EFI_SUCCESS);
    return h;
  }

  BBS_TABLE *Bbs(uint16_t deviceType, uint8_t cls = 0, uint8_t subClass = 0) {
    // The records keep the returned pointer, so this container must not move its elements either.
    bbs.push_back(BBS_TABLE{});
    bbs.back().DeviceType = deviceType;
    bbs.back().Class = cls;
    bbs.back().SubClass = subClass;
    return &bbs.back();
  }

  // A record bound to Handle (and BbsEntry), with FilePath as its file path list.
  BootOptionRecord *Record(EFI_HANDLE handle, BBS_TABLE *entry = nullptr, const std::string &filePath = {}) {
    // The group and network steps are called without arguments and still reach these records, so
    // BootOptionCreate must put them on the shared list. Without a BBS entry, BbsIndex keeps the
    // value set there.
    BootOptionRecord *r = BootOptionCreate();
    r->DeviceHandle = handle;
    r->BbsEntry = entry;
    if (entry != nullptr) r->BbsIndex = 0;
    if (!filePath.empty()) {
      emu::DevicePath p = Path(filePath);
      // The parsed path ends with this block, so the record gets its own pool copy, and the length
      // goes with it because readers are bound by it.
      r->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(p.size(), p.data()));
      r->FilePathListLength = p.size();
    }
    return r;
  }

  EngineMachine em;
  std::deque<emu::DevicePath> paths;
  std::deque<BBS_TABLE> bbs;
};

const char *kBuiltin = "VenMedia(5023B95C-DB26-429B-A648-BD47664C8012)";

// Groups 0 to 4 are UEFI devices, 5 to 9 legacy ones and 10 the built-in image. A SATA disk is 2
// by UEFI and 7 by legacy. Two cases break the pattern: a legacy network device with a MAC path
// stays in 4, and only one without a path gets 9.
TEST_F(SetupSteps, GroupOfEachKindOfDevice) {
  struct Case {
    const char *what;
    const char *devicePath;  // of the bound handle; empty: no handle
    int bbsType;             // -1: not legacy
    const char *filePath;
    uint32_t group;
  } cases[] = {
      {"UEFI SATA optical", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)/CDROM(0x0,0x0,0x0)", -1, "", 0},
      {"UEFI USB optical", "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/CDROM(0x0,0x0,0x0)", -1, "", 1},
      {"UEFI SATA disk", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,MBR,0x1,0x800,0x1000)", -1, "", 2},
      {"UEFI USB disk", "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,MBR,0x1,0x800,0x1000)", -1, "", 3},
      {"UEFI NVMe disk (no rule)", "PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)", -1, "", 2},
      {"UEFI network", "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(021B7A5E217F,0x1)/IPv4(0.0.0.0)", -1, "", 4},
      {"legacy network", "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(021B7A5E217F,0x1)", 6, "BBS(6,\"\")", 4},
      {"legacy SATA optical by type", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)", 3, "BBS(3,\"\")", 5},
      {"legacy USB optical", "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/CDROM(0x0,0x0,0x0)", 3, "BBS(3,\"\")", 6},
      {"legacy SATA disk", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", 2, "BBS(2,\"\")", 7},
      {"legacy USB floppy", "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x4,0x0)", 1, "BBS(1,\"\")", 8},
      {"legacy without a device path", "", 2, "BBS(2,\"\")", 7},
      {"legacy boot entry vector without a path", "", 6, "BBS(6,\"\")", 9},
      {"built-in image", "", -1, kBuiltin, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EFI_HANDLE h = *c.devicePath ? Device(c.devicePath) : nullptr;
    BBS_TABLE *entry = c.bbsType >= 0 ? Bbs(static_cast<uint16_t>(c.bbsType)) : nullptr;
    BootOptionRecord *r = Record(h, entry, c.filePath);
    EXPECT_EQ(BootGroupOf(r), c.group);
  }
}

TEST_F(SetupSteps, ShortFilePathListIsNotReadPastItsLength) {
  // A four-byte list that starts like the built-in image's node must not be compared over 20.
  BootOptionRecord *r = Record(nullptr);
  // The node header claims 20 bytes (a 4-byte header and a 16-byte GUID), but only 4 are
  // allocated. FilePathListLength has to stop the comparison, and the record then falls to group 2
  // like other devices without a rule, instead of 10.
  static const uint8_t kShort[] = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  r->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(sizeof(kShort), kShort));
  r->FilePathListLength = sizeof(kShort);
  EXPECT_EQ(BootGroupOf(r), 2u);
}

// Network devices stand third in the default order and sixth in the alternative one, which also
// drops network options from the order.
TEST_F(SetupSteps, GroupOrderAndNetworkDrop) {
  EFI_HANDLE nic = Device("PciRoot(0x0)/Pci(0x1F,0x6)/MAC(021B7A5E217F,0x1)/IPv4(0.0.0.0)");
  EFI_HANDLE disk = Device("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,MBR,0x1,0x800,0x1000)");
  BootOptionRecord *network = Record(nic);
  BootOptionRecord *bev = Record(nullptr, Bbs(6), "BBS(6,\"\")");
  BootOptionRecord *hdd = Record(disk);
  // A common starting value, different from the 0xFFFFFFFF that marks a dropped option, makes it
  // visible which records the step changed.
  network->Priority = bev->Priority = hdd->Priority = 256;

  // The default order has to run first: nothing puts the priorities back between the passes, so
  // the dropped network options would fail the 256 checks if the order were turned round.
  for (bool alternative : {false, true}) {
    SCOPED_TRACE(alternative ? "alternative" : "default");
    Setup({{0xF3C, alternative ? uint8_t{1} : uint8_t{0}}});
    BootGroupStep();
    // The key holds the group's place in the order in its upper 16 bits and the group number in
    // the lower ones. Group 4 at place 2 gives 2 * 65536 + 4 = 131076, and at place 5 it gives
    // 327684, so sorting by key sorts by place.
    EXPECT_EQ(network->GroupKey, (alternative ? 5u : 2u) * 65536 + 4);
    EXPECT_EQ(hdd->GroupKey, (alternative ? 2u : 3u) * 65536 + 2);
    EXPECT_EQ(bev->GroupKey, (alternative ? 10u : 8u) * 65536 + 9);
    NetworkDropStep();
    EXPECT_EQ(network->Priority, alternative ? 0xFFFFFFFFu : 256u);
    EXPECT_EQ(bev->Priority, alternative ? 0xFFFFFFFFu : 256u);
    EXPECT_EQ(hdd->Priority, 256u);
  }
}

TEST_F(SetupSteps, DeviceFilterTable) {
  struct Case {
    const char *what;
    // The bytes are 0xF3A for UEFI boot, 0xF3F for the built-in image, 0xF40 for optical, 0xF41
    // for network and 0xF42 for USB devices. The UEFI byte does not affect legacy devices, as the
    // last case shows.
    std::vector<std::pair<size_t, uint8_t>> off;  // Setup bytes cleared (others offered)
    const char *devicePath;                       // empty: legacy device below
    int bbsType, bbsClass, bbsSubClass;
    bool removed;
  } cases[] = {
      {"UEFI boot off removes the built-in image too", {{0xF3A, 0}}, kBuiltin, 0, 0, 0, true},
      {"built-in image off", {{0xF3F, 0}}, kBuiltin, 0, 0, 0, true},
      {"built-in image offered", {}, kBuiltin, 0, 0, 0, false},
      {"USB disk with USB off", {{0xF42, 0}}, "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,MBR,0x1,0x800,0x1000)",
       0, 0, 0, true},
      {"USB class node with USB off", {{0xF42, 0}}, "PciRoot(0x0)/Pci(0x14,0x0)/UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)",
       0, 0, 0, true},
      {"network with network off, USB on", {{0xF41, 0}}, "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(021B7A5E217F,0x1)", 0, 0, 0,
       true},
      {"network with USB off is kept", {{0xF42, 0}}, "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(021B7A5E217F,0x1)", 0, 0, 0,
       false},
      {"optical with optical off", {{0xF40, 0}}, "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)/CDROM(0x0,0x0,0x0)",
       0, 0, 0, true},
      {"SATA disk with everything but UEFI off", {{0xF3F, 0}, {0xF40, 0}, {0xF41, 0}, {0xF42, 0}},
       "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,MBR,0x1,0x800,0x1000)", 0, 0, 0, false},
      {"legacy network with network off", {{0xF41, 0}}, "", 6, 0x02, 0x00, true},
      {"legacy USB with USB off", {{0xF42, 0}}, "", 2, 0x0C, 0x03, true},
      {"legacy optical with optical off", {{0xF40, 0}}, "", 3, 0x01, 0x01, true},
      {"legacy disk with UEFI off is kept", {{0xF3A, 0}}, "", 2, 0x01, 0x06, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetupAllOffered(c.off);
    BootDeviceRecord device = {};
    // 0xFFFF marks a device without a BBS entry, so the filter judges it by its device path. The
    // legacy cases use index 1 and an entry instead, and have no handle.
    device.BbsIndex = 0xFFFF;
    if (*c.devicePath) {
      device.Handle = Device(c.devicePath);
    } else {
      device.BbsIndex = 1;
      device.BbsEntry = Bbs(static_cast<uint16_t>(c.bbsType), static_cast<uint8_t>(c.bbsClass),
                            static_cast<uint8_t>(c.bbsSubClass));
    }
    EXPECT_EQ(BootDeviceFilter(&device), c.removed ? TRUE : FALSE);
  }
}

// A legacy USB device with USB boot on stays while the USB stack's state allows USB boot (mode
// 0 or 2), or says nothing (no protocol, or no state block).
TEST_F(SetupSteps, LegacyUsbFollowsTheUsbConnectionState) {
  SetupAllOffered();
  BootDeviceRecord device = {};
  device.BbsIndex = 1;
  // Class 0x0C with subclass 0x03 is the PCI code of a USB controller, which is how a legacy entry
  // without a device path is recognised as USB.
  device.BbsEntry = Bbs(2, 0x0C, 0x03);
  EXPECT_EQ(BootDeviceFilter(&device), FALSE) << "no state protocol";
  uint8_t state[64] = {};
  USB_CONNECTION_STATE_PROTOCOL usb = {nullptr};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(em.m.BootServices()->InstallProtocolInterface(&h, &gUsbConnectionStateProtocolGuid, EFI_NATIVE_INTERFACE,
                                                         &usb),
            EFI_SUCCESS);
  EXPECT_EQ(BootDeviceFilter(&device), FALSE) << "a protocol without a state block";
  // The same installed interface now gets a state block, and its mode changes between calls. The
  // filter must therefore read the state each time and not remember an earlier answer.
  usb.State = state;
  for (uint8_t mode : {0, 1, 2, 3}) {
    state[USB_CONNECTION_STATE_MODE] = mode;
    EXPECT_EQ(BootDeviceFilter(&device), mode == 0 || mode == 2 ? FALSE : TRUE) << "mode " << int(mode);
  }
}

TEST_F(SetupSteps, UnreadableOrShortSetupFiltersNothing) {
  BootDeviceRecord device = {};
  device.BbsIndex = 0xFFFF;
  device.Handle = Device("PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,MBR,0x1,0x800,0x1000)");
  EXPECT_FALSE(BootDeviceFilter(&device)) << "no Setup";
  // 3000 bytes end before the first filter byte at 0xF3A (3898). All bytes are zero, so a Setup of
  // full size would remove this USB disk; a short one has to count as unreadable and keep it.
  Setup({}, 3000);
  EXPECT_FALSE(BootDeviceFilter(&device)) << "a Setup too short for the filter's bytes";
}

TEST_F(SetupSteps, BootDelayStallsTheSetupSeconds) {
  Setup({{0xDB7, 3}});
  const uint64_t before = em.m.Ev().Now();
  EXPECT_EQ(BootDelayStep(), EFI_SUCCESS);
  // The emulated clock counts nanoseconds, so 3 seconds are 3,000,000,000. With the byte at 0 the
  // clock must not move at all.
  EXPECT_EQ(em.m.Ev().Now() - before, 3'000'000'000ull);
  Setup({});
  const uint64_t again = em.m.Ev().Now();
  BootDelayStep();
  EXPECT_EQ(em.m.Ev().Now(), again);
}

TEST_F(SetupSteps, BootState) {
  EXPECT_FALSE(BootStateExists());
  BootStateCreate();
  EXPECT_TRUE(BootStateExists());
  auto v = em.m.GetVariable(u"BootState", gBootStateVariableGuid);
  ASSERT_TRUE(v);
  // The variable survives a reset but has no runtime access, so the operating system cannot see
  // it.
  EXPECT_EQ(v->attributes, uint32_t{EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS});
  EXPECT_EQ(v->data.size(), 1u);
}

}  // namespace

// The fast-boot console connection over device models: PS/2 keyboard and mouse behind every ISA
// bridge with the last bridge kept for connect-all's floppy check, and the serial controllers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_select/connection/connect_all.h"
#include "boot_select/context/setup_variables.h"
#include "boot_select/console/fast_boot_console.h"
#include "emulator/isa/isa_bridge.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/pci/pci_rom_device.h"
#include "emulator/platform/legacy_bios.h"
#include "fast_boot_fixture.h"

namespace {

using fastboottest::FastBootMachine;

constexpr uint32_t kKeyboard = EISA_PNP_ID(0x0303), kMouse = EISA_PNP_ID(0x0F03), kFloppy = EISA_PNP_ID(0x0604);

struct Consoles : FastBootMachine {
  Consoles() {
    root = emu::AddPciRootBridge(m);
    InstallPolicy();
    policy->ConnectVideoUefi = 1;
    policy->UsbSupportMode = FAST_BOOT_USB_NONE;
    std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE, 0);
    setup[offsetof(SETUP_VARIABLE, BootDelaySeconds)] = 1;  // connect-all without the settle wait
    m.SetVariable(u"Setup", gSetupVariableGuid, fastboottest::kNvBsRt, setup);
  }
  emu::IsaBridgeModel *Bridge(uint8_t device) {
    emu::IsaBridgeConfig cfg;
    cfg.device = device;
    cfg.devices = {{kKeyboard, 0}, {kMouse, 0}, {kFloppy, 0}};
    return emu::AddIsaBridge(m, cfg);
  }
  // Enumerates the PCI functions as the early connection does, then the console connection.
  void Run(bool thenConnectAll = false) {
    m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE);
    m.RunOnFirmwareStack([&] {
      FastBootConsoleConnect(policy);
      if (thenConnectAll) ConnectAllDevices();
    });
  }
  // The ConnectController calls on a handle since `from`: "R" recursive, "N" not.
  std::string ConnectsOf(EFI_HANDLE h, size_t from = 0) {
    std::string out;
    auto calls = m.GetTrace().Calls("ConnectController");
    for (size_t i = from; i < calls.size(); i++)
      if (calls[i]->depth <= 1 && calls[i]->args.rfind(m.Sym(h) + ",", 0) == 0)
        out += calls[i]->args.find("TRUE") != std::string::npos ? "R" : "N";
    return out;
  }
  emu::PciRootBridge *root = nullptr;
};

TEST(FastBootConsoles, EveryIsaBridgeGetsItsKeyboardAndMouseAndTheLastIsKept) {
  Consoles c;
  emu::IsaBridgeModel *first = c.Bridge(0x1E);
  emu::IsaBridgeModel *last = c.Bridge(0x1F);
  c.policy->ConnectPs2 = 1;
  c.Run(/*thenConnectAll=*/true);
  for (emu::IsaBridgeModel *b : {first, last}) {
    EXPECT_NE(b->LiveChild(kKeyboard), nullptr);
    EXPECT_NE(b->LiveChild(kMouse), nullptr);
    EXPECT_EQ(c.ConnectsOf(b->Pci()->handle).substr(0, 1), "N");
  }
  // Connect-all checks the floppy controller of the bridge recorded last only.
  EXPECT_TRUE(first->stoppedHids.empty());
  EXPECT_EQ(last->stoppedHids, std::vector<uint32_t>{kFloppy});
}

TEST(FastBootConsoles, PsTwoAndSerialOnlyWhenThePolicyAsks) {
  Consoles c;
  emu::IsaBridgeModel *bridge = c.Bridge(0x1F);
  emu::PciDeviceConfig serial;
  serial.device = 0x16;
  serial.function = 0;
  serial.baseClass = 0x07;
  serial.subClass = 0x00;
  emu::AddPciDevice(c.m, serial);
  c.Run();
  EXPECT_EQ(bridge->LiveChild(kKeyboard), nullptr);
  EXPECT_EQ(c.ConnectsOf(emu::FindPciIoDevice(c.m, 0, 0x16, 0)->handle), "");

  Consoles s;
  s.Bridge(0x1F);
  emu::AddPciDevice(s.m, serial);
  s.policy->ConnectSerial = 1;
  s.Run();
  // The controller recursively, then its device path (whose last handle it is).
  EXPECT_EQ(s.ConnectsOf(emu::FindPciIoDevice(s.m, 0, 0x16, 0)->handle), "RR");
}

// Super I/O serial ports (PNP0501) are connected recursively; the other ISA devices are not.
TEST(FastBootConsoles, SuperIoSerialPortsAreConnected) {
  Consoles c;
  emu::IsaBridgeConfig cfg;
  cfg.devices = {{kKeyboard, 0}, {EISA_PNP_ID(0x0501), 0}, {EISA_PNP_ID(0x0501), 1}};
  emu::IsaBridgeModel *bridge = emu::AddIsaBridge(c.m, cfg);
  c.m.BootServices()->ConnectController(c.root->handle, nullptr, nullptr, FALSE);
  c.m.BootServices()->ConnectController(bridge->Pci()->handle, nullptr, nullptr, FALSE);
  const size_t before = c.m.GetTrace().Calls("ConnectController").size();
  c.policy->ConnectSerial = 1;
  c.Run();
  EXPECT_EQ(c.ConnectsOf(bridge->LiveChild(EISA_PNP_ID(0x0501), 0)->handle, before), "R");
  EXPECT_EQ(c.ConnectsOf(bridge->LiveChild(EISA_PNP_ID(0x0501), 1)->handle, before), "R");
  EXPECT_EQ(c.ConnectsOf(bridge->LiveChild(kKeyboard)->handle, before), "");
}

// After a legacy last boot the video comes from the display's legacy ROM when the CSM has one
// for it; else (no legacy image, no CSM) the display is connected the UEFI way, or with no CSM
// at all not by this connection.
TEST(FastBootConsoles, LegacyVideoAfterALegacyBoot) {
  struct Case {
    const char *name;
    bool csm;
    bool legacyImage;
    bool romInstalled;
    std::string displayConnects;
  } cases[] = {
      {"legacy ROM of the display (flags 2): installed, no UEFI connection", true, true, true, ""},
      {"no legacy image: both passes fail, the display is connected", true, false, false, "R"},
      {"no CSM: nothing", false, true, false, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Consoles c;
    c.policy->UefiBoot = 0;
    c.policy->ConnectVideoUefi = 0;
    emu::LegacyBiosModel *csm = k.csm ? emu::AddLegacyBios(c.m, {}) : nullptr;
    emu::PciRomDeviceConfig rom;
    rom.device = 2;
    rom.baseClass = 0x03;
    rom.deviceId = 0x1234;
    emu::PciRomImageSpec image;
    if (k.legacyImage) {
      image.legacy = std::vector<uint8_t>(64, 0x90);
      image.legacyKind = emu::LegacyRomKind::kVideo;
      image.product = "Video BIOS";
    } else {
      image.pe = std::vector<uint8_t>(600, 0x4D);
    }
    rom.images = {image};
    rom.loadRomImages = false;
    emu::PciDeviceConfig display = emu::PciFunctionOf(rom);
    display.baseClass = 0x03;
    display.rom = emu::BuildOptionRom(rom);
    display.loadRomImages = false;
    emu::AddPciDevice(c.m, display);
    c.Run();
    EFI_HANDLE handle = emu::FindPciIoDevice(c.m, 0, 2, 0)->handle;
    if (csm != nullptr) {
      EXPECT_EQ(!csm->installed.empty(), k.romInstalled);
      EXPECT_EQ(csm->legacyVideo, k.romInstalled);
    }
    EXPECT_EQ(c.ConnectsOf(handle), k.displayConnects);
  }
}

}  // namespace

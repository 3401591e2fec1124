// The shortened connection and the handover of the fast path: the filtered PCI connection (skip
// pairs and the 0xFF wildcard, the NVMe rule behind the bus 0, device 1 bridge, 0:22.4, USB in
// mode 0, network controllers without their children), the handover POST code and its trace
// message gated by CMOS and the trace hub's configuration, the SyS-T message layout, and the
// shell watch of a launch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot_select/fast_boot/connection.h"
#include "boot_select/context/setup_variables.h"
#include "boot_select/fast_boot/post_code.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/trace_hub.h"
#include "boot_select/fast_boot/launch.h"
#include "emulator/storage/storage.h"
#include "fast_boot_fixture.h"
#include "support/disk_images.h"
#include "support/host_entry_image.h"

namespace {

using fastboottest::FastBootMachine;

// ---- POST code and trace message ---------------------------------------------------------------

TEST(FastBootHandover, PostCodeAlwaysTheMessageOnlyWhenSwitchedOn) {
  struct Case {
    const char *name;
    uint8_t cmos;    // extended CMOS byte 3
    bool hub;        // a trace hub
    uint8_t config;  // its configuration byte
    bool message;
  } cases[] = {
      {"on, mode 2", 1, true, 0x05, true},
      {"on, mode 3", 1, true, 0x07, true},
      {"mode 1", 1, true, 0x03, false},
      {"mode 0", 1, true, 0x01, false},
      {"bit 0 clear", 1, true, 0x04, false},
      {"0xFF", 1, true, 0xFF, false},
      {"CMOS switch 0", 0, true, 0x05, false},
      {"CMOS switch 2", 2, true, 0x05, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FastBootMachine fm;
    fm.m.Hw().SetCmos(1, 3, c.cmos);
    emu::TraceHubConfig hub;
    hub.config = c.config;
    emu::TraceHubModel *t = c.hub ? emu::AddTraceHub(fm.m, hub) : nullptr;
    FastBootPostCode();
    const auto &posts = fm.m.Hw().PostCodes();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].value, 0xFBu);
    EXPECT_EQ(posts[0].width, 2u);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->messages.size(), c.message ? 1u : 0u);
    if (!c.message) continue;
    const emu::TraceMessage &msg = t->messages[0];
    EXPECT_EQ(msg.error, "");
    EXPECT_EQ(msg.master, 72u);
    EXPECT_EQ(msg.channel, 14u);
    EXPECT_EQ(msg.type, SYST_TYPE_STRING);
    EXPECT_EQ(msg.subtype, SYST_SUBTYPE_STRING_GENERIC);
    EXPECT_EQ(msg.severity, SYST_SEVERITY_INFO);
    EXPECT_EQ(msg.text, "POSTCODE = <000000FB>\r\n");
    const EFI_GUID origin = {0x8F4B8F82, 0x9B91, 0x4028, {0x86, 0xE6, 0xF4, 0xDB, 0x7D, 0x4C, 0x1D, 0xFF}};
    ASSERT_TRUE(msg.origin.has_value());
    EXPECT_EQ(std::memcmp(&*msg.origin, &origin, sizeof origin), 0);
  }
}

TEST(FastBootHandover, SystMessageLayoutAndBounds) {
  uint8_t buffer[64];
  const char text[] = "hi";
  const UINTN size = SystStringMessage(text, sizeof text, buffer, sizeof buffer);
  ASSERT_EQ(size, 4u + 16u + 2u + sizeof text);
  EXPECT_EQ(std::vector<uint8_t>(buffer + 20, buffer + 22), (std::vector<uint8_t>{sizeof text, 0}));
  emu::TraceMessage decoded = emu::DecodeSystMessage(std::vector<uint8_t>(buffer, buffer + size));
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.text, "hi");
  // Too small a buffer gives nothing rather than a cut message.
  EXPECT_EQ(SystStringMessage(text, sizeof text, buffer, 4 + 16 + 2 + 2), 0u);
  EXPECT_EQ(SystStringMessage(nullptr, 1, buffer, sizeof buffer), 0u);
  // A message cut inside its payload is reported, not read past.
  EXPECT_NE(emu::DecodeSystMessage(std::vector<uint8_t>(buffer, buffer + size - 2)).error, "");
}

// ---- Filtered PCI connection -------------------------------------------------------------------

struct Filtered : FastBootMachine {
  Filtered() {
    emu::AddPciRootBridge(m);
    InstallPolicy();
    UsePolicy();
  }
  void Function(uint8_t bus, uint8_t dev, uint8_t fn, uint8_t base, uint8_t sub, uint8_t progIf = 0, bool bridge = false,
                uint8_t secondary = 0) {
    emu::PciDeviceConfig c;
    c.bus = bus;
    c.device = dev;
    c.function = fn;
    c.baseClass = base;
    c.subClass = sub;
    c.progIf = progIf;
    c.bridge = bridge;
    c.secondaryBus = secondary;
    c.multiFunction = fn == 0 && (dev == 22 || dev == 0x1F);
    emu::AddPciDevice(m, c);
  }
  void PchSetup(uint8_t a, uint8_t b) {
    std::vector<uint8_t> v(PCH_SETUP_VARIABLE_SIZE, 0);
    v[0x39] = a;
    v[0x80] = b;
    m.SetVariable(u"PchSetup", gPchSetupVariableGuid, fastboottest::kNvBsRt, v);
  }
  // Connects the root bridges' children as step 9 does, then runs the filtered pass; returns the
  // connection the pass made for each function ("" none, "R" recursive, "N" not recursive).
  std::map<std::string, std::string> Run() {
    UINTN n = 0;
    EFI_HANDLE *roots = nullptr;
    m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &n, &roots);
    for (UINTN i = 0; i < n; i++) m.BootServices()->ConnectController(roots[i], nullptr, nullptr, FALSE);
    m.BootServices()->FreePool(roots);
    const size_t before = m.GetTrace().Calls("ConnectController").size();
    ConnectPciFiltered();
    std::map<std::string, std::string> out;
    for (emu::PciIoDevice *d : emu::PciModelOf(m).live) {
      char key[16];
      std::snprintf(key, sizeof key, "%02x:%02x.%x", d->bus, d->device, d->function);
      out[key] = "";
    }
    auto calls = m.GetTrace().Calls("ConnectController");
    for (size_t i = before; i < calls.size(); i++) {
      if (calls[i]->depth > 1) continue;
      for (emu::PciIoDevice *d : emu::PciModelOf(m).live)
        if (calls[i]->args.rfind(m.Sym(d->handle) + ",", 0) == 0) {
          char key[16];
          std::snprintf(key, sizeof key, "%02x:%02x.%x", d->bus, d->device, d->function);
          out[key] = calls[i]->args.find("TRUE") != std::string::npos ? "R" : "N";
        }
    }
    return out;
  }
};

TEST(FastBootConnection, FilteredPciConnection) {
  // The host bridge; the bridge at 0:1.0 the NVMe rule watches with an NVMe controller behind it;
  // another bridge with one too; USB; the LPC bridge and network; a function at 0:22.0 the skip table names, and
  // 0:22.4; SATA, which the wildcard pair skips.
  static uint8_t skip[] = {0x01, 0xFF, 0x07, 0x80};
  struct Case {
    const char *name;
    uint8_t usbMode, networkRecursive, pchA, pchB;
    std::map<std::string, std::string> expect;
  } cases[] = {
      {"NVMe rule on, USB, network alone", 1, 0, 1, 1,
       {{"00:00.0", "R"}, {"00:01.0", "R"}, {"01:00.0", "R"}, {"00:1d.0", "R"}, {"02:00.0", ""},
        {"00:14.0", "R"}, {"00:1f.0", "R"}, {"00:1f.6", "N"}, {"00:16.0", ""}, {"00:16.4", ""}, {"00:17.0", ""}}},
      {"NVMe rule off (one byte 0), USB mode 0, network recursive", 0, 1, 1, 0,
       {{"00:00.0", "R"}, {"00:01.0", "R"}, {"01:00.0", ""}, {"00:1d.0", "R"}, {"02:00.0", ""},
        {"00:14.0", ""}, {"00:1f.0", "R"}, {"00:1f.6", "R"}, {"00:16.0", ""}, {"00:16.4", ""}, {"00:17.0", ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Filtered g;
    for (const auto &fn : std::vector<std::vector<int>>{{0, 0, 0, 6, 0, 0, 0, 0}, {0, 1, 0, 6, 4, 0, 1, 1},
                                                         {1, 0, 0, 1, 8, 2, 0, 0}, {0, 0x1D, 0, 6, 4, 0, 1, 2},
                                                         {2, 0, 0, 1, 8, 2, 0, 0}, {0, 0x14, 0, 0x0C, 3, 0, 0, 0},
                                                         {0, 0x1F, 0, 6, 1, 0, 0, 0},
                                                         {0, 0x1F, 6, 2, 0, 0, 0, 0}, {0, 22, 0, 7, 0x80, 0, 0, 0},
                                                         {0, 22, 4, 7, 0, 0, 0, 0}, {0, 0x17, 0, 1, 6, 0, 0, 0}})
      g.Function((uint8_t)fn[0], (uint8_t)fn[1], (uint8_t)fn[2], (uint8_t)fn[3], (uint8_t)fn[4], (uint8_t)fn[5],
                 fn[6] != 0, (uint8_t)fn[7]);
    g.policy->SkipClassTable = skip;
    g.policy->SkipClassTableSize = sizeof skip;
    g.policy->UsbSupportMode = c.usbMode;
    g.policy->ConnectNetworkRecursive = c.networkRecursive;
    g.PchSetup(c.pchA, c.pchB);
    EXPECT_EQ(g.Run(), c.expect);
  }
}

TEST(FastBootConnection, SkipTableWithoutBufferIsEmpty) {
  Filtered f;
  f.Function(0, 0x17, 0, 0x01, 0x06);
  f.policy->SkipClassTable = nullptr;
  f.policy->SkipClassTableSize = 64;
  EXPECT_EQ(f.Run(), (std::map<std::string, std::string>{{"00:17.0", "R"}}));
}

// ---- Shell watch ---------------------------------------------------------------------------------

// A console output that records the calls the launch makes of it.
struct RecordingConOut {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol{};
  static inline std::string calls;
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
    calls += "clear ";
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
    calls += visible ? "cursor-on " : "cursor-off ";
    return EFI_SUCCESS;
  }
};

// The launched image is a shell: it installs the shell protocol twice (two instances).
EFI_STATUS EFIAPI ShellEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *System) {
  static int shell;
  for (int i = 0; i < 2; i++) {
    EFI_HANDLE h = nullptr;
    System->BootServices->InstallProtocolInterface(&h, &gShellProtocolGuid, EFI_NATIVE_INTERFACE, &shell);
  }
  RecordingConOut::calls += "shell-returns";
  return EFI_SUCCESS;
}

TEST(FastBootLaunch, AShellStartedByTheLaunchGetsAClearedScreenAndItsCursorOnce) {
  FastBootMachine f;
  disk_images::FatSpec files;
  files.files.push_back({"EFI/tools/shell.efi", testpe::HostEntryImage(ShellEntry, testpe::kSubsystemApplication)});
  emu::DiskConfig disk;
  disk.imagePath = disk_images::CachedFatImage(disk_images::kFat12Bytes, files);
  disk.path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
  emu::DiskDevice *d = emu::AddDisk(f.m, disk);
  ASSERT_EQ(f.m.BootServices()->ConnectController(d->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  f.InstallPolicy();
  f.UsePolicy();
  f.SetLastPath(fastboottest::FastBootOption(emu::Dp({disk.path, emu::DpFile(u"\\EFI\\tools\\shell.efi")})));
  RecordingConOut out;
  out.protocol.ClearScreen = RecordingConOut::ClearScreen;
  out.protocol.EnableCursor = RecordingConOut::EnableCursor;
  RecordingConOut::calls.clear();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *before = f.m.SystemTable()->ConOut;
  f.m.SystemTable()->ConOut = &out.protocol;
  EFI_STATUS status = EFI_NOT_STARTED;
  f.OnFirmware([&] { status = LaunchUefi(); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(RecordingConOut::calls, "cursor-off clear cursor-on shell-returns");
  f.m.SystemTable()->ConOut = before;
}

}  // namespace

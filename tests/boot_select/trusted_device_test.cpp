// Trusted consoles and the trusted device setup over the platform's trusted device driver model:
// which console instances are trusted, how they are connected, the setup passes, the toggle
// enumeration hook and the connect devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_select/console/trusted_device.h"
#include "emulator/description/device_path_parser.h"
#include "emulator/pci/display.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/platform_state_query.h"
#include "emulator/platform/trusted_devices.h"
#include "emulator/usb/usb_host_controller.h"
#include "engine_fixture.h"

namespace {

using enginetest::EngineMachine;

// Turns device path text into its binary form. A parse error is recorded with ADD_FAILURE, which
// doesn't stop the test, so the caller carries on with whatever the parser left in p. A comma
// between two paths, as in the "ConOut" value further down, makes a path of several instances.
emu::DevicePath P(const std::string &text) {
  emu::DevicePath p;
  emu::desc::DevicePathTextError e;
  if (!emu::desc::ParseDevicePathText(text, &p, &e)) ADD_FAILURE() << text << ": " << e.reason;
  return p;
}
const EFI_DEVICE_PATH_PROTOCOL *Ptr(const emu::DevicePath &p) { return emu::DpPtr(p); }

constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | kBs;
// A short-form path: it starts at a USB class node, without a root bridge or controller, so it
// doesn't say which USB controller to use. 0xFFFF matches any vendor and any product; class 3,
// subclass 1, protocol 1 is a HID boot keyboard.
const char *const kUsbKeyboard = "UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)";

// Trusted device data of 13 bytes, zero except byte 7. A test picks a distinctive value there and
// finds it again in the driver calls: 0x5A comes back as the third argument of Configure.
std::vector<uint8_t> Info(uint8_t value) {
  std::vector<uint8_t> info(13, 0);
  info[7] = value;
  return info;
}

// Base for the tests below. The machine is bound in the constructor, so models added through Add
// join a machine that is already bound.
struct TrustedMachine {
  TrustedMachine() { em.Bind(); }
  emu::TrustedDevicesModel *Add(emu::TrustedDevicesConfig c) { return emu::AddTrustedDevices(em.m, c); }
  EFI_BOOT_SERVICES *Bs() { return em.m.BootServices(); }
  // The platform calls of the trusted device driver, as "Member(arguments) -> result".
  std::vector<std::string> Calls(const std::string &service = "trusted_devices") {
    std::vector<std::string> out;
    // The log covers the calls of other platform services too, so it is filtered by service name.
    // An entry without a result gets no arrow, which matters to tests that compare the whole
    // string.
    for (const emu::PlatformCall &c : emu::PlatformCalls(em.m))
      if (c.service == service) out.push_back(c.member + "(" + c.arguments + ")" + (c.result.empty() ? "" : " -> " + c.result));
    return out;
  }
  // Matches on the member name alone, whatever the service, unlike Calls. Each comparison adds 0
  // or 1.
  size_t Count(const std::string &member) {
    size_t n = 0;
    for (const emu::PlatformCall &c : emu::PlatformCalls(em.m)) n += c.member == member;
    return n;
  }
  // A missing token, an empty value and a zero first byte all read as false, so a test can't tell
  // "not set" from "set to FALSE" with this.
  bool Pcd591() {
    emu::PcdToken *t = em.m.Pcds().Find(em.m.Pcds().DefaultSpace(), 591);
    return t != nullptr && !t->value.empty() && t->value[0] != 0;
  }
  // Takes raw bytes and doesn't check them, which lets a test store a damaged device path.
  void Console(const char16_t *name, const std::vector<uint8_t> &path) {
    em.m.SetVariable(name, gEfiGlobalVariableGuid, kNvBs | EFI_VARIABLE_RUNTIME_ACCESS, path);
  }
  EngineMachine em;
};

// The rows pin down a prefix comparison: nodes after the PCI device don't matter (with or without
// AcpiAdr is trusted), but the root node does (PcieRoot fails with the same PCI node). The same
// path can be trusted as output and refused as input.
TEST(TrustedConsoles, WhichInstancesAreTrusted) {
  TrustedMachine tm;
  struct Case {
    const char *path;
    UINTN console;  // 0 "ConIn", 1 "ConOut"
    const char *remote;
    bool trusted;
  } cases[] = {
      {"PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)", 1, nullptr, true},
      {"PciRoot(0x0)/Pci(0x2,0x0)", 1, nullptr, true},
      {"PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)", 1, nullptr, false},
      {"PcieRoot(0x0)/Pci(0x2,0x0)", 1, nullptr, false},
      {"PciRoot(0x0)", 1, nullptr, false},  // shorter than the template
      {"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)", 0, nullptr, true},
      {"PciRoot(0x0)/Pci(0x2,0x0)", 0, nullptr, false},  // the output template does not make an input trusted
      {"PciRoot(0x0)/Pci(0x14,0x0)", 1, nullptr, false},
      {kUsbKeyboard, 0, nullptr, false},
      {kUsbKeyboard, 0, kUsbKeyboard, true},  // the remote console
      {kUsbKeyboard, 0, "UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x2)", false},
      {"PciRoot(0x0)/Pci(0x1C,0x0)", 1, "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)", false},  // remote longer
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + std::string(c.remote ? " with a remote console" : ""));
    emu::DevicePath path = P(c.path), remote;
    if (c.remote) remote = P(c.remote);
    // Without a remote console the path is null and its size 0, since remote stays empty. The
    // comparison with 0 turns the firmware's BOOLEAN into a bool before it is compared.
    EXPECT_EQ(TrustedConsoleInstanceTrusted(Ptr(path), c.console, c.remote ? Ptr(remote) : nullptr, remote.size()) != 0,
              c.trusted);
  }
}

// The remote console's USB keyboard connects through both USB controllers; the panel of the
// integrated graphics connects the controller up to the output, then recursively.
TEST(TrustedConsoles, ConnectionOfTrustedInstances) {
  TrustedMachine tm;
  emu::AddPciRootBridge(tm.em.m);
  emu::DisplayControllerConfig igpu;
  igpu.embedded = true;
  igpu.outputs = {0x80010400, 0x80010300};
  emu::DisplayController *display = emu::AddDisplayController(tm.em.m, igpu);
  emu::UsbHostControllerConfig usb1, usb2;
  // The second controller needs its own PCI device number; the first keeps the default.
  usb2.device = 0x0D;
  usb2.devices = {emu::UsbDeviceConfig{}, emu::UsbDeviceConfig{}};  // a keyboard and a stick
  usb2.devices[1].port = 2;
  // Mass storage, SCSI commands, bulk-only transport. It differs from the keyboard's 3/1/1, so the
  // class node must not match this device even though it sits on the same controller.
  usb2.devices[1].interfaceClass = 0x08;
  usb2.devices[1].interfaceSubClass = 0x06;
  usb2.devices[1].interfaceProtocol = 0x50;
  emu::AddUsbHostController(tm.em.m, usb1);
  emu::UsbHostController *dock = emu::AddUsbHostController(tm.em.m, usb2);
  emu::PlatformStateQueryConfig query;
  query.remoteConsole = P(kUsbKeyboard);
  emu::AddPlatformStateQuery(tm.em.m, query);
  EFI_HANDLE root = nullptr;
  {
    emu::DevicePath rp = P("PciRoot(0x0)");
    // LocateDevicePath moves this pointer past the part it matched, so it is a separate variable
    // and rp keeps owning the bytes.
    auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(rp.data());
    ASSERT_EQ(tm.Bs()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &rest, &root), EFI_SUCCESS);
    // Not recursive: the root bridge is connected by itself, and connecting the devices below is
    // left to the code under test.
    tm.Bs()->ConnectController(root, nullptr, nullptr, FALSE);
  }
  tm.Console(u"ConIn", P(kUsbKeyboard));
  // Two instances. The first lies behind a bridge and isn't trusted, the second is; one trusted
  // output among others is enough for TRUE.
  tm.Console(u"ConOut", P("PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0),PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)"));
  // Taken before the call, so that the difference counts just the connections made by
  // TrustedConsoleConnect.
  const size_t before = tm.em.CallsWith("ConnectController", "UsbClass");
  EXPECT_TRUE(TrustedConsoleConnect());
  EXPECT_EQ(tm.em.CallsWith("ConnectController", "UsbClass") - before, 2u) << "once through each USB controller";
  EXPECT_NE(emu::FindUsbDevice(*dock, 1), nullptr) << "the bus driver makes the keyboard the class node names";
  EXPECT_EQ(emu::FindUsbDevice(*dock, 2), nullptr) << "and nothing else";
  ASSERT_NE(display->controller, nullptr);
  size_t live = 0;
  for (const auto &o : display->outputs) live += o->live;
  // "ConOut" names only output 0x80010400, yet 0x80010300 must be live as well. That second output
  // is what shows the recursive connection.
  EXPECT_EQ(live, 2u) << "the controller is connected recursively";

  // Without a trusted "ConOut" instance the connection is not complete.
  tm.Console(u"ConOut", P("PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)"));
  EXPECT_FALSE(TrustedConsoleConnect());
}

// Each variable is broken in a different way. The check is that neither leads to a lookup or a
// connection, not merely that the result is FALSE.
TEST(TrustedConsoles, MalformedConsoleVariablesAreNotRead) {
  TrustedMachine tm;
  std::vector<uint8_t> in = P("PciRoot(0x0)/Pci(0x14,0x0)"), out = P("PciRoot(0x0)/Pci(0x2,0x0)");
  // An end node is 4 bytes: type, subtype and a 16-bit length. With it cut off, a walk that
  // trusted the nodes alone would run past the variable's data.
  in.resize(in.size() - 4);  // no end node within the variable
  // The length field is at bytes 2 and 3 of a node, here offsets 14 and 15. A walk that added a
  // length of 0 would stay on the same node forever.
  out[12 + 2] = 0;            // the PCI node after the 12-byte root: length 0
  out[12 + 3] = 0;
  tm.Console(u"ConIn", in);
  tm.Console(u"ConOut", out);
  const size_t locates = tm.em.m.GetTrace().Count("LocateDevicePath");
  EXPECT_FALSE(TrustedConsoleConnect());
  EXPECT_EQ(tm.em.m.GetTrace().Count("LocateDevicePath"), locates);
  EXPECT_EQ(tm.em.m.GetTrace().Count("ConnectController"), 0u);
}

// The setup's answer decides PCD 591, the variable and the connect devices of step 44.
TEST(TrustedDeviceSetup, ConfigureStatusDecidesSupport) {
  struct Case {
    const char *what;
    // With nullopt the model gives its own answer; a value makes it answer with that status.
    // EFI_ALREADY_STARTED is an error code but still has to count as supported.
    std::optional<EFI_STATUS> status;
    int configures;  // calls of the third member before the step
    bool supported;
  } cases[] = {
      {"configured now", std::nullopt, 0, true},
      {"configured before", std::nullopt, 1, true},
      {"already started", EFI_ALREADY_STARTED, 0, true},
      {"refused", EFI_UNSUPPORTED, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TrustedMachine tm;
    emu::TrustedDevicesConfig cfg;
    cfg.info = Info(0x5A);
    cfg.setup = emu::TrustedDevicesConfig::Setup{{}, c.status};
    cfg.connectDevices = {P("VenHw(C88B0B6D-0DFC-49A7-9CB4-49074B4C3A78)")};
    emu::TrustedDevicesModel *t = tm.Add(cfg);
    // Must come before the support step, which does nothing as long as no trusted device data has
    // been copied.
    TrustedDeviceDataStartup();
    // Calls the model directly with zero arguments. These calls are logged as well, which is why
    // the check below looks at the last entry and not at the first.
    for (int i = 0; i < c.configures; i++) t->setup.Configure(0, 0, 0, 0);
    TrustedDeviceSupportStep();
    EXPECT_EQ(tm.Pcd591(), c.supported);
    auto v = tm.em.m.GetVariable(u"TrustedDeviceSupported", gTrustedDeviceVariableGuid);
    EXPECT_EQ(v.has_value(), c.supported);
    if (v) {
      EXPECT_EQ(v->attributes, kBs);
      EXPECT_EQ(v->data, std::vector<uint8_t>{1});
    }
    // rfind with position 0 tests for a prefix, because the result after the arrow differs from
    // row to row. Only 0x5A comes from the info byte; 0x5A9000 merely resembles it and stays the
    // same when the byte is 0x33.
    EXPECT_EQ(tm.Calls().back().rfind("Configure(0xFF0B2000, 0x5A9000, 0x5A, 0)", 0), 0u);
    TrustedDeviceConnectStep();
    EXPECT_EQ(t->children[0] != nullptr, c.supported) << "step 44 connects the connect devices";
  }
}

TEST(TrustedDeviceSetup, ConsolesConnectedWhenTheSetupAsks) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "asks for the consoles" : "does not");
    TrustedMachine tm;
    emu::TrustedDevicesConfig cfg;
    cfg.info = Info(7);
    // The first member lists the info values for which the model asks for the consoles. Info byte
    // 7 is 7, so {7} gives TRUE and an empty list FALSE.
    cfg.setup = emu::TrustedDevicesConfig::Setup{accept ? std::vector<uint8_t>{7} : std::vector<uint8_t>{}, {}};
    tm.Add(cfg);
    tm.Console(u"ConIn", P("PciRoot(0x0)/Pci(0x14,0x0)"));
    TrustedDeviceDataStartup();
    TrustedDeviceSupportStep();
    // Index 1 also fixes the order: exactly one other driver call comes before the question.
    EXPECT_EQ(tm.Calls()[1], std::string("ConsolesWanted(0x7) -> ") + (accept ? "TRUE" : "FALSE"));
    // Path lookups stand for the attempt to connect the consoles. There is no root bridge on this
    // machine, so the test checks that the attempt is made, not that it succeeds.
    EXPECT_EQ(tm.em.m.GetTrace().Count("LocateDevicePath") != 0, accept);
  }
}

// Data that appears after the driver loaded is copied when it arrives; without the data
// protocol step 18 does nothing.
TEST(TrustedDeviceSetup, DataInstalledAfterTheDriverOrNever) {
  TrustedMachine tm;
  emu::TrustedDevicesConfig cfg;
  cfg.info = Info(0x33);
  cfg.infoInstalled = emu::TrustedDevicesConfig::InfoInstalled::kAfter;
  cfg.setup = emu::TrustedDevicesConfig::Setup{};
  tm.Add(cfg);
  TrustedDeviceDataStartup();
  EXPECT_EQ(TrustedDeviceData(), nullptr);
  TrustedDeviceSupportStep();
  EXPECT_EQ(tm.Count("Configure"), 0u) << "no trusted device data protocol yet";
  // Only its address is used, as the protocol interface; static keeps that address valid beyond
  // the test body.
  static UINT8 bds;
  EFI_HANDLE h = nullptr;
  // This installation is what makes the data arrive: null before it, byte 7 equal to 0x33 after
  // it, without a second startup call. The support step that did nothing earlier can then be run
  // again and configures.
  ASSERT_EQ(tm.em.m.Install(&h, gEfiBdsArchProtocolGuid, &bds), EFI_SUCCESS);
  ASSERT_NE(TrustedDeviceData(), nullptr);
  EXPECT_EQ(TrustedDeviceData()[7], 0x33);
  TrustedDeviceSupportStep();
  EXPECT_EQ(tm.Calls().back(), "Configure(0xFF0B2000, 0x5A9000, 0x33, 0) -> EFI_SUCCESS");
}

TEST(TrustedDevicePasses, SetupLevelNotification) {
  struct Case {
    const char *what;
    std::vector<uint8_t> config;  // TDS configuration HOB data
    size_t platformSize;          // TDS platform HOB data bytes
    bool platformBit;             // bit 0 of its UINT32 at 128
    bool pcd403;
    bool notified;
  } cases[] = {
      {"level 1, platform bit set", {0, 1}, 132, true, false, true},
      {"level 1, platform bit clear", {0, 1}, 132, false, false, false},
      {"level 0", {0, 0}, 132, true, false, false},
      {"PCD 403 set", {0, 1}, 132, true, true, false},
      {"platform HOB too short", {0, 1}, 128, true, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TrustedMachine tm;
    emu::TrustedDevicesConfig cfg;
    cfg.notify = true;
    tm.Add(cfg);
    // With 0xFE everywhere, reading a wrong bit or taking any nonzero value for "set" would notify
    // in the "bit clear" row. With the bit set, the UINT32 at 128 is 0xFEFEFE01. The size 132 is
    // the smallest that holds it (128 + 4); at 128 bytes it lies wholly outside the data.
    std::vector<uint8_t> platform(c.platformSize, 0xFE);  // every bit but bit 0 of each byte
    if (c.platformBit && platform.size() > 128) platform[128] = 0x01;
    tm.em.m.Hobs().AddGuid(gTdsConfigHobGuid, c.config);
    tm.em.m.Hobs().AddGuid(gTdsPlatformHobGuid, platform);
    tm.em.m.Pcds().SetBool(tm.em.m.Pcds().DefaultSpace(), 403, c.pcd403);
    // Follows both AddGuid calls, so that the published list contains the two HOBs.
    tm.em.PublishHobs();
    TrustedDevicePass2Step();
    EXPECT_EQ(tm.Count("Notify"), c.notified ? 1u : 0u);
    EXPECT_EQ(tm.Count("PhaseSignalled"), 1u) << "the phase is signalled in every case";
  }
}

TEST(TrustedDevicePasses, ConsolesDoneSignal) {
  TrustedMachine tm;
  tm.Add({});
  TrustedConsoleDoneStep();
  EXPECT_EQ(tm.Count("ConsolesDone"), 1u);
  EFI_HANDLE h = nullptr;
  UINTN size = sizeof(h);
  // The buffer has room for one handle. A second handle with this protocol would give
  // EFI_BUFFER_TOO_SMALL, so success also proves that the signal was installed once.
  EXPECT_EQ(tm.Bs()->LocateHandle(ByProtocol, &gTrustedConsoleDoneGuid, nullptr, &size, &h), EFI_SUCCESS);
  EXPECT_NE(h, tm.em.image) << "on a new handle";
}

// ---- The toggle enumeration hook ----------------------------------------------------------------

struct ToggleMachine : TrustedMachine {
  // The base class has bound the machine by the time the devices are added. Their order here is
  // the creation order, and their positions 0, 1 and 2 are the indexes that Enumerated returns.
  explicit ToggleMachine(bool gate) {
    emu::TrustedDevicesConfig cfg;
    cfg.gate = gate;
    cfg.toggleDevices = {P("VenHw(DD9E7534-7762-4698-8C14-F58517A625AA,01)"),
                         P("VenHw(DD9E7534-7762-4698-8C14-F58517A625AA,02)"),
                         P("VenHw(DD9E7534-7762-4698-8C14-F58517A625AA,03)")};
    model = Add(cfg);
  }
  // The toggle devices a by-protocol enumeration gives, by index.
  std::vector<size_t> Enumerated() {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    std::vector<size_t> out;
    // Goes through the boot services table on each call, so it sees the hook whenever one is in
    // place. A failed search gives an empty list.
    if (EFI_ERROR(Bs()->LocateHandleBuffer(ByProtocol, &gTdsToggleProtocolGuid, nullptr, &count, &handles))) return out;
    for (UINTN i = 0; i < count; i++)
      for (size_t d = 0; d < model->toggleHandles.size(); d++)
        if (model->toggleHandles[d] == handles[i]) out.push_back(d);
    Bs()->FreePool(handles);
    return out;
  }
  // A search without a protocol, used to show that the hook reorders nothing but the toggle
  // protocol's handles.
  std::vector<EFI_HANDLE> All() {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
    std::vector<EFI_HANDLE> out(handles, handles + count);
    Bs()->FreePool(handles);
    return out;
  }
  emu::TrustedDevicesModel *model = nullptr;
};

TEST(EnumerationHook, ToggleHandlesLastFirstWhileHooked) {
  ToggleMachine tm(true);
  tm.em.m.SetVariable(u"TdsToggleState", gTrustedDeviceVariableGuid, kNvBs, {0x5C});
  // Saved before the hook goes in; comparing the table entry with it later tells whether the
  // service is hooked or restored.
  const auto original = tm.Bs()->LocateHandleBuffer;
  const std::vector<EFI_HANDLE> all = tm.All();
  EnumerationHookOnStep();
  EXPECT_EQ(tm.Enumerated(), (std::vector<size_t>{2, 1, 0}));
  EXPECT_EQ(tm.All(), all) << "other searches are untouched";
  EnumerationHookOffStep();
  EXPECT_EQ(tm.Bs()->LocateHandleBuffer, original);
  EXPECT_EQ(tm.Enumerated(), (std::vector<size_t>{0, 1, 2}));
  // The state is handed out by the off step, in the order 0, 1, 2 and not in the hooked order 2,
  // 1, 0.
  EXPECT_EQ(tm.model->toggled, (std::vector<size_t>{0, 1, 2})) << "toggled in creation order";
  EXPECT_EQ(tm.model->toggleStates, (std::vector<uint8_t>{0x5C, 0x5C, 0x5C}));
}

TEST(EnumerationHook, GateArrivingLateOrStateOfAnotherSize) {
  ToggleMachine tm(false);
  tm.em.m.SetVariable(u"TdsToggleState", gTrustedDeviceVariableGuid, kNvBs, {1, 2});
  const auto original = tm.Bs()->LocateHandleBuffer;
  EnumerationHookOnStep();
  EXPECT_EQ(tm.Bs()->LocateHandleBuffer, original) << "no gate, no hook";
  // With the gate now present, the size of the state is the one thing left that can keep the off
  // step from toggling.
  emu::TrustedDevicesGateInstall(tm.em.m);  // during the system-preparation options
  EnumerationHookOffStep();
  EXPECT_EQ(tm.Bs()->LocateHandleBuffer, original) << "nothing written back for a hook never installed";
  EXPECT_TRUE(tm.model->toggled.empty()) << "a two-byte state is skipped";

  tm.em.m.SetVariable(u"TdsToggleState", gTrustedDeviceVariableGuid, kNvBs, {9});
  // A second off step without an on step before it: a gate and a one-byte state are enough,
  // whether or not a hook was ever installed.
  EnumerationHookOffStep();
  EXPECT_EQ(tm.model->toggled, (std::vector<size_t>{0, 1, 2}));
}

// A gate that goes while the hook is in place: the hook is still removed, and without the gate
// the state is not handed out.
TEST(EnumerationHook, GateLeavingWhileHooked) {
  ToggleMachine tm(true);
  tm.em.m.SetVariable(u"TdsToggleState", gTrustedDeviceVariableGuid, kNvBs, {1});
  const auto original = tm.Bs()->LocateHandleBuffer;
  EnumerationHookOnStep();
  // Without a hook in place the rest would prove nothing, so the test stops here if the entry is
  // unchanged.
  ASSERT_NE(tm.Bs()->LocateHandleBuffer, original);
  EFI_HANDLE gate = nullptr;
  UINTN size = sizeof(gate);
  ASSERT_EQ(tm.Bs()->LocateHandle(ByProtocol, &gTdsGateProtocolGuid, nullptr, &size, &gate), EFI_SUCCESS);
  VOID *iface = nullptr;
  // UninstallProtocolInterface wants the interface pointer that was installed, so it is fetched
  // from the handle first.
  ASSERT_EQ(tm.Bs()->HandleProtocol(gate, &gTdsGateProtocolGuid, &iface), EFI_SUCCESS);
  ASSERT_EQ(tm.Bs()->UninstallProtocolInterface(gate, &gTdsGateProtocolGuid, iface), EFI_SUCCESS);
  EnumerationHookOffStep();
  EXPECT_EQ(tm.Bs()->LocateHandleBuffer, original);
  // The state has the valid size of one byte, which leaves the missing gate as the reason that
  // nothing was toggled.
  EXPECT_TRUE(tm.model->toggled.empty());
}

}  // namespace

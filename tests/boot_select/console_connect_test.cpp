// Console variables and connection of the boot selection driver against the emulator's PCI,
// display, USB and console models: the device path connection, the display controller order,
// the console variables, the started signals with the console-input hook, the persistent
// consoles and error output, and the boot manager policy protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot_select/connection/device_path_connect.h"
#include "boot_select/console/console_connect.h"
#include "boot_select/console/trusted_device.h"
#include "emulator/platform/console_drivers.h"
#include "emulator/pci/display.h"
#include "emulator/usb/usb.h"
#include "emulator/emu_test_util.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/step_hook.h"
#include "engine_fixture.h"

namespace {

using emu::Dp;
using emu::DpPci;
using emu::DpPciRoot;
using enginetest::EngineMachine;

// The attribute pair matters because the persistent-console test compares exact values: ConOut and
// ErrOut must carry kNv, while the ErrOutDev list made during the boot must carry kVolatile, which
// lacks the non-volatile bit.
constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A multi-instance path from whole paths (each ending in End Entire).
std::vector<uint8_t> Multi(const std::vector<emu::DevicePath> &instances) {
  // Multi({A, B}) gives the nodes of A, then 7F 01 04 00, then the nodes of B, then 7F FF 04 00.
  // An empty list gives an empty vector.
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < instances.size(); i++) {
    // Drops the instance's own 4-byte End Entire node, since a walker would stop at it and miss
    // the later instances. Each path must therefore be at least 4 bytes long.
    bytes.insert(bytes.end(), instances[i].begin(), instances[i].end() - 4);
    // Subtype 0x01 ends one instance and 0xFF ends the whole path. The last two bytes are the node
    // length 4, low byte first. The replacement has the size of the node removed, so lengths
    // simply add up.
    uint8_t end[4] = {0x7F, static_cast<uint8_t>(i + 1 == instances.size() ? 0xFF : 0x01), 4, 0};
    bytes.insert(bytes.end(), end, end + 4);
  }
  return bytes;
}

// The last node names the output below the PCI function, so a handle with this path appears once a
// display driver has started on device `dev`. Tests use that to tell a connected controller from
// one that merely exists.
emu::DevicePath GopPath(uint8_t dev) {
  return Dp({DpPciRoot(0), DpPci(dev, 0), emu::DpAcpiAdr(emu::kDisplayOutputVga)});
}

// The result points into the vector without a copy: it goes stale when the vector is resized or
// destroyed, and whatever the callee writes shows up in the vector. Several tests compare the
// vector afterwards for that reason.
EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

// A bound machine with one root bridge and the console drivers.
struct ConsoleMachine {
  ConsoleMachine() {
    em.Bind();
    root = emu::AddPciRootBridge(em.m);
    emu::InstallConsoleDrivers(em.m);
  }
  EFI_BOOT_SERVICES *Bs() { return em.m.BootServices(); }
  // Recursive is FALSE, so the root bridge driver creates the PCI function handles but the drivers
  // of those functions are not started. Tests can then watch a step do that part.
  void ConnectRoot() { Bs()->ConnectController(root->handle, nullptr, nullptr, FALSE); }
  // The handle whose device path is exactly `path` and that carries `protocol`.
  EFI_HANDLE Handle(const emu::DevicePath &path, const EFI_GUID &protocol) {
    // LocateDevicePath moves `p` forward over the part it matched, so it works on a copy and
    // leaves the caller's path alone.
    std::vector<uint8_t> copy = path;
    EFI_DEVICE_PATH_PROTOCOL *p = AsPath(copy);
    EFI_HANDLE h = nullptr;
    // LocateDevicePath also succeeds for a parent that matches just the front of the path.
    // Requiring `p` to stand on the end node rejects that: asking for the output of device 2 must
    // not return a handle for the PCI function above it.
    if (EFI_ERROR(Bs()->LocateDevicePath(&protocol, &p, &h)) || !emu::DpIsEnd(p)) return nullptr;
    return h;
  }
  // Looks under the global variable GUID; an absent variable comes back as nullopt, which tests
  // use to tell "not written" from "written empty".
  std::optional<emu::Variable> Var(const std::u16string &name) { return em.m.GetVariable(name, gEfiGlobalVariableGuid); }
  void SetVar(const std::u16string &name, uint32_t attributes, const std::vector<uint8_t> &data) {
    em.m.SetVariable(name, gEfiGlobalVariableGuid, attributes, data);
  }
  // The count is cumulative over the machine's trace. A test that connects the root bridge first
  // has to take a reading before the step and compare against it.
  size_t Connects() { return em.m.GetTrace().Count("ConnectController"); }
  EngineMachine em;
  emu::PciRootBridge *root = nullptr;
};

TEST(DisplayControllers, AddInControllersAreConnectedBeforeEmbeddedOnes) {
  struct Case {
    const char *name;
    bool firstEmbedded, secondEmbedded;
    EFI_STATUS firstAttributes;  // what PCI I/O Attributes answers for the first controller
    uint8_t expectedFirst;       // device number connected first
  };
  const std::vector<Case> cases = {
      {"embedded first in handle order", true, false, EFI_SUCCESS, 3},
      {"add-in first in handle order", false, true, EFI_SUCCESS, 2},
      {"unreadable attributes count as add-in", true, true, EFI_DEVICE_ERROR, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleMachine cm;
    emu::DisplayControllerConfig first;
    first.device = 2;
    first.embedded = c.firstEmbedded;
    first.attributesStatus = c.firstAttributes;
    emu::DisplayControllerConfig second;
    second.device = 3;
    second.embedded = c.secondEmbedded;
    emu::AddDisplayController(cm.em.m, first);
    emu::AddDisplayController(cm.em.m, second);
    // A network function sits beside the two display controllers so that a step which connected
    // PCI functions without looking at their class would show up in the list below.
    emu::AddPciDevice(cm.em.m, [] {
      emu::PciDeviceConfig net;
      net.device = 0x19;
      net.baseClass = PCI_CLASS_NETWORK;
      return net;
    }());
    // Must come before the FindPciIoDevice calls, whose results are dereferenced: the PCI I/O
    // handles exist once the root bridge is connected.
    cm.ConnectRoot();
    const std::string pci2 = cm.em.m.Sym(emu::FindPciIoDevice(cm.em.m, 0, 2, 0)->handle);
    const std::string pci3 = cm.em.m.Sym(emu::FindPciIoDevice(cm.em.m, 0, 3, 0)->handle);
    const std::string net = cm.em.m.Sym(emu::FindPciIoDevice(cm.em.m, 0, 0x19, 0)->handle);
    // Remembers where the trace stands, so that the connection of the root bridge is left out of
    // what the step is judged by.
    const size_t before = cm.em.m.GetTrace().Entries().size();

    DisplayControllersConnectStep();

    std::vector<std::string> connected;
    const auto &entries = cm.em.m.GetTrace().Entries();
    // The traced arguments are one string with the handle's symbol first. Cutting at the first
    // comma leaves a text that can be compared with what Sym returned for the PCI handles.
    for (size_t i = before; i < entries.size(); i++)
      if (entries[i].service == "ConnectController") connected.push_back(entries[i].args.substr(0, entries[i].args.find(',')));
    const std::string expectedFirst = c.expectedFirst == 2 ? pci2 : pci3;
    const std::string expectedSecond = c.expectedFirst == 2 ? pci3 : pci2;
    // Comparing the whole list checks the order and also that neither controller is connected
    // twice. In the first row device 2 is embedded and device 3 is not, so the list must be device
    // 3, then device 2, against handle order.
    EXPECT_EQ(connected, (std::vector<std::string>{expectedFirst, expectedSecond}));
    EXPECT_EQ(std::count(connected.begin(), connected.end(), net), 0);
    // A controller whose driver could start has its graphics output now.
    EXPECT_NE(cm.Handle(GopPath(3), gEfiGraphicsOutputProtocolGuid), nullptr);
  }
}

TEST(DisplayControllers, NoDisplayControllerConnectsNothing) {
  ConsoleMachine cm;
  cm.ConnectRoot();
  // The root bridge has been connected by now, so there are PCI handles to look through in
  // principle; the reading keeps that connection out of the comparison.
  const size_t before = cm.Connects();
  DisplayControllersConnectStep();
  EXPECT_EQ(cm.Connects(), before);
}

TEST(ConsoleVariable, EveryInstanceIsConnectedHopByHop) {
  struct Case {
    const char *name;
    std::vector<emu::DevicePath> conOut;
    // ConOutDev collects the outputs that really started, as raw path bytes. An instance that
    // could not be reached is missing from it, and the order is that of the connections.
    std::vector<uint8_t> expectedConOutDev;
    uint8_t console;  // the device that became the system table's ConOut
  };
  // The third row lists device 3 before device 2 although device 2 is added to the machine first.
  // The result must follow the variable, so device 3 also becomes the system table's console. The
  // first two rows show that an unreachable instance does not stop the walk.
  const std::vector<Case> cases = {
      {"first instance absent", {GopPath(9), GopPath(2)}, GopPath(2), 2},
      {"first instance's controller absent", {Dp({DpPciRoot(7), DpPci(2, 0)}), GopPath(2)}, GopPath(2), 2},
      {"both present, in variable order", {GopPath(3), GopPath(2)}, Multi({GopPath(3), GopPath(2)}), 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleMachine cm;
    emu::DisplayControllerConfig a;
    a.device = 2;
    emu::DisplayControllerConfig b;
    b.device = 3;
    emu::AddDisplayController(cm.em.m, a);
    emu::AddDisplayController(cm.em.m, b);
    cm.SetVar(u"ConOut", kNv, Multi(c.conOut));
    // Nothing is connected yet: the root bridge, the PCI function and the output are created one
    // hop after the other.
    ConOutConnectStep();
    auto dev = cm.Var(u"ConOutDev");
    ASSERT_TRUE(dev.has_value());
    EXPECT_EQ(dev->data, c.expectedConOutDev);
    // The first output to start takes the system table's ConOut, so this handle reveals which
    // instance was connected first.
    EXPECT_EQ(cm.em.m.SystemTable()->ConsoleOutHandle, cm.Handle(GopPath(c.console), gEfiSimpleTextOutProtocolGuid));
  }
}

TEST(ConsoleVariable, MissingOrMalformedVariablesConnectNothing) {
  // A well-formed path is the starting point and each variant damages one thing, so a refusal can
  // be put down to that one check.
  std::vector<uint8_t> good = Multi({GopPath(2)});
  std::vector<uint8_t> runsPast = good;
  runsPast.resize(runsPast.size() - 4);  // no end node within the variable
  std::vector<uint8_t> longNode = good;
  // Byte 2 is the low byte of the first node's length. Setting it to 0xF0 makes the node at least
  // 240 bytes long, more than this short path holds.
  longNode[2] = 0xF0;  // the first node claims more bytes than the variable has
  std::vector<uint8_t> badType = good;
  // Byte 0 is the node type. The defined types are 0x01 to 0x05 and 0x7F for end nodes, so 0x09 is
  // none of them, while the length stays valid and cannot be what causes the refusal.
  badType[0] = 0x09;
  struct Case {
    const char *name;
    // nullopt leaves the variable unset; the other rows store their bytes as they are.
    std::optional<std::vector<uint8_t>> conIn;
  };
  const std::vector<Case> cases = {{"missing", std::nullopt},
                                   {"no end node", runsPast},
                                   {"node past the end", longNode},
                                   {"unknown node type", badType}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleMachine cm;
    // With default settings the display controller sits at device 2, the one the undamaged path
    // names, so a step that ignored the damage would have something to connect.
    emu::AddDisplayController(cm.em.m, {});
    if (c.conIn) cm.SetVar(u"ConIn", kNv, *c.conIn);
    // Taken after the variable is set, so the later comparison covers just the allocations of the
    // step.
    const size_t live = cm.em.m.Mem().Outstanding().size();
    ConInConnectStep();
    EXPECT_EQ(cm.Connects(), 0u);
    // Not even a lookup may happen: the whole variable has to be checked before the first instance
    // is walked, rather than failing halfway through.
    EXPECT_EQ(cm.em.m.GetTrace().Count("LocateDevicePath"), 0u);
    EXPECT_EQ(cm.em.m.Mem().Outstanding().size(), live);  // the variable buffer is given back
  }
}

TEST(DevicePathConnect, TheBufferIsRestoredAndNothingIsLeft) {
  ConsoleMachine cm;
  emu::AddDisplayController(cm.em.m, {});
  // The reachable instance stands between an absent PCI function and an absent root bridge. Both
  // failures must leave the walk going and the buffer whole.
  std::vector<uint8_t> path = Multi({GopPath(5), GopPath(2), Dp({DpPciRoot(3)})});
  const std::vector<uint8_t> before = path;
  const size_t live = cm.em.m.Mem().Outstanding().size();
  DevicePathConnect(AsPath(path));
  // The caller's bytes must be the same after the call, end nodes between instances included,
  // because callers go on using the path they passed in.
  EXPECT_EQ(path, before);
  EXPECT_NE(cm.Handle(GopPath(2), gEfiGraphicsOutputProtocolGuid), nullptr);
  EXPECT_EQ(cm.em.m.Mem().Outstanding().size(), live);
  // A null path is accepted and simply returns; there is no result to check, the call just has to
  // come back.
  DevicePathConnect(nullptr);
}

TEST(DevicePathConnect, AZeroLengthNodeEndsTheWalk) {
  ConsoleMachine cm;
  emu::AddDisplayController(cm.em.m, {});
  // The second instance would be reachable if it were intact, since root bridge 0 exists; its
  // damaged length alone ends the walk.
  std::vector<uint8_t> path = Multi({GopPath(2), Dp({DpPciRoot(0)})});
  // The second instance starts with a node of length 0: the walk stops there instead of
  // spinning on it.
  path[GopPath(2).size() + 2] = 0;
  path[GopPath(2).size() + 3] = 0;
  const std::vector<uint8_t> before = path;
  DevicePathConnect(AsPath(path));
  EXPECT_EQ(path, before);
  EXPECT_NE(cm.Handle(GopPath(2), gEfiGraphicsOutputProtocolGuid), nullptr);
}

TEST(ConsoleInputHook, ComesOffAtStep36EvenWhenTheConditionNoLongerHolds) {
  ConsoleMachine cm;
  std::vector<uint8_t> hob(32, 0);
  // This byte switches the condition in these tests: with 0x10 it holds, and the whole-boot test
  // below stores 0x00 here to make it fail.
  hob[28] = 0x10;
  cm.em.m.Hobs().AddGuid(gTrustedConsoleHobGuid, hob);
  cm.em.PublishHobs();
  // Static storage, because Install records the pointer and not a copy of the bytes.
  static uint8_t info[13] = {0x16, 0, 0x00, 0x00, 0x01, 0x57, 0xC1, 0, 0, 0, 0, 0x01, 0};
  EFI_HANDLE infoHandle = nullptr;
  ASSERT_EQ(cm.em.m.Install(&infoHandle, gTrustedDeviceInfoProtocolGuid, info), EFI_SUCCESS);
  // Runs after the HOB and the device information are in place; the condition asserted next
  // depends on what this startup gathers, and TrustedDeviceStartupUndo takes it away again.
  TrustedDeviceDataStartup();
  ASSERT_TRUE(TrustedConsoleInputCondition());
  // ConInDev marks console input as started. Without it ConInStartedStep would have nothing to
  // signal, and the missing protocol below would prove nothing about the hook.
  cm.SetVar(u"ConInDev", kVolatile, Dp({DpPciRoot(0), DpPci(0x14, 0), emu::DpUsb(1, 0)}));
  // Saved before the hook goes on, since the boot services table holds one pointer and the test
  // must see exactly this one restored.
  const EFI_INSTALL_PROTOCOL_INTERFACE coreInstall = cm.Bs()->InstallProtocolInterface;

  ConInHookOnStep();
  ASSERT_TRUE(ConInHookActive());
  EXPECT_NE(cm.Bs()->InstallProtocolInterface, coreInstall);
  ConInStartedStep();
  void *p = nullptr;
  // The step tried to announce console input, but the filter kept the protocol out of the
  // database, so other drivers cannot see it yet.
  EXPECT_EQ(cm.Bs()->LocateProtocol(&gConInStartedProtocolGuid, nullptr, &p), EFI_NOT_FOUND);
  // Other installations pass the filter unchanged.
  EFI_HANDLE other = nullptr;
  EXPECT_EQ(cm.Bs()->InstallProtocolInterface(&other, &gConOutStartedProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(cm.Bs()->LocateProtocol(&gConOutStartedProtocolGuid, nullptr, &p), EFI_SUCCESS);

  TrustedDeviceStartupUndo();  // the trusted-device data is gone: the condition fails now
  ASSERT_FALSE(TrustedConsoleInputCondition());
  // Removal has to rely on the hook being on, not on the condition being true again. Otherwise the
  // boot services table would go on pointing at the filter after this step.
  ConInHookOffStep();
  EXPECT_FALSE(ConInHookActive());
  EXPECT_EQ(cm.Bs()->InstallProtocolInterface, coreInstall);
  // The signal held back earlier is delivered now, on the driver's own image handle.
  EXPECT_EQ(cm.Bs()->HandleProtocol(cm.em.image, &gConInStartedProtocolGuid, &p), EFI_SUCCESS);
}

TEST(PathInstanceAppend, AccumulatesInstancesAndOwnsTheResult) {
  ConsoleMachine cm;
  std::vector<uint8_t> a = GopPath(2), b = GopPath(3);
  EXPECT_EQ(PathInstanceAppend(nullptr, nullptr), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *acc = PathInstanceAppend(nullptr, AsPath(a));
  ASSERT_NE(acc, nullptr);
  // Even the first append makes a copy, so the accumulated path can be freed without touching the
  // caller's buffer.
  EXPECT_NE(static_cast<void *>(acc), static_cast<void *>(a.data()));
  // Appending nothing hands back the same pointer, so a caller can assign the result without a
  // check.
  EXPECT_EQ(PathInstanceAppend(acc, nullptr), acc);
  // The return value replaces the old accumulator; just the last pointer is freed at the end of
  // the test.
  acc = PathInstanceAppend(acc, AsPath(b));
  ASSERT_NE(acc, nullptr);
  // The size is the plain sum because the End Entire node of the first path turns into an
  // end-instance node of the same 4 bytes.
  EXPECT_EQ(emu::DpCopy(acc).size(), GopPath(2).size() + GopPath(3).size());
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(acc), reinterpret_cast<uint8_t *>(acc) + a.size() + b.size()),
            Multi({a, b}));

  // When the new path cannot be allocated, what was gathered stays.
  emu::FaultPlan plan;
  // Fails exactly the next allocation request, counted from the requests made so far.
  plan.failNth = cm.em.m.Mem().RequestCount() + 1;
  cm.em.m.Mem().SetFaultPlan(plan);
  // A failed append returns the old accumulator unchanged, so one instance is lost and not the
  // whole list. It must still be valid here, as it is freed two lines on.
  EXPECT_EQ(PathInstanceAppend(acc, AsPath(a)), acc);
  cm.em.m.Mem().SetFaultPlan({});
  cm.Bs()->FreePool(acc);
}

TEST(ConsoleStarted, SignalsOnlyForAStartedConsoleAndOnlyOnce) {
  struct Case {
    const char *name;
    bool deviceVariable;
    bool alreadyInstalled;
    size_t handlesAfter;
    bool onImage;
  };
  const std::vector<Case> cases = {
      {"console not started", false, false, 0, false},
      {"console started", true, false, 1, true},
      {"already signalled elsewhere", true, true, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleMachine cm;
    if (c.deviceVariable) cm.SetVar(u"ConOutDev", kVolatile, GopPath(2));
    if (c.alreadyInstalled) {
      // A null handle makes Install create a new one, so the signal sits somewhere other than on
      // the driver's image.
      EFI_HANDLE h = nullptr;
      cm.em.m.Install(&h, gConOutStartedProtocolGuid, nullptr);
    }
    ConOutStartedStep();
    // These start values count: when no handle carries the signal the lookup fails, and the checks
    // below need 0 and null in that case.
    UINTN n = 0;
    EFI_HANDLE *hs = nullptr;
    cm.Bs()->LocateHandleBuffer(ByProtocol, &gConOutStartedProtocolGuid, nullptr, &n, &hs);
    EXPECT_EQ(n, c.handlesAfter);
    // The count is tested first so that hs[0] is not read when nothing was found. In the third row
    // one handle exists but it is not the image, so the step added no second signal.
    EXPECT_EQ(n > 0 && hs[0] == cm.em.image, c.onImage);
    if (hs) cm.Bs()->FreePool(hs);
  }
}

TEST(UsbHostControllers, EachIsConnectedRecursively) {
  ConsoleMachine cm;
  emu::UsbHostControllerConfig cfg;
  cfg.devices = {emu::UsbDeviceConfig{}};
  emu::UsbHostController *hc = emu::AddUsbHostController(cm.em.m, cfg);
  emu::PciDeviceConfig smbus;
  smbus.device = 0x1F;
  // The SMBus function shares its base class, serial bus, with USB host controllers and differs in
  // the subclass. A filter on the base class alone would connect it too.
  smbus.baseClass = PCI_CLASS_SERIAL;
  smbus.subClass = 0x05;
  emu::AddPciDevice(cm.em.m, smbus);
  cm.ConnectRoot();
  const std::string smbusSym = cm.em.m.Sym(emu::FindPciIoDevice(cm.em.m, 0, 0x1F, 0)->handle);

  UsbHostConnectStep();

  emu::UsbDevice *keyboard = emu::FindUsbDevice(*hc, 1);
  ASSERT_NE(keyboard, nullptr);
  void *textIn = nullptr;
  EXPECT_EQ(cm.Bs()->HandleProtocol(keyboard->handle, &gEfiSimpleTextInProtocolGuid, &textIn), EFI_SUCCESS);
  // The comma closes the first argument, so a longer symbol that begins with the same text is not
  // counted.
  EXPECT_EQ(cm.em.CallsWith("ConnectController", smbusSym + ","), 0u);
  // ConnectRoot passed FALSE, so the single recursive call is the one the step made for the host
  // controller.
  EXPECT_EQ(cm.em.CallsWith("ConnectController", "TRUE"), 1u);  // the core's recursion reaches the device
}

// ---- The console-input hook over a whole boot -------------------------------------------------

TEST(ConsoleInputHook, HoldsBackConInStartedFromStep30ToStep36) {
  struct Case {
    const char *name;
    bool trusted;  // the trusted console input condition holds
    // Whether the protocol can be located at these two steps. With the hook on it turns from
    // absent to present in between, which is the delay being tested.
    bool presentAtStep33, presentAtStep37;
  };
  const std::vector<Case> cases = {
      {"hook on", true, false, true},
      {"no hook without the condition", false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    std::vector<uint8_t> hob(32, 0);
    hob[28] = c.trusted ? 0x10 : 0x00;
    em.m.Hobs().AddGuid(gTrustedConsoleHobGuid, hob);
    static uint8_t info[13] = {0x16, 0, 0x00, 0x00, 0x01, 0x57, 0xC1, 0, 0, 0, 0, 0x01, 0};
    EFI_HANDLE infoHandle = nullptr;
    ASSERT_EQ(em.m.Install(&infoHandle, gTrustedDeviceInfoProtocolGuid, info), EFI_SUCCESS);
    em.m.SetVariable(u"ConInDev", gEfiGlobalVariableGuid, kVolatile, Dp({DpPciRoot(0), DpPci(0x14, 0), emu::DpUsb(1, 0)}));

    const EFI_INSTALL_PROTOCOL_INTERFACE coreInstall = em.m.BootServices()->InstallProtocolInterface;
    // Starts with a status the install would not return, so the check after the boot fails if the
    // step hook did not run. The empty optionals below serve the same purpose, as nullopt equals
    // neither true nor false.
    EFI_STATUS driverInstall = EFI_NOT_STARTED;
    std::optional<bool> at33, at37;
    bool conditionAt31 = false;
    auto present = [&em] {
      void *p = nullptr;
      return !EFI_ERROR(em.m.BootServices()->LocateProtocol(&gConInStartedProtocolGuid, nullptr, &p));
    };
    // The lambda captures locals by reference and is called during Boot, so those locals have to
    // stay in scope until it returns. `call` is the number of the boot step.
    emu::AddStepHook(em.m, [&](size_t call) {
      if (call == 31) conditionAt31 = TrustedConsoleInputCondition();
      if (call == 33) {
        // Another driver announces console input while the hook is on.
        EFI_HANDLE h = nullptr;
        // The installing driver must see EFI_SUCCESS in both rows. It cannot tell that the signal
        // was held back, since an error could make it give up.
        driverInstall = em.m.BootServices()->InstallProtocolInterface(&h, &gConInStartedProtocolGuid,
                                                                       EFI_NATIVE_INTERFACE, nullptr);
        at33 = present();
      }
      if (call == 37) at37 = present();
    });
    emu::RunResult r = em.Boot();
    EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.outcome.detail;
    EXPECT_EQ(conditionAt31, c.trusted);
    EXPECT_EQ(driverInstall, EFI_SUCCESS);
    EXPECT_EQ(at33, c.presentAtStep33);
    EXPECT_EQ(at37, c.presentAtStep37);
    EXPECT_FALSE(ConInHookActive());
    EXPECT_EQ(em.m.BootServices()->InstallProtocolInterface, coreInstall);  // the core's service again
  }
}

// ---- Step 38 ----------------------------------------------------------------------------------

TEST(PersistentConsoles, DeviceListsBecomeTheConsoleVariablesAndErrorOutputFollowsConOutDev) {
  const std::vector<uint8_t> out = GopPath(2), in = Dp({DpPciRoot(0), DpPci(0x14, 0), emu::DpUsb(1, 0)});
  // The old values name devices that differ from the new ones, so an overwritten variable can be
  // told from one that was left alone.
  const std::vector<uint8_t> err = GopPath(3), oldErr = GopPath(7), oldConIn = Dp({DpPciRoot(0), DpPci(0x1F, 0)});
  struct Case {
    const char *name;
    bool conOutDev, conInDev, errOutDev;
    // An empty errOutDevAfter means that the variable must not exist after the step.
    std::optional<std::vector<uint8_t>> errOut, errOutDevAfter, conIn;
  };
  // Row one: ErrOutDev is missing, so it is copied from ConOutDev, and ErrOut then takes that
  // list. Row two: ErrOutDev exists and wins over ConOutDev, while ConIn keeps its old value for
  // lack of ConInDev. Row three: with neither output list, ErrOut keeps its old value and no
  // ErrOutDev is created.
  const std::vector<Case> cases = {
      {"ErrOutDev made from ConOutDev", true, true, false, out, out, in},
      {"ErrOutDev kept", true, false, true, err, err, oldConIn},
      {"no output device list at all", false, true, false, oldErr, std::nullopt, in},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleMachine cm;
    cm.SetVar(u"ErrOut", kNv, oldErr);
    cm.SetVar(u"ConIn", kNv, oldConIn);
    if (c.conOutDev) cm.SetVar(u"ConOutDev", kVolatile, out);
    if (c.conInDev) cm.SetVar(u"ConInDev", kVolatile, in);
    if (c.errOutDev) cm.SetVar(u"ErrOutDev", kVolatile, err);

    ConsolesPersistStep();

    auto conOut = cm.Var(u"ConOut");
    EXPECT_EQ(conOut.has_value(), c.conOutDev);
    if (conOut) {
      EXPECT_EQ(conOut->data, out);
      EXPECT_EQ(conOut->attributes, kNv);
    }
    auto conIn = cm.Var(u"ConIn");
    ASSERT_TRUE(conIn.has_value());
    EXPECT_EQ(conIn->data, *c.conIn);
    auto errOutDev = cm.Var(u"ErrOutDev");
    EXPECT_EQ(errOutDev.has_value(), c.errOutDevAfter.has_value());
    if (errOutDev) {
      EXPECT_EQ(errOutDev->data, *c.errOutDevAfter);
      EXPECT_EQ(errOutDev->attributes, kVolatile);
    }
    auto errOut = cm.Var(u"ErrOut");
    ASSERT_TRUE(errOut.has_value());
    EXPECT_EQ(errOut->data, *c.errOut);
    EXPECT_EQ(errOut->attributes, kNv);
    // Both started signals are there after step 38, on the driver's image handle.
    for (const EFI_GUID *g : {&gConOutStartedProtocolGuid, &gConInStartedProtocolGuid}) {
      // This holds in the rows without ConOutDev or ConInDev too, whereas ConOutStartedStep
      // signals nothing without its device list.
      void *p = nullptr;
      EXPECT_EQ(cm.Bs()->HandleProtocol(cm.em.image, g, &p), EFI_SUCCESS);
    }
  }
}

// ---- The boot manager policy protocol ---------------------------------------------------------

struct NotifyCall {
  EFI_BOOT_MANAGER_POLICY_PROTOCOL *policy;
  std::vector<uint8_t> path;
  // Both results start as EFI_NOT_STARTED, so a notification that did not run cannot pass for a
  // refusal.
  EFI_STATUS pathStatus = EFI_NOT_STARTED;
  EFI_STATUS classStatus = EFI_NOT_STARTED;
  EFI_TPL tpl = 0;
};

VOID EFIAPI PolicyFromNotify(EFI_EVENT, VOID *Context) {
  auto *c = static_cast<NotifyCall *>(Context);
  // Recorded to show that the calls really were made at the raised level and not at application
  // level.
  c->tpl = emu::Machine::Current()->Ev().CurrentTpl();
  c->pathStatus = c->policy->ConnectDevicePath(c->policy, AsPath(c->path), TRUE);
  c->classStatus = c->policy->ConnectDeviceClass(c->policy, const_cast<EFI_GUID *>(&gEfiBootManagerPolicyConsoleGuid));
}

TEST(BootManagerPolicy, RefusesCallersAboveApplicationLevel) {
  ConsoleMachine cm;
  emu::AddDisplayController(cm.em.m, {});
  // ConOut names a reachable output, so the console class would have work to do if the call were
  // let through.
  cm.SetVar(u"ConOut", kNv, GopPath(2));
  EFI_BOOT_MANAGER_POLICY_PROTOCOL *policy = BootManagerPolicyInterface();
  EXPECT_EQ(policy->Revision, 0x10001u);
  NotifyCall call{policy, GopPath(2)};
  EFI_EVENT e = nullptr;
  ASSERT_EQ(cm.Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PolicyFromNotify, &call, &e), EFI_SUCCESS);
  // The signal comes from application level, so the callback-level notification is dispatched
  // before SignalEvent returns and `call` is filled in for the checks below.
  ASSERT_EQ(cm.Bs()->SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(call.tpl, TPL_CALLBACK);
  EXPECT_EQ(call.pathStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(call.classStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(cm.Connects(), 0u);
  // The refusal comes before any lookup, not as the result of a connection that failed.
  EXPECT_EQ(cm.em.m.GetTrace().Count("LocateDevicePath"), 0u);
  EXPECT_EQ(cm.em.m.Ev().CurrentTpl(), TPL_APPLICATION);

  // The same call at application level connects the output hop by hop.
  std::vector<uint8_t> path = GopPath(2);
  EXPECT_EQ(policy->ConnectDevicePath(policy, AsPath(path), FALSE), EFI_SUCCESS);
  EXPECT_NE(cm.Handle(GopPath(2), gEfiGraphicsOutputProtocolGuid), nullptr);
}

TEST(BootManagerPolicy, ConnectDevicePathResults) {
  std::vector<uint8_t> malformed = GopPath(2);
  malformed[2] = 2;  // a node shorter than its header
  struct Case {
    const char *name;
    std::vector<uint8_t> path;
    EFI_STATUS expected;
  };
  // In the second row root bridge 0 is found and connected, but no handle for device 9 appears, so
  // the rest of the path does not get shorter and the walk gives up. In the third there is no root
  // bridge 4 to begin with.
  const std::vector<Case> cases = {
      {"reachable output", GopPath(2), EFI_SUCCESS},
      {"absent function: no progress", GopPath(9), EFI_NOT_FOUND},
      {"no handle on the way", Dp({DpPciRoot(4), DpPci(2, 0)}), EFI_NOT_FOUND},
      {"malformed path", malformed, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleMachine cm;
    emu::AddDisplayController(cm.em.m, {});
    EFI_BOOT_MANAGER_POLICY_PROTOCOL *policy = BootManagerPolicyInterface();
    std::vector<uint8_t> path = c.path;
    EXPECT_EQ(policy->ConnectDevicePath(policy, AsPath(path), TRUE), c.expected);
    // The path is the caller's, so its bytes must be unchanged whatever the result, the malformed
    // one included.
    EXPECT_EQ(path, c.path);
  }
}

TEST(BootManagerPolicy, NetworkClassConnectsEachNetworkController) {
  struct Case {
    const char *name;
    std::vector<uint8_t> controllers;  // device numbers of network controllers
    std::vector<uint8_t> driven;       // the ones a test driver starts on
    EFI_STATUS expected;
  };
  // The statuses of the controllers fold into one. With 0x19 failing and 0x1A starting the result
  // is success; with both failing it is the failure; with no controller at all nothing ran and the
  // answer is EFI_NOT_FOUND.
  const std::vector<Case> cases = {
      {"no network controller", {}, {}, EFI_NOT_FOUND},
      {"one controller with a driver", {0x19}, {0x19}, EFI_SUCCESS},
      {"no driver for any: the last failure", {0x19, 0x1A}, {}, EFI_NOT_FOUND},
      {"a later success wins", {0x19, 0x1A}, {0x1A}, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleMachine cm;
    emu::AddDisplayController(cm.em.m, {});
    for (uint8_t dev : c.controllers) {
      emu::PciDeviceConfig net;
      net.device = dev;
      net.baseClass = PCI_CLASS_NETWORK;
      emu::AddPciDevice(cm.em.m, net);
    }
    std::vector<std::string> log;
    emutest::TestDriver driver;
    // Refuses handles without PCI I/O and devices outside `driven`, so the number of starts below
    // equals the number of listed controllers.
    driver.supported = [&](EFI_HANDLE h, EFI_DEVICE_PATH_PROTOCOL *) -> EFI_STATUS {
      emu::PciIoDevice *d = emu::PciIoDeviceOf(cm.em.m, h);
      if (d == nullptr || std::find(c.driven.begin(), c.driven.end(), d->device) == c.driven.end())
        return EFI_UNSUPPORTED;
      return EFI_SUCCESS;
    };
    driver.Install(cm.em.m, 1, "net", &log);
    // Creates the network controllers' handles without starting the test driver on them, so the
    // starts in the log come from the policy call.
    cm.ConnectRoot();
    EFI_BOOT_MANAGER_POLICY_PROTOCOL *policy = BootManagerPolicyInterface();
    EXPECT_EQ(policy->ConnectDeviceClass(policy, const_cast<EFI_GUID *>(&gEfiBootManagerPolicyNetworkGuid)),
              c.expected);
    // rfind at position 0 is a starts-with test. The cast matches the signed type that count_if
    // returns.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("net: Start", 0) == 0; }),
              static_cast<long>(c.driven.size()));
    // The display controller is no network controller.
    EXPECT_EQ(cm.Handle(GopPath(2), gEfiGraphicsOutputProtocolGuid), nullptr);
  }
}

TEST(BootManagerPolicy, OtherClasses) {
  ConsoleMachine cm;
  emu::AddDisplayController(cm.em.m, {});
  cm.SetVar(u"ConOut", kNv, GopPath(2));
  EFI_BOOT_MANAGER_POLICY_PROTOCOL *policy = BootManagerPolicyInterface();
  EFI_GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(policy->ConnectDeviceClass(policy, &unknown), EFI_NOT_FOUND);
  EXPECT_EQ(policy->ConnectDeviceClass(policy, nullptr), EFI_INVALID_PARAMETER);
  // Checked before the console class is used: a class nobody knows and a null class must both be
  // turned down without connecting anything.
  EXPECT_EQ(cm.Connects(), 0u);
  EXPECT_EQ(policy->ConnectDeviceClass(policy, const_cast<EFI_GUID *>(&gEfiBootManagerPolicyConsoleGuid)), EFI_SUCCESS);
  // The console class goes through the ConOut variable set above, which is why device 2 has a text
  // output now.
  EXPECT_NE(cm.Handle(GopPath(2), gEfiSimpleTextOutProtocolGuid), nullptr);
  // Connect-all, by class or by a NULL path, always succeeds.
  EXPECT_EQ(policy->ConnectDeviceClass(policy, const_cast<EFI_GUID *>(&gEfiBootManagerPolicyConnectAllGuid)),
            EFI_SUCCESS);
  EXPECT_EQ(policy->ConnectDevicePath(policy, nullptr, TRUE), EFI_SUCCESS);
}

}  // namespace

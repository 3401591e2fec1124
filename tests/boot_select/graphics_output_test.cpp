// Graphics output selection over the machine's display controllers and graphics driver: the
// saved output, the hooked driver Start, the integrated graphics and screen clear, the platform
// graphics setting and the console hook.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "boot_select/console/graphics_output.h"
#include "boot_select/context/setup_variables.h"
#include "emulator/core/device_path.h"
#include "emulator/pci/display.h"
#include "emulator/pci/pci_root_bridge.h"
#include "engine_fixture.h"
#include "uefi/protocol/graphics_platform.h"

namespace {

using emu::Dp;
using emu::DpPci;
using emu::DpPciRoot;
using enginetest::EngineMachine;

// Non-volatile and boot-service access without runtime access. Save() stores the output path with
// these attributes, and the tests below store Setup and SaSetup with them too.
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Output addresses as they appear in the ACPI address node of a device path. kHdmi and kDp differ
// only in their last digit, so a saved output has to be matched on the whole value.
constexpr uint32_t kPanel = 0x80010400;
constexpr uint32_t kHdmi = 0x80010300;
constexpr uint32_t kDp = 0x80010301;

// Builds the full path of one output: root bridge 0, function 0 of the given PCI device, then the
// output's address node. Dp() closes it with an end node, and Save() writes these bytes unchanged.
emu::DevicePath OutputPath(uint8_t dev, uint32_t adr) { return Dp({DpPciRoot(0), DpPci(dev, 0), emu::DpAcpiAdr(adr)}); }

// Displays are added first, then ConnectRoot() makes their PCI handles, and after that Pci(),
// Start() and Reconnect() can find them. The engine's steps are called directly, because the
// constructor has already bound the machine.
struct GraphicsMachine {
  GraphicsMachine() {
    em.Bind();
    root = emu::AddPciRootBridge(em.m);
  }
  emu::DisplayController *Display(uint8_t dev, std::vector<uint32_t> outputs, bool embedded = false) {
    emu::DisplayControllerConfig c;
    c.device = dev;
    c.outputs = std::move(outputs);
    c.embedded = embedded;
    return emu::AddDisplayController(em.m, c);
  }
  EFI_BOOT_SERVICES *Bs() { return em.m.BootServices(); }
  // The connect is not recursive, so it stops at the PCI handles. The graphics driver is not
  // started on the displays here, which lets a test decide whether that happens before or after
  // the hook.
  void ConnectRoot() { Bs()->ConnectController(root->handle, nullptr, nullptr, FALSE); }
  // The PCI I/O handle of the display at device Dev (the root bridge connected).
  EFI_HANDLE Pci(uint8_t dev) {
    // LocateDevicePath moves the pointer it is given, so it works on a separate pointer into the
    // local copy of the path.
    emu::DevicePath p = Dp({DpPciRoot(0), DpPci(dev, 0)});
    EFI_DEVICE_PATH_PROTOCOL *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.data());
    EFI_HANDLE h = nullptr;
    // LocateDevicePath also succeeds when just the front part of the path matches, and then
    // returns the handle of a parent. The remaining path must therefore be at its end node,
    // otherwise the display was not found and the result is null.
    if (EFI_ERROR(Bs()->LocateDevicePath(&gEfiPciIoProtocolGuid, &rest, &h)) || !emu::DpIsEnd(rest)) return nullptr;
    return h;
  }
  // Connects the display at Dev with the graphics driver (every output).
  void Start(uint8_t dev) { Bs()->ConnectController(Pci(dev), nullptr, nullptr, FALSE); }
  void Save(const std::vector<uint8_t> &path) { em.m.SetVariable(u"KvtGopOutputDp", gGopOutputVariableGuid, kNvBs, path); }
  bool Saved() { return em.m.GetVariable(u"KvtGopOutputDp", gGopOutputVariableGuid).has_value(); }
  // The outputs of a controller that carry a live graphics output.
  std::vector<uint32_t> Live(const emu::DisplayController *dc) {
    // The result keeps the order of the controller's own output list, so the expected lists in the
    // tests depend on order too.
    std::vector<uint32_t> out;
    for (const auto &o : dc->outputs)
      if (o->live) out.push_back(o->adr);
    return out;
  }
  // The disconnect comes first so that outputs started earlier are gone and the list of live
  // outputs shows what this start alone brought up. The ASSERT leaves just this helper when the
  // handle is missing; the calling test goes on.
  void Reconnect(uint8_t dev) {
    EFI_HANDLE controller = Pci(dev);
    ASSERT_NE(controller, nullptr);
    Bs()->DisconnectController(controller, nullptr, nullptr);
    Bs()->ConnectController(controller, nullptr, nullptr, FALSE);
  }
  EngineMachine em;
  emu::PciRootBridge *root = nullptr;
};

// The display has not been started when GopOutputRestoreStep runs, so the step cannot rely on an
// earlier Start() to find the saved output. The restore step comes before the hook step, which
// acts on the variable that the first one left in place.
TEST(GraphicsOutput, SavedOutputThatExistsIsKeptAndAloneStarted) {
  GraphicsMachine gm;
  emu::DisplayController *igpu = gm.Display(2, {kPanel, kHdmi, kDp}, true);
  gm.ConnectRoot();
  gm.Save(OutputPath(2, kHdmi));
  GopOutputRestoreStep();
  EXPECT_TRUE(gm.Saved());
  GopDriverHookStep();

  // A replaced Start takes effect at the next start of the controller, so the reconnect is needed
  // before the live outputs say anything about the hook.
  gm.Reconnect(2);
  EXPECT_EQ(gm.Live(igpu), std::vector<uint32_t>{kHdmi}) << "the hooked driver starts the saved output only";

  // Asked to start again while the output is there: already started.
  EFI_DRIVER_BINDING_PROTOCOL *binding = &emu::InstallGraphicsDriver(gm.em.m)->binding;
  // The null remaining path asks a bus driver for all its children, yet just the HDMI output is
  // live here. The answer is therefore about the saved output alone, not about the panel or the
  // DisplayPort.
  EXPECT_EQ(binding->Start(binding, gm.Pci(2), nullptr), EFI_ALREADY_STARTED);
}

// The saved path names kDp, which this controller does not have. The restore step deletes the
// variable, and without it the hook step must leave the driver as it was.
TEST(GraphicsOutput, SavedOutputThatIsGoneIsForgottenAndNothingIsHooked) {
  GraphicsMachine gm;
  emu::DisplayController *igpu = gm.Display(2, {kPanel, kHdmi}, true);
  gm.ConnectRoot();
  EFI_DRIVER_BINDING_PROTOCOL *binding = &emu::InstallGraphicsDriver(gm.em.m)->binding;
  // Taken before the two steps, because a hook shows as a changed Start pointer in the binding
  // protocol.
  const auto start = binding->Start;
  gm.Save(OutputPath(2, kDp));
  GopOutputRestoreStep();
  EXPECT_FALSE(gm.Saved());
  GopDriverHookStep();
  EXPECT_EQ(binding->Start, start);
  gm.Reconnect(2);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. Lists with a single element do not need them.
  EXPECT_EQ(gm.Live(igpu), (std::vector<uint32_t>{kPanel, kHdmi}));
}

TEST(GraphicsOutput, MalformedSavedOutputIsDeletedUnread) {
  GraphicsMachine gm;
  gm.Display(2, {kPanel}, true);
  std::vector<uint8_t> path = OutputPath(2, kPanel);
  // An end node is four bytes long, so this cuts off exactly that node and leaves the nodes before
  // it intact.
  path.resize(path.size() - 4);  // no end node
  gm.Save(path);
  GopOutputRestoreStep();
  EXPECT_FALSE(gm.Saved());
  // This test does not call ConnectRoot(), so the whole trace can be checked. A single
  // ConnectController call would mean that the step tried to use the path.
  EXPECT_EQ(gm.em.m.GetTrace().Count("ConnectController"), 0u);
}

// One graphics driver on two controllers is hooked once; the controller without the saved output
// starts every output as the driver would.
TEST(GraphicsOutput, OneDriverOnTwoControllersIsHookedOnce) {
  GraphicsMachine gm;
  emu::DisplayController *igpu = gm.Display(2, {kPanel, kHdmi}, true);
  emu::DisplayController *card = gm.Display(5, {kHdmi, kDp});
  gm.ConnectRoot();
  // Both controllers are started before the hook step, so the same driver already manages two
  // controllers when the step looks for drivers to hook.
  gm.Start(2);
  gm.Start(5);
  gm.Save(OutputPath(2, kPanel));
  GopOutputRestoreStep();
  GopDriverHookStep();
  GopDriverHookStep();  // a second call hooks nothing more

  // The saved path names device 2. The hooked Start also runs for device 5, where it has to pass
  // the request on and bring up both outputs.
  gm.Reconnect(5);
  EXPECT_EQ(gm.Live(card), (std::vector<uint32_t>{kHdmi, kDp}));
  gm.Reconnect(2);
  EXPECT_EQ(gm.Live(igpu), std::vector<uint32_t>{kPanel});
}

// The integrated graphics (panel, HDMI, DisplayPort with nothing attached) and a card whose
// driver carries the marker: only the unmarked driver is hooked, and only the saved output starts.
TEST(GraphicsOutput, IntegratedOutputsAndAMarkedCard) {
  // With HDMI saved, the variable survives and the plain driver is hooked. With the DisplayPort
  // saved, nothing is attached to it, so the variable is deleted and neither driver changes.
  for (bool savedAttached : {true, false}) {
    SCOPED_TRACE(savedAttached ? "HDMI saved" : "the detached DisplayPort saved");
    GraphicsMachine gm;
    // The device number stays at the configuration's default, which the rest of the test addresses
    // as device 2.
    emu::DisplayControllerConfig ic;
    ic.outputs = {kPanel, kHdmi, kDp};
    ic.detached = {kDp};
    ic.embedded = true;
    emu::DisplayController *igpu = emu::AddDisplayController(gm.em.m, ic);
    emu::DisplayControllerConfig cc;
    cc.device = 5;
    cc.outputs = {kHdmi, kDp};
    cc.marked = true;
    emu::DisplayController *card = emu::AddDisplayController(gm.em.m, cc);
    EFI_DRIVER_BINDING_PROTOCOL *plain = &emu::InstallGraphicsDriver(gm.em.m)->binding;
    EFI_DRIVER_BINDING_PROTOCOL *marked = &emu::InstallGraphicsDriver(gm.em.m, true)->binding;
    // Both pointers are read before the machine is connected and before the steps run, so they are
    // the drivers' own entry points.
    const auto plainStart = plain->Start, markedStart = marked->Start;
    gm.ConnectRoot();
    gm.Start(2);
    gm.Start(5);
    EXPECT_EQ(gm.Live(igpu), (std::vector<uint32_t>{kPanel, kHdmi})) << "nothing is attached to the DisplayPort";
    gm.Save(OutputPath(2, savedAttached ? kHdmi : kDp));
    GopOutputRestoreStep();
    EXPECT_EQ(gm.Saved(), savedAttached);
    GopDriverHookStep();
    // Start must have changed exactly when the variable survived the restore step, so one
    // comparison covers both rounds.
    EXPECT_EQ(plain->Start != plainStart, savedAttached);
    EXPECT_EQ(marked->Start, markedStart) << "the marked driver is left alone";
    gm.Reconnect(2);
    gm.Reconnect(5);
    EXPECT_EQ(gm.Live(igpu), (savedAttached ? std::vector<uint32_t>{kHdmi} : std::vector<uint32_t>{kPanel, kHdmi}));
    // The card also has an output with the address kHdmi, the one saved for the other controller
    // in the first round. It still starts both outputs in both rounds.
    EXPECT_EQ(gm.Live(card), (std::vector<uint32_t>{kHdmi, kDp}));
    if (savedAttached) {
      EXPECT_EQ(plain->Start(plain, gm.Pci(2), nullptr), EFI_ALREADY_STARTED);
    }
  }
}

// The platform's graphics protocol that the graphics driver installs: as it starts on the
// controller (the notification runs then), or at dispatch, before the notification exists.
TEST(GraphicsPlatform, InstalledByTheGraphicsDriverOrAtDispatch) {
  for (auto installed : {emu::GopPlatformConfig::Installed::kGraphicsStart, emu::GopPlatformConfig::Installed::kDispatch}) {
    const bool atStart = installed == emu::GopPlatformConfig::Installed::kGraphicsStart;
    SCOPED_TRACE(atStart ? "graphics-start" : "dispatch");
    GraphicsMachine gm;
    std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE, 0);
    // Sets the low byte of the four-byte setting at 0xD79 and leaves the others zero, so the
    // setting is 8, above the platform's maximum of 5.
    setup[0xD79] = 8;
    gm.em.m.SetVariable(u"Setup", gSetupVariableGuid, kNvBs, setup);
    emu::DisplayControllerConfig c;
    c.embedded = true;
    c.gopPlatform = emu::GopPlatformConfig{1, 5, 3, installed};
    emu::DisplayController *igpu = emu::AddDisplayController(gm.em.m, c);
    // A protocol notification reports installations that happen after it is registered. In the
    // dispatch round the protocol is already there by now, so the notification does not run for
    // it.
    GopPlatformNotifyStep();
    gm.ConnectRoot();
    emu::Outcome o = gm.em.m.RunOnFirmwareStack([&] { gm.Start(2); });
    EXPECT_EQ(o.kind, emu::OutcomeKind::kNone);
    // At graphics start the 8 is cut to 5, written back to Setup and handed to the platform, whose
    // value goes from 3 to 5. In the dispatch round Setup keeps 8 and the platform keeps 3.
    EXPECT_EQ(gm.em.m.GetVariable(u"Setup", gSetupVariableGuid)->data[0xD79], atStart ? 5 : 8);
    EXPECT_EQ(gm.em.m.GetVariable(u"NBGopPlatformData", gSetupVariableGuid).has_value(), atStart);
    EXPECT_EQ(igpu->gopPlatform->config.current, atStart ? 5u : 3u);
  }
}

TEST(GraphicsOutput, IntegratedGraphicsConnectAndScreenClear) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "SaSetup asks to clear" : "no clear");
    GraphicsMachine gm;
    emu::DisplayController *igpu = gm.Display(2, {kPanel}, true);
    emu::DisplayController *card = gm.Display(5, {kHdmi});
    std::vector<uint8_t> saSetup(SA_SETUP_VARIABLE_SIZE, 0);
    // Byte 57 of SaSetup decides whether the step clears the screen.
    saSetup[57] = clear ? 1 : 0;
    gm.em.m.SetVariable(u"SaSetup", gSaSetupVariableGuid, kNvBs, saSetup);
    gm.ConnectRoot();
    IntegratedGraphicsStep();
    EXPECT_EQ(gm.Live(igpu), std::vector<uint32_t>{kPanel});
    EXPECT_TRUE(gm.Live(card).empty()) << "only the embedded controller at 0/2/0";
    // The screen is cleared at once after the connect: whatever was drawn is black only then.
    std::fill(igpu->frameBuffer->pixels.begin(), igpu->frameBuffer->pixels.end(), 0x00FFFFFFu);
    // The first step call may have drawn as well, so the count is taken here and just the
    // difference made by the second call is checked.
    const size_t blts = gm.em.m.GetTrace().Count("GraphicsOutput.Blt");
    // The controller is already connected at this point. The clear must follow all the same: with
    // the byte set there is one more Blt and the white pixels turn to 0, otherwise the white
    // stays.
    IntegratedGraphicsStep();
    EXPECT_EQ(gm.em.m.GetTrace().Count("GraphicsOutput.Blt") - blts, clear ? 1u : 0u);
    EXPECT_EQ(igpu->frameBuffer->pixels.front(), clear ? 0u : 0x00FFFFFFu);
  }
}

// ---- The platform graphics setting --------------------------------------------------------------

struct GopPlatform {
  // A stand-alone platform protocol for the notification tests. It answers with the chosen maximum
  // and current values and records what it is told to set.
  GOP_PLATFORM_PROTOCOL protocol{};
  uint32_t maximum = 0, current = 0;
  std::vector<uint32_t> set;
};
// The protocol functions below ignore their first argument and work on this object, so it must be
// set before the protocol is installed.
GopPlatform *gPlatform;
EFI_STATUS EFIAPI GetMaximum(GOP_PLATFORM_PROTOCOL *, UINT32 *v) {
  *v = gPlatform->maximum;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetCurrent(GOP_PLATFORM_PROTOCOL *, UINT32 *v) {
  *v = gPlatform->current;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetValue(GOP_PLATFORM_PROTOCOL *, UINT32 v) {
  // The current value is left alone, so the list shows each call made, including a repeated one.
  gPlatform->set.push_back(v);
  return EFI_SUCCESS;
}

TEST(GraphicsPlatform, SettingClampedAndHandedToThePlatform) {
  struct Case {
    const char *what;
    uint32_t revision, maximum, setting, current;
    size_t setupSize;
    // Empty when the variable is too short to hold the setting, in which case no value is read
    // back.
    std::optional<uint32_t> storedSetting;  // Setup's value afterwards
    std::vector<uint32_t> set;
    bool dataWritten;
  } cases[] = {
      {"clamped to the maximum and set", 1, 5, 8, 3, SETUP_VARIABLE_SIZE, 5, {5}, true},
      {"within range, platform already there", 1, 5, 4, 4, SETUP_VARIABLE_SIZE, 4, {}, true},
      {"revision 0 does nothing", 0, 5, 8, 3, SETUP_VARIABLE_SIZE, 8, {}, false},
      {"Setup too short for the setting", 1, 5, 8, 3, 0xD7B, std::nullopt, {}, true},
  };
  // In the first case 8 is cut to 5, stored, and set because the platform is at 3. In the second,
  // 4 is in range and already current, so nothing is set, but the data variable is still written.
  // Revision 0 leaves everything untouched. The last case needs 0xD7D bytes and has 0xD7B, so the
  // setting is skipped and the data variable is written.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GraphicsMachine gm;
    std::vector<uint8_t> setup(c.setupSize, 0);
    // Stores the setting in little-endian order, stopping at the end of the variable. With a size
    // of 0xD7B just the two low bytes fit.
    for (size_t i = 0; i < 4 && 0xD79 + i < setup.size(); i++) setup[0xD79 + i] = static_cast<uint8_t>(c.setting >> (8 * i));
    gm.em.m.SetVariable(u"Setup", gSetupVariableGuid, kNvBs, setup);
    // Must come before the protocol is installed below, since the installation is what triggers
    // the notification.
    ASSERT_EQ(GopPlatformNotifyRegister(), EFI_SUCCESS);
    GopPlatform platform;
    gPlatform = &platform;
    platform.protocol = {c.revision, GetMaximum, GetCurrent, SetValue};
    platform.maximum = c.maximum;
    platform.current = c.current;
    EFI_HANDLE h = nullptr;
    emu::Outcome o = gm.em.m.RunOnFirmwareStack([&] {
      gm.Bs()->InstallProtocolInterface(&h, &gGopPlatformProtocolGuid, EFI_NATIVE_INTERFACE, &platform.protocol);
    });
    EXPECT_EQ(o.kind, emu::OutcomeKind::kNone);
    EXPECT_EQ(platform.set, c.set);
    auto stored = gm.em.m.GetVariable(u"Setup", gSetupVariableGuid);
    ASSERT_TRUE(stored);
    // The size must not change: a short Setup variable is not extended to make room for the
    // setting.
    EXPECT_EQ(stored->data.size(), c.setupSize);
    // Reading four bytes at 0xD79 is valid just for the full-size variable, and the short case
    // carries no expected value.
    if (c.storedSetting) {
      uint32_t v = 0;
      std::memcpy(&v, stored->data.data() + 0xD79, 4);
      EXPECT_EQ(v, *c.storedSetting);
    }
    auto data = gm.em.m.GetVariable(u"NBGopPlatformData", gSetupVariableGuid);
    EXPECT_EQ(data.has_value(), c.dataWritten);
    if (data) {
      // Boot-service access alone, so the variable is volatile and the operating system cannot
      // read it at runtime.
      EXPECT_EQ(data->attributes, uint32_t{EFI_VARIABLE_BOOTSERVICE_ACCESS});
      EXPECT_EQ(data->data, (std::vector<uint8_t>{1, 0}));
    }
  }
}

// ---- The console hook -----------------------------------------------------------------------------

EngineMachine *gHookMachine;
// One entry for each call of the hook: the task priority level at which it ran.
std::vector<EFI_TPL> gHookTpls;
// The hook takes no argument, so it reaches the machine through the global that the test sets.
VOID EFIAPI BeforeConsoles(void) { gHookTpls.push_back(gHookMachine->m.Ev().CurrentTpl()); }

TEST(ConsoleHook, BootStateThenTheHookAtCallbackLevel) {
  GraphicsMachine gm;
  gHookMachine = &gm.em;
  // The list is global and would keep its entries if the test ran more than once in the same
  // process.
  gHookTpls.clear();
  BootStateConsoleHookStep();  // without the hook: only "BootState"
  EXPECT_TRUE(gm.em.m.GetVariable(u"BootState", gBootStateVariableGuid).has_value());

  CONSOLE_HOOK_PROTOCOL hook = {nullptr, BeforeConsoles};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(gm.Bs()->InstallProtocolInterface(&h, &gConsoleHookProtocolGuid, EFI_NATIVE_INTERFACE, &hook), EFI_SUCCESS);
  BootStateConsoleHookStep();
  // The single entry shows two things: the hook ran once, and it ran at callback level. The next
  // check shows that the step lowered the level again afterwards.
  EXPECT_EQ(gHookTpls, std::vector<EFI_TPL>{TPL_CALLBACK});
  EXPECT_EQ(gm.em.m.Ev().CurrentTpl(), TPL_APPLICATION);
}

}  // namespace

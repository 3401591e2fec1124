// The manufacturing window and the Secure Boot setup requests, run on a bound machine one boot
// at a time: variables as a factory tool and the setup screens leave them, then the step.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boot_select/context/setup_variables.h"
#include "boot_select/platform/security_setup.h"
#include "boot_select_settings.h"
#include "engine_fixture.h"

using enginetest::EngineMachine;

namespace {

// The three flags add up to 7 (1 + 2 + 4). Var uses them unless told otherwise, and the tests
// expect the same set on the status and key variables the step writes itself.
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint16_t kChipsetPort = 0x1854;
const std::u16string kDefaultKeyName = MANUFACTURE_KEY_VARIABLE_NAME;

struct Boot {
  emu::Outcome outcome;
  EFI_STATUS status = EFI_SUCCESS;
};

// One board: the driver bound, the chipset register latched with every bit set.
struct Board {
  // Binding comes first, so every test starts with a bound driver. The register starts with all
  // bits set because the closing work only clears bits: any bit it touches then shows up as a zero
  // in Chipset().
  Board() {
    em.Bind();
    em.m.Hw().MapRegister(kChipsetPort, 4, 0xFFFFFFFF);
  }

  void Var(const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> data, uint32_t attributes = kNvBsRt) {
    em.m.SetVariable(name, guid, attributes, data);
  }
  // An absent variable gives nullopt, which never equals a vector, so a comparison with expected
  // bytes also proves that the variable exists. EXPECT_FALSE on the result tests for absence, not
  // for empty data.
  std::optional<std::vector<uint8_t>> Get(const std::u16string &name, const EFI_GUID &guid) {
    auto v = em.m.GetVariable(name, guid);
    if (!v) return std::nullopt;
    return v->data;
  }
  std::optional<uint32_t> Attributes(const std::u16string &name, const EFI_GUID &guid) {
    auto v = em.m.GetVariable(name, guid);
    if (!v) return std::nullopt;
    return v->attributes;
  }

  // The status is assigned only if the step returns. When a run ends before that, it keeps the
  // EFI_SUCCESS it was initialised with, so read the outcome kind first and the status only after
  // a run without a reset.
  Boot RunStep(EFI_STATUS (*step)(void)) {
    Boot b;
    b.outcome = em.m.RunOnFirmwareStack([&] { b.status = step(); });
    return b;
  }
  Boot Window() { return RunStep(ManufacturingWindowStep); }

  uint32_t Chipset() { return static_cast<uint32_t>(em.m.Hw().IoRead(kChipsetPort, 4)); }

  EngineMachine em;
};

// A UCS-2 setting of Text, terminated or not.
std::vector<uint8_t> Ucs2(const std::u16string &text, bool terminated = true) {
  // Each character is stored low byte first: u"Key7" becomes 8 bytes beginning 0x4B, 0x00, and 10
  // bytes with the terminator.
  std::vector<uint8_t> out;
  for (char16_t c : text) out.insert(out.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// Deriving from Board lets a test call Var, Get and Window directly on one board. Tests that loop
// over cases build a Board inside the loop instead, so that no variable or register bit carries
// over from one case to the next.
class SecuritySetup : public ::testing::Test, public Board {};

// With no variable present, the missing status counts as a board that was never set up. The step
// then writes the status and the key as 1, and SystemAccess as 0 with boot-service access only, so
// that last one is neither kept across boots nor visible at run time.
TEST_F(SecuritySetup, ClearedStoreOpensTheWindowWithoutAReset) {
  Boot b = Window();
  EXPECT_EQ(b.outcome.kind, emu::OutcomeKind::kNone);
  EXPECT_EQ(Get(u"OemSecurebootStatus", gSecureBootStatusGuid), std::vector<uint8_t>{1});
  EXPECT_EQ(Attributes(u"OemSecurebootStatus", gSecureBootStatusGuid), kNvBsRt);
  EXPECT_EQ(Get(kDefaultKeyName, gManufactureKeyGuid), std::vector<uint8_t>{1});
  EXPECT_EQ(Attributes(kDefaultKeyName, gManufactureKeyGuid), kNvBsRt);
  EXPECT_EQ(Get(u"SystemAccess", gSystemAccessGuid), std::vector<uint8_t>{0});
  EXPECT_EQ(Attributes(u"SystemAccess", gSystemAccessGuid), kBs);
}

// The change marker is a four-byte value, so {2, 0, 0, 0} is the number 2 stored low byte first.
// The rewrite has to keep the attributes the variable already had, here without runtime access,
// rather than use the set given to the status and the key.
TEST_F(SecuritySetup, OpenWindowMarksTheConfigurationChange) {
  Var(u"OemSecurebootStatus", gSecureBootStatusGuid, {1});
  Var(u"PlatformConfigurationChange", gPlatformConfigChangeGuid, {0, 0, 0, 0}, kBs | EFI_VARIABLE_NON_VOLATILE);
  EXPECT_EQ(Window().outcome.kind, emu::OutcomeKind::kNone);
  EXPECT_EQ(Get(u"PlatformConfigurationChange", gPlatformConfigChangeGuid), (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(Attributes(u"PlatformConfigurationChange", gPlatformConfigChangeGuid), kBs | EFI_VARIABLE_NON_VOLATILE);
  EXPECT_EQ(Get(kDefaultKeyName, gManufactureKeyGuid), std::vector<uint8_t>{1});
}

// The closing sequence: "SecureBootSetup" takes the manufacturing mode, the window closes, the
// chipset bits go and the board resets; the next boot deletes the key and does nothing else.
TEST(SecuritySetupClosing, ClosingSequenceTable) {
  struct Case {
    const char *what;
    bool manufactureMode;
    // The manufacturing mode decides bytes 0 and 2. Byte 1 becomes 1 in both cases, because it
    // records that the window was closed, and later boots go by it.
    std::vector<uint8_t> expected;
  } cases[] = {
      {"in manufacturing mode", true, {1, 1, 1, 0, 0, 0, 0}},
      {"without manufacturing mode", false, {0, 1, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The same board serves both boots of a case, since the second boot must see the variables the
    // first one left.
    Board b;
    b.Var(u"OemSecurebootStatus", gSecureBootStatusGuid, {1});
    b.Var(u"OemManufactureKey", gManufactureKeyGuid, {1});
    if (c.manufactureMode) b.Var(u"OemManufactureMode", gManufactureModeGuid, {1});
    // All seven bytes start at zero, so each 1 in the expected value was written by the step.
    b.Var(u"SecureBootSetup", gSecureBootSetupGuid, {0, 0, 0, 0, 0, 0, 0});

    Boot first = b.Window();
    EXPECT_EQ(first.outcome.kind, emu::OutcomeKind::kReset);
    EXPECT_EQ(first.outcome.resetType, EfiResetCold);
    EXPECT_EQ(b.Get(u"SecureBootSetup", gSecureBootSetupGuid), c.expected);
    EXPECT_EQ(b.Get(u"OemSecurebootStatus", gSecureBootStatusGuid), std::vector<uint8_t>{0});
    EXPECT_FALSE(b.Get(kDefaultKeyName, gManufactureKeyGuid));
    // 0xFFFFFFFF less 0xFFBF7FFF is 0x00408000, so exactly bits 15 and 22 were cleared and the
    // other thirty were written back as read.
    EXPECT_EQ(b.Chipset(), 0xFFBF7FFFu);

    // A key variable left behind goes at the next boot, which changes nothing else.
    b.Var(kDefaultKeyName, gManufactureKeyGuid, {1});
    // The status is now 0, so this boot takes the closed path: the key is deleted again, but there
    // is no second reset, which would otherwise repeat at every boot.
    Boot second = b.Window();
    EXPECT_EQ(second.outcome.kind, emu::OutcomeKind::kNone);
    EXPECT_FALSE(b.Get(kDefaultKeyName, gManufactureKeyGuid));
    EXPECT_EQ(b.Get(u"SecureBootSetup", gSecureBootSetupGuid), c.expected);
  }
}

// Variables of the wrong size count as absent and are left as they are.
TEST(SecuritySetupBadInput, VariablesOfAnotherSizeAreLeftAlone) {
  {
    // The marker is only updated at its full four bytes. Neither growing it nor writing into the
    // two bytes is allowed.
    SCOPED_TRACE("a configuration change of two bytes");
    Board b;
    b.Var(u"OemSecurebootStatus", gSecureBootStatusGuid, {1});
    b.Var(u"PlatformConfigurationChange", gPlatformConfigChangeGuid, {0, 0});
    EXPECT_EQ(b.Window().outcome.kind, emu::OutcomeKind::kNone);
    EXPECT_EQ(b.Get(u"PlatformConfigurationChange", gPlatformConfigChangeGuid), (std::vector<uint8_t>{0, 0}));
  }
  {
    // There is no status here either, so the board goes on as a cleared one and opens its window:
    // the status becomes 1, and the chipset register keeps all its bits.
    SCOPED_TRACE("a closing request of two bytes");
    Board b;
    b.Var(u"OemManufactureKey", gManufactureKeyGuid, {1, 1});
    EXPECT_EQ(b.Window().outcome.kind, emu::OutcomeKind::kNone);
    EXPECT_EQ(b.Chipset(), 0xFFFFFFFFu);
    EXPECT_EQ(b.Get(u"OemSecurebootStatus", gSecureBootStatusGuid), std::vector<uint8_t>{1});
  }
  {
    // Only the mode is ignored; the closing request itself is valid and goes through. The result
    // therefore equals the table row without manufacturing mode.
    SCOPED_TRACE("a manufacturing mode of two bytes");
    Board b;
    b.Var(u"OemManufactureKey", gManufactureKeyGuid, {1});
    b.Var(u"OemManufactureMode", gManufactureModeGuid, {1, 0});
    b.Var(u"SecureBootSetup", gSecureBootSetupGuid, {0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(b.Window().outcome.kind, emu::OutcomeKind::kReset);
    EXPECT_EQ(b.Get(u"SecureBootSetup", gSecureBootSetupGuid), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0}));
  }
}

// UEFI rejects a SetVariable call whose attributes differ from those of the existing variable. The
// untouched register shows that the chipset bits are cleared only after the status write
// succeeded, so a failed closing leaves no half-closed board.
TEST_F(SecuritySetup, NoResetWhenTheStatusCannotBeWritten) {
  // A status stored with other attributes refuses the rewrite: the next boot tries again.
  Var(u"OemSecurebootStatus", gSecureBootStatusGuid, {1}, EFI_VARIABLE_NON_VOLATILE | kBs);
  Var(u"OemManufactureKey", gManufactureKeyGuid, {1});
  Boot b = Window();
  EXPECT_EQ(b.outcome.kind, emu::OutcomeKind::kNone);
  EXPECT_TRUE(EFI_ERROR(b.status));
  EXPECT_EQ(Chipset(), 0xFFFFFFFFu);
}

// The status and the key are writable from the operating system. A board whose window was closed
// once ("SecureBootSetup" byte 1) never reopens it, whatever the status says.
TEST(SecuritySetupClosing, ClosedWindowCannotBeReopenedFromTheOperatingSystem) {
  // Either state of the status would open the window on a board that was never closed: absent as
  // in a cleared store, or 1 as in an open window. Byte 1 of "SecureBootSetup" has to win over
  // both.
  for (bool statusDeleted : {true, false}) {
    SCOPED_TRACE(statusDeleted ? "status deleted" : "status set to 1");
    Board b;
    if (!statusDeleted) b.Var(u"OemSecurebootStatus", gSecureBootStatusGuid, {1});
    b.Var(u"OemManufactureKey", gManufactureKeyGuid, {1});
    b.Var(u"SecureBootSetup", gSecureBootSetupGuid, {1, 1, 1, 0, 0, 0, 0});
    // The closing request is not carried out a second time either: no reset, no chipset write, and
    // "SecureBootSetup" stays as it was. Only the key is removed.
    EXPECT_EQ(b.Window().outcome.kind, emu::OutcomeKind::kNone);
    EXPECT_EQ(b.Get(u"SecureBootSetup", gSecureBootSetupGuid), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(b.Get(kDefaultKeyName, gManufactureKeyGuid));
    EXPECT_EQ(b.Chipset(), 0xFFFFFFFFu);
  }
}

// A status that exists but cannot be read as one byte is not the same as an absent one. Absent
// opens the window; unreadable must keep it closed, leave the stored bytes alone and create no
// key.
TEST_F(SecuritySetup, UnreadableStatusCountsAsClosed) {
  Var(u"OemSecurebootStatus", gSecureBootStatusGuid, {1, 1});  // not one byte
  Var(u"OemManufactureKey", gManufactureKeyGuid, {1});
  EXPECT_EQ(Window().outcome.kind, emu::OutcomeKind::kNone);
  EXPECT_EQ(Get(u"OemSecurebootStatus", gSecureBootStatusGuid), (std::vector<uint8_t>{1, 1}));
  EXPECT_FALSE(Get(kDefaultKeyName, gManufactureKeyGuid));
}

TEST_F(SecuritySetup, FactoryResetOnceAndOnlyAfterItsWrite) {
  Var(u"OemSecurebootStatus", gSecureBootStatusGuid, {0});
  Var(u"OemManufactureMode", gManufactureModeGuid, {1});
  // Byte 2 is the request for the factory reset, and three bytes are enough to carry it. The step
  // clears that byte, stores the variable and then resets, so the next boot finds {1, 0, 0} and
  // runs through.
  Var(u"SecureBootSetup", gSecureBootSetupGuid, {1, 0, 1});
  Boot first = Window();
  EXPECT_EQ(first.outcome.kind, emu::OutcomeKind::kReset);
  EXPECT_EQ(Get(u"SecureBootSetup", gSecureBootSetupGuid), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(Get(u"SystemAccess", gSystemAccessGuid), std::vector<uint8_t>{0});
  EXPECT_EQ(Window().outcome.kind, emu::OutcomeKind::kNone);

  // A write-back the store refuses (a variable that needs an authenticated write) must not reset
  // every boot.
  Var(u"SecureBootSetup", gSecureBootSetupGuid, {1, 0, 1},
      kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
  EXPECT_EQ(Window().outcome.kind, emu::OutcomeKind::kNone);
}

// A name needs its terminator and at most 63 characters, which makes 64 UCS-2 units or 128 bytes.
// A name that fails this is not replaced by the default and not cut short; the board simply gets
// no key.
TEST(SecuritySetupKeyName, FromThePlatformSetting) {
  struct Case {
    const char *what;
    std::vector<uint8_t> setting;
    std::optional<std::u16string> keyName;  // none: no key variable at all
  } cases[] = {
      {"a name of the platform's", Ucs2(u"Key7"), u"Key7"},
      {"empty", Ucs2(u""), std::nullopt},
      {"unterminated", Ucs2(u"Key7", false), std::nullopt},
      {"63 characters", Ucs2(std::u16string(63, u'x')), std::u16string(63, u'x')},
      {"64 characters", Ucs2(std::u16string(64, u'x')), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.em.m.Pcds().SetPtr(b.em.m.Pcds().DefaultSpace(), kManufactureKeyNamePcd, c.setting);
    EXPECT_EQ(b.Window().outcome.kind, emu::OutcomeKind::kNone);
    // The window opens whatever the name is, so an unusable name costs the key variable but not
    // the status.
    EXPECT_EQ(b.Get(u"OemSecurebootStatus", gSecureBootStatusGuid), std::vector<uint8_t>{1});
    size_t keys = 0;
    // Counting by GUID rather than by name also catches a key stored under the default name or a
    // shortened one.
    for (const emu::Variable &v : b.em.m.Variables().All())
      if (GuidEqual(v.guid, gManufactureKeyGuid)) keys++;
    EXPECT_EQ(keys, c.keyName ? 1u : 0u);
    if (c.keyName) {
      EXPECT_EQ(b.Get(*c.keyName, gManufactureKeyGuid), std::vector<uint8_t>{1});
    }
  }
}

// ---- Secure Boot setup requests -------------------------------------------------------------

struct SetupDriver {
  // The step gets this struct through a protocol GUID as a bare pointer, so the layout is the
  // contract: two pointer slots must stand ahead of Enroll and Finish, in this order.
  VOID *Member1 = nullptr;
  VOID *Member2 = nullptr;
  EFI_STATUS(EFIAPI *Enroll)(SetupDriver *) = nullptr;
  EFI_STATUS(EFIAPI *Finish)(SetupDriver *) = nullptr;
};
// The protocol members are plain function pointers and cannot capture the fixture, so the call log
// and the status to return are globals. The fixture's constructor points them at fresh values for
// each test.
std::vector<std::string> *gCalls;
EFI_STATUS gEnrollStatus;
EFI_STATUS EFIAPI Enroll(SetupDriver *) {
  gCalls->push_back("enroll");
  return gEnrollStatus;
}
EFI_STATUS EFIAPI Finish(SetupDriver *) {
  gCalls->push_back("finish");
  return EFI_SUCCESS;
}

class SecureBootRequest : public SecuritySetup {
 protected:
  // The whole variable is rewritten with zeros around the two bytes, so a call also drops whatever
  // an earlier one had set.
  void SetupVar(uint8_t builtinImageBoot, uint8_t request) {
    std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE, 0);
    setup[0xF3F] = builtinImageBoot;
    setup[0xED2] = request;
    Var(u"Setup", gSetupVariableGuid, setup);
  }
  void InstallDriver() {
    driver.Enroll = ::Enroll;
    driver.Finish = ::Finish;
    EFI_HANDLE h = nullptr;
    // The interface is the fixture's own driver object, not a copy made here, so its members must
    // be filled in before a step runs.
    ASSERT_EQ(em.m.BootServices()->InstallProtocolInterface(&h, &gSecureBootSetupProtocolGuid, EFI_NATIVE_INTERFACE,
                                                           &driver),
              EFI_SUCCESS);
  }
  SecureBootRequest() {
    gCalls = &calls;
    gEnrollStatus = EFI_SUCCESS;
  }
  SetupDriver driver;
  std::vector<std::string> calls;
};

// Byte 0 of "SecureBootSetup" is the condition: at 0 the Setup byte stays 1, and at 1 it is
// cleared and the board resets. The third run finds it already 0, which is what prevents a reset
// loop.
TEST_F(SecureBootRequest, BuiltinImageBootClearedOnlyUnderSecureBoot) {
  SetupVar(1, 0);
  Var(u"SecureBootSetup", gSecureBootSetupGuid, {0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(RunStep(SecureBootRequestStep).outcome.kind, emu::OutcomeKind::kNone);
  EXPECT_EQ((*Get(u"Setup", gSetupVariableGuid))[0xF3F], 1);

  Var(u"SecureBootSetup", gSecureBootSetupGuid, {1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(RunStep(SecureBootRequestStep).outcome.kind, emu::OutcomeKind::kReset);
  EXPECT_EQ((*Get(u"Setup", gSetupVariableGuid))[0xF3F], 0);
  EXPECT_EQ(RunStep(SecureBootRequestStep).outcome.kind, emu::OutcomeKind::kNone) << "once only";
}

// All three conditions hold: bytes 0 and 1 of "SecureBootSetup" and the request byte in Setup.
// Finish has to come after a successful Enroll, and the reset after both.
TEST_F(SecureBootRequest, EnrolmentRequestCallsThePlatformDriverThenResets) {
  InstallDriver();
  SetupVar(0, 1);
  Var(u"SecureBootSetup", gSecureBootSetupGuid, {1, 1, 0, 0, 0, 0, 0});
  Boot b = RunStep(SecureBootRequestStep);
  EXPECT_EQ(b.outcome.kind, emu::OutcomeKind::kReset);
  EXPECT_EQ(calls, (std::vector<std::string>{"enroll", "finish"}));
  EXPECT_FALSE(Get(u"SystemAccess", gSystemAccessGuid));

  // Refused by the driver (already enrolled): no finish, no reset.
  calls.clear();
  gEnrollStatus = EFI_ALREADY_STARTED;
  // Setup is not written again here, yet Enroll is called, so the first run left the request byte
  // set. The driver's refusal is what ends the cycle of resets, and its status is passed on to the
  // caller.
  b = RunStep(SecureBootRequestStep);
  EXPECT_EQ(b.outcome.kind, emu::OutcomeKind::kNone);
  EXPECT_EQ(b.status, EFI_ALREADY_STARTED);
  EXPECT_EQ(calls, std::vector<std::string>{"enroll"});
}

TEST_F(SecureBootRequest, NoRequestWithoutItsConditions) {
  struct Case {
    const char *what;
    std::vector<uint8_t> secureBootSetup;
    uint8_t request;
  } cases[] = {
      {"Secure Boot setting off", {0, 1, 0, 0, 0, 0, 0}, 1},
      {"byte 1 zero", {1, 0, 0, 0, 0, 0, 0}, 1},
      {"not asked in Setup", {1, 1, 0, 0, 0, 0, 0}, 0},
      {"SecureBootSetup larger than 7 bytes", {1, 1, 0, 0, 0, 0, 0, 0}, 1},
  };
  // With the driver installed, an empty call log proves that the step stopped at its conditions
  // and not for want of a protocol.
  InstallDriver();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    SetupVar(0, c.request);
    Var(u"SecureBootSetup", gSecureBootSetupGuid, c.secureBootSetup);
    EXPECT_EQ(RunStep(SecureBootRequestStep).outcome.kind, emu::OutcomeKind::kNone);
    EXPECT_TRUE(calls.empty());
  }
}

}  // namespace

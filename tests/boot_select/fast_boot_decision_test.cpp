// The fast boot decision: the policy and "Setup" gates and the four checks (observed through the
// clean-up that a veto runs, which deletes a usable "LastBoot"), and the fast path's early stops
// and the BootOrder agreement with its tail match.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot_select/console/trusted_device.h"
#include "boot_select/fast_boot/decision_flow.h"
#include "boot_select/fast_boot/fast_boot.h"
#include "boot_select/context/boot_state.h"
#include "fast_boot_fixture.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using fastboottest::FastBootMachine;
using fastboottest::LastBoot;

// The platform's state query; the two members the decision calls answer from the test.
struct StateQuery {
  PLATFORM_STATE_QUERY_PROTOCOL protocol{};
  // The callbacks take no arguments and so have no way to reach an instance, which is why the
  // answers are static. They outlive a machine, and the table test resets both before each case.
  static inline bool member4 = false;
  static inline bool member10 = false;
  static BOOLEAN EFIAPI Member4() { return member4; }
  static BOOLEAN EFIAPI Member10() { return member10; }
};

// The hook table; counts the calls of each member.
struct Hooks {
  FAST_BOOT_HOOK_PROTOCOL protocol{};
  // Static for the same reason, so counts would carry over from one test to the next if
  // InstallHooks did not zero them.
  static inline int beforeLaunch = 0;
  static inline int atHandover = 0;
  static VOID EFIAPI BeforeLaunch() { beforeLaunch++; }
  static VOID EFIAPI AtHandover() { atHandover++; }
};

// A case fills in HOBs and platform settings first, then calls Start, and adds policy, variables
// and protocols after it. FastBootStep then runs on that state, and the outcome is read back from
// the variables and the policy.
struct Decision : FastBootMachine {
  Decision() : FastBootMachine(false) {}
  // Everything the machine holds before the driver is bound (the HOB list is read once).
  void Start() {
    Bind();
    PublishHobs();
  }
  // Writes a zero-filled record; 7 is non-volatile plus boot-service plus runtime access. The size
  // parameter lets a case exceed SETUP_VARIABLE_SIZE by one byte.
  void Setup(size_t size = SETUP_VARIABLE_SIZE) {
    m.SetVariable(u"Setup", gSetupVariableGuid, 7, std::vector<uint8_t>(size, 0));
  }
  // With the hook protocol present, a step whose checks pass goes on into the fast path. The
  // decision table leaves it out, so there a passing case ends with its record untouched.
  void InstallHooks() {
    Hooks::beforeLaunch = Hooks::atHandover = 0;
    auto *h = m.Make<Hooks>();
    h->protocol.BeforeLaunch = Hooks::BeforeLaunch;
    h->protocol.AtHandover = Hooks::AtHandover;
    EFI_HANDLE handle = nullptr;
    m.Install(&handle, gFastBootHookProtocolGuid, &h->protocol);
  }
  // Looks at presence only. A record rewritten with other contents would count as kept too.
  bool RecordKept() const { return FastVar(u"LastBoot").has_value(); }
};

// One row of the table. A row that omits bootFlow asserts that the variable is absent after the
// step, not that its value is ignored.
struct DecisionCase {
  const char *name;
  std::function<void(Decision &)> arrange;
  bool kept;                              // "LastBoot" survives the step
  std::optional<uint32_t> bootFlow = {};  // "BootFlow" after the step (none: absent)
};

// A kept record has two possible causes: a gate ended the step before the checks, or the checks
// all passed. Gate rows therefore plant something that would veto, so that a gate that fails to
// stop the step shows up as a deleted record.
TEST(FastBootDecision, GatesAndChecks) {
  const std::vector<DecisionCase> cases = {
      {"no policy: nothing happens", [](Decision &d) { d.Start(); }, true},
      {"fast boot disabled: not even the clean-up",
       [](Decision &d) {
         d.Start();
         d.InstallPolicy()->FastBootEnable = 0;
         d.SetFastVar(u"BootNext", {});
       },
       true},
      {"Setup larger than its record", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup(SETUP_VARIABLE_SIZE + 1);
         // BootNext would veto if the checks ran, so the surviving record shows that the oversized
         // Setup stopped the step earlier.
         optiontest::SetGlobal(d.m, u"BootNext", {1, 0});
       },
       true},
      {"no Setup", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         optiontest::SetGlobal(d.m, u"BootNext", {1, 0});
       },
       true},
      {"checks pass, no hook protocol: record kept", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
       },
       true},
      {"BootNext vetoes", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
         optiontest::SetGlobal(d.m, u"BootNext", {1, 0});
       },
       false},
      {"BootNext of another size vetoes too", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
         // Four bytes instead of the two of an option number: the presence of the variable vetoes,
         // whatever its size.
         optiontest::SetGlobal(d.m, u"BootNext", {1, 0, 0, 0});
       },
       false},
      {"S4 resume with the rule: BootNext not consulted", [](Decision &d) {
         // The boot mode has to be in the HOB list before Start publishes it.
         d.m.Hobs().SetBootMode(BOOT_ON_S4_RESUME);
         d.Start();
         d.InstallPolicy()->S4ResumeAllowed = 1;
         d.Setup();
         optiontest::SetGlobal(d.m, u"BootNext", {1, 0});
       },
       true},
      {"S4 resume with the rule, not allowed", [](Decision &d) {
         d.m.Hobs().SetBootMode(BOOT_ON_S4_RESUME);
         d.Start();
         d.InstallPolicy();
         // No BootNext here, so the veto can only come from the S4 rule itself.
         d.Setup();
       },
       false},
      {"S4 resume, rule disabled: BootNext vetoes", [](Decision &d) {
         d.m.Hobs().SetBootMode(BOOT_ON_S4_RESUME);
         d.Start();
         FAST_BOOT_POLICY *p = d.InstallPolicy();
         p->S4ResumeAllowed = 1;
         // Disabling the rule outweighs S4ResumeAllowed: the step falls back to the BootNext
         // check, which the allowed resume above skips.
         p->S4RuleDisabled = 1;
         d.Setup();
         optiontest::SetGlobal(d.m, u"BootNext", {1, 0});
       },
       false},
      {"capsule HOB", [](Decision &d) {
         // Static because the HOB is given only an address and a length, and the step runs after
         // this lambda has returned.
         static uint8_t capsule[64];
         d.m.Hobs().AddCapsule(reinterpret_cast<uintptr_t>(capsule), sizeof capsule);
         d.Start();
         d.InstallPolicy();
         d.Setup();
       },
       false},
      {"OsIndications file capsule bit", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
         // A little-endian 64-bit value: 4 is bit 2, file capsule delivery. The next row sets bit
         // 0 alone, which must not veto.
         optiontest::SetGlobal(d.m, u"OsIndications", {4, 0, 0, 0, 0, 0, 0, 0});
       },
       false},
      {"OsIndications boot-to-setup bit alone", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
         optiontest::SetGlobal(d.m, u"OsIndications", {1, 0, 0, 0, 0, 0, 0, 0});
       },
       true},
      {"platform setting 400 forbids", [](Decision &d) {
         d.m.Pcds().SetBool(EFI_GUID{}, 400, true);
         d.Start();
         d.InstallPolicy();
         d.Setup();
       },
       false},
      {"flash update: record deleted, BootFlow untouched", [](Decision &d) {
         d.m.Hobs().SetBootMode(BOOT_ON_FLASH_UPDATE);
         d.Start();
         d.InstallPolicy();
         d.Setup();
       },
       false},
      {"recovery: BootFlow untouched", [](Decision &d) {
         d.m.Hobs().SetBootMode(BOOT_IN_RECOVERY_MODE);
         d.Start();
         d.InstallPolicy();
         d.Setup();
       },
       false},
      {"platform state member 4", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
         // Unlike the vetoes above, this one also leaves a BootFlow variable behind, holding 0.
         StateQuery::member4 = true;
       },
       false, 0u},
      {"platform state member 10", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
         StateQuery::member10 = true;
       },
       false, 0u},
      {"trusted platform byte 0x16", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
         // Only the first byte differs between this row and the next: 0x16 vetoes, 0x15 does not.
         // The buffer is static since the installed interface points at it after the lambda ends,
         // and it is installed before TrustedDeviceDataStartup is called.
         static uint8_t info[13] = {0x16};
         EFI_HANDLE h = nullptr;
         d.m.Install(&h, gTrustedDeviceInfoProtocolGuid, info);
         TrustedDeviceDataStartup();
       },
       false, 0u},
      {"trusted platform byte 0x15", [](Decision &d) {
         d.Start();
         d.InstallPolicy();
         d.Setup();
         static uint8_t info[13] = {0x15};
         EFI_HANDLE h = nullptr;
         d.m.Install(&h, gTrustedDeviceInfoProtocolGuid, info);
         TrustedDeviceDataStartup();
       },
       true},
  };
  for (const DecisionCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the member 4 row would make the later rows veto as well, hiding what they
    // test.
    StateQuery::member4 = StateQuery::member10 = false;
    Decision d;
    auto *query = d.m.Make<StateQuery>();
    query->protocol.ConfigurationChanged = StateQuery::Member4;
    query->protocol.Member10 = StateQuery::Member10;
    EFI_HANDLE h = nullptr;
    d.m.Install(&h, gPlatformStateQueryProtocolGuid, &query->protocol);
    c.arrange(d);
    // The record must exist before the step, or a missing one afterwards would prove nothing.
    if (!d.m.GetVariable(u"LastBoot", gFastBootVariableGuid)) d.SetFastVar(u"LastBoot", LastBoot(1, 0));
    FastBootStep();
    EXPECT_EQ(d.RecordKept(), c.kept);
    auto flow = d.BootFlow();
    EXPECT_EQ(flow.has_value(), c.bootFlow.has_value());
    // Presence is compared first, so a mismatch there is reported without dereferencing an empty
    // optional.
    if (flow && c.bootFlow) {
      EXPECT_EQ(flow->data, fastboottest::U32(*c.bootFlow));
    }
    // The policy pointer stays null in the row that installs none.
    if (d.policy != nullptr) {
      EXPECT_EQ(d.policy->FlowActive, 0);
    }
  }
}

// ---- Early stops of the fast path --------------------------------------------------------------

TEST(FastBootFlow, NonzeroBootFlowStopsAtOnceAndCleansUp) {
  // The second value is two zero bytes: a BootFlow of the wrong size stops the flow just as a
  // nonzero one does.
  for (std::vector<uint8_t> flow : {fastboottest::U32(7), std::vector<uint8_t>{0, 0}}) {
    Decision d;
    d.Start();
    d.InstallPolicy();
    d.Setup();
    d.InstallHooks();
    d.SetFastVar(u"LastBoot", LastBoot(1, 0));
    d.m.SetVariable(u"BootFlow", gBootFlowVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, flow);
    FastBootStep();
    EXPECT_FALSE(d.RecordKept());
    EXPECT_EQ(Hooks::beforeLaunch, 0);
    EXPECT_EQ(d.m.GetTrace().Count("CreateEventEx"), 0u) << "stopped before the recorder";
  }
}

TEST(FastBootFlow, InvalidRecordStopsButTheRecorderStaysForTheOrdinaryBoot) {
  Decision d;
  d.Start();
  d.InstallPolicy()->LastBootRecordValid = 0;
  d.Setup();
  d.InstallHooks();
  const DevicePath vendor = Dp({emu::DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, gBuiltinImageMediaGuid)});
  optiontest::SetGlobal(d.m, u"Boot0005", optiontest::Record(LOAD_OPTION_ACTIVE, u"builtin", {vendor}));
  optiontest::SetGlobal(d.m, u"BootOrder", optiontest::Order({5}));
  FastBootStep();
  EXPECT_FALSE(d.RecordKept());
  EXPECT_EQ(d.policy->FlowActive, 0);
  // The ordinary boot reaches ready-to-boot later: the recorder writes the record then.
  EFI_EVENT signal = nullptr;
  // Signalling one event of the ready-to-boot group signals every event in it, so this empty event
  // is enough to run the recorder's notification.
  d.m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &gEfiEventReadyToBootGuid,
                                    &signal);
  d.m.BootServices()->SignalEvent(signal);
  auto v = d.FastVar(u"LastBoot");
  ASSERT_TRUE(v.has_value());
  // The 5 comes from Boot0005, the only entry of BootOrder, and not from the invalid record.
  EXPECT_EQ(v->data, LastBoot(5, 0, 1));
}

// ---- BootOrder agreement -----------------------------------------------------------------------

const DevicePath kDisk = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(1, 0xFFFF, 0)});
const DevicePath kHd = emu::DpHardDrive(1, 2048, 8192, EFI_GUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}});
const DevicePath kFile = emu::DpFile(u"\\EFI\\os\\loader.efi");

TEST(FastBootFlow, TailMatch) {
  const DevicePath full = Dp({kDisk, kHd, kFile});
  // 50 hard drive nodes that differ from the short path's, then the right tail.
  std::vector<DevicePath> nearMisses;
  auto misses = [&](int n) {
    std::vector<DevicePath> parts = {kDisk};
    // Same node type as kHd but other partition data, so each one is a plausible starting point
    // that fails the comparison. With 49 of them the true tail is the 50th candidate and is still
    // found; with 50 it is the 51st and is not.
    for (int i = 0; i < n; i++) parts.push_back(emu::DpHardDrive(9, 1, 1, EFI_GUID{}));
    parts.push_back(kHd);
    parts.push_back(kFile);
    return Dp(parts);
  };
  struct Case {
    const char *name;
    DevicePath shortPath, longPath;
    bool match;
  } cases[] = {
      {"the whole path", full, full, true},
      {"short form from the hard drive node", Dp({kHd, kFile}), full, true},
      {"only the file", Dp({kFile}), full, true},
      {"different file", Dp({kHd, emu::DpFile(u"\\EFI\\os\\other.efi")}), full, false},
      {"short longer than long", Dp({kDisk, kHd, kFile, kFile}), full, false},
      {"49 near misses, then the tail", Dp({kHd, kFile}), misses(49), true},
      {"50 near misses first", Dp({kHd, kFile}), misses(50), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DevPathTailMatch(emu::DpPtr(c.shortPath), c.shortPath.size(), emu::DpPtr(c.longPath), c.longPath.size()) ==
                  TRUE,
              c.match);
  }
  // A null path gives FALSE on either side, even with a nonzero length.
  EXPECT_FALSE(DevPathTailMatch(nullptr, 4, emu::DpPtr(full), full.size()));
  EXPECT_FALSE(DevPathTailMatch(emu::DpPtr(full), full.size(), nullptr, 4));
}

// The first active option in BootOrder decides. For {2, 3}, option 2 is inactive and skipped, and
// 3 equals the recorded number. For {3} with 9 recorded, the numbers differ but the option's path
// is a tail of the recorded one, so the policy takes over number 3. In the failing rows the number
// stays as it was.
TEST(FastBootFlow, BootOrderAgreement) {
  struct Case {
    const char *name;
    std::vector<uint16_t> order;
    uint16_t recordedNumber;
    EFI_STATUS status;
    uint16_t numberAfter;
  } cases[] = {
      {"same number", {2, 3}, 3, EFI_SUCCESS, 3},
      {"other number, path is a tail of the record", {3}, 9, EFI_SUCCESS, 3},
      {"other number, other path", {4}, 9, EFI_UNSUPPORTED, 9},
      {"only inactive options", {1}, 1, EFI_UNSUPPORTED, 1},
      {"empty order", {}, 1, EFI_UNSUPPORTED, 1},
      {"missing option", {8}, 8, EFI_NOT_FOUND, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Decision d;
    d.Start();
    d.InstallPolicy()->BootOptionNumber = c.recordedNumber;
    // BootOrderAgreement takes no arguments, so the policy and the last path have to be in place
    // before the call.
    d.UsePolicy();
    d.SetLastPath(fastboottest::FastBootOption(Dp({kDisk, kHd, kFile})));
    // Boot0001 and Boot0002 carry the matching path but lack LOAD_OPTION_ACTIVE, so only the
    // attribute can rule them out.
    optiontest::SetGlobal(d.m, u"Boot0001", optiontest::Record(0, u"off", {Dp({kHd, kFile})}));
    optiontest::SetGlobal(d.m, u"Boot0002", optiontest::Record(0, u"off", {Dp({kHd, kFile})}));
    optiontest::SetGlobal(d.m, u"Boot0003", optiontest::Record(LOAD_OPTION_ACTIVE, u"os", {Dp({kHd, kFile})}));
    // kDisk is the head of the recorded path, not its tail, so this active option disagrees.
    optiontest::SetGlobal(d.m, u"Boot0004", optiontest::Record(LOAD_OPTION_ACTIVE, u"other", {Dp({kDisk})}));
    optiontest::SetGlobal(d.m, u"BootOrder", optiontest::Order(c.order));
    EXPECT_EQ(BootOrderAgreement(), c.status);
    EXPECT_EQ(d.policy->BootOptionNumber, c.numberAfter);
  }
}

}  // namespace

// The Setup-driven platform steps on the built-in machine with the platform drivers they call:
// what each driver was asked and at which step, the jumper lock, the boot delay. Both driver
// forms must give the same record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emulator/description/machine_description.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/step_hook.h"
#include "support/firmware_scenario.h"

namespace {

// The built-in machine with the platform drivers, Setup asking for both setup actions and a
// three-second boot delay, and the jumper lock setting on.
void PlatformDriversMachine(emu::Machine &m) {
  nlohmann::json d = nlohmann::json::parse(emu::desc::DefaultMachineJson());
  d["platform"]["platform_setup_action"] = nlohmann::json::object();
  d["platform"]["pre_enumeration_hook"] = {{"status", "unsupported"}};
  d["platform"]["console_hook"] = nlohmann::json::object();
  d["pcds"] = nlohmann::json::array({{{"token", 394}, {"type", "bool"}, {"value", true}}});
  for (auto &v : d["variables"])
    if (v["name"] == "Setup") {
      v["set"]["0xEE8"] = 1;
      v["set"]["0xF3D"] = 1;
      v["set"]["0xDB7"] = 3;
    }
  emu::desc::ApplyMachineDescription(emu::desc::ParseMachineDescription(d.dump(), "<platform drivers>", ""), m);
}

FIRMWARE_SCENARIO(SetupDrivenPlatformCalls, true) {
  s.setup = PlatformDriversMachine;
  s.check = [](const firmware_scenario::Run &r) {
    emu::Machine &m = *r.machine;
    std::vector<std::string> calls;
    for (const emu::PlatformCall &c : emu::PlatformCalls(m))
      calls.push_back("step " + std::to_string(c.step) + " " + c.service + "." + c.member + "(" + c.arguments +
                      ") " + c.result);
    const std::vector<std::string> expected = {
        "step 3 platform_setup_action.Action(1, 1, 0) EFI_SUCCESS",
        "step 3 platform_setup_action.Action(1, 0, 0) EFI_SUCCESS",
        "step 35 console_hook.BeforeConsoles(at TPL_CALLBACK) ",
        "step 54 pre_enumeration_hook.BeforeEnumeration() EFI_UNSUPPORTED",
    };
    EXPECT_EQ(calls, expected);

    auto lock = m.GetVariable(u"JumperLockDown", gPlatformVariableGuid);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->data, std::vector<uint8_t>{0});
    EXPECT_EQ(lock->attributes, uint32_t{EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS});

    // Step 33 (the 34th hook call) starts three virtual seconds after step 33 began.
    const emu::StepHookModel *hook = emu::FindStepHook(m);
    ASSERT_NE(hook, nullptr);
    ASSERT_GE(hook->callTimes.size(), 34u);
    EXPECT_GE(hook->callTimes[33] - hook->callTimes[32], 3'000'000'000ull);
    EXPECT_LT(hook->callTimes[33] - hook->callTimes[32], 3'100'000'000ull);
    EXPECT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
  };
}

}  // namespace

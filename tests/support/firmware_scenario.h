// Scenario runs in both driver forms: the drivers built as shared objects and the shipped firmware
// images. A scenario is a machine set-up and checks; one marked `firmwareImagesToo` also runs with
// BootSelectDriver.efi and ImageVerifyDriver.efi, and the two records must be the same apart from
// addresses (trace of service calls, variable changes, hardware bus calls and dispatch; status
// codes; outcome).
//
//   FIRMWARE_SCENARIO(DefaultBoot, true) {
//     s.setup = [](emu::Machine &m) { ...devices, variables... };
//     s.check = [](const firmware_scenario::Run &r) { EXPECT_EQ(...); };
//   }
// registers the gtest cases Scenario.DefaultBoot_SharedObjects and, when marked,
// Scenario.DefaultBoot_FirmwareImages (skipped where firmware images cannot run: see
// FirmwareImagesUnavailable()).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emulator/machine.h"

namespace firmware_scenario {

enum class DriverForm { kSharedObjects, kFirmwareImages };
const char *FormName(DriverForm form);

// The file of a shipped driver in a form: HOST_DRIVER_DIR/<name>.so, FIRMWARE_IMAGE_DIR/<name>.efi.
std::string DriverPath(const std::string &name, DriverForm form);

// Adds BootSelectDriver then ImageVerifyDriver in `form`. Both forms give the security protocols
// the same file buffer (the .efi) and install the same HII package list, so that runs differ only
// by what the code does. False with the reason when a file is missing.
bool AddShippedDrivers(emu::Machine &m, DriverForm form, std::string *why);

// Why this process cannot run firmware images ("" when it can): a sanitized build, images not
// built, MMIO windows that cannot be reserved.
std::string FirmwareImagesUnavailable();

struct Run {
  DriverForm form = DriverForm::kSharedObjects;
  emu::Machine *machine = nullptr;  // alive while `check` runs
  emu::RunResult result;
  std::string record;  // Comparable() of the run
};

// Replaces the hexadecimal numbers that are user-space addresses of this process (heap, stack,
// mapping and image addresses: 0x10000000000 up to the top of the lower canonical half) by
// "<address>". Smaller values (status codes, sizes, MMIO and port addresses) and values with the
// top bit set (error statuses) stay.
std::string ReplaceAddresses(const std::string &text);

// The record of a finished run with addresses and code offsets replaced by placeholders.
std::string Comparable(const emu::Machine &m, const emu::RunResult &result);

struct Scenario {
  std::string name;
  bool firmwareImagesToo = false;
  emu::MachineConfig config;
  std::function<void(emu::Machine &)> setup;  // the platform, not the two drivers
  std::function<void(const Run &)> check;     // assertions, for each form
};

// Builds a machine, runs set-up, adds the drivers, boots, runs the checks; returns the record.
// Fails the current test (and returns "") when the drivers cannot be added.
std::string RunForm(const Scenario &s, DriverForm form);

// Registers the scenario's gtest cases. Returns a value so it can initialise a static.
int Register(Scenario s);

// Reports the first line where two records differ, with context.
::testing::AssertionResult SameRecord(const std::string &sharedObjects, const std::string &firmwareImages);

}  // namespace firmware_scenario

#define FIRMWARE_SCENARIO(Name, FirmwareToo)                                                     \
  static void FirmwareScenarioDefine_##Name(::firmware_scenario::Scenario &s);                  \
  static const int kFirmwareScenarioRegistered_##Name = ::firmware_scenario::Register([] {       \
    ::firmware_scenario::Scenario s;                                                            \
    s.name = #Name;                                                                             \
    s.firmwareImagesToo = (FirmwareToo);                                                        \
    FirmwareScenarioDefine_##Name(s);                                                           \
    return s;                                                                                   \
  }());                                                                                         \
  static void FirmwareScenarioDefine_##Name(::firmware_scenario::Scenario &s)

// Scenarios that boot both shipped drivers, each run with the shared objects and with the firmware
// images; the two records must be the same apart from addresses.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/description/machine_description.h"
#include "emulator/dp.h"
#include "support/firmware_scenario.h"
#include "uefi/guids.h"

namespace {

void DefaultPlatform(emu::Machine &m) {
  emu::desc::ApplyMachineDescription(
      emu::desc::ParseMachineDescription(emu::desc::DefaultMachineJson(), "<built-in>", ""), m);
}

// An EFI_LOAD_OPTION: attributes, file path list length, description, the device path.
std::vector<uint8_t> LoadOption(uint32_t attributes, const std::u16string &description, const emu::DevicePath &path) {
  std::vector<uint8_t> o(6);
  std::memcpy(o.data(), &attributes, 4);
  const uint16_t pathLength = static_cast<uint16_t>(path.size());
  std::memcpy(o.data() + 4, &pathLength, 2);
  const size_t at = o.size();
  o.resize(at + 2 * (description.size() + 1), 0);
  std::memcpy(o.data() + at, description.data(), 2 * description.size());
  o.insert(o.end(), path.begin(), path.end());
  return o;
}

constexpr uint32_t kNvBsRt = 0x7;

void BootOptionToAMissingDisk(emu::Machine &m) {
  const emu::DevicePath path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xffff, 0),
                                        emu::DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  m.SetVariable(u"Boot0000", gEfiGlobalVariableGuid, kNvBsRt, LoadOption(1, u"Missing disk", path));
  m.SetVariable(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {0x00, 0x00});
}

// Nothing but the two drivers: dispatch, the boot flow with no devices, Entry returning.
FIRMWARE_SCENARIO(EmptyMachine, true) {
  s.check = [](const firmware_scenario::Run &r) {
    EXPECT_EQ(r.result.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.result.outcome.detail;
    ASSERT_NE(r.machine->SystemTable()->FirmwareVendor, nullptr);
    EXPECT_EQ(std::u16string(r.machine->SystemTable()->FirmwareVendor), u"Korvanthe");
  };
}

// The built-in machine: platform setup variables, platform language.
FIRMWARE_SCENARIO(DefaultMachine, true) {
  s.setup = DefaultPlatform;
  s.check = [](const firmware_scenario::Run &r) {
    EXPECT_NE(r.result.outcome.kind, emu::OutcomeKind::kNone) << r.result.outcome.detail;
  };
}

// A boot option whose disk is not there: the option is parsed and its load attempted.
FIRMWARE_SCENARIO(BootOptionToAMissingDisk, true) {
  s.setup = [](emu::Machine &m) {
    DefaultPlatform(m);
    BootOptionToAMissingDisk(m);
  };
  s.check = [](const firmware_scenario::Run &r) {
    EXPECT_NE(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
  };
}

// The same with UEFI Secure Boot on: the image verification driver's Secure Boot handler is armed
// when boot device selection starts.
FIRMWARE_SCENARIO(SecureBootOnWithAMissingDisk, true) {
  s.setup = [](emu::Machine &m) {
    DefaultPlatform(m);
    m.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, 0x6, {1});
    BootOptionToAMissingDisk(m);
  };
}

}  // namespace

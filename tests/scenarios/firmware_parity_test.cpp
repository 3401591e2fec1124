// Scenarios that boot both shipped drivers, each run with the shared objects and with the firmware
// images; the two records must be the same apart from addresses.
#include <gtest/gtest.h>

#include "support/firmware_scenario.h"

namespace {

// A machine with nothing but the two drivers: dispatch, the boot flow with no devices, and the
// return of Entry to the core.
FIRMWARE_SCENARIO(EmptyMachine, true) {
  s.check = [](const firmware_scenario::Run &r) {
    EXPECT_EQ(r.result.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.result.outcome.detail;
    ASSERT_NE(r.machine->SystemTable()->FirmwareVendor, nullptr);
    EXPECT_EQ(std::u16string(r.machine->SystemTable()->FirmwareVendor), u"Korvanthe");
  };
}

}  // namespace

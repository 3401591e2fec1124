// The comparison of the scenario harness: what counts as an address, and how a difference is shown.
#include <gtest/gtest.h>

#include "support/firmware_scenario.h"

namespace {

// Feeds fixed strings to the two text helpers behind record comparison: one masks process
// addresses so that runs can be compared, the other reports where two records part.
TEST(FirmwareScenarioHarness, ReplacesOnlyProcessAddresses) {
  // Values that must stay lie outside the masked range: 0xFF000000 fits in 32 bits, and
  // 0x800000000000 is 2^47, just past the lower-half addresses of x86-64. Zero padding must not
  // matter.
  const struct {
    const char *in, *out;
  } rows[] = {
      {"at 0x7f12345678ab now", "at <address> now"},
      {"heap 0x55d0c0ffee00", "heap <address>"},
      {"padded 0x00007f1234567890", "padded <address>"},
      {"status 0x03051001", "status 0x03051001"},
      {"error 0x8000000000000003", "error 0x8000000000000003"},
      {"window 0xC00FD010 and 0xFF000000", "window 0xC00FD010 and 0xFF000000"},
      {"top 0x800000000000 and 0xffffffffffffffff", "top 0x800000000000 and 0xffffffffffffffff"},
      {"two 0x7f0000000000,0x7f0000001000.", "two <address>,<address>."},
  };
  for (const auto &r : rows) EXPECT_EQ(firmware_scenario::ReplaceAddresses(r.in), r.out) << r.in;
}

TEST(FirmwareScenarioHarness, ShowsTheFirstDifferingLineWithContext) {
  EXPECT_TRUE(firmware_scenario::SameRecord("a\nb\n", "a\nb\n"));
  const ::testing::AssertionResult r = firmware_scenario::SameRecord("a\nb\nc\nd\n", "a\nb\nX\nd\n");
  // Stops here on a match, since the searches below need a failure message.
  ASSERT_FALSE(r);
  const std::string msg = r.message();
  EXPECT_NE(msg.find("differ at line 3"), std::string::npos) << msg;
  // "-" marks the first argument's line, "+" the second's; unmarked "b" is shared context.
  EXPECT_NE(msg.find("  - c"), std::string::npos) << msg;
  EXPECT_NE(msg.find("  + X"), std::string::npos) << msg;
  EXPECT_NE(msg.find("    b"), std::string::npos) << msg;
  // A record that is a prefix of the other.
  EXPECT_FALSE(firmware_scenario::SameRecord("a\n", "a\nb\n"));
}

}  // namespace

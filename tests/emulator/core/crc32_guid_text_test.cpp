// The one CRC-32 and the one GUID text parser the emulator, the description reader and the tests
// share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulator/core/crc32.h"
#include "emulator/core/guid_text.h"

namespace {

TEST(Crc32, StandardCheckValuesAndEmptyInput) {
  EXPECT_EQ(emu::Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(emu::Crc32("", 0), 0u);
  const uint8_t zeros[32] = {};
  EXPECT_EQ(emu::Crc32(zeros, sizeof zeros), 0x190A55ADu);
}

TEST(GuidText, RegistryFormInEitherCaseAndNothingElse) {
  const EFI_GUID global = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", true},
      {"8be4df61-93ca-11d2-aa0d-00e098032b8c", true},
      {"8be4df61-93ca-11d2-aa0d-00e098032b8", false},    // short
      {"8be4df61-93ca-11d2-aa0d-00e098032b8cc", false},  // long
      {"8be4df6193ca-11d2-aa0d-00e098032b8c-", false},   // dashes out of place
      {"8be4df61-93ca-11d2-aa0d-00e098032bxc", false},   // not a hex digit
      {"{8be4df61-93ca-11d2-aa0d-00e098032b8}", false},  // braces are not the registry form
      {"", false},
  };
  for (const Case &c : cases) {
    EFI_GUID g{};
    EXPECT_EQ(emu::ParseGuidText(c.text, &g), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::memcmp(&g, &global, sizeof g), 0) << c.text;
    }
  }
}

}  // namespace

// Machine descriptions: the data forms give the bytes firmware will read, and a description
// applied to a machine shows up in its variables, PCDs and HOB list.
#include <gtest/gtest.h>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "uefi/vendor_guids.h"

namespace emu::desc {
namespace {

// Feeds short JSON machine descriptions to the parser and checks the parsed values. The first
// tests look at single fields through a helper that wraps one variable in a full description and
// returns its bytes. Later ones apply a parsed description to a machine, and parse the built-in
// description. Parsing comes first and needs no machine.
std::vector<uint8_t> Data(const std::string &variableJson) {
  auto d = ParseMachineDescription("{\"variables\": [" + variableJson + "]}", "t.json", ".");
  return d.variables.at(0).data;
}

// Each row pairs one data form with its bytes, numbers low byte first. In the last row the buffer
// is 4 zero bytes; offset 1 takes 7 and offset 2 takes the u16 0xABCD as CD AB, so byte 0 stays 0
// and the result is 00 07 CD AB.
TEST(MachineDescriptionDataForms, GiveTheBytesFirmwareReads) {
  struct Case {
    const char *json;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {R"({"name": "A", "guid": "global", "hex": "01 02:ff"})", {0x01, 0x02, 0xFF}},
      {R"({"name": "A", "guid": "global", "ascii": "en"})", {'e', 'n', 0}},
      {R"({"name": "A", "guid": "global", "ucs2": "é"})", {0xE9, 0x00, 0x00, 0x00}},
      {R"({"name": "A", "guid": "global", "u16": "0x1234"})", {0x34, 0x12}},
      {R"({"name": "A", "guid": "global", "u32": 5})", {5, 0, 0, 0}},
      {R"({"name": "A", "guid": "global", "u16_list": [1, 256]})", {1, 0, 0, 1}},
      {R"({"name": "A", "guid": "global", "size": 4, "set": {"1": 7, "2": {"u16": "0xABCD"}}})", {0, 7, 0xCD, 0xAB}},
  };
  for (const auto &c : cases) EXPECT_EQ(Data(c.json), c.bytes) << c.json;
}

TEST(MachineDescriptionDataForms, GuidsInRegistryFormAndAliases) {
  auto d = ParseMachineDescription(
      R"({"variables": [{"name": "A", "guid": "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", "u8": 1},
                        {"name": "B", "guid": "setup", "u8": 1}]})",
      "t.json", ".");
  EXPECT_TRUE(GuidEqual(d.variables[0].guid, gSetupVariableGuid));
  EXPECT_TRUE(GuidEqual(d.variables[1].guid, gSetupVariableGuid));
  EXPECT_EQ(d.variables[0].attributes, 7u);  // NV|BS|RT unless said otherwise
}

// Limits are tested one step past the edge: 65536 is one more than a u16 holds, and 0x1 followed
// by sixteen zeros is 2^64, one more than a u64 holds.
TEST(MachineDescriptionDataForms, NumbersOutOfRangeAndOverflowAreRefused) {
  const char *bad[] = {
      R"({"variables": [{"name": "A", "guid": "global", "u16": 65536}]})",
      R"({"variables": [{"name": "A", "guid": "global", "u64": "0x10000000000000000"}]})",
      R"({"variables": [{"name": "A", "guid": "global", "u8": -1}]})",
      R"({"variables": [{"name": "A", "guid": "global", "hex": "0g"}]})",
      R"({"variables": [{"name": "", "guid": "global", "u8": 1}]})",
      R"({"variables": [{"name": "A", "guid": "global", "attributes": "NV", "u8": 1}]})",
  };
  for (const char *json : bad) EXPECT_THROW(ParseMachineDescription(json, "t.json", "."), DescriptionError) << json;
}

TEST(MachineDescriptionApply, VariablesPcdsAndBootModeReachTheMachine) {
  auto d = ParseMachineDescription(R"({
      "boot_mode": "s4-resume",
      "variables": [{"name": "Timeout", "guid": "global", "u16": 3}],
      "pcds": [{"token": 505, "type": "bool", "value": true}],
      "guid_hobs": [{"name": "setup", "u32": 1}]})",
                                   "t.json", ".");
  Machine m;
  ApplyMachineDescription(d, m);
  auto v = m.GetVariable(u"Timeout", gEfiGlobalVariableGuid);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->data, (std::vector<uint8_t>{3, 0}));
  // The text "s4-resume" arrives in the HOB list as the PI boot mode number 5.
  EXPECT_EQ(m.Hobs().BootMode(), 5u);
  EXPECT_NE(m.Pcds().Find(EFI_GUID{}, 505), nullptr);
}

TEST(MachineDescriptionDefault, TheBuiltInMachineParses) {
  auto d = ParseMachineDescription(DefaultMachineJson(), "<built-in>", ".");
  EXPECT_FALSE(d.name.empty());
  bool setup = false;
  // The size is compared first, so the byte at 0xD84 is read only from data long enough to hold
  // it. Without a Setup variable the flag stays false.
  for (const auto &v : d.variables)
    if (v.name == u"Setup") setup = v.data.size() == 4362 && v.data[0xD84] == 2;
  EXPECT_TRUE(setup) << "the built-in machine carries a 4,362-byte Setup with the boot device filter at 2";
}

}  // namespace
}  // namespace emu::desc

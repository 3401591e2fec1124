// Latched I/O registers from the machine description: reads, partial writes, the write record.
#include <gtest/gtest.h>

#include <string>

#include "emulator/description/machine_description.h"
#include "emulator/host/io_registers.h"
#include "emulator/machine.h"
#include "emulator/platform/step_hook.h"

namespace {

using emu::desc::ApplyMachineDescription;
using emu::desc::DescriptionError;
using emu::desc::ParseMachineDescription;

TEST(IoRegisters, LatchAndRecordEachWriteWithItsStep) {
  auto d = ParseMachineDescription(
      R"J({"io_registers": [{"port": "0x1854", "value": "0x00C08000"}, {"port": "0xB2", "width": 1}]})J", "t.json",
      ".");
  emu::Machine m;
  ApplyMachineDescription(d, m);
  // Asserted, not expected, because the next line and the last one index into this list.
  ASSERT_EQ(emu::IoRegisters(m).size(), 2u);
  emu::IoRegister &chipset = *emu::IoRegisters(m)[0];
  EXPECT_EQ(m.Hw().IoRead(0x1854, 4), 0x00C08000u);
  EXPECT_EQ(m.Hw().IoRead(0x1856, 1), 0xC0u);  // a byte inside the register
  emu::StepHookModel *hook = emu::AddStepHook(m);
  // No image runs here, so the test sets the call count by hand. Each write record takes the count
  // current at that moment as its step; the values 4 and 5 tell the two writes apart.
  hook->calls = 4;
  m.Hw().IoWrite(0x1854, 4, 0x00C08000u & 0xFFBF7FFFu);
  hook->calls = 5;
  m.Hw().IoWrite(0x1857, 1, 0xAB);
  // The byte write to 0x1857 replaces byte 3 only: 0x00800000 becomes 0xAB800000.
  EXPECT_EQ(chipset.value, 0xAB800000u);
  ASSERT_EQ(chipset.writes.size(), 2u);
  EXPECT_EQ(chipset.writes[0].value, 0x00800000u);  // bits 15 and 22 cleared
  EXPECT_EQ(chipset.writes[0].step, 4u);
  // The record keeps the port that was accessed, not the register's first port, while `after`
  // holds the whole register.
  EXPECT_EQ(chipset.writes[1].port, 0x1857);
  EXPECT_EQ(chipset.writes[1].after, 0xAB800000u);
  EXPECT_EQ(chipset.writes[1].step, 5u);
  // The described starting value stays in `config`; writes change only the latch.
  EXPECT_EQ(chipset.config.value, 0x00C08000u);
  EXPECT_TRUE(emu::IoRegisters(m)[1]->writes.empty());
}

TEST(IoRegisters, MalformedRegistersAreRefusedWithTheirPath) {
  // `path` must match exactly, `reason` is a substring of the message, and an empty one accepts
  // whatever text is given. Width defaults to 4, so port 0xFFFE runs past the last port and port
  // 16 covers 16 to 19, which overlaps 18.
  struct Case {
    const char *json, *path, *reason;
  } cases[] = {
      {R"J({"io_registers": [{"width": 4}]})J", "$.io_registers[0]", "port"},
      {R"J({"io_registers": [{"port": 16, "width": 3}]})J", "$.io_registers[0].width", "1, 2 or 4"},
      {R"J({"io_registers": [{"port": 16, "width": 1, "value": 256}]})J", "$.io_registers[0].value", ""},
      {R"J({"io_registers": [{"port": "0xFFFE"}]})J", "$.io_registers[0].port", "past port 0xFFFF"},
      {R"J({"io_registers": [{"port": 16}, {"port": 18, "width": 1}]})J", "$.io_registers[1].port", "overlaps"},
      {R"J({"io_registers": [{"port": 16, "mask": 1}]})J", "$.io_registers[0].mask", "unknown field"},
      {R"J({"io_registers": {"port": 16}})J", "$.io_registers", "array"},
  };
  for (const Case &c : cases) {
    try {
      ParseMachineDescription(c.json, "t.json", ".");
      // Reached only when the parser did not throw.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const DescriptionError &e) {
      EXPECT_EQ(e.path, c.path) << c.json << "\n  " << e.what();
      EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.json << "\n  " << e.what();
    }
  }
}

}  // namespace

// The BIOS Guard model: its MSRs, its memory and protocol, the protected flash,
// the trigger port and its description.
#include <gtest/gtest.h>

#include <string>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"
#include "emulator/platform/bios_guard.h"

namespace {

using emu::desc::ApplyMachineDescription;
using emu::desc::DescriptionError;
using emu::desc::ParseMachineDescription;

TEST(BiosGuard, OnOffAndAbsent) {
  void *p = nullptr;
  {
    emu::Machine m;
    ApplyMachineDescription(
        ParseMachineDescription(
            R"J({"spi_flash": {}, "msrs": [{"index": "0xCE", "value": "0x1800"}],
      "bios_guard": {"memory": 8, "trigger_port": "0x880"}})J",
            "t.json", "."),
        m);
    EXPECT_EQ(m.Hw().Msr(0xCE),
              0x1800ull |
                  (1ull << 35)); // its bit ORed into the described value
    EXPECT_EQ(m.Hw().Msr(0x110), 2u);
    EXPECT_TRUE(emu::FindSpiFlash(m)->biosWriteProtected);
    ASSERT_EQ(
        m.BootServices()->LocateProtocol(
            const_cast<EFI_GUID *>(&gBiosGuardInfoProtocolGuid), nullptr, &p),
        EFI_SUCCESS);
    const BIOS_GUARD_INFO *info =
        static_cast<BIOS_GUARD_INFO_PROTOCOL *>(p)->Info;
    const uint64_t base = info->MemoryBase;
    const unsigned size = info->MemorySizeMiB, port = info->TriggerPort;
    EXPECT_NE(base, 0u);
    EXPECT_LT(base + (8ull << 20), 1ull << 32);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(port, 0x880u);
    static_assert(sizeof(BIOS_GUARD_INFO) == 11);
    m.Hw().IoWrite(0x880, 1, 0);
    ASSERT_EQ(emu::FindBiosGuard(m)->triggers.size(), 1u);
  }

  {
    // Offered but off: MSR 0x110 exists with bit 1 clear; no protocol, the
    // flash writable.
    emu::Machine off;
    ApplyMachineDescription(
        ParseMachineDescription(
            R"J({"spi_flash": {}, "bios_guard": {"enabled": false}})J",
            "t.json", "."),
        off);
    EXPECT_EQ(off.Hw().Msr(0x110), 0u);
    EXPECT_FALSE(emu::FindSpiFlash(off)->biosWriteProtected);
    EXPECT_EQ(
        off.BootServices()->LocateProtocol(
            const_cast<EFI_GUID *>(&gBiosGuardInfoProtocolGuid), nullptr, &p),
        EFI_NOT_FOUND);
  }

  // Not offered: no MSR 0x110 at all.
  emu::Machine none;
  ApplyMachineDescription(
      ParseMachineDescription(R"J({"bios_guard": {"supported": false}})J",
                              "t.json", "."),
      none);
  EXPECT_FALSE(none.Hw().Msr(0x110).has_value());
  EXPECT_EQ(none.Hw().Msr(0xCE), emu::kPlatformInfoDefault);
}

TEST(BiosGuard, MalformedDescriptions) {
  struct Case {
    const char *json, *path, *reason;
  } cases[] = {
      {R"J({"bios_guard": {"supported": false, "enabled": true}})J",
       "$.bios_guard.enabled", "offers"},
      {R"J({"bios_guard": {"memory": 256}})J", "$.bios_guard.memory", ""},
      {R"J({"bios_guard": {"trigger_port": "0xB2"}})J",
       "$.bios_guard.trigger_port", "SMI"},
      {R"J({"bios_guard": {"key": "x"}})J", "$.bios_guard.key",
       "unknown field"},
  };
  for (const Case &c : cases) {
    try {
      ParseMachineDescription(c.json, "t.json", ".");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const DescriptionError &e) {
      EXPECT_EQ(e.path, c.path) << c.json << "\n  " << e.what();
      EXPECT_NE(e.reason.find(c.reason), std::string::npos)
          << c.json << "\n  " << e.what();
    }
  }
}

} // namespace

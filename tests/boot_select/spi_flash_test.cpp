// SPI flash part identification: the identifier table, the JEDEC read's register sequence and
// its waits, failed and endless cycles, and the BIOS Guard routine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot_select/flash/bios_guard.h"
#include "boot_select/flash/spi_flash.h"
#include "emulator/pci/spi_flash.h"
#include "engine_fixture.h"

namespace {

using enginetest::EngineMachine;

struct Identified {
  const FLASH_PART_DESCRIPTION *part = nullptr;
  UINT32 size = 0;
  emu::SpiFlashModel *flash = nullptr;
};

Identified Identify(EngineMachine &em, const emu::SpiFlashConfig &cfg) {
  Identified r;
  r.flash = emu::AddSpiFlash(em.m, cfg);
  em.Bind();
  FlashLayerStartup();
  r.part = FlashPartSelected();
  r.size = FlashPartSize();
  return r;
}

emu::SpiFlashConfig Part(uint32_t jedec) {
  emu::SpiFlashConfig c;
  c.jedecId = jedec;
  return c;
}

constexpr UINT32 KiB = 1024, MiB = 1024 * 1024;

TEST(FlashIdentification, IdentifierTable) {
  struct Case {
    uint32_t jedec;  // manufacturer, memory type, capacity
    const char *name;
    UINT32 size, eraseBlock;
    UINT8 eraseCommand;
    size_t cycles;  // identifier reads until a routine knew it
  } cases[] = {
      {0xBF4400, "SST 25LF040", 512 * KiB, 4 * KiB, 0x20, 4},
      {0xBF8000, "SST 25LF080", 1 * MiB, 4 * KiB, 0x20, 4},
      {0x898911, "Intel/Numonyx 25F160/320", 2 * MiB, 64 * KiB, 0xD8, 2},
      {0x898915, "Intel/Numonyx 25F160/320", 2 * MiB, 64 * KiB, 0xD8, 2},
      {0x898912, "Intel/Numonyx 25F160/320", 4 * MiB, 64 * KiB, 0xD8, 2},
      {0x898916, "Intel/Numonyx 25F160/320", 4 * MiB, 64 * KiB, 0xD8, 2},
      {0x898913, "Intel/Numonyx 25F160/320", 8 * MiB, 64 * KiB, 0xD8, 2},
      {0x898917, "Intel/Numonyx 25F160/320", 8 * MiB, 64 * KiB, 0xD8, 2},
      {0x898914, "Intel/Numonyx 25F160/320", 16 * MiB, 64 * KiB, 0xD8, 2},
      {0x898900, "Intel/Numonyx 25F160/320", 16 * MiB, 64 * KiB, 0xD8, 2},
      {0x208014, "STM/Numonyx 25PE Series", 1 * MiB, 256, 0xDB, 2},
      {0x7F9D13, "PMC 25LV/LQ Series", 512 * KiB, 4 * KiB, 0xD7, 2},
      {0xBF2541, "SST 25VF Series", 2 * MiB, 4 * KiB, 0x20, 1},
      {0xBF264B, nullptr, 0, 0, 0, 4},  // SST 26VF with a capacity byte no part has
      {0xEF4018, "Winbond 25X/Q Series", 16 * MiB, 4 * KiB, 0x20, 2},
      {0xEF4020, "Winbond 25X/Q Series", 64 * MiB, 4 * KiB, 0x20, 2},
      {0xC22538, "MXIC 25L/U Series", 16 * MiB, 4 * KiB, 0x20, 2},
      {0xC84017, "GigaDevice 25Q Series", 8 * MiB, 4 * KiB, 0x20, 2},
      {0x1F4701, "ATMEL 26DF321/25DF321", 4 * MiB, 4 * KiB, 0x20, 3},
      {0x1F4218, "ADESTO AT25SL128A", 16 * MiB, 4 * KiB, 0x20, 3},
      // Longer series names keep their first 25 characters in the 26-byte buffer.
      {0x207117, "STM/Micron/Numonyx 25PF/P", 8 * MiB, 4 * KiB, 0x20, 2},
      {0x123456, nullptr, 0, 0, 0, 4},
      {0xEF40FF, nullptr, 0, 0, 0, 4},  // a known series, a capacity byte of no size
      {0xFFFFFF, nullptr, 0, 0, 0, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.jedec);
    EngineMachine em;
    Identified r = Identify(em, Part(c.jedec));
    EXPECT_EQ(r.flash->cycles.size(), c.cycles);
    if (c.name == nullptr) {
      EXPECT_EQ(r.part, nullptr);
      EXPECT_EQ(r.size, 0u);
      continue;
    }
    ASSERT_NE(r.part, nullptr);
    EXPECT_STREQ(r.part->Name, c.name);
    EXPECT_LT(std::strlen(r.part->Name), size_t(FLASH_PART_NAME_SIZE));
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.part->EraseBlockSize, c.eraseBlock);
    EXPECT_EQ(r.part->EraseCommand, c.eraseCommand);
    EXPECT_EQ(r.part->ControllerBase, 0xFE010000u);
    EXPECT_EQ(r.part->WindowBase, 0xFF000000u);
    EXPECT_EQ(r.part->Operations->BlockSize(), c.eraseBlock);
  }
}

TEST(FlashIdentification, RegisterSequenceAndWaits) {
  EngineMachine em;
  emu::SpiFlashModel *flash = emu::AddSpiFlash(em.m, Part(0xEF4018));
  // A stale address and the identifier of another part in the data register: the cycle must
  // start at address 0, and the data counts only once the cycle has ended (its first status
  // read still shows the controller idle).
  flash->regs[0x08] = 0x55;
  flash->regs[0x10] = 0x89, flash->regs[0x11] = 0x89, flash->regs[0x12] = 0x13;
  em.Bind();
  const uint64_t before = em.m.Ev().Now();
  UINT32 id = 0;
  ASSERT_TRUE(FlashJedecIdRead(&id));
  EXPECT_EQ(id, 0x1840EFu);
  EXPECT_GE(em.m.Ev().Now() - before, 10'000u);  // 10 µs on the power-management timer
  EXPECT_LT(em.m.Ev().Now() - before, 20'000u);
  ASSERT_EQ(flash->cycles.size(), 1u);
  EXPECT_EQ(flash->cycles[0].type, 6);
  EXPECT_EQ(flash->cycles[0].address, 0u);
  EXPECT_EQ(flash->cycles[0].bytes, 3u);
  EXPECT_EQ(flash->cycles[0].result, "done");
  EXPECT_EQ(flash->statusReads, 4u);   // idle, in progress twice, done
  EXPECT_EQ(flash->regs[0x04], 0u);    // done cleared by the write of 7
  EXPECT_TRUE(em.m.Diagnostics().empty());
}

TEST(FlashIdentification, FailedStuckAndMissingControllers) {
  {
    EngineMachine em;
    emu::SpiFlashConfig c = Part(0xEF4018);
    c.cycle = emu::SpiFlashConfig::Cycle::kError;
    Identified r = Identify(em, c);
    EXPECT_EQ(r.part, nullptr);
    ASSERT_EQ(r.flash->cycles.size(), 4u);  // every routine tried, none took the data
    for (const emu::SpiCycle &cy : r.flash->cycles) EXPECT_EQ(cy.result, "error");
    EXPECT_EQ(r.flash->regs[0x04], 0u);
  }
  {
    // A cycle that never ends: one bounded wait (0x4000000 status reads at start-up; a small
    // bound here), then nothing more is asked of the controller.
    EngineMachine em;
    emu::SpiFlashConfig c = Part(0xEF4018);
    c.cycle = emu::SpiFlashConfig::Cycle::kStuck;
    emu::SpiFlashModel *flash = emu::AddSpiFlash(em.m, c);
    em.Bind();
    UINT32 id = 0xA5A5;
    EXPECT_FALSE(FlashJedecIdReadBounded(&id, 1000));
    EXPECT_EQ(id, 0xA5A5u);
    EXPECT_EQ(flash->statusReads, 1000u);
    FlashLayerStartup();
    EXPECT_EQ(FlashPartSelected(), nullptr);
    ASSERT_EQ(flash->cycles.size(), 1u);
    EXPECT_EQ(flash->cycles[0].result, "stuck");
    EXPECT_EQ(flash->statusReads, 1000u);
  }
  {
    // Base address register 0.
    EngineMachine em;
    emu::SpiFlashModel *flash = emu::AddSpiFlash(em.m, Part(0xEF4018));
    std::memset(&em.m.Hw().Pci(0, 31, 5).config[0x10], 0, 4);
    em.Bind();
    FlashLayerStartup();
    EXPECT_EQ(FlashPartSelected(), nullptr);
    EXPECT_TRUE(flash->cycles.empty());
  }
  {
    // No controller at all.
    EngineMachine em;
    em.Bind();
    FlashLayerStartup();
    EXPECT_EQ(FlashPartSelected(), nullptr);
    EXPECT_EQ(FlashPartSize(), 0u);
    EXPECT_TRUE(em.m.Diagnostics().empty());
  }
}

TEST(FlashIdentification, BiosGuardActiveReadsItsMsrOnlyWhenOffered) {
  struct Case {
    uint64_t platformInfo;
    bool defineConfig;
    uint64_t config;
    bool active;
  } cases[] = {
      {0x1400, false, 0, false},  // not offered: MSR 0x110 does not exist and is not read
      {0x1400 | (1ull << 35), true, 0x2, true},
      {0x1400 | (1ull << 35), true, 0x1, false},
  };
  for (const Case &c : cases) {
    EngineMachine em;
    em.m.Hw().SetMsr(0xCE, c.platformInfo);
    if (c.defineConfig) em.m.Hw().SetMsr(0x110, c.config);
    em.Bind();
    EXPECT_EQ(BiosGuardActive() != FALSE, c.active) << std::hex << c.platformInfo;
    EXPECT_TRUE(em.m.Diagnostics().empty());
  }
}

TEST(FlashIdentification, BiosGuardRoutineAgreesWithTheTable) {
  auto run = [](uint32_t jedec, bool guard, size_t *cycles) {
    EngineMachine em;
    if (guard) {
      em.m.Hw().SetMsr(0xCE, 0x1400 | (1ull << 35));
      em.m.Hw().SetMsr(0x110, 0x2);
    }
    Identified r = Identify(em, Part(jedec));
    *cycles = r.flash->cycles.size();
    std::string name = r.part ? r.part->Name : "";
    return std::make_pair(r.part, name + "/" + std::to_string(r.size) + "/" +
                                      std::to_string(r.part ? r.part->EraseBlockSize : 0));
  };
  size_t plain = 0, guarded = 0;
  auto a = run(0x898913, false, &plain);
  auto b = run(0x898913, true, &guarded);
  EXPECT_EQ(a.second, b.second);
  EXPECT_EQ(a.second, "Intel/Numonyx 25F160/320/8388608/65536");
  EXPECT_NE(a.first, b.first);  // the BIOS Guard routine's own description
  EXPECT_EQ(plain, 2u);
  EXPECT_EQ(guarded, 2u);       // it ran the table routines itself and stopped the search
  run(0x123456, true, &guarded);
  EXPECT_EQ(guarded, 8u);       // unknown: its four routines, then the four again
}

}  // namespace

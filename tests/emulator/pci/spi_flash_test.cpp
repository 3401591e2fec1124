// The SPI flash controller model: its description, register 0 and the configuration space,
// hardware sequencing cycles (read, write, erase, identifier), write-1-to-clear status bits and
// the protected BIOS region.
#include <gtest/gtest.h>

#include <string>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"

namespace {

using emu::desc::ApplyMachineDescription;
using emu::desc::DescriptionError;
using emu::desc::ParseMachineDescription;

constexpr uint64_t kBase = emu::kSpiControllerBase;

// Runs one hardware sequencing cycle and returns the status it ended with (W1C bits cleared after).
uint16_t Cycle(emu::Machine &m, uint32_t type, uint32_t address, uint32_t bytes) {
  m.Hw().MmioWrite(kBase + 0x08, 4, address);
  m.Hw().MmioWrite(kBase + 0x06, 2, ((bytes - 1) << 8) | (type << 1) | 1);
  uint16_t status = 0;
  for (int i = 0; i < 16 && (status & 0x07) == 0; i++) status = uint16_t(m.Hw().MmioRead(kBase + 0x04, 2));
  m.Hw().MmioWrite(kBase + 0x04, 2, 0x07);
  return status;
}

emu::SpiFlashModel *FromJson(emu::Machine &m, const std::string &json) {
  ApplyMachineDescription(ParseMachineDescription(json, "t.json", "."), m);
  return emu::FindSpiFlash(m);
}

TEST(SpiFlash, DescriptionConfigurationSpaceAndRegionRegister) {
  emu::Machine m;
  emu::SpiFlashModel *f = FromJson(m, R"J({
    "pci_root_bridges": [{"uid": 0}],
    "pci": [{"kind": "function", "device": "0x1F", "class": "0x06", "sub_class": "0x01", "multi_function": true}],
    "spi_flash": {"jedec_id": "0xC22018", "size": "16 MiB", "image": {"hex": "11 22 33"},
                  "bios_region": {"base": "0x500000", "limit": "0xFFFFFF"}, "top_swap": true}})J");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(m.Hw().MmioRead(0xC00FD010, 4), kBase);            // BAR 0 through the window
  EXPECT_EQ(m.Hw().MmioRead(0xC00FD000, 2), 0x8086u);
  m.Hw().MmioWrite(0xC00FD010, 4, 0xFFFFFFFF);                   // fixed
  EXPECT_EQ(m.Hw().MmioRead(0xC00FD010, 4), kBase);
  EXPECT_EQ(m.Hw().MmioRead(0xC00FD0DC, 1) & 0x10, 0x10u);      // top swap in both functions
  EXPECT_EQ(m.Hw().MmioRead(0xC00F80DC, 1) & 0x10, 0x10u);
  EXPECT_EQ(m.Hw().MmioRead(kBase, 4), 0x0FFF0500u);            // limit 0xFFF, base 0x500
  EXPECT_EQ(m.Hw().MmioRead(kBase, 2) * 4096u, 0x500000u);
  EXPECT_EQ(f->flash.size(), 16u << 20);
  EXPECT_EQ(f->flash[2], 0x33);
  EXPECT_EQ(f->flash[3], 0xFF);  // erased beyond the image

  emu::Machine plain;
  emu::SpiFlashModel *d = FromJson(plain, R"J({"spi_flash": {"size": "8 MiB"}})J");
  EXPECT_EQ(d->config.biosBase, 4u << 20);  // default BIOS region: the upper half
  EXPECT_EQ(d->config.biosLimit, (8u << 20) - 1);
  EXPECT_EQ(plain.Hw().MmioRead(0xC00FD0DC, 1) & 0x10, 0u);
}

TEST(SpiFlash, HardwareSequencingCycles) {
  emu::Machine m;
  emu::SpiFlashConfig cfg;
  cfg.jedecId = 0x898913;
  cfg.size = 0x20000;
  cfg.image = {0xAA, 0xBB, 0xCC, 0xDD};
  emu::SpiFlashModel *f = emu::AddSpiFlash(m, cfg);

  // Identifier: bytes in the order the part sends them, once the cycle has ended.
  m.Hw().MmioWrite(kBase + 0x06, 2, 0x020D);
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x04, 2), 0u);     // not started yet
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x10, 4), 0u);
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x04, 2), 0x20u);  // in progress
  m.Hw().MmioWrite(kBase + 0x06, 2, 0x0201);           // go while busy: ignored
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x04, 2), 0x20u);
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x04, 2), 0x01u);  // done
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x10, 4) & 0xFFFFFF, 0x138989u);
  m.Hw().MmioWrite(kBase + 0x04, 1, 0x02);             // clears only the bits written as 1
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x04, 2), 0x01u);
  m.Hw().MmioWrite(kBase + 0x04, 1, 0x01);
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x04, 2), 0x00u);
  EXPECT_EQ(f->cycles.size(), 1u);

  EXPECT_EQ(Cycle(m, 0, 1, 3), 0x01);
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x10, 4) & 0xFFFFFF, 0xDDCCBBu);
  // Programming clears bits only; erase sets the whole block again.
  m.Hw().MmioWrite(kBase + 0x10, 2, 0x0F0F);
  EXPECT_EQ(Cycle(m, 2, 0x1000, 2), 0x01);
  m.Hw().MmioWrite(kBase + 0x10, 2, 0xF0FF);
  EXPECT_EQ(Cycle(m, 2, 0x1000, 2), 0x01);
  EXPECT_EQ(f->flash[0x1000], 0x0F);
  EXPECT_EQ(f->flash[0x1001], 0x00);
  EXPECT_EQ(Cycle(m, 3, 0x1FFF, 1), 0x01);  // the 4 KiB block holding the address
  EXPECT_EQ(f->flash[0x1000], 0xFF);
  EXPECT_EQ(f->flash[0x0003], 0xDD);
  EXPECT_EQ(Cycle(m, 4, 0x0, 1), 0x01);
  EXPECT_EQ(f->flash[0x0003], 0xFF);

  struct Fail {
    uint32_t type, address, bytes;
    uint16_t status;
    const char *result;
  } fails[] = {
      {0, 0x1FFFE, 4, 0x02, "error"},    // past the part
      {4, 0x20000, 1, 0x02, "error"},
      {5, 0, 8, 0x02, "error"},          // a cycle type the controller lacks
      {2, 0x10000, 4, 0x04, "access-error"},  // the BIOS region while BIOS Guard owns it
      {3, 0x1F000, 1, 0x04, "access-error"},
      {4, 0x10000, 1, 0x04, "access-error"},
      {2, 0x0FFFC, 4, 0x01, "done"},     // below it
  };
  f->biosWriteProtected = true;
  for (const Fail &c : fails) {
    EXPECT_EQ(Cycle(m, c.type, c.address, c.bytes), c.status) << c.type << " " << std::hex << c.address;
    EXPECT_EQ(f->cycles.back().result, c.result);
  }
}

TEST(SpiFlash, ErrorAndStuckControllers) {
  emu::Machine m;
  emu::SpiFlashConfig cfg;
  cfg.cycle = emu::SpiFlashConfig::Cycle::kError;
  emu::AddSpiFlash(m, cfg);
  EXPECT_EQ(Cycle(m, 6, 0, 3), 0x02);
  EXPECT_EQ(m.Hw().MmioRead(kBase + 0x10, 4), 0u);

  emu::Machine s;
  cfg.cycle = emu::SpiFlashConfig::Cycle::kStuck;
  emu::SpiFlashModel *f = emu::AddSpiFlash(s, cfg);
  EXPECT_EQ(Cycle(s, 6, 0, 3), 0x20);
  EXPECT_EQ(s.Hw().MmioRead(kBase + 0x04, 2), 0x20u);  // still in progress; the W1C write changed nothing
  EXPECT_EQ(f->cycles.back().result, "stuck");
}

TEST(SpiFlash, MalformedDescriptionsAreRefusedWithTheirPath) {
  struct Case {
    const char *json, *path, *reason;
  } cases[] = {
      {R"J({"spi_flash": {"jedec_id": "0x1000000"}})J", "$.spi_flash.jedec_id", ""},
      {R"J({"spi_flash": {"size": "6000"}})J", "$.spi_flash.size", "4 KiB"},
      {R"J({"spi_flash": {"size": "256 MiB"}})J", "$.spi_flash.size", ""},
      {R"J({"spi_flash": {"size": "4 KiB", "image": {"size": 4097, "set": {}}}})J", "$.spi_flash.image", "more than"},
      {R"J({"spi_flash": {"bios_region": {"base": "0x800", "limit": "0xFFFFFF"}}})J", "$.spi_flash.bios_region.base",
       "4 KiB"},
      {R"J({"spi_flash": {"bios_region": {"base": 0, "limit": "0x7FF"}}})J", "$.spi_flash.bios_region.limit",
       "4 KiB"},
      {R"J({"spi_flash": {"bios_region": {"base": "0x2000", "limit": "0xFFF"}}})J",
       "$.spi_flash.bios_region.limit", "below"},
      {R"J({"spi_flash": {"bios_region": {"base": 0, "limit": "0x1000000"}}})J", "$.spi_flash.bios_region.limit",
       ""},
      {R"J({"spi_flash": {"cycle": "slow"}})J", "$.spi_flash.cycle", "ok, error, stuck"},
      {R"J({"spi_flash": {"sfdp": 1}})J", "$.spi_flash.sfdp", "unknown field"},
      {R"J({"spi_flash": []})J", "$.spi_flash", "object"},
      {R"J({"msrs": [{"index": "0x110", "value": 2}, {"index": 272, "value": 0}]})J", "$.msrs[1].index", "twice"},
      {R"J({"msrs": [{"index": "0x110"}]})J", "$.msrs[0]", "value"},
  };
  for (const Case &c : cases) {
    try {
      ParseMachineDescription(c.json, "t.json", ".");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const DescriptionError &e) {
      EXPECT_EQ(e.path, c.path) << c.json << "\n  " << e.what();
      EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.json << "\n  " << e.what();
    }
  }
  // A PCI function the description puts at 0:31.5 leaves no room for the controller.
  emu::Machine m;
  EXPECT_THROW(FromJson(m, R"J({"pci_root_bridges": [{"uid": 0}], "pci": [{"kind": "function", "device": "0x1F", "function": 5, "class": "0x0C"}],
                                "spi_flash": {}})J"),
               DescriptionError);
}

TEST(SpiFlash, MsrsOfTheDescription) {
  emu::Machine m;
  EXPECT_EQ(m.Hw().Msr(0xCE), emu::kPlatformInfoDefault);  // every machine has it
  ApplyMachineDescription(
      ParseMachineDescription(R"J({"msrs": [{"index": "0xCE", "value": "0x800001400"}, {"index": "0x110", "value": 2}]})J",
                              "t.json", "."),
      m);
  EXPECT_EQ(m.Hw().Msr(0xCE), 0x800001400ull);
  EXPECT_EQ(m.Hw().Msr(0x110), 2u);
}

}  // namespace

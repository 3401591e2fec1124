// The hardware bus: POST codes, CMOS banks, PCI configuration space through both access
// methods, MSRs, MMIO windows, latched registers and what unmapped accesses give.
#include <gtest/gtest.h>

#include "emulator/emu_test_util.h"

namespace {

using emu::Machine;

// Walks a copy of the configuration table's entries and returns the table pointer of the first
// whose GUID matches, or nullptr when there is none, so callers must check the result before using
// it.
HOST_HARDWARE_BUS *Bus(Machine &m) {
  for (const auto &t : std::vector<EFI_CONFIGURATION_TABLE>(
           m.SystemTable()->ConfigurationTable, m.SystemTable()->ConfigurationTable + m.SystemTable()->NumberOfTableEntries))
    if (GuidEqual(t.VendorGuid, gHostHardwareBusGuid)) return static_cast<HOST_HARDWARE_BUS *>(t.VendorTable);
  return nullptr;
}

TEST(HwBus, IsPublishedAsAConfigurationTable) {
  Machine m;
  HOST_HARDWARE_BUS *bus = Bus(m);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->Revision, HOST_HARDWARE_BUS_REVISION);
  // A two-byte write to port 0x80 is kept as one POST code with its width, not split into two
  // bytes.
  bus->IoWrite(0x80, 2, 0x00FB);
  ASSERT_EQ(m.Hw().PostCodes().size(), 1u);
  EXPECT_EQ(m.Hw().PostCodes()[0].value, 0xFBu);
  EXPECT_EQ(m.Hw().PostCodes()[0].width, 2u);
  // The return value is the state before the call: TRUE the first time, FALSE once interrupts are
  // already off.
  EXPECT_EQ(bus->InterruptsSaveAndDisable(), TRUE);
  EXPECT_FALSE(m.Ev().InterruptsEnabled());
  EXPECT_EQ(bus->InterruptsSaveAndDisable(), FALSE);
  bus->InterruptsRestore(TRUE);
  EXPECT_TRUE(m.Ev().InterruptsEnabled());
  bus->CacheWriteBackInvalidate();
  EXPECT_EQ(m.Hw().CacheFlushes(), 1u);
}

TEST(HwBus, CmosBanks) {
  Machine m;
  // Bank 1 is reached through the index/data pair 0x72/0x73, bank 0 through 0x70/0x71.
  m.Hw().SetCmos(1, 3, 0x5A);
  m.Hw().IoWrite(0x72, 1, 3);
  EXPECT_EQ(m.Hw().IoRead(0x73, 1), 0x5Au);
  m.Hw().IoWrite(0x70, 1, 0x80 | 0x10);  // bit 7 is the NMI mask, not part of the index
  m.Hw().IoWrite(0x71, 1, 0x77);
  // The index written was 0x90; without bit 7 it is 0x10. Bank 1 keeps its zero at the same index,
  // so the banks share no storage.
  EXPECT_EQ(m.Hw().Cmos(0, 0x10), 0x77u);
  EXPECT_EQ(m.Hw().Cmos(1, 0x10), 0x00u);
}

TEST(HwBus, PciConfigurationSpace) {
  Machine m;
  emu::PciFunction &f = m.Hw().Pci(0, 0x1F, 5);
  f.config[0] = 0x86, f.config[1] = 0x80, f.config[2] = 0x23, f.config[3] = 0xA3;
  f.writeMask.fill(0);
  // Only the two low bytes of the register at 0x10 accept writes.
  f.writeMask[0x10] = f.writeMask[0x11] = 0xFF;
  std::vector<std::string> writes;
  // The hook sees the value as written, before the mask: the log holds 0xfed1ffff although only
  // 0xffff is stored.
  f.onWrite = [&](uint32_t off, uint32_t w, uint64_t v) { writes.push_back(emu::Hex(off) + "/" + std::to_string(w) + "=" + emu::Hex(v)); };
  // Ports 0xCF8/0xCFC.
  m.Hw().IoWrite(0xCF8, 4, 0x80000000u | (0x1F << 11) | (5 << 8) | 0x00);
  EXPECT_EQ(m.Hw().IoRead(0xCFC, 4), 0xA3238086u);
  // 0xCFE is two bytes into the data port, so it reads the upper half of the selected dword.
  EXPECT_EQ(m.Hw().IoRead(0xCFE, 2), 0xA323u);
  // The memory-mapped window: bus 0, device 31, function 5, register 0x10.
  m.Hw().MmioWrite(0xC00FD010, 4, 0xFED1FFFF);
  // The address is 0xC0000000 + (31 << 15) + (5 << 12) + 0x10.
  EXPECT_EQ(m.Hw().MmioRead(0xC00FD010, 4), 0x0000FFFFu);  // only the writable bytes changed
  EXPECT_EQ(writes, (std::vector<std::string>{"0x10/4=0xfed1ffff"}));
  // No device: all ones.
  EXPECT_EQ(m.Hw().MmioRead(0xC0100000, 4), 0xFFFFFFFFu);
  // Selects device 3 on bus 0, which was never added; the all-ones answer is cut to the access
  // width.
  m.Hw().IoWrite(0xCF8, 4, 0x80000000u | (3 << 11));
  EXPECT_EQ(m.Hw().IoRead(0xCFC, 2), 0xFFFFu);
}

TEST(HwBus, MsrsAndMmioWindows) {
  Machine m;
  m.Hw().SetMsr(0xCE, 1ull << 35);
  EXPECT_EQ(m.Hw().MsrRead(0xCE), 1ull << 35);
  EXPECT_TRUE(m.Diagnostics().empty());
  EXPECT_EQ(m.Hw().MsrRead(0x110), 0u);  // absent: reported
  EXPECT_EQ(m.Diagnostics().size(), 1u);
  uint64_t seen = 0;
  m.Hw().OnMsrWrite(0x1A0, [&](uint64_t v) { seen = v; });
  m.Hw().MsrWrite(0x1A0, 42);
  EXPECT_EQ(seen, 42u);

  // Records what the bus hands a device: offsets relative to the window's base, not absolute
  // addresses.
  struct Regs : emu::MmioDevice {
    std::vector<std::string> log;
    uint64_t Read(uint64_t off, uint32_t w) override {
      log.push_back("r" + emu::Hex(off) + "/" + std::to_string(w));
      return 0x1234;
    }
    void Write(uint64_t off, uint32_t w, uint64_t v) override {
      log.push_back("w" + emu::Hex(off) + "/" + std::to_string(w) + "=" + emu::Hex(v));
    }
  };
  auto regs = std::make_shared<Regs>();
  m.Hw().MapMmio(0xFED00000, 0x1000, regs);
  EXPECT_EQ(m.Hw().MmioRead(0xFED00010, 2), 0x1234u);
  // 0x1FF does not fit one byte, so the device must receive 0xFF.
  m.Hw().MmioWrite(0xFED00FFC, 1, 0x1FF);
  EXPECT_EQ(regs->log, (std::vector<std::string>{"r0x10/2", "w0xffc/1=0xff"}));
  EXPECT_EQ(m.Hw().MmioRead(0xFED01000, 4), 0xFFFFFFFFu);  // past the window
}

TEST(HwBus, LatchedRegisterAndUnmappedPorts) {
  Machine m;
  m.Hw().MapRegister(0x1854, 4, 0x00C08000);
  EXPECT_EQ(m.Hw().IoRead(0x1854, 4), 0x00C08000u);
  // The mask clears bits 22 and 15, which turns 0x00C08000 into 0x00800000.
  m.Hw().IoWrite(0x1854, 4, 0x00C08000u & 0xFFBF7FFFu);
  EXPECT_EQ(m.Hw().IoRead(0x1854, 4), 0x00800000u);
  // Port 0x1856 is byte 2 of the register: 0x00800000 >> 16 is 0x80.
  EXPECT_EQ(m.Hw().IoRead(0x1856, 1), 0x80u);
  EXPECT_EQ(m.Hw().IoRead(0x2F8, 1), 0xFFu);
  // Only the read of 0x2F8 counts; the byte read inside the register is mapped.
  EXPECT_EQ(m.GetTrace().Count("Unmapped"), 1u);
  // Every port access costs virtual time.
  uint64_t t = m.Ev().Now();
  m.Hw().IoRead(0x2F8, 1);
  EXPECT_EQ(m.Ev().Now() - t, m.Hw().Config().portAccessNs);
}

}  // namespace

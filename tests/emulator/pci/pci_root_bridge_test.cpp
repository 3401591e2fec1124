// The PCI root bridge model: configuration space within its buses, DMA mapping and buffers below
// 4 GiB, polling in virtual time, attributes and resource descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/machine.h"
#include "emulator/pci/pci_root_bridge.h"

namespace {

// Exercises the PCI root bridge I/O protocol of the emulated machine as a driver would, then
// compares the answers with what the machine holds behind it. A test builds its own Machine, adds
// a bridge and calls through b->protocol, so tests share no state. Within a test the order counts:
// a mapping or buffer is taken, checked and then released, and the release is itself checked. k4G
// is the first address that 32-bit DMA cannot reach.
constexpr uint64_t k4G = 0x100000000ull;

TEST(PciRootBridgeModel, ConfigurationSpaceWithinTheBridgesBuses) {
  emu::Machine m;
  emu::PciRootBridgeConfig cfg;
  cfg.busFirst = 0;
  cfg.busLast = 0x3F;
  emu::PciRootBridge *b = emu::AddPciRootBridge(m, cfg);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io = &b->protocol;
  m.Hw().Pci(0, 2, 0).config[0x0B] = 0x03;
  m.Hw().Pci(0, 2, 0).config[0x100] = 0x5A;

  UINT8 byte = 0;
  ASSERT_EQ(io->Pci.Read(io, EfiPciWidthUint8, EFI_PCI_ADDRESS(0, 2, 0, 0x0B), 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x03);
  // A register beyond 0xFF goes in the extended register field.
  ASSERT_EQ(io->Pci.Read(io, EfiPciWidthUint8, EFI_PCI_ADDRESS(0, 2, 0, 0) | (0x100ull << 32), 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x5A);
  UINT32 dword = 0x12345678;
  ASSERT_EQ(io->Pci.Write(io, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 2, 0, 0x40), 1, &dword), EFI_SUCCESS);
  EXPECT_EQ(m.Hw().PciRead(0, 2, 0, 0x40, 4), 0x12345678u);
  // FIFO: the same register every time.
  UINT8 fifo[3] = {};
  ASSERT_EQ(io->Pci.Read(io, EfiPciWidthFifoUint8, EFI_PCI_ADDRESS(0, 2, 0, 0x0B), 3, fifo), EFI_SUCCESS);
  // The buffer advances while the register stays at 0x0B; a plain 8-bit read with count 3 would go
  // on to 0x0C and 0x0D.
  EXPECT_EQ(std::vector<UINT8>(fifo, fifo + 3), (std::vector<UINT8>{3, 3, 3}));

  // Each row breaks one limit: the bridge ends at bus 0x3F, devices at 31, functions at 7, and a
  // 4-byte read at 0xFFE would end at 0x1002, beyond 0x1000.
  struct Bad {
    const char *name;
    UINT64 address;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width;
  } bad[] = {
      {"bus of another bridge", EFI_PCI_ADDRESS(0x40, 0, 0, 0), EfiPciWidthUint8},
      {"device 32", EFI_PCI_ADDRESS(0, 32, 0, 0), EfiPciWidthUint8},
      {"function 8", EFI_PCI_ADDRESS(0, 1, 8, 0), EfiPciWidthUint8},
      {"past the 4 KiB space", EFI_PCI_ADDRESS(0, 1, 0, 0) | (0xFFEull << 32), EfiPciWidthUint32},
      {"width out of range", EFI_PCI_ADDRESS(0, 1, 0, 0), EfiPciWidthMaximum},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.name);
    UINT64 value = 0;
    EXPECT_EQ(io->Pci.Read(io, c.width, c.address, 1, &value), EFI_INVALID_PARAMETER);
  }
}

TEST(PciRootBridgeModel, MapBouncesHighBuffersForThirtyTwoBitDevices) {
  emu::Machine m;
  emu::PciRootBridge *b = emu::AddPciRootBridge(m);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io = &b->protocol;
  std::vector<uint8_t> buffer(5000, 0x11);
  // A buffer that ends at or below 4 GiB is already reachable and needs no bounce, so the checks
  // below would not hold.
  if (reinterpret_cast<uint64_t>(buffer.data()) + buffer.size() <= k4G) GTEST_SKIP() << "host heap below 4 GiB";

  UINTN bytes = buffer.size();
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID *mapping = nullptr;
  ASSERT_EQ(io->Map(io, EfiPciOperationBusMasterRead, buffer.data(), &bytes, &device, &mapping), EFI_SUCCESS);
  EXPECT_LT(device + bytes, k4G);
  // Bus master read means the device reads memory, so Map itself has to copy the data into the low
  // buffer. Device addresses double as host pointers here.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(device), buffer.data(), bytes), 0);
  ASSERT_EQ(io->Unmap(io, mapping), EFI_SUCCESS);
  EXPECT_EQ(io->Unmap(io, mapping), EFI_INVALID_PARAMETER);

  ASSERT_EQ(io->Map(io, EfiPciOperationBusMasterWrite, buffer.data(), &bytes, &device, &mapping), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(device), 0x22, bytes);  // the device writes
  ASSERT_EQ(io->Unmap(io, mapping), EFI_SUCCESS);
  // The 0x22 bytes reach the caller's buffer only when Unmap copies them back, and the whole 5000
  // must arrive, so Map may not have shortened bytes.
  EXPECT_EQ(buffer, std::vector<uint8_t>(5000, 0x22));

  // A common buffer is used by both sides at once, which a copy made at Map and Unmap cannot
  // serve.
  EXPECT_EQ(io->Map(io, EfiPciOperationBusMasterCommonBuffer, buffer.data(), &bytes, &device, &mapping),
            EFI_UNSUPPORTED);
  ASSERT_EQ(io->Map(io, EfiPciOperationBusMasterRead64, buffer.data(), &bytes, &device, &mapping), EFI_SUCCESS);
  EXPECT_EQ(device, reinterpret_cast<uint64_t>(buffer.data()));
  EXPECT_EQ(io->Unmap(io, mapping), EFI_SUCCESS);
}

TEST(PciRootBridgeModel, AllocateBufferIsAFirmwareAllocationBelow4GiB) {
  emu::Machine m;
  emu::PciRootBridge *b = emu::AddPciRootBridge(m);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io = &b->protocol;
  size_t before = m.Mem().Outstanding().size();
  VOID *host = nullptr;
  ASSERT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, 2, &host, 0), EFI_SUCCESS);
  // The end is exclusive and may equal 4 GiB, hence the + 1: two pages starting at 0xFFFFE000
  // still pass.
  EXPECT_LT(reinterpret_cast<uint64_t>(host) + 2 * EFI_PAGE_SIZE, k4G + 1);
  ASSERT_EQ(m.Mem().Outstanding().size(), before + 1);
  EXPECT_EQ(m.Mem().Outstanding().back().service, "PciRootBridgeIo.AllocateBuffer");
  ASSERT_EQ(io->FreeBuffer(io, 2, host), EFI_SUCCESS);
  EXPECT_EQ(m.Mem().Outstanding().size(), before);

  EXPECT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiLoaderData, 1, &host, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->AllocateBuffer(io, AllocateAddress, EfiBootServicesData, 1, &host, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->AllocateBuffer(io, AllocateAnyPages, EfiBootServicesData, 1, &host, EFI_PCI_ATTRIBUTE_VGA_IO),
            EFI_UNSUPPORTED);
}

TEST(PciRootBridgeModel, PollWaitsInVirtualTimeAndTimesOut) {
  emu::Machine m;
  emu::PciRootBridge *b = emu::AddPciRootBridge(m);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io = &b->protocol;
  m.Hw().MapRegister(0x600, 1, 0x05);
  UINT64 result = 0;
  EXPECT_EQ(io->PollIo(io, EfiPciWidthUint8, 0x600, 0x0F, 0x05, 0, &result), EFI_SUCCESS);
  EXPECT_EQ(result, 0x05u);
  uint64_t start = m.Ev().Now();
  // 0x05 & 0x0F stays 5 and never equals 7, so only the delay can end the poll: 1000 units of 100
  // ns are 100,000 ns on the virtual clock.
  EXPECT_EQ(io->PollIo(io, EfiPciWidthUint8, 0x600, 0x0F, 0x07, 1000, &result), EFI_TIMEOUT);  // 100 us
  EXPECT_GE(m.Ev().Now() - start, 100'000u);
  EXPECT_EQ(io->PollIo(io, EfiPciWidthUint8, 0x600, 0x0F, 0x07, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST(PciRootBridgeModel, AttributesAndResourceDescriptors) {
  emu::Machine m;
  emu::PciRootBridgeConfig cfg;
  cfg.uid = 2;
  cfg.busFirst = 0x80;
  cfg.busLast = 0x9F;
  emu::PciRootBridge *b = emu::AddPciRootBridge(m, cfg);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io = &b->protocol;

  UINT64 supports = 0, attributes = 1;
  ASSERT_EQ(io->GetAttributes(io, &supports, &attributes), EFI_SUCCESS);
  EXPECT_EQ(supports, cfg.supports);
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(io->GetAttributes(io, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->SetAttributes(io, EFI_PCI_ATTRIBUTE_VGA_IO, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(io->SetAttributes(io, EFI_PCI_ATTRIBUTE_MEMORY_CACHED, nullptr, nullptr), EFI_UNSUPPORTED);

  VOID *resources = nullptr;
  ASSERT_EQ(io->Configuration(io, &resources), EFI_SUCCESS);
  const auto *d = static_cast<const uint8_t *>(resources);
  std::vector<std::pair<uint8_t, uint64_t>> seen;  // resource type, minimum
  // ACPI QWORD address space descriptors start with 0x8A and the end tag with 0x79. Bytes 1 and 2
  // hold the length after the 3-byte header, so a length of 0x2B advances d by 46.
  while (d[0] == 0x8A) {
    uint64_t min = 0;
    std::memcpy(&min, d + 14, 8);
    seen.emplace_back(d[3], min);
    d += 3 + (d[1] | (d[2] << 8));
  }
  EXPECT_EQ(d[0], 0x79);
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint64_t>>{{2, 0x80}, {1, cfg.ioBase}, {0, cfg.memBase}}));

  // The handle carries PciRoot(2).
  EXPECT_EQ(b->path, emu::Dp({emu::DpPciRoot(2)}));
  // LocateDevicePath moves the pointer it is given past the matched part, so it gets a local one
  // and b->path stays as it is.
  auto *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(emu::DpPtr(b->path));
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(m.BootServices()->LocateDevicePath(&gEfiPciRootBridgeIoProtocolGuid, &path, &found), EFI_SUCCESS);
  EXPECT_EQ(found, b->handle);
}

}  // namespace

// The PCI bus model: enumeration through the root bridge, PCI I/O over the shared configuration
// space, attributes, BARs and DMA, all started through ConnectController.
#include "emulator/pci_machine.h"

namespace {

// Checks which child handles the bus driver creates and removes, and how each child's PCI I/O
// protocol acts on the emulated hardware. Functions are added to a fresh PciMachine first, because
// enumeration happens when the root bridge handle is connected; the child is then looked up by
// bus, device and function. Results are often checked from a second side, through raw
// configuration reads, ports or a register stub, so that a protocol answer has to agree with the
// hardware state. The last test stays with the model and checks which function descriptions it
// refuses.
TEST(PciBus, EnumeratesThroughTheRootBridgeHonouringTheRemainingPath) {
  struct Case {
    const char *name;
    // Holds at most one path. The vector keeps "no path" apart from a path that is only an end
    // node: the first creates everything, the second nothing.
    std::vector<emu::DevicePath> remaining;  // empty: NULL
    // Compared in order, so a bridge has to come directly before the functions behind it.
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"NULL creates every function, behind the bridge too",
       {},
       {"PciRoot(0x0)/Pci(0x2,0x0)", "PciRoot(0x0)/Pci(0x1C,0x0)", "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)",
        "PciRoot(0x0)/Pci(0x1F,0x0)", "PciRoot(0x0)/Pci(0x1F,0x3)"}},
      {"one node creates one function", {DpPci(0x1F, 3)}, {"PciRoot(0x0)/Pci(0x1F,0x3)"}},
      {"a path through the bridge creates both",
       {Dp({DpPci(0x1C, 0), DpPci(0, 0)})},
       {"PciRoot(0x0)/Pci(0x1C,0x0)", "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)"}},
      {"an absent function creates nothing", {DpPci(0x05, 0)}, {}},
      {"the end node creates nothing", {emu::DpEnd()}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PciMachine pm;
    emu::AddPciDevice(pm.m, Function(0, 2, 0, PCI_CLASS_DISPLAY));
    auto bridge = Function(0, 0x1C, 0, PCI_CLASS_BRIDGE);
    bridge.bridge = true;
    // The function added on bus 1 below is reached only through this number, which gives it the
    // path Pci(0x1C,0x0)/Pci(0x0,0x0).
    bridge.secondaryBus = 1;
    emu::AddPciDevice(pm.m, bridge);
    emu::AddPciDevice(pm.m, Function(1, 0, 0, PCI_CLASS_NETWORK));
    auto lpc = Function(0, 0x1F, 0, PCI_CLASS_BRIDGE);
    // PCI scans look past function 0 only when its header has the multi-function bit, so 0x1F
    // function 3 depends on this.
    lpc.multiFunction = true;
    emu::AddPciDevice(pm.m, lpc);
    emu::AddPciDevice(pm.m, Function(0, 0x1F, 3, 0x04));
    emu::DevicePath remaining = c.remaining.empty() ? emu::DevicePath{} : Dp({c.remaining[0]});
    // Success is expected even where no child results; only the path list below tells the cases
    // apart.
    EXPECT_EQ(pm.Connect(pm.root->handle, c.remaining.empty() ? nullptr : &remaining), EFI_SUCCESS);
    EXPECT_EQ(pm.PciIoPaths(), c.expected);
  }
}

TEST(PciBus, StartedAgainCreatesOnlyTheMissingChildrenAndStopRemovesThem) {
  PciMachine pm;
  emu::AddPciDevice(pm.m, Function(0, 2, 0, PCI_CLASS_DISPLAY));
  emu::AddPciDevice(pm.m, Function(0, 3, 0, PCI_CLASS_NETWORK));
  emu::DevicePath first = Dp({DpPci(2, 0)});
  ASSERT_EQ(pm.Connect(pm.root->handle, &first), EFI_SUCCESS);
  ASSERT_EQ(pm.PciIoPaths().size(), 1u);
  // The second start has no remaining path, so it fills in device 3. Device 2 already has its
  // child and must not appear twice in the list below.
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EXPECT_EQ(pm.PciIoPaths(), (std::vector<std::string>{"PciRoot(0x0)/Pci(0x2,0x0)", "PciRoot(0x0)/Pci(0x3,0x0)"}));
  emu::PciIoDevice *d = emu::FindPciIoDevice(pm.m, 0, 2, 0);
  ASSERT_NE(d, nullptr);
  // Taken while the child exists, because the pointer is used again after the stop. The model
  // therefore has to keep this storage alive once the child is gone and answer calls on it with an
  // error.
  EFI_PCI_IO_PROTOCOL *stale = &d->pciIo;
  EXPECT_EQ(pm.Bs()->DisconnectController(pm.root->handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(pm.PciIoPaths().empty());
  uint16_t vendor = 0;
  EXPECT_EQ(stale->Pci.Read(stale, EfiPciIoWidthUint16, 0, 1, &vendor), EFI_DEVICE_ERROR);
}

TEST(PciIo, ConfigurationSpaceIsTheOneTheRootBridgeAndThePortsSee) {
  PciMachine pm;
  auto cfg = Function(0, 4, 0, PCI_CLASS_SERIAL);
  cfg.vendorId = 0x1AF4;
  cfg.deviceId = 0x1041;
  cfg.subClass = PCI_CLASS_SERIAL_USB;
  cfg.progIf = 0x30;
  emu::AddPciDevice(pm.m, cfg);
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL *io = &emu::FindPciIoDevice(pm.m, 0, 4, 0)->pciIo;

  uint32_t ids = 0;
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0, 1, &ids), EFI_SUCCESS);
  // The vendor ID is the low half and the device ID the high half: 0x1041 << 16 | 0x1AF4.
  EXPECT_EQ(ids, 0x10411AF4u);
  uint8_t cls[3] = {};
  // The class code is stored lowest byte first: programming interface, subclass, then base class.
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, cls), EFI_SUCCESS);
  EXPECT_EQ(cls[0], 0x30);
  EXPECT_EQ(cls[1], PCI_CLASS_SERIAL_USB);
  EXPECT_EQ(cls[2], PCI_CLASS_SERIAL);

  // A command register write through PCI I/O reads back through ports 0xCF8/0xCFC; the
  // identity registers do not take writes.
  uint16_t command = 0x0006;
  ASSERT_EQ(io->Pci.Write(io, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command), EFI_SUCCESS);
  // Bit 31 enables the access, the device number sits at bit 11 and the register offset in the low
  // bits: device 4, register 4 gives 0x80002004.
  pm.m.Hw().IoWrite(0xCF8, 4, 0x80000000u | (4u << 11) | PCI_COMMAND_OFFSET);
  EXPECT_EQ(pm.m.Hw().IoRead(0xCFC, 2), 0x0006u);
  uint16_t vendor = 0xBEEF;
  // The status is left unchecked; what counts is that the vendor ID read below is unchanged.
  io->Pci.Write(io, EfiPciIoWidthUint16, 0, 1, &vendor);
  EXPECT_EQ(pm.m.Hw().PciRead(0, 4, 0, 0, 2), 0x1AF4u);

  struct Bad {
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    UINT32 offset;
    UINTN count;
    EFI_STATUS expected;
  };
  // The space is 0x1000 bytes. Two dwords at 0xFFC would end at 0x1004, and 0x1000 is already the
  // first byte outside. The last entry is the enum's end marker, not a width, hence the different
  // status.
  for (const Bad &b : {Bad{EfiPciIoWidthUint32, 0xFFC, 2, EFI_UNSUPPORTED}, Bad{EfiPciIoWidthUint8, 0x1000, 1, EFI_UNSUPPORTED},
                       Bad{EfiPciIoWidthMaximum, 0, 1, EFI_INVALID_PARAMETER}}) {
    uint64_t sink[2] = {};
    EXPECT_EQ(io->Pci.Read(io, b.width, b.offset, b.count, sink), b.expected) << b.offset;
  }
  // Starting from 9, which is none of the expected values, shows that all four outputs are really
  // written.
  UINTN seg = 9, bus = 9, dev = 9, fn = 9;
  ASSERT_EQ(io->GetLocation(io, &seg, &bus, &dev, &fn), EFI_SUCCESS);
  EXPECT_EQ((std::vector<UINTN>{seg, bus, dev, fn}), (std::vector<UINTN>{0, 0, 4, 0}));
}

TEST(PciIo, AttributesFollowTheSupportedSetAndTheCommandRegister) {
  PciMachine pm;
  auto cfg = Function(0, 2, 0, PCI_CLASS_DISPLAY);
  cfg.embedded = true;
  emu::AddPciDevice(pm.m, cfg);
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL *io = &emu::FindPciIoDevice(pm.m, 0, 2, 0)->pciIo;
  UINT64 attrs = 0, supports = 0;
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attrs), EFI_SUCCESS);
  // Only the embedded bit is set after the connect: I/O, memory and bus mastering start out
  // disabled.
  EXPECT_EQ(attrs, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE));
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSupported, 0, &supports), EFI_SUCCESS);
  EXPECT_EQ(supports & (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER),
            static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                EFI_PCI_IO_ATTRIBUTE_BUS_MASTER));

  // Memory is command bit 1 and bus master bit 2, so the register becomes 0x2 | 0x4 = 0x6.
  // Disabling bus master below clears just its own bit and leaves 0x2.
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable,
                           EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(pm.m.Hw().PciRead(0, 2, 0, PCI_COMMAND_OFFSET, 2), 0x6u);
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(pm.m.Hw().PciRead(0, 2, 0, PCI_COMMAND_OFFSET, 2), 0x2u);
  io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attrs);
  EXPECT_EQ(attrs, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_MEMORY));

  // The embedded bit is the device's own; unsupported bits and bad operations are refused.
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE, nullptr),
            EFI_UNSUPPORTED);
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_VGA_IO, nullptr),
            EFI_UNSUPPORTED);
  // Get has nowhere to put its answer without a result pointer, while Enable, Disable and Set
  // accept null.
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationMaximum, 0, &attrs), EFI_INVALID_PARAMETER);
  // Set replaces where Enable adds: memory, still on from above, goes off because the mask lacks
  // it. The embedded bit stays although the mask lacks it too.
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSet, EFI_PCI_IO_ATTRIBUTE_IO, nullptr), EFI_SUCCESS);
  io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attrs);
  EXPECT_EQ(attrs, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_IO));
}

// A device register that counts its accesses.
struct CountingRegisters : emu::MmioDevice {
  // The offset is part of the value, so a reader can tell which register was reached: 0x3FFC reads
  // as 0xA5003FFC.
  uint64_t Read(uint64_t offset, uint32_t) override {
    reads++;
    return 0xA5000000u | offset;
  }
  void Write(uint64_t offset, uint32_t, uint64_t value) override { writes.push_back({offset, value}); }
  int reads = 0;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
};

TEST(PciIo, BarsReachTheirDevicesWithinTheirRanges) {
  PciMachine pm;
  auto regs = std::make_shared<CountingRegisters>();
  auto cfg = Function(0, 3, 0, PCI_CLASS_NETWORK);
  emu::PciBarConfig mem64;
  mem64.kind = emu::PciBarConfig::Kind::kMem64;
  mem64.size = 0x4000;
  // The test keeps its own reference to the stub so it can inspect the recorded writes later.
  mem64.mmio = regs;
  emu::PciBarConfig io;
  io.kind = emu::PciBarConfig::Kind::kIo;
  io.size = 0x20;
  cfg.bars = {mem64, io};
  // The returned spec carries the register index and base address given to each BAR; the checks
  // below use these instead of fixed addresses.
  const emu::PciFunctionSpec *def = emu::AddPciDevice(pm.m, cfg);
  ASSERT_EQ(def->bars.size(), 2u);
  EXPECT_EQ(def->bars[0].index, 0);
  EXPECT_EQ(def->bars[1].index, 2);  // the 64-bit BAR takes registers 0 and 1
  // The low four bits of a memory BAR are flags, so they are masked off, and only the lower half
  // of the 64-bit base is in this register.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 3, 0, 0x10, 4) & ~0xFu, def->bars[0].base & 0xFFFFFFF0u);
  // Bit 0 clear means memory and bits 2:1 = 10b mean 64-bit, together 0x4. The mask leaves out bit
  // 3, the prefetchable flag.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 3, 0, 0x10, 4) & 0x7u, 0x4u);
  // BAR index 2 lies at 0x10 + 2 * 4 = 0x18, and bit 0 marks it as I/O space.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 3, 0, 0x18, 4), def->bars[1].base | 1u);

  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL *p = &emu::FindPciIoDevice(pm.m, 0, 3, 0)->pciIo;
  uint32_t v = 0;
  // The last dword that fits: 0x3FFC + 4 = 0x4000, the BAR's size.
  ASSERT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 0, 0x3FFC, 1, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0xA5003FFCu);
  uint32_t w = 0x12345678;
  ASSERT_EQ(p->Mem.Write(p, EfiPciIoWidthUint32, 0, 0x10, 1, &w), EFI_SUCCESS);
  ASSERT_EQ(regs->writes.size(), 1u);
  EXPECT_EQ(regs->writes[0], (std::pair<uint64_t, uint64_t>{0x10, 0x12345678}));
  // Starts inside the BAR but ends at 0x4002, so the whole access has to fit, not just its first
  // byte.
  EXPECT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 0, 0x3FFE, 1, &v), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 2, 0, 1, &v), EFI_UNSUPPORTED);  // an I/O BAR
  EXPECT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 5, 0, 1, &v), EFI_UNSUPPORTED);  // no BAR
  uint8_t b = 0x5A;
  ASSERT_EQ(p->Io.Write(p, EfiPciIoWidthUint8, 2, 0x1F, 1, &b), EFI_SUCCESS);
  // Cleared so that the 0x5A seen below must come from the port and not from the variable.
  b = 0;
  ASSERT_EQ(p->Io.Read(p, EfiPciIoWidthUint8, 2, 0x1F, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(pm.m.Hw().IoRead(static_cast<uint16_t>(def->bars[1].base + 0x1F), 1), 0x5Au);

  UINT64 supports = 0;
  VOID *resources = nullptr;
  // The result is an ACPI resource list: a 46-byte QWORD address space descriptor (tag 0x8A)
  // followed by the end tag 0x79. The minimum address is at offset 14 and the length at 38,
  // neither aligned for 8 bytes, hence the memcpy. The caller frees the list.
  ASSERT_EQ(p->GetBarAttributes(p, 0, &supports, &resources), EFI_SUCCESS);
  const auto *d = static_cast<const uint8_t *>(resources);
  uint64_t min = 0, len = 0;
  std::memcpy(&min, d + 14, 8);
  std::memcpy(&len, d + 38, 8);
  EXPECT_EQ(d[0], 0x8A);
  EXPECT_EQ(min, def->bars[0].base);
  EXPECT_EQ(len, 0x4000u);
  EXPECT_EQ(d[46], 0x79);
  pm.Bs()->FreePool(resources);
  // Index 1 is the upper half of the 64-bit BAR 0, so it does not count as a BAR.
  EXPECT_EQ(p->GetBarAttributes(p, 1, &supports, nullptr), EFI_UNSUPPORTED);
  // 0x3000 + 0x2000 = 0x5000 runs past the 0x4000-byte BAR; with length 0x1000 the range ends
  // exactly at its limit and is accepted.
  UINT64 offset = 0x3000, length = 0x2000;
  EXPECT_EQ(p->SetBarAttributes(p, 0, 0, &offset, &length), EFI_UNSUPPORTED);
  length = 0x1000;
  EXPECT_EQ(p->SetBarAttributes(p, EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE, 0, &offset, &length), EFI_SUCCESS);
}

TEST(PciIo, DmaGoesThroughTheRootBridge) {
  PciMachine pm;
  emu::AddPciDevice(pm.m, Function(0, 3, 0, PCI_CLASS_NETWORK));
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL *p = &emu::FindPciIoDevice(pm.m, 0, 3, 0)->pciIo;
  VOID *buffer = nullptr;
  ASSERT_EQ(p->AllocateBuffer(p, AllocateAnyPages, EfiBootServicesData, 1, &buffer, 0), EFI_SUCCESS);
  // With no attributes requested, the page has to lie below 4 GiB.
  EXPECT_LT(reinterpret_cast<uint64_t>(buffer) + 0x1000, 0x100000000ull);
  UINTN bytes = 0x100;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID *mapping = nullptr;
  ASSERT_EQ(p->Map(p, EfiPciIoOperationBusMasterRead, buffer, &bytes, &device, &mapping), EFI_SUCCESS);
  // The bus address equals the host address, so mapping this buffer does not move it.
  EXPECT_EQ(device, reinterpret_cast<uint64_t>(buffer));
  EXPECT_EQ(p->Unmap(p, mapping), EFI_SUCCESS);
  EXPECT_EQ(p->Map(p, EfiPciIoOperationMaximum, buffer, &bytes, &device, &mapping), EFI_INVALID_PARAMETER);
  // Passes the same variable that still holds the allocated page. The FreeBuffer below relies on a
  // refused allocation leaving it unchanged.
  EXPECT_EQ(p->AllocateBuffer(p, AllocateAnyPages, EfiBootServicesData, 1, &buffer, EFI_PCI_IO_ATTRIBUTE_IO),
            EFI_UNSUPPORTED);
  EXPECT_EQ(p->FreeBuffer(p, 1, buffer), EFI_SUCCESS);
}

TEST(PciModel, RefusesBadDescriptions) {
  PciMachine pm;
  auto pow = Function(0, 1, 0, 0);
  // 0x3000 is not a power of two, which a BAR size has to be.
  pow.bars = {emu::PciBarConfig{emu::PciBarConfig::Kind::kMem32, 0x3000, false, nullptr, nullptr}};
  EXPECT_THROW(emu::AddPciDevice(pm.m, pow), std::invalid_argument);
  auto many = Function(0, 1, 0, 0);
  // Each 64-bit BAR takes two registers, so four need eight, and a function header has six.
  many.bars.assign(4, emu::PciBarConfig{emu::PciBarConfig::Kind::kMem64, 0x1000, false, nullptr, nullptr});
  EXPECT_THROW(emu::AddPciDevice(pm.m, many), std::invalid_argument);
  // Uses the same location as the two refused functions, so this passes only if a refusal
  // registers nothing. The repeat after it is refused as a duplicate.
  emu::AddPciDevice(pm.m, Function(0, 1, 0, 0));
  EXPECT_THROW(emu::AddPciDevice(pm.m, Function(0, 1, 0, 0)), std::invalid_argument);
}

}  // namespace

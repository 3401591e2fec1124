// The PCI bus model (enumeration through the root bridge, PCI I/O over the shared configuration
// space, attributes, BARs), display controllers with graphics output, USB host controllers with
// their devices and the keyboard, and the console drivers that publish the console device
// variables, all started through ConnectController.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/console/console_drivers.h"
#include "emulator/console/display.h"
#include "emulator/console/usb.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/platform/pci_root_bridge.h"
#include "emulator/machine.h"
#include "emulator/services_internal.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/usb_io.h"

namespace {

using emu::Dp;
using emu::DpPci;
using emu::DpPciRoot;

// These are the attributes expected on the published device lists. SetGlobal adds the non-volatile
// bit for the variables that a test sets up itself.
constexpr uint32_t kGlobalVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A machine with one root bridge (PciRoot(0), bus 0).
struct PciMachine {
  // Members are constructed before this body runs, so m is ready here although it is declared
  // further down. Tests add their PCI functions after this and before the first Connect.
  PciMachine() { root = emu::AddPciRootBridge(m); }
  EFI_BOOT_SERVICES *Bs() { return m.BootServices(); }
  // A null remaining path reaches the service as NULL, which asks for every child, while a path
  // narrows the request. The cast only drops const, because the protocol type takes a mutable
  // pointer.
  EFI_STATUS Connect(EFI_HANDLE h, const emu::DevicePath *remaining = nullptr, bool recursive = false) {
    return Bs()->ConnectController(
        h, nullptr,
        remaining ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(remaining->data())) : nullptr,
        recursive);
  }
  // Gives the text of each PCI I/O handle's device path in the order the handle buffer lists them.
  // Callers compare whole vectors, so a change in that order fails them as well.
  std::vector<std::string> PciIoPaths() {
    std::vector<std::string> out;
    UINTN n = 0;
    EFI_HANDLE *hs = nullptr;
    // The lookup fails when no handle carries the protocol, so an empty result is also how a test
    // sees that all children are gone.
    if (EFI_ERROR(Bs()->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &n, &hs))) return out;
    for (UINTN i = 0; i < n; i++) {
      void *dp = nullptr;
      Bs()->HandleProtocol(hs[i], &gEfiDevicePathProtocolGuid, &dp);
      out.push_back(emu::DpText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp)));
    }
    Bs()->FreePool(hs);
    return out;
  }
  // Builds a multi-instance device path. Each instance loses its own end node and gets a new one:
  // 7F 01 04 00 between instances, 7F FF 04 00 after the last. For two paths the first therefore
  // ends in 01 and the second in FF.
  void SetGlobal(const std::u16string &name, const std::vector<emu::DevicePath> &instances) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < instances.size(); i++) {
      // The four bytes cut off are the end node, so every path passed in must be complete. A path
      // shorter than four bytes would put the iterator before the beginning.
      emu::DevicePath body(instances[i].begin(), instances[i].end() - 4);
      bytes.insert(bytes.end(), body.begin(), body.end());
      uint8_t end[4] = {0x7F, static_cast<uint8_t>(i + 1 == instances.size() ? 0xFF : 0x01), 4, 0};
      bytes.insert(bytes.end(), end, end + 4);
    }
    m.SetVariable(name, gEfiGlobalVariableGuid, EFI_VARIABLE_NON_VOLATILE | kGlobalVolatile, bytes);
  }
  emu::Machine m;
  emu::PciRootBridge *root = nullptr;
};

// Sets only the address and base class. A test changes the other fields on the returned copy
// before it adds the device.
emu::PciDeviceConfig Function(uint8_t bus, uint8_t dev, uint8_t fn, uint8_t baseClass) {
  emu::PciDeviceConfig c;
  c.bus = bus;
  c.device = dev;
  c.function = fn;
  c.baseClass = baseClass;
  return c;
}

// Each case gets a fresh machine with five functions on two buses and compares the functions that
// one connect creates. The connect succeeds even where nothing is created, so the list of paths is
// what tells the cases apart.
TEST(PciBus, EnumeratesThroughTheRootBridgeHonouringTheRemainingPath) {
  struct Case {
    const char *name;
    std::vector<emu::DevicePath> remaining;  // empty: NULL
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
    // The secondary bus number ties the bridge to the network function added on bus 1 below, whose
    // path therefore runs through Pci(0x1C,0x0).
    bridge.secondaryBus = 1;
    emu::AddPciDevice(pm.m, bridge);
    emu::AddPciDevice(pm.m, Function(1, 0, 0, PCI_CLASS_NETWORK));
    auto lpc = Function(0, 0x1F, 0, PCI_CLASS_BRIDGE);
    // PCI enumeration looks at functions 1 to 7 of a device only when function 0 sets the
    // multi-function bit. Function 3 of device 0x1F, added next, depends on it.
    lpc.multiFunction = true;
    emu::AddPciDevice(pm.m, lpc);
    emu::AddPciDevice(pm.m, Function(0, 0x1F, 3, 0x04));
    // A case holds at most one path, and only the first element is used. An empty vector stands
    // for NULL, which is different from a path consisting of just the end node: the former creates
    // all functions, the latter none.
    emu::DevicePath remaining = c.remaining.empty() ? emu::DevicePath{} : Dp({c.remaining[0]});
    EXPECT_EQ(pm.Connect(pm.root->handle, c.remaining.empty() ? nullptr : &remaining), EFI_SUCCESS);
    EXPECT_EQ(pm.PciIoPaths(), c.expected);
  }
}

// The first connect names device 2 only, and the second has no remaining path and must add device
// 3 alone. If it created device 2 again, the exact comparison would see a third entry.
TEST(PciBus, StartedAgainCreatesOnlyTheMissingChildrenAndStopRemovesThem) {
  PciMachine pm;
  emu::AddPciDevice(pm.m, Function(0, 2, 0, PCI_CLASS_DISPLAY));
  emu::AddPciDevice(pm.m, Function(0, 3, 0, PCI_CLASS_NETWORK));
  emu::DevicePath first = Dp({DpPci(2, 0)});
  ASSERT_EQ(pm.Connect(pm.root->handle, &first), EFI_SUCCESS);
  ASSERT_EQ(pm.PciIoPaths().size(), 1u);
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EXPECT_EQ(pm.PciIoPaths(), (std::vector<std::string>{"PciRoot(0x0)/Pci(0x2,0x0)", "PciRoot(0x0)/Pci(0x3,0x0)"}));
  emu::PciIoDevice *d = emu::FindPciIoDevice(pm.m, 0, 2, 0);
  ASSERT_NE(d, nullptr);
  // The interface pointer is kept across the disconnect on purpose, so the test relies on the
  // device object outliving the removal of its handle.
  EFI_PCI_IO_PROTOCOL *stale = &d->pciIo;
  // With a null driver and a null child, the call stops every driver on the root bridge and so
  // takes away all the children at once.
  EXPECT_EQ(pm.Bs()->DisconnectController(pm.root->handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(pm.PciIoPaths().empty());
  uint16_t vendor = 0;
  // An interface whose device was stopped must answer with an error instead of reaching
  // configuration space.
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
  // The vendor is the low half of the first register and the device the high half, so 0x1041 and
  // 0x1AF4 read as 0x10411AF4.
  EXPECT_EQ(ids, 0x10411AF4u);
  uint8_t cls[3] = {};
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, cls), EFI_SUCCESS);
  // The class code lies in ascending order of significance: programming interface, subclass, then
  // base class.
  EXPECT_EQ(cls[0], 0x30);
  EXPECT_EQ(cls[1], PCI_CLASS_SERIAL_USB);
  EXPECT_EQ(cls[2], PCI_CLASS_SERIAL);

  // A command register write through PCI I/O reads back through ports 0xCF8/0xCFC; the
  // identity registers do not take writes.
  uint16_t command = 0x0006;
  ASSERT_EQ(io->Pci.Write(io, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command), EFI_SUCCESS);
  // The address word has the enable bit at 31, the device number from bit 11 and the register in
  // the low byte. Device 4 and register 4 give 0x80002004, and the data is then read at 0xCFC.
  pm.m.Hw().IoWrite(0xCF8, 4, 0x80000000u | (4u << 11) | PCI_COMMAND_OFFSET);
  EXPECT_EQ(pm.m.Hw().IoRead(0xCFC, 2), 0x0006u);
  uint16_t vendor = 0xBEEF;
  io->Pci.Write(io, EfiPciIoWidthUint16, 0, 1, &vendor);
  // The vendor is read through the hardware model and not through PCI I/O, so a write that was
  // merely hidden from the protocol would still show up here.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 4, 0, 0, 2), 0x1AF4u);

  struct Bad {
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    UINT32 offset;
    UINTN count;
    EFI_STATUS expected;
  };
  // Configuration space is 0x1000 bytes long. Two dwords from 0xFFC end at 0x1004, so the whole
  // span counts and not just its start, and 0x1000 is the first offset outside.
  for (const Bad &b : {Bad{EfiPciIoWidthUint32, 0xFFC, 2, EFI_UNSUPPORTED}, Bad{EfiPciIoWidthUint8, 0x1000, 1, EFI_UNSUPPORTED},
                       Bad{EfiPciIoWidthMaximum, 0, 1, EFI_INVALID_PARAMETER}}) {
    uint64_t sink[2] = {};
    EXPECT_EQ(io->Pci.Read(io, b.width, b.offset, b.count, sink), b.expected) << b.offset;
  }
  // The values start at 9 so that the expected zeros prove that the call wrote them.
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
  // Nothing has been enabled yet, so Get reports only the bit that comes from the embedded flag of
  // the configuration.
  EXPECT_EQ(attrs, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE));
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSupported, 0, &supports), EFI_SUCCESS);
  EXPECT_EQ(supports & (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER),
            static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                EFI_PCI_IO_ATTRIBUTE_BUS_MASTER));

  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable,
                           EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  // Memory decoding is bit 1 of the command register and bus mastering is bit 2, which together
  // give 0x6. Disabling bus mastering below leaves 0x2.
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
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationMaximum, 0, &attrs), EFI_INVALID_PARAMETER);
  // Set replaces the enabled attributes where Enable adds to them. Memory, still on from before,
  // goes off and I/O comes on, while the embedded bit stays although the request does not name it.
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSet, EFI_PCI_IO_ATTRIBUTE_IO, nullptr), EFI_SUCCESS);
  io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attrs);
  EXPECT_EQ(attrs, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_IO));
}

// A device register that counts its accesses.
struct CountingRegisters : emu::MmioDevice {
  // The offset is part of the value, so a test can tell which register was reached: offset 0x3FFC
  // reads as 0xA5003FFC.
  uint64_t Read(uint64_t offset, uint32_t) override {
    reads++;
    return 0xA5000000u | offset;
  }
  // Records offset and value in order of arrival, without the width.
  void Write(uint64_t offset, uint32_t, uint64_t value) override { writes.push_back({offset, value}); }
  int reads = 0;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
};

// Covers a 64-bit memory BAR backed by a device and an I/O BAR with no device attached, first in
// the configuration registers and then through PCI I/O.
TEST(PciIo, BarsReachTheirDevicesWithinTheirRanges) {
  PciMachine pm;
  auto regs = std::make_shared<CountingRegisters>();
  auto cfg = Function(0, 3, 0, PCI_CLASS_NETWORK);
  emu::PciBarConfig mem64;
  mem64.kind = emu::PciBarConfig::Kind::kMem64;
  mem64.size = 0x4000;
  mem64.mmio = regs;
  emu::PciBarConfig io;
  io.kind = emu::PciBarConfig::Kind::kIo;
  io.size = 0x20;
  cfg.bars = {mem64, io};
  const emu::PciFunctionSpec *def = emu::AddPciDevice(pm.m, cfg);
  ASSERT_EQ(def->bars.size(), 2u);
  // The index is the number of the BAR's first register, not its place in the configured list. PCI
  // I/O calls below use this number, so the second BAR is addressed as 2.
  EXPECT_EQ(def->bars[0].index, 0);
  EXPECT_EQ(def->bars[1].index, 2);  // the 64-bit BAR takes registers 0 and 1
  // The low four bits of a memory BAR are flags and are masked off before the base is compared.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 3, 0, 0x10, 4) & ~0xFu, def->bars[0].base & 0xFFFFFFF0u);
  // In a memory BAR bit 0 is clear and bits 1 and 2 hold the type, where 0x4 means 64-bit. The
  // mask leaves out the prefetchable bit.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 3, 0, 0x10, 4) & 0x7u, 0x4u);
  // BAR 2 lies at 0x10 + 2 * 4 = 0x18, and the set lowest bit marks it as an I/O BAR.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 3, 0, 0x18, 4), def->bars[1].base | 1u);

  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL *p = &emu::FindPciIoDevice(pm.m, 0, 3, 0)->pciIo;
  uint32_t v = 0;
  // This is the last dword of the range: 0x3FFC + 4 is exactly the size of 0x4000. The read at
  // 0x3FFE further down would end at 0x4002 and is refused.
  ASSERT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 0, 0x3FFC, 1, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0xA5003FFCu);
  uint32_t w = 0x12345678;
  ASSERT_EQ(p->Mem.Write(p, EfiPciIoWidthUint32, 0, 0x10, 1, &w), EFI_SUCCESS);
  ASSERT_EQ(regs->writes.size(), 1u);
  EXPECT_EQ(regs->writes[0], (std::pair<uint64_t, uint64_t>{0x10, 0x12345678}));
  EXPECT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 0, 0x3FFE, 1, &v), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 2, 0, 1, &v), EFI_UNSUPPORTED);  // an I/O BAR
  EXPECT_EQ(p->Mem.Read(p, EfiPciIoWidthUint32, 5, 0, 1, &v), EFI_UNSUPPORTED);  // no BAR
  uint8_t b = 0x5A;
  ASSERT_EQ(p->Io.Write(p, EfiPciIoWidthUint8, 2, 0x1F, 1, &b), EFI_SUCCESS);
  // The byte is cleared so that the value compared next can only come from the read. No device was
  // given for this BAR, yet its ports keep what was written.
  b = 0;
  ASSERT_EQ(p->Io.Read(p, EfiPciIoWidthUint8, 2, 0x1F, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(b, 0x5A);
  // The same port is visible on the machine's I/O bus at the BAR's base plus the offset.
  EXPECT_EQ(pm.m.Hw().IoRead(static_cast<uint16_t>(def->bars[1].base + 0x1F), 1), 0x5Au);

  UINT64 supports = 0;
  VOID *resources = nullptr;
  ASSERT_EQ(p->GetBarAttributes(p, 0, &supports, &resources), EFI_SUCCESS);
  // The resource list is an ACPI QWORD address space descriptor, tag 0x8A, with the minimum
  // address at byte 14 and the length at byte 38. It is 46 bytes long, so the end tag 0x79 follows
  // at byte 46. The caller frees the buffer.
  const auto *d = static_cast<const uint8_t *>(resources);
  uint64_t min = 0, len = 0;
  std::memcpy(&min, d + 14, 8);
  std::memcpy(&len, d + 38, 8);
  EXPECT_EQ(d[0], 0x8A);
  EXPECT_EQ(min, def->bars[0].base);
  EXPECT_EQ(len, 0x4000u);
  EXPECT_EQ(d[46], 0x79);
  pm.Bs()->FreePool(resources);
  // Register 1 is the upper half of the 64-bit BAR and is no BAR of its own.
  EXPECT_EQ(p->GetBarAttributes(p, 1, &supports, nullptr), EFI_UNSUPPORTED);
  // The range 0x3000 + 0x2000 ends at 0x5000, beyond the 0x4000 of the BAR. With a length of
  // 0x1000 it ends exactly at the limit and is accepted.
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
  // No attribute asks for 64-bit addressing, so the whole page has to lie below 4 GB.
  EXPECT_LT(reinterpret_cast<uint64_t>(buffer) + 0x1000, 0x100000000ull);
  UINTN bytes = 0x100;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID *mapping = nullptr;
  ASSERT_EQ(p->Map(p, EfiPciIoOperationBusMasterRead, buffer, &bytes, &device, &mapping), EFI_SUCCESS);
  // Device addresses equal processor addresses here, so mapping hands back the address of the
  // buffer itself.
  EXPECT_EQ(device, reinterpret_cast<uint64_t>(buffer));
  EXPECT_EQ(p->Unmap(p, mapping), EFI_SUCCESS);
  EXPECT_EQ(p->Map(p, EfiPciIoOperationMaximum, buffer, &bytes, &device, &mapping), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->AllocateBuffer(p, AllocateAnyPages, EfiBootServicesData, 1, &buffer, EFI_PCI_IO_ATTRIBUTE_IO),
            EFI_UNSUPPORTED);
  // This frees the page from the first allocation. The refused allocation above was given the same
  // variable and must have left it unchanged.
  EXPECT_EQ(p->FreeBuffer(p, 1, buffer), EFI_SUCCESS);
}

TEST(PciModel, RefusesBadDescriptions) {
  PciMachine pm;
  auto pow = Function(0, 1, 0, 0);
  // A BAR size has to be a power of two, and 0x3000 is not.
  pow.bars = {emu::PciBarConfig{emu::PciBarConfig::Kind::kMem32, 0x3000, false, nullptr, nullptr}};
  EXPECT_THROW(emu::AddPciDevice(pm.m, pow), std::invalid_argument);
  auto many = Function(0, 1, 0, 0);
  // Each 64-bit BAR takes two registers, so four of them need eight where a function has six.
  many.bars.assign(4, emu::PciBarConfig{emu::PciBarConfig::Kind::kMem64, 0x1000, false, nullptr, nullptr});
  EXPECT_THROW(emu::AddPciDevice(pm.m, many), std::invalid_argument);
  // The address was used in both refused descriptions, so this success also shows that a refusal
  // leaves the slot free. Only the second device at the same address is a duplicate.
  emu::AddPciDevice(pm.m, Function(0, 1, 0, 0));
  EXPECT_THROW(emu::AddPciDevice(pm.m, Function(0, 1, 0, 0)), std::invalid_argument);
}

// ---- Display controllers and the console output ------------------------------------------------

emu::DevicePath GopPath(uint8_t dev) {
  return Dp({DpPciRoot(0), DpPci(dev, 0), emu::DpAcpiAdr(emu::kDisplayOutputVga)});
}

// Finds the handle whose device path is exactly the given one, or returns null.
EFI_HANDLE HandleOfPath(emu::Machine &m, const emu::DevicePath &path, const EFI_GUID &protocol) {
  auto *p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data()));
  EFI_HANDLE h = nullptr;
  // LocateDevicePath accepts the closest handle along the path and moves p past the part that
  // matched. Unless p has reached the end node, the handle belongs to a parent and is not the one
  // asked for. Only the local pointer moves, not the caller's path.
  if (EFI_ERROR(m.BootServices()->LocateDevicePath(&protocol, &p, &h)) || !emu::DpIsEnd(p)) return nullptr;
  return h;
}

TEST(Display, GraphicsOutputChildrenWithModesAndBlt) {
  PciMachine pm;
  emu::DisplayControllerConfig cfg;
  cfg.outputs = {emu::kDisplayOutputVga, 0x80010200};
  emu::DisplayController *dc = emu::AddDisplayController(pm.m, cfg);
  // This connect is not recursive, so it creates the PCI function but does not start the display
  // driver on it. That leaves the choice of output to the next connect.
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_HANDLE pci = emu::FindPciIoDevice(pm.m, 0, 2, 0)->handle;
  emu::DevicePath second = Dp({emu::DpAcpiAdr(0x80010200)});
  // The remaining path names the second output, so the first must still be missing. The later
  // connect without a path adds it.
  ASSERT_EQ(pm.Connect(pci, &second), EFI_SUCCESS);
  EXPECT_EQ(HandleOfPath(pm.m, GopPath(2), gEfiGraphicsOutputProtocolGuid), nullptr);
  EFI_HANDLE h = HandleOfPath(pm.m, Dp({DpPciRoot(0), DpPci(2, 0), emu::DpAcpiAdr(0x80010200)}),
                              gEfiGraphicsOutputProtocolGuid);
  ASSERT_NE(h, nullptr);
  // Memory decoding is on while the driver runs.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 2, 0, PCI_COMMAND_OFFSET, 2) & 0x2u, 0x2u);
  ASSERT_EQ(pm.Connect(pci), EFI_SUCCESS);
  EXPECT_NE(HandleOfPath(pm.m, GopPath(2), gEfiGraphicsOutputProtocolGuid), nullptr);

  void *iface = nullptr;
  pm.Bs()->HandleProtocol(h, &gEfiGraphicsOutputProtocolGuid, &iface);
  auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(iface);
  // The modes are 0 at 1024 pixels, 1 at 800 and 2 at 640 across, which makes 3 the first invalid
  // number.
  EXPECT_EQ(gop->Mode->MaxMode, 3u);
  EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 1024u);
  EXPECT_EQ(gop->Mode->FrameBufferBase, dc->frameBufferBase);
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->HorizontalResolution, 640u);
  // QueryMode returns the information in a pool buffer that the caller frees.
  pm.Bs()->FreePool(info);
  EXPECT_EQ(gop->QueryMode(gop, 3, &size, &info), EFI_INVALID_PARAMETER);
  ASSERT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 800u);

  // The pixel's bytes are blue, green, red and reserved. Read as a little-endian dword, red is
  // therefore 0x00FF0000.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red{0, 0, 0xFF, 0};
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 10, 20, 4, 2, 0), EFI_SUCCESS);
  // The frame buffer is what the BAR shows.
  EXPECT_EQ(pm.m.Hw().MmioRead(dc->frameBufferBase + (20 * 800 + 10) * 4, 4), 0x00FF0000u);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL back[8] = {};
  // The copy starts at column 9, one to the left of the filled columns 10 to 13. Element 0 is thus
  // outside the fill, element 1 is its first pixel, and element 5 is pixel (10, 21) in the second
  // row.
  ASSERT_EQ(gop->Blt(gop, back, EfiBltVideoToBltBuffer, 9, 20, 0, 0, 4, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(back[0].Red, 0);
  EXPECT_EQ(back[1].Red, 0xFF);
  EXPECT_EQ(back[5].Red, 0xFF);
  // Columns 797 to 800 would be needed, and the last one is 799.
  EXPECT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 797, 0, 4, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->Blt(gop, nullptr, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);
}

TEST(ConsoleOutput, StartsOnTheOutputsConOutNamesAndPublishesTheDeviceLists) {
  struct Case {
    const char *name;
    std::vector<emu::DevicePath> conOut, errOut;
    bool conOutDev, errOutDev;
  };
  const emu::DevicePath controller = Dp({DpPciRoot(0), DpPci(2, 0)});
  // A display controller's path selects the outputs below it. A path to device 3 matches nothing,
  // so that case publishes no list and leaves both console handles null.
  const std::vector<Case> cases = {
      {"the output itself", {GopPath(2)}, {}, true, false},
      {"the display controller names its outputs", {controller}, {}, true, false},
      {"error output only", {}, {GopPath(2)}, false, true},
      {"another device", {GopPath(3)}, {}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PciMachine pm;
    emu::AddDisplayController(pm.m, {});
    emu::InstallConsoleDrivers(pm.m);
    // The variables have to be in place before the connect, since the drivers choose their devices
    // while they start.
    if (!c.conOut.empty()) pm.SetGlobal(u"ConOut", c.conOut);
    if (!c.errOut.empty()) pm.SetGlobal(u"ErrOut", c.errOut);
    ASSERT_EQ(pm.Connect(pm.root->handle, nullptr, true), EFI_SUCCESS);
    EFI_HANDLE gop = HandleOfPath(pm.m, GopPath(2), gEfiGraphicsOutputProtocolGuid);
    ASSERT_NE(gop, nullptr);
    EXPECT_NE(emu::TextConsoleOf(pm.m, gop), nullptr);  // text output on every graphics output
    auto dev = pm.m.GetVariable(u"ConOutDev", gEfiGlobalVariableGuid);
    auto err = pm.m.GetVariable(u"ErrOutDev", gEfiGlobalVariableGuid);
    EXPECT_EQ(dev.has_value(), c.conOutDev);
    EXPECT_EQ(err.has_value(), c.errOutDev);
    if (dev) {
      // With one device the list is just its path, end node included.
      EXPECT_EQ(dev->data, GopPath(2));
      EXPECT_EQ(dev->attributes, kGlobalVolatile);
    }
    EFI_SYSTEM_TABLE *st = pm.m.SystemTable();
    // A device named only for error output still becomes the output console when there is no
    // other, so the third case expects the same handle in both fields.
    EXPECT_EQ(st->ConsoleOutHandle, c.conOutDev || c.errOutDev ? gop : nullptr);
    EXPECT_EQ(st->StandardErrorHandle, c.errOutDev ? gop : nullptr);
  }
}

TEST(ConsoleOutput, TextOutputKeepsAGridAndStoppingTheDeviceRetractsIt) {
  PciMachine pm;
  emu::AddDisplayController(pm.m, {});
  emu::InstallConsoleDrivers(pm.m);
  pm.SetGlobal(u"ConOut", {GopPath(2)});
  ASSERT_EQ(pm.Connect(pm.root->handle, nullptr, true), EFI_SUCCESS);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = pm.m.SystemTable()->ConOut;
  ASSERT_NE(out, nullptr);
  UINTN cols = 0, rows = 0;
  ASSERT_EQ(out->QueryMode(out, 0, &cols, &rows), EFI_SUCCESS);
  // Columns and rows are packed into one number for the comparison: 80 by 25 gives 8025, and 128
  // by 40 below gives 12840.
  EXPECT_EQ(cols * 100 + rows, 8025u);
  // Mode 1 is 80 by 50 in every text console and stays in the numbering even where it does not
  // fit. The full-screen mode therefore has number 2: 1024 / 8 = 128 columns and 768 / 19 = 40
  // rows.
  EXPECT_EQ(out->QueryMode(out, 1, &cols, &rows), EFI_UNSUPPORTED);  // 768 / 19 rows < 50
  ASSERT_EQ(out->QueryMode(out, 2, &cols, &rows), EFI_SUCCESS);
  EXPECT_EQ(cols * 100 + rows, 12840u);
  std::u16string text = u"ab\r\nc";
  ASSERT_EQ(out->OutputString(out, text.data()), EFI_SUCCESS);
  emu::TextConsole *t = emu::TextConsoleOf(pm.m, pm.m.SystemTable()->ConsoleOutHandle);
  // The carriage return and line feed put the third letter at the start of row 1, and writing it
  // leaves the cursor in column 1.
  EXPECT_EQ(t->screen[0].substr(0, 2), u"ab");
  EXPECT_EQ(t->screen[1].substr(0, 1), u"c");
  EXPECT_EQ(out->Mode->CursorColumn, 1);
  // Columns count from zero, so in an 80-column mode 79 is the last valid one.
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);

  EFI_HANDLE gop = pm.m.SystemTable()->ConsoleOutHandle;
  // Stopping the graphics output must undo both things that starting it published: the device list
  // variable and the console in the system table.
  ASSERT_EQ(pm.Bs()->DisconnectController(gop, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(pm.m.GetVariable(u"ConOutDev", gEfiGlobalVariableGuid).has_value());
  EXPECT_EQ(pm.m.SystemTable()->ConOut, nullptr);
}

// ---- USB host controllers and the console input ------------------------------------------------

emu::UsbHostControllerConfig TwoDevices() {
  // Puts a mass storage device on port 1 and a keyboard on port 2. The keyboard sets only its
  // port, so the console input test depends on the defaults of UsbDeviceConfig describing a HID
  // boot keyboard.
  emu::UsbHostControllerConfig cfg;
  emu::UsbDeviceConfig disk;
  disk.port = 1;
  disk.interfaceClass = USB_CLASS_MASS_STORAGE;
  disk.interfaceSubClass = 0x06;
  disk.interfaceProtocol = 0x50;
  disk.product = u"USB Disk";
  emu::UsbDeviceConfig keyboard;
  keyboard.port = 2;
  cfg.devices = {disk, keyboard};
  return cfg;
}

emu::DevicePath UsbClassNode(uint16_t vid, uint16_t pid, uint8_t cls, uint8_t sub, uint8_t proto) {
  // Vendor and product are stored low byte first, so 0x046D becomes 6D 04. The three class bytes
  // follow.
  uint8_t payload[7] = {static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(pid),
                        static_cast<uint8_t>(pid >> 8), cls, sub, proto};
  return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, payload, sizeof payload);
}

TEST(Usb, DevicesAppearUnderTheHostControllerWithDescriptors) {
  PciMachine pm;
  emu::UsbHostController *hc = emu::AddUsbHostController(pm.m, TwoDevices());
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_HANDLE pci = emu::FindPciIoDevice(pm.m, 0, 0x14, 0)->handle;
  // Port 2 is connected alone first, which must leave the disk on port 1 absent. The connect
  // without a path then adds it.
  emu::DevicePath port2 = Dp({emu::DpUsb(2, 0)});
  ASSERT_EQ(pm.Connect(pci, &port2), EFI_SUCCESS);
  EXPECT_EQ(emu::FindUsbDevice(*hc, 1), nullptr);
  ASSERT_NE(emu::FindUsbDevice(*hc, 2), nullptr);
  ASSERT_EQ(pm.Connect(pci), EFI_SUCCESS);
  emu::UsbDevice *disk = emu::FindUsbDevice(*hc, 1);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(emu::DpText(disk->path), "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)");
  EXPECT_EQ(pm.m.Hw().PciRead(0, 0x14, 0, PCI_COMMAND_OFFSET, 2) & 0x6u, 0x6u);

  EFI_USB_IO_PROTOCOL *usb = &disk->usbIo;
  EFI_USB_INTERFACE_DESCRIPTOR itf{};
  ASSERT_EQ(usb->UsbGetInterfaceDescriptor(usb, &itf), EFI_SUCCESS);
  EXPECT_EQ(itf.InterfaceClass, USB_CLASS_MASS_STORAGE);
  EXPECT_EQ(itf.NumEndpoints, 2);
  EFI_USB_ENDPOINT_DESCRIPTOR ep{};
  // Endpoints are asked for by index from zero, not by address. Index 1 is the second of two, and
  // its address 0x02 has the direction bit clear, which makes it an OUT endpoint. Index 2 is past
  // the end.
  EXPECT_EQ(usb->UsbGetEndpointDescriptor(usb, 1, &ep), EFI_SUCCESS);
  EXPECT_EQ(ep.EndpointAddress, 0x02);
  EXPECT_EQ(usb->UsbGetEndpointDescriptor(usb, 2, &ep), EFI_NOT_FOUND);
  CHAR16 *name = nullptr;
  // String 2 is the product name and exists for language 0x0409 only. The same index in 0x0407 is
  // not found.
  ASSERT_EQ(usb->UsbGetStringDescriptor(usb, 0x0409, 2, &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"USB Disk");
  pm.Bs()->FreePool(name);
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, 0x0407, 2, &name), EFI_NOT_FOUND);

  // GET_DESCRIPTOR (configuration) returns the configuration with its interface and endpoints.
  uint8_t bytes[64] = {};
  // The descriptor type goes into the high byte of the request's value and the descriptor index,
  // here 0, into the low byte.
  EFI_USB_DEVICE_REQUEST get{0x80, USB_REQ_GET_DESCRIPTOR, USB_DESC_TYPE_CONFIG << 8, 0, sizeof bytes};
  UINT32 status = 0;
  ASSERT_EQ(usb->UsbControlTransfer(usb, &get, EfiUsbDataIn, 100, bytes, sizeof bytes, &status), EFI_SUCCESS);
  // Byte 2 is the low byte of the total length: 9 for the configuration, 9 for the interface and 7
  // for each of two endpoints, 32 in all.
  EXPECT_EQ(bytes[2], 9 + 9 + 7 + 7);
  EFI_USB_DEVICE_REQUEST vendor{0x40, 0x01, 0, 0, 0};
  EXPECT_EQ(usb->UsbControlTransfer(usb, &vendor, EfiUsbNoData, 100, nullptr, 0, &status), EFI_DEVICE_ERROR);
  // A request the device does not know is stalled, and the caller learns this from the transfer
  // status as well as from the returned error.
  EXPECT_EQ(status, static_cast<UINT32>(EFI_USB_ERR_STALL));
}

TEST(ConsoleInput, AUsbClassEntryOfConInStartsTheKeyboard) {
  PciMachine pm;
  emu::UsbHostController *hc = emu::AddUsbHostController(pm.m, TwoDevices());
  emu::InstallConsoleDrivers(pm.m);
  // The entry has no PCI or port nodes and matches by class alone, since 0xFFFF stands for any
  // vendor and any product.
  pm.SetGlobal(u"ConIn", {Dp({UsbClassNode(0xFFFF, 0xFFFF, USB_CLASS_HID, USB_SUBCLASS_BOOT, USB_PROTOCOL_KEYBOARD)})});
  ASSERT_EQ(pm.Connect(pm.root->handle, nullptr, true), EFI_SUCCESS);
  emu::UsbDevice *keyboard = emu::FindUsbDevice(*hc, 2);
  ASSERT_NE(keyboard, nullptr);
  auto dev = pm.m.GetVariable(u"ConInDev", gEfiGlobalVariableGuid);
  ASSERT_TRUE(dev.has_value());
  // The published list holds the full path of the keyboard that was found, not the class entry
  // that selected it.
  EXPECT_EQ(dev->data, keyboard->path);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = pm.m.SystemTable()->ConIn;
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(pm.m.SystemTable()->ConsoleInHandle, keyboard->handle);
  EXPECT_EQ(keyboard->configuration, 1);  // the keyboard driver configured its device

  EFI_INPUT_KEY key{};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  EXPECT_EQ(pm.Bs()->CheckEvent(in->WaitForKey), EFI_NOT_READY);
  // The key has no scan code, only a character. Checking the event does not consume it, so the
  // read that follows still returns it.
  keyboard->keys.push_back({0, u'y'});
  EXPECT_EQ(pm.Bs()->CheckEvent(in->WaitForKey), EFI_SUCCESS);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
}

TEST(ConsoleVariables, NamingRules) {
  const emu::DevicePath kbd = Dp({DpPciRoot(0), DpPci(0x14, 0), emu::DpUsb(2, 0)});
  // Class entries are compared with this identity, since the device path of the keyboard carries
  // no vendor, product or class.
  const emu::UsbIdentity keyboard{0x046D, 0xC31C, USB_CLASS_HID, 1, 1};
  // Joins paths in the layout that SetGlobal writes, but returns the bytes so that a case can
  // damage them.
  auto multi = [](const std::vector<emu::DevicePath> &instances) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < instances.size(); i++) {
      bytes.insert(bytes.end(), instances[i].begin(), instances[i].end() - 4);
      uint8_t end[4] = {0x7F, static_cast<uint8_t>(i + 1 == instances.size() ? 0xFF : 0x01), 4, 0};
      bytes.insert(bytes.end(), end, end + 4);
    }
    return bytes;
  };
  struct Case {
    const char *name;
    std::vector<uint8_t> variable;
    bool named;
  };
  // Two of the four bytes of the last end node are cut off. The keyboard's nodes before it are
  // intact, so the expected false shows that a malformed variable names nothing, even where its
  // readable part would match.
  std::vector<uint8_t> truncated = multi({kbd});
  truncated.resize(truncated.size() - 2);
  // The product case agrees in vendor and class but has 0x0001 where the keyboard has 0xC31C. The
  // prefix case is the opposite of the display rule above: a controller's path does not stand for
  // the USB devices below it.
  const std::vector<Case> cases = {
      {"second instance", multi({GopPath(2), kbd}), true},
      {"class wildcard", multi({Dp({UsbClassNode(0xFFFF, 0xFFFF, 3, 1, 1)})}), true},
      {"class of another product", multi({Dp({UsbClassNode(0x046D, 0x0001, 3, 1, 1)})}), false},
      {"a prefix of a USB path does not name it", multi({Dp({DpPciRoot(0), DpPci(0x14, 0)})}), false},
      {"truncated variable", truncated, false},
      {"empty", {}, false},
  };
  for (const Case &c : cases) EXPECT_EQ(emu::ConsoleVariableNames(c.variable, kbd, &keyboard), c.named) << c.name;
}

}  // namespace

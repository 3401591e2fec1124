// PCI devices in the configuration space and the PCI bus driver (see pci_bus.h).
#include "emulator/pci/pci_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "emulator/description/efi_application.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/pci/option_rom.h"
#include "emulator/pci/pci_rom_device.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/pci/platform_hold.h"
#include "emulator/core/services_internal.h"
#include "emulator/platform/legacy_bios.h"
#include "uefi/pe_coff.h"
#include "uefi/protocol/rom_policy.h"

namespace emu {

namespace {

// Models PCI from both sides: it places functions with headers and BARs in the machine's hardware,
// and it runs the UEFI bus driver that finds them there. AddPciDevice must have run before a scan
// for that scan to see the function. BusStart probes configuration space through the root bridge,
// and CreateChild gives a function found a PciIoDevice whose accesses go back through that bridge.
// The machine's PciModel holds the shared state: added functions, address cursors, child records
// and live children. A stopped child keeps its record but loses rootBridge, which the calls that
// need the bridge test first.
constexpr uint64_t kBasicSupports =
    EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
// Attributes that describe the device and that no driver can change.
constexpr uint64_t kFixedAttributes = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
// GetBarAttributes reports this set for a memory BAR and SetBarAttributes accepts nothing outside
// it. For an I/O BAR both use 0 instead.
constexpr uint64_t kBarMemSupports = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                                     EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE;

// Plain registers behind a BAR that no device model claims.
struct RegisterBlock : MmioDevice {
  explicit RegisterBlock(uint64_t size) : bytes(size, 0) {}
  // An access must fit whole or it reads as 0: 4 bytes at offset 0xFE of a 0x100-byte block end at
  // 0x102 and miss. The width may be at most 8, the size of v.
  uint64_t Read(uint64_t offset, uint32_t width) override {
    uint64_t v = 0;
    if (offset + width <= bytes.size()) std::memcpy(&v, &bytes[offset], width);
    return v;
  }
  // A write that does not fit whole is dropped, with no partial store of the bytes that would have
  // fitted.
  void Write(uint64_t offset, uint32_t width, uint64_t value) override {
    if (offset + width <= bytes.size()) std::memcpy(&bytes[offset], &value, width);
  }
  std::vector<uint8_t> bytes;
};
struct PortBlock : PortDevice {
  PortBlock(uint16_t b, uint64_t size) : base(b), bytes(size, 0) {}
  uint64_t Read(uint16_t port, uint32_t width) override {
    uint64_t v = 0;
    uint64_t off = port - base;
    // The port >= base test is needed besides the size test. A port one below base gives an off of
    // 2^64 - 1, and adding a width of 2 wraps that to 1, which would pass the size test alone.
    if (port >= base && off + width <= bytes.size()) std::memcpy(&v, &bytes[off], width);
    return v;
  }
  void Write(uint16_t port, uint32_t width, uint64_t value) override {
    uint64_t off = port - base;
    if (port >= base && off + width <= bytes.size()) std::memcpy(&bytes[off], &value, width);
  }
  uint16_t base;
  std::vector<uint8_t> bytes;
};

// Stores the value low byte first, as configuration space holds it: 0x8086 with width 2 becomes 86
// 80. It writes the config bytes directly and does not consult writeMask, so it can fill in header
// fields that are read-only to firmware.
void Put(PciFunction &f, uint32_t offset, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; i++) f.config[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// v & (v - 1) clears the lowest set bit, so a single-bit value leaves 0, while 12 & 11 leaves 8.
// Zero would pass that test too and is ruled out first.
bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The mask works only when a is a power of two: 0x1001 aligned to 0x1000 gives 0x2000.
// AddPciDevice checks the BAR sizes before it passes them here.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The cast holds only while pciIo sits at the very start of PciIoDevice, because CreateChild
// installs the address of that member as the protocol interface.
PciIoDevice &Self(EFI_PCI_IO_PROTOCOL *This) { return *reinterpret_cast<PciIoDevice *>(This); }

// The widths come in groups of four (plain, FIFO, fill), so the low two bits give the power of
// two: FifoUint16 is 5, 5 & 3 is 1, and the element has 2 bytes. A result of 0 marks an invalid
// width, and callers test for it.
uint32_t ElementSize(EFI_PCI_IO_PROTOCOL_WIDTH w) { return w >= EfiPciIoWidthMaximum ? 0 : 1u << (w & 3); }
// Plain and fill widths advance the device address with each element, while FIFO widths stay on
// one register.
bool AddressSteps(EFI_PCI_IO_PROTOCOL_WIDTH w) { return w < EfiPciIoWidthFifoUint8 || w >= EfiPciIoWidthFillUint8; }

// Bytes of the device range an access covers: FIFO accesses stay on one element.
bool RangeFits(EFI_PCI_IO_PROTOCOL_WIDTH w, uint64_t offset, UINTN count, uint64_t limit) {
  // The width must be valid already, since a size of 0 would divide by zero below. ConfigAccess
  // and BarAddress both check ElementSize before they come here.
  uint64_t size = ElementSize(w);
  if (count == 0) return offset <= limit;
  uint64_t span = AddressSteps(w) ? size * count : size;
  // Catches a count so large that size * count has wrapped: 2^62 elements of 4 bytes give a span
  // of 0. With a limit of 4096 and 4-byte elements, counts above 1025 stop here, and 1025 itself
  // fails the span test below (4100 bytes).
  if (AddressSteps(w) && count > limit / size + 1) return false;
  return offset <= limit && span <= limit - offset;
}

// The index is a BAR register number and not a position in the list. After a 64-bit BAR at index 0
// the next BAR has index 2, and asking for 1 gives null. A child whose function was not added
// through AddPciDevice has no def and so no BARs here.
const PciBar *BarOf(const PciIoDevice &d, uint8_t index) {
  if (d.def == nullptr) return nullptr;
  for (const PciBar &b : d.def->bars)
    if (b.index == index) return &b;
  return nullptr;
}

bool IsMemBar(const PciBar &b) { return b.config.kind != PciBarConfig::Kind::kIo; }

// Registers below 0x100 go in the low byte of the address. Higher ones go in the upper 32 bits
// with the low byte left 0, the root bridge protocol's extended register form: 0x104 becomes 0x104
// << 32 beside the location.
uint64_t PciAddress(const PciIoDevice &d, uint32_t reg) {
  uint64_t a = EFI_PCI_ADDRESS(d.bus, d.device, d.function, reg < 0x100 ? reg : 0);
  if (reg >= 0x100) a |= static_cast<uint64_t>(reg) << 32;
  return a;
}

// Declares the local variable `call`, which the protocol functions return through so that the
// trace gets their status. The device's path is the first traced argument, or "?" while it is
// empty.
#define PCIIO_CALL(name, args)                                                                     \
  Call call(TraceKind::kProtocol, "PciIo." name,                                                   \
            Args({Self(This).path.empty() ? std::string("?") : DpText(Self(This).path), args}))

// ---- Configuration space -------------------------------------------------------------------

EFI_STATUS ConfigAccess(PciIoDevice &d, bool write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                        VOID *Buffer) {
  if (ElementSize(Width) == 0 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (d.rootBridge == nullptr) return EFI_DEVICE_ERROR;
  // The limit is the 4096 bytes of PCI Express configuration space. A FIFO access is measured as
  // one element, so its count does not matter here.
  if (!RangeFits(Width, Offset, Count, 4096)) return EFI_UNSUPPORTED;
  if (Count == 0) return EFI_SUCCESS;
  auto rbWidth = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width);
  // The root bridge steps the register within the low byte; for each element compute the
  // address anew so that accesses past register 0xFF use the extended register.
  uint32_t size = ElementSize(Width);
  auto *bytes = static_cast<uint8_t *>(Buffer);
  for (UINTN i = 0; i < Count; i++) {
    uint32_t reg = AddressSteps(Width) ? Offset + static_cast<uint32_t>(i) * size : Offset;
    // Fill widths write the same buffer element to successive registers, so the slot stays at the
    // start. Plain and FIFO widths step through the buffer.
    uint8_t *slot = Width < EfiPciIoWidthFillUint8 ? bytes + i * size : bytes;
    // The loop does the stepping itself, so the bridge gets plain single accesses: the low two
    // bits turn FillUint16 (9) into Uint16 (1).
    auto single = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(rbWidth & 3);
    EFI_STATUS s = write ? d.rootBridge->Pci.Write(d.rootBridge, single, PciAddress(d, reg), 1, slot)
                         : d.rootBridge->Pci.Read(d.rootBridge, single, PciAddress(d, reg), 1, slot);
    // An error in the middle returns at once. The elements before it have already been
    // transferred, and the call is not counted below.
    if (EFI_ERROR(s)) return s;
  }
  // The counters go up once for a successful call, whatever its Count. A call with a Count of 0
  // returned earlier and leaves them alone.
  if (write) d.configWrites++;
  else d.configReads++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID *Buffer) {
  PCIIO_CALL("Pci.Read", Args({Hex(Offset), std::to_string(Count)}));
  return call.Ret(ConfigAccess(Self(This), false, Width, Offset, Count, Buffer));
}
EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              VOID *Buffer) {
  PCIIO_CALL("Pci.Write", Args({Hex(Offset), std::to_string(Count)}));
  return call.Ret(ConfigAccess(Self(This), true, Width, Offset, Count, Buffer));
}

// ---- Memory and I/O through the BARs --------------------------------------------------------

// The bus address of Offset in BarIndex (pass-through: Offset itself), after the range checks.
EFI_STATUS BarAddress(PciIoDevice &d, bool memory, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                      UINTN Count, uint64_t *Address) {
  // *Address is written only when the result is EFI_SUCCESS, so callers must test the status
  // before they use it. A stopped child fails on the null rootBridge before its BARs are looked
  // up.
  if (ElementSize(Width) == 0) return EFI_INVALID_PARAMETER;
  if (d.rootBridge == nullptr) return EFI_DEVICE_ERROR;
  // Pass-through has no BAR to measure against, so neither the lookup nor the range check applies
  // and the offset itself becomes the bus address.
  if (BarIndex == EFI_PCI_IO_PASS_THROUGH_BAR) {
    *Address = Offset;
    return EFI_SUCCESS;
  }
  const PciBar *b = BarOf(d, BarIndex);
  // A memory call on an I/O BAR, or the reverse, gets the same answer as a BAR that does not
  // exist.
  if (b == nullptr || IsMemBar(*b) != memory) return EFI_UNSUPPORTED;
  if (!RangeFits(Width, Offset, Count, b->config.size)) return EFI_UNSUPPORTED;
  *Address = b->base + Offset;
  return EFI_SUCCESS;
}

EFI_STATUS BarAccess(PciIoDevice &d, bool memory, bool write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                     UINT64 Offset, UINTN Count, VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t address = 0;
  EFI_STATUS s = BarAddress(d, memory, Width, BarIndex, Offset, Count, &address);
  if (EFI_ERROR(s)) return s;
  // The two protocols number their widths alike, so a cast is enough. FIFO and fill widths go
  // through unchanged with the whole Count, unlike in ConfigAccess, which splits them into single
  // accesses.
  auto w = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *rb = d.rootBridge;
  if (memory) return write ? rb->Mem.Write(rb, w, address, Count, Buffer) : rb->Mem.Read(rb, w, address, Count, Buffer);
  return write ? rb->Io.Write(rb, w, address, Count, Buffer) : rb->Io.Read(rb, w, address, Count, Buffer);
}

EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                          UINTN Count, VOID *Buffer) {
  PCIIO_CALL("Mem.Read", Args({std::to_string(BarIndex), Hex(Offset), std::to_string(Count)}));
  return call.Ret(BarAccess(Self(This), true, false, Width, BarIndex, Offset, Count, Buffer));
}
EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                           UINTN Count, VOID *Buffer) {
  PCIIO_CALL("Mem.Write", Args({std::to_string(BarIndex), Hex(Offset), std::to_string(Count)}));
  return call.Ret(BarAccess(Self(This), true, true, Width, BarIndex, Offset, Count, Buffer));
}
EFI_STATUS EFIAPI IoRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                         UINTN Count, VOID *Buffer) {
  PCIIO_CALL("Io.Read", Args({std::to_string(BarIndex), Hex(Offset), std::to_string(Count)}));
  return call.Ret(BarAccess(Self(This), false, false, Width, BarIndex, Offset, Count, Buffer));
}
EFI_STATUS EFIAPI IoWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                          UINTN Count, VOID *Buffer) {
  PCIIO_CALL("Io.Write", Args({std::to_string(BarIndex), Hex(Offset), std::to_string(Count)}));
  return call.Ret(BarAccess(Self(This), false, true, Width, BarIndex, Offset, Count, Buffer));
}

EFI_STATUS Poll(PciIoDevice &d, bool memory, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  // Polling reads one register repeatedly, so FIFO and fill widths, which are numbered above
  // Uint64, are refused. The range check below therefore uses a count of 1.
  if (Result == nullptr || Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  uint64_t address = 0;
  EFI_STATUS s = BarAddress(d, memory, Width, BarIndex, Offset, 1, &address);
  if (EFI_ERROR(s)) return s;
  auto w = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width);
  return memory ? d.rootBridge->PollMem(d.rootBridge, w, address, Mask, Value, Delay, Result)
                : d.rootBridge->PollIo(d.rootBridge, w, address, Mask, Value, Delay, Result);
}

EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                          UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  PCIIO_CALL("PollMem", Args({std::to_string(BarIndex), Hex(Offset), Hex(Mask), Hex(Value)}));
  return call.Ret(Poll(Self(This), true, Width, BarIndex, Offset, Mask, Value, Delay, Result));
}
EFI_STATUS EFIAPI PollIo(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                         UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  PCIIO_CALL("PollIo", Args({std::to_string(BarIndex), Hex(Offset), Hex(Mask), Hex(Value)}));
  return call.Ret(Poll(Self(This), false, Width, BarIndex, Offset, Mask, Value, Delay, Result));
}

EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                          UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count) {
  PCIIO_CALL("CopyMem", Args({std::to_string(DestBarIndex), Hex(DestOffset), std::to_string(SrcBarIndex),
                              Hex(SrcOffset), std::to_string(Count)}));
  PciIoDevice &d = Self(This);
  if (Width > EfiPciIoWidthUint64) return call.Ret(EFI_INVALID_PARAMETER);
  uint64_t dest = 0, src = 0;
  // Both ranges are resolved before the bridge is called, so a bad source leaves the destination
  // untouched. Passing true for memory means that an I/O BAR is refused on either side.
  EFI_STATUS s = BarAddress(d, true, Width, DestBarIndex, DestOffset, Count, &dest);
  if (!EFI_ERROR(s)) s = BarAddress(d, true, Width, SrcBarIndex, SrcOffset, Count, &src);
  if (EFI_ERROR(s)) return call.Ret(s);
  return call.Ret(
      d.rootBridge->CopyMem(d.rootBridge, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width), dest, src, Count));
}

// ---- DMA: the root bridge maps and allocates -------------------------------------------------

EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                      UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  PCIIO_CALL("Map", std::to_string(Operation));
  PciIoDevice &d = Self(This);
  if (Operation >= EfiPciIoOperationMaximum) return call.Ret(EFI_INVALID_PARAMETER);
  if (d.rootBridge == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  // A device with dual address cycles enabled reaches all of memory.
  uint32_t op = Operation;
  // The root bridge lists its three 64-bit operations right after the three 32-bit ones in the
  // same order. Adding the first 64-bit value therefore shifts any of them: a bus master write
  // goes from 1 to 4.
  if ((d.attributes & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0) op += EfiPciOperationBusMasterRead64;
  return call.Ret(d.rootBridge->Map(d.rootBridge, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION>(op),
                                    HostAddress, NumberOfBytes, DeviceAddress, Mapping));
}
EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping) {
  PCIIO_CALL("Unmap", "");
  PciIoDevice &d = Self(This);
  if (d.rootBridge == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  return call.Ret(d.rootBridge->Unmap(d.rootBridge, Mapping));
}
EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                 UINTN Pages, VOID **HostAddress, UINT64 Attributes) {
  PCIIO_CALL("AllocateBuffer", Args({std::to_string(Pages), Hex(Attributes)}));
  PciIoDevice &d = Self(This);
  constexpr uint64_t kAllowed = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                                EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  // Attributes outside the three allowed ones are refused here, so the root bridge is not asked
  // about them.
  if ((Attributes & ~kAllowed) != 0) return call.Ret(EFI_UNSUPPORTED);
  if (d.rootBridge == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  // Takes the dual address cycle setting from the device, so a caller that enabled it through
  // Attributes need not repeat it for each buffer. Map applies the same setting.
  if ((d.attributes & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0) Attributes |= EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  return call.Ret(d.rootBridge->AllocateBuffer(d.rootBridge, Type, MemoryType, Pages, HostAddress, Attributes));
}
EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress) {
  PCIIO_CALL("FreeBuffer", std::to_string(Pages));
  PciIoDevice &d = Self(This);
  if (d.rootBridge == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  return call.Ret(d.rootBridge->FreeBuffer(d.rootBridge, Pages, HostAddress));
}
EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *This) {
  PCIIO_CALL("Flush", "");
  PciIoDevice &d = Self(This);
  if (d.rootBridge == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  return call.Ret(d.rootBridge->Flush(d.rootBridge));
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  PCIIO_CALL("GetLocation", "");
  // All four outputs are required, and none is written when one is missing. The answer comes from
  // the child's record without using the root bridge.
  if (Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return call.Ret(EFI_INVALID_PARAMETER);
  PciIoDevice &d = Self(This);
  *Segment = d.segment;
  *Bus = d.bus;
  *Device = d.device;
  *Function = d.function;
  return call.Ret(EFI_SUCCESS);
}

// ---- Attributes ----------------------------------------------------------------------------

// Mirrors the IO, MEMORY and BUS_MASTER attributes in the command register.
void CommandUpdate(PciIoDevice &d) {
  uint16_t command = 0;
  d.rootBridge->Pci.Read(d.rootBridge, EfiPciWidthUint16, PciAddress(d, PCI_COMMAND_OFFSET), 1, &command);
  // Clearing just the low three bits keeps the rest of the register. With MEMORY and BUS_MASTER
  // set, 0x0107 becomes 0x0100 and then 0x0106. rootBridge must not be null, which AttributesDo
  // checks before it calls this.
  command &= static_cast<uint16_t>(~0x7u);
  if (d.attributes & EFI_PCI_IO_ATTRIBUTE_IO) command |= 0x1;
  if (d.attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) command |= 0x2;
  if (d.attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) command |= 0x4;
  d.rootBridge->Pci.Write(d.rootBridge, EfiPciWidthUint16, PciAddress(d, PCI_COMMAND_OFFSET), 1, &command);
}

EFI_STATUS AttributesDo(PciIoDevice &d, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Value,
                        UINT64 *Result) {
  // The configured fault status answers every operation, including Get, before any state changes.
  if (d.def != nullptr && EFI_ERROR(d.def->config.attributesStatus)) return d.def->config.attributesStatus;
  if (d.rootBridge == nullptr) return EFI_DEVICE_ERROR;
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) return EFI_INVALID_PARAMETER;
      *Result = Operation == EfiPciIoAttributeOperationGet ? d.attributes : d.supports;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable: {
      const uint64_t changeable = d.supports & ~kFixedAttributes;
      // One bit outside the changeable set refuses the whole request, so neither the attributes
      // nor the command register changes in part. The embedded device and embedded ROM bits are
      // excluded even though supports may list them.
      if ((Value & ~changeable) != 0) return EFI_UNSUPPORTED;
      // Set replaces the changeable bits, so the fixed ones have to be carried over. Enable and
      // Disable need no such step, because the check above keeps fixed bits out of Value.
      const uint64_t fixed = d.attributes & kFixedAttributes;
      if (Operation == EfiPciIoAttributeOperationSet) d.attributes = fixed | Value;
      if (Operation == EfiPciIoAttributeOperationEnable) d.attributes |= Value;
      if (Operation == EfiPciIoAttributeOperationDisable) d.attributes &= ~Value;
      // The command register follows the new attributes at once, which is how enabling MEMORY
      // turns on decoding of the device's memory BARs.
      CommandUpdate(d);
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Value, UINT64 *Result) {
  PCIIO_CALL("Attributes", Args({std::to_string(Operation), Hex(Value)}));
  EFI_STATUS s = AttributesDo(Self(This), Operation, Value, Result);
  return call.Ret(s, !EFI_ERROR(s) && Result != nullptr ? Hex(*Result) : std::string());
}

EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports, VOID **Resources) {
  PCIIO_CALL("GetBarAttributes", std::to_string(BarIndex));
  PciIoDevice &d = Self(This);
  // Either output may be null on its own, but a call that asks for neither is an error.
  if (Supports == nullptr && Resources == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  const PciBar *b = BarOf(d, BarIndex);
  if (b == nullptr) return call.Ret(EFI_UNSUPPORTED);
  if (Resources != nullptr) {
    // One QWORD address space descriptor and the end tag (ACPI 6.5, 6.4.3.5.1 and 6.4.2.9).
    uint8_t desc[46 + 2] = {};
    desc[0] = 0x8A;
    // The length leaves out the tag and the length field itself: 46 - 3 = 43. FirstBus steps over
    // descriptors by the same rule.
    desc[1] = 43;
    // The resource type is 0 for memory and 1 for I/O.
    desc[3] = IsMemBar(*b) ? 0 : 1;
    desc[5] = IsMemBar(*b) && b->config.prefetchable ? 0x06 : 0x00;
    uint64_t granularity = b->config.kind == PciBarConfig::Kind::kMem64 ? 64 : 32;
    // The maximum is the last address and not the one after it: a 0x1000-byte BAR at 0xE0000000
    // ends at 0xE0000FFF. The translation offset between it and the length stays 0.
    uint64_t min = b->base, max = b->base + b->config.size - 1, length = b->config.size;
    std::memcpy(&desc[6], &granularity, 8);
    std::memcpy(&desc[14], &min, 8);
    std::memcpy(&desc[22], &max, 8);
    std::memcpy(&desc[38], &length, 8);
    desc[46] = 0x79;
    void *out = nullptr;
    // The buffer is allocated before any output is written, so running out of memory leaves both
    // outputs as they were. The return address passed along is the place that called
    // GetBarAttributes.
    if (EFI_ERROR(core::AllocateForCaller(*d.model->machine, sizeof desc, &out, "PciIo.GetBarAttributes",
                                          __builtin_return_address(0))))
      return call.Ret(EFI_OUT_OF_RESOURCES);
    std::memcpy(out, desc, sizeof desc);
    *Resources = out;
  }
  if (Supports != nullptr) *Supports = IsMemBar(*b) ? kBarMemSupports : 0;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex, UINT64 *Offset,
                                   UINT64 *Length) {
  PCIIO_CALL("SetBarAttributes", Args({Hex(Attributes), std::to_string(BarIndex)}));
  if (Offset == nullptr || Length == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  const PciBar *b = BarOf(Self(This), BarIndex);
  if (b == nullptr) return call.Ret(EFI_UNSUPPORTED);
  const uint64_t supports = IsMemBar(*b) ? kBarMemSupports : 0;
  if ((Attributes & ~supports) != 0) return call.Ret(EFI_UNSUPPORTED);
  // Compares by subtraction so that Offset + Length cannot wrap. In a 0x1000-byte BAR an offset of
  // 0xF00 leaves 0x100 bytes, so a length of 0x200 is refused.
  if (*Offset > b->config.size || *Length > b->config.size - *Offset) return call.Ret(EFI_UNSUPPORTED);
  return call.Ret(EFI_SUCCESS);
}

// ---- The bus driver -------------------------------------------------------------------------

PciModel &ModelOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<PciBusDriver *>(This)->model; }

// The length is part of the test because ScanBus reads Device and Function from the node, which a
// shorter node of the same type would not hold.
bool IsPciNode(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return n->Type == HARDWARE_DEVICE_PATH && n->SubType == HW_PCI_DP &&
         (n->Length[0] | (n->Length[1] << 8)) == sizeof(PCI_DEVICE_PATH);
}
const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(n) +
                                                            (n->Length[0] | (n->Length[1] << 8)));
}

EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_BOOT_SERVICES *bs = ModelOf(This).machine->BootServices();
  // A null path asks for all children, an end node for none and a PCI node for one. A path that
  // starts with another kind of node belongs to another driver.
  if (Remaining != nullptr && !DpIsEnd(Remaining) && !IsPciNode(Remaining)) return EFI_UNSUPPORTED;
  void *dp = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &dp, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return EFI_UNSUPPORTED;
  void *rb = nullptr;
  // Opening BY_DRIVER is a probe that fails when another driver already manages the bridge.
  s = bs->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &rb, This->DriverBindingHandle, Controller,
                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Started before: Start creates the children not made yet.
  if (s == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(s)) return s;
  // Undoes the probe's own open so that Supported leaves the handle as it found it. The already
  // started case returns earlier, because closing there would drop the open that BusStart holds.
  bs->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// The first bus of a root bridge, from its bus number descriptor (0 when it gives none).
uint8_t FirstBus(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *rb) {
  void *res = nullptr;
  if (EFI_ERROR(rb->Configuration(rb, &res)) || res == nullptr) return 0;
  const auto *p = static_cast<const uint8_t *>(res);
  // The walk stops at the first entry that is not a QWORD address space descriptor, normally the
  // end tag, and the guard bounds it at 64 descriptors.
  for (int guard = 0; guard < 64 && p[0] == 0x8A; guard++) {
    uint64_t min = 0;
    std::memcpy(&min, p + 14, 8);
    // Resource type 2 is the bus number range, whose minimum is the first bus. Memory and I/O
    // descriptors are stepped over.
    if (p[3] == 2) return static_cast<uint8_t>(min);
    p += 3 + (p[1] | (p[2] << 8));
  }
  return 0;
}

// Carries one start's state down the recursion of ScanBus. `created` refers to a vector held by
// the machine in BusStart, and `failure` keeps the latest error from installing a child. The scan
// goes on after such an error, and BusStart returns it at the end.
struct ScanContext {
  PciModel &model;
  EFI_DRIVER_BINDING_PROTOCOL *binding;
  EFI_HANDLE controller;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *rb;
  std::vector<PciIoDevice *> &created;  // the children this scan made, in order
  EFI_STATUS failure = EFI_SUCCESS;
};

uint64_t ReadConfig(ScanContext &c, uint8_t bus, uint8_t dev, uint8_t fn, uint32_t reg,
                    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width) {
  uint64_t v = 0;
  // A failed read gives all 64 bits set. A successful 8-bit or 16-bit read leaves the upper bits
  // of v at 0, so callers can tell the two apart: an absent function reads as 0xFFFF.
  if (EFI_ERROR(c.rb->Pci.Read(c.rb, width, EFI_PCI_ADDRESS(bus, dev, fn, reg), 1, &v))) return ~0ull;
  return v;
}

// The controller is part of the key, so the same bus, device and function numbers under another
// root bridge are not mistaken for this child.
PciIoDevice *LiveChild(PciModel &model, EFI_HANDLE controller, uint8_t bus, uint8_t dev, uint8_t fn) {
  for (PciIoDevice *d : model.live)
    if (d->controller == controller && d->bus == bus && d->device == dev && d->function == fn) return d;
  return nullptr;
}

// RomSize and RomImage are not set here. CreateChild fills them when the function has a ROM.
void FillProtocol(EFI_PCI_IO_PROTOCOL &p) {
  p.PollMem = PollMem;
  p.PollIo = PollIo;
  p.Mem = {MemRead, MemWrite};
  p.Io = {IoRead, IoWrite};
  p.Pci = {ConfigRead, ConfigWrite};
  p.CopyMem = CopyMem;
  p.Map = Map;
  p.Unmap = Unmap;
  p.AllocateBuffer = AllocateBuffer;
  p.FreeBuffer = FreeBuffer;
  p.Flush = Flush;
  p.GetLocation = GetLocation;
  p.Attributes = Attributes;
  p.GetBarAttributes = GetBarAttributes;
  p.SetBarAttributes = SetBarAttributes;
}

// LoadFile2 of a child's option ROM: the UEFI image whose RelativeOffsetRange node FilePath is
// (the node and an end node; boot policy FALSE only).
EFI_STATUS EFIAPI RomImageLoadFile(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                   UINTN *BufferSize, VOID *Buffer) {
  Call call(TraceKind::kProtocol, "PciRom.LoadFile2", FilePath ? DpText(FilePath) : std::string("NULL"));
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // LoadFile2 is not meant for boot selection, so a boot policy of TRUE is refused as UEFI
  // requires.
  if (BootPolicy) return call.Ret(EFI_UNSUPPORTED);
  // The cast needs protocol to be at the start of PciRomFile, because CreateChild installs that
  // member's address.
  const PciIoDevice &d = *reinterpret_cast<PciRomFile *>(This)->device;
  if (d.def == nullptr) return call.Ret(EFI_NOT_FOUND);
  const std::vector<uint8_t> &rom = d.def->config.rom;
  const DevicePath wanted = DpCopy(FilePath);
  for (const OptionRomImage &img : WalkOptionRom(rom.data(), rom.size())) {
    if (!img.efi || img.peSize == 0) continue;
    const DevicePath full = OptionRomImagePath(d.path, img);
    // FilePath has to equal the tail of the image's full path, end nodes included. For the bare
    // RelativeOffsetRange node that means 28 bytes: 24 for the node and 4 for the end node.
    if (full.size() < wanted.size() || !std::equal(wanted.begin(), wanted.end(), full.end() - wanted.size())) continue;
    // A caller learns the size by passing a null or short buffer, then calls again with enough
    // room. Nothing is copied on the first call.
    if (*BufferSize < img.peSize || Buffer == nullptr) {
      *BufferSize = img.peSize;
      return call.Ret(EFI_BUFFER_TOO_SMALL);
    }
    std::memcpy(Buffer, rom.data() + img.peOffset, img.peSize);
    *BufferSize = img.peSize;
    return call.Ret(EFI_SUCCESS);
  }
  return call.Ret(EFI_NOT_FOUND);
}

PciIoDevice *CreateChild(ScanContext &c, uint8_t bus, uint8_t dev, uint8_t fn, const DevicePath &parentPath) {
  // A child that is already live is returned without joining c.created, so BusStart does not treat
  // it as new. ScanBus can still go on behind it when it is a bridge.
  if (PciIoDevice *existing = LiveChild(c.model, c.controller, bus, dev, fn)) return existing;
  Machine &m = *c.model.machine;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  // The record is allocated on its own, so its address holds while the records vector grows. That
  // matters because the installed interfaces point into it.
  c.model.records.push_back(std::make_unique<PciIoDevice>());
  PciIoDevice &d = *c.model.records.back();
  d.model = &c.model;
  d.controller = c.controller;
  d.rootBridge = c.rb;
  d.segment = c.rb->SegmentNumber;
  d.bus = bus;
  d.device = dev;
  d.function = fn;
  // Ties the child to the function added at this location. The scan may find a function in
  // hardware that AddPciDevice did not make; def then stays null, and its BARs and ROM are unknown
  // here.
  for (const auto &f : c.model.functions)
    if (f->config.bus == bus && f->config.device == dev && f->config.function == fn) d.def = f.get();
  d.supports = kBasicSupports | (d.def ? d.def->config.extraSupports : EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE);
  // The embedded bit appears in both sets: it is reported as supported and current, while
  // AttributesDo refuses to change it.
  if (d.def != nullptr && d.def->config.embedded) {
    d.supports |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE;
    d.attributes |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE;
  }
  // The path must be complete before the install below, because the protocol interface is the
  // vector's own data. Changing d.path while the child is live could move that data away from the
  // installed pointer.
  d.path = Dp({parentPath, DpPci(dev, fn)});
  FillProtocol(d.pciIo);
  if (d.def != nullptr && !d.def->config.rom.empty()) {
    d.pciIo.RomSize = d.def->config.rom.size();
    d.pciIo.RomImage = const_cast<uint8_t *>(d.def->config.rom.data());
    if (d.def->config.embeddedRom) {
      d.supports |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
      d.attributes |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
    }
  }
  EFI_HANDLE h = nullptr;
  // A null handle makes the service create a new one. Both protocols go on in one call, so the
  // child appears with both or not at all.
  EFI_STATUS s = bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, d.path.data(),
                                                       &gEfiPciIoProtocolGuid, &d.pciIo, static_cast<void *>(nullptr));
  if (EFI_ERROR(s)) {
    // The failed record stays in model.records without a bridge and is not added to the live list.
    // The scan continues with the next function.
    d.rootBridge = nullptr;
    c.failure = s;
    return nullptr;
  }
  d.handle = h;
  if (d.def != nullptr && !d.def->config.rom.empty()) {
    const std::vector<uint8_t> &rom = d.def->config.rom;
    const std::vector<OptionRomImage> images = WalkOptionRom(rom.data(), rom.size());
    // LoadFile2 is installed only when there is an EFI image with bytes to load. A failed install
    // leaves installed false, and BusStop then does not try to remove it.
    if (std::any_of(images.begin(), images.end(), [](const OptionRomImage &i) { return i.efi && i.peSize != 0; })) {
      d.romFile.protocol.LoadFile = RomImageLoadFile;
      d.romFile.device = &d;
      d.romFile.installed = !EFI_ERROR(bs->InstallProtocolInterface(&h, &gEfiLoadFile2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                                    &d.romFile.protocol));
    }
  }
  void *unused = nullptr;
  // Records the new handle as a child of the root bridge, which is how DisconnectController finds
  // the children to stop. BusStop closes this open again.
  bs->OpenProtocol(c.controller, &gEfiPciRootBridgeIoProtocolGuid, &unused, c.binding->DriverBindingHandle, h,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  c.model.live.push_back(&d);
  c.created.push_back(&d);
  return &d;
}

// Creates the children of one bus: every function (want NULL), or the one the PCI node `want`
// names and, behind a bridge, what the following PCI nodes name.
void ScanBus(ScanContext &c, uint8_t bus, const DevicePath &parentPath, const EFI_DEVICE_PATH_PROTOCOL *want,
             int depth) {
  for (uint8_t dev = 0; dev < 32; dev++) {
    for (uint8_t fn = 0; fn < 8; fn++) {
      if (want != nullptr) {
        // The caller must pass a PCI node here: BusStart handles the end node itself, and the
        // recursion below passes a non-null node only after IsPciNode. All 256 positions are
        // visited, but only the matching one reads configuration space.
        const auto *node = reinterpret_cast<const PCI_DEVICE_PATH *>(want);
        if (node->Device != dev || node->Function != fn) continue;
      }
      uint64_t vendor = ReadConfig(c, bus, dev, fn, PCI_VENDOR_ID_OFFSET, EfiPciWidthUint16);
      // 0xFFFF is what an empty location returns, and all ones means that the read itself failed.
      if (vendor == 0xFFFF || vendor == ~0ull) {
        // In a full scan a missing function 0 means that there is no device, so its other seven
        // functions are skipped.
        if (fn == 0 && want == nullptr) break;
        continue;
      }
      uint64_t header = ReadConfig(c, bus, dev, fn, PCI_HEADER_TYPE_OFFSET, EfiPciWidthUint8);
      PciIoDevice *child = CreateChild(c, bus, dev, fn, parentPath);
      // The mask removes the multi-function flag, so both 0x01 and 0x81 count as a bridge. The
      // depth test bounds the recursion.
      if (child != nullptr && (header & 0x7F) == 1 && depth < 8) {
        uint64_t secondary = ReadConfig(c, bus, dev, fn, 0x19, EfiPciWidthUint8);
        const EFI_DEVICE_PATH_PROTOCOL *next = want ? NextNode(want) : nullptr;
        // A path that ends at the bridge creates the bridge alone, while a further PCI node goes
        // on to the bus behind it. A full scan looks behind bridges without a path.
        bool scanBehind = want == nullptr || IsPciNode(next);
        // Requiring a higher bus number keeps a bridge from leading back to its own bus or a lower
        // one, so the recursion cannot circle.
        if (scanBehind && secondary > bus && secondary != 0xFF)
          ScanBus(c, static_cast<uint8_t>(secondary), child->path, next, depth + 1);
      }
      // Bit 7 of function 0's header type announces further functions. A header of 0x00 ends the
      // device here, while 0x80 goes on to functions 1 to 7. A named function is looked for
      // whatever this bit says.
      if (fn == 0 && want == nullptr && (header & 0x80) == 0) break;
    }
  }
}

// A UEFI driver for this platform that the bus driver runs from a ROM: an x64 boot-service or
// runtime driver, not compressed (the bus driver has no decompressor).
bool RunnableRomDriver(const OptionRomImage &img) {
  return img.efi && img.peSize != 0 && img.compression == 0 && img.machine == EFI_IMAGE_MACHINE_X64 &&
         (img.subsystem == EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER ||
          img.subsystem == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER);
}

// Loads and starts the UEFI drivers in the option ROM of a child just made (once per function).
// The run may end inside StartImage: what this keeps across it is machine-owned.
// The platform's option ROM policy, when the boot device selection driver publishes it.
template <class T>
T *RomPolicy(Machine &m, const EFI_GUID &guid) {
  // The policy is looked up afresh on each use, so one installed after the bus driver started
  // still takes part. Null means that nobody publishes it, and the callers then go on without it.
  void *p = nullptr;
  return EFI_ERROR(m.BootServices()->LocateProtocol(&guid, nullptr, &p)) ? nullptr : static_cast<T *>(p);
}

// Asks the ROM policy whether the child's UEFI drivers may run (TRUE without a policy).
bool UefiDriversAllowed(Machine &m, PciIoDevice &d) {
  auto *policy = RomPolicy<ROM_CLASS_POLICY_PROTOCOL>(m, gRomClassPolicyProtocolGuid);
  if (policy == nullptr || policy->DeviceCallback == nullptr) return true;
  Machine::Scratch<ROM_POLICY_DEVICE_RECORD> record(m);
  *record = {};
  record->PciIo = &d.pciIo;
  // Permission is preset, so a callback that leaves the field alone allows the drivers. To refuse
  // them it has to store 0.
  record->UefiDriverAllowed = 1;
  policy->DeviceCallback(&*record);
  return record->UefiDriverAllowed != 0;
}

// Offers the child's legacy ROM image to the policy for shadowing by the CSM.
void OfferLegacyRom(PciModel &model, const PciIoDevice &d, const std::vector<OptionRomImage> &images) {
  if (std::none_of(images.begin(), images.end(), [](const OptionRomImage &i) { return i.legacy; })) return;
  Machine &m = *model.machine;
  auto *policy = RomPolicy<ROM_DEVICE_POLICY_PROTOCOL>(m, gRomDevicePolicyProtocolGuid);
  if (policy == nullptr || policy->CheckDevice == nullptr) return;
  EFI_STATUS s = policy->CheckDevice(policy, d.handle);
  // The answer is recorded whether the policy accepts or refuses, but only an accepted ROM is
  // admitted below.
  model.legacyRomChecks.push_back(PciLegacyRomCheck{d.path, s});
  if (!EFI_ERROR(s)) AdmitLegacyRom(m, d.handle);
}

void RunRomDrivers(PciModel &model, EFI_HANDLE busImage, PciIoDevice &d) {
  // A function's ROM is handled at most once. The flag lives in the function and not in the child,
  // so stopping the child and making it again does not run the drivers a second time.
  if (d.def == nullptr || d.def->config.rom.empty() || !d.def->config.loadRomImages || d.def->romProcessed) return;
  // The child sees its function read-only; the function itself is the model's own.
  const_cast<PciFunctionSpec *>(d.def)->romProcessed = true;
  Machine &m = *model.machine;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  const std::vector<uint8_t> &rom = d.def->config.rom;
  Machine::Scratch<std::vector<OptionRomImage>> images(m);
  *images = WalkOptionRom(rom.data(), rom.size());
  OfferLegacyRom(model, d, *images);
  // The policy is asked only when there is a driver to run, and once for the function however many
  // images it holds.
  const bool anyDriver = std::any_of(images->begin(), images->end(), RunnableRomDriver);
  const bool allowed = !anyDriver || UefiDriversAllowed(m, d);
  Machine::Scratch<DevicePath> path(m);
  for (const OptionRomImage &img : *images) {
    if (!RunnableRomDriver(img)) continue;
    *path = OptionRomImagePath(d.path, img);
    // An index is kept instead of a reference because a driver started below may connect
    // controllers and lead back into BusStart. That can append to romLoads and move its elements.
    size_t at = model.romLoads.size();
    model.romLoads.push_back(PciRomLoad{*path});
    // A refused driver still gets its entry in romLoads, marked as refused, but is not loaded.
    if (!allowed) {
      model.romLoads[at].refusedByPolicy = true;
      continue;
    }
    EFI_HANDLE image = nullptr;
    EFI_STATUS s = bs->LoadImage(FALSE, busImage, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path->data()),
                                 const_cast<uint8_t *>(rom.data() + img.peOffset), img.peSize, &image);
    model.romLoads[at].load = s;
    // With this status LoadImage may still have produced an image handle, as UEFI allows. It is
    // unloaded here so that it does not stay in memory without being started.
    if (s == EFI_SECURITY_VIOLATION) {
      if (image != nullptr) bs->UnloadImage(image);
      continue;
    }
    if (EFI_ERROR(s) || image == nullptr) continue;
    // The handle is recorded before the start because the run may end inside StartImage, and the
    // entry should already show what was loaded.
    model.romLoads[at].image = image;
    EFI_STATUS started = bs->StartImage(image, nullptr, nullptr);
    model.romLoads[at].start = started;
  }
}

EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  PciModel &model = ModelOf(This);
  EFI_BOOT_SERVICES *bs = model.machine->BootServices();
  void *rb = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &rb, This->DriverBindingHandle,
                                  Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Remembers whether this call made the BY_DRIVER open. On a repeated start the open belongs to
  // the earlier one, so the error exit below must not close it.
  bool opened = s == EFI_SUCCESS;
  if (s == EFI_ALREADY_STARTED)
    s = bs->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &rb, This->DriverBindingHandle, Controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return s;
  void *dp = nullptr;
  s = bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &dp, This->DriverBindingHandle, Controller,
                       EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // Held by the machine: the run may end inside a service called below.
  Machine::Scratch<DevicePath> parent(*model.machine);
  if (!EFI_ERROR(s)) *parent = DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp));
  // Child paths extend the controller's path, so without one no child can be named and the start
  // is given up.
  if (parent->empty()) {
    if (opened) bs->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_UNSUPPORTED;
  }
  // The end node asks for no children. The start still succeeds and the bridge stays open, so a
  // later start can add children.
  if (Remaining != nullptr && DpIsEnd(Remaining)) return EFI_SUCCESS;
  // Held by the machine for the same reason as the parent path: a ROM driver started below may end
  // the run.
  Machine::Scratch<std::vector<PciIoDevice *>> created(*model.machine);
  ScanContext c{model, This, Controller, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(rb), *created};
  // An exception must not pass into the firmware that called this function, so it becomes a
  // status. Children made before it remain live.
  try {
    ScanBus(c, FirstBus(c.rb), *parent, Remaining, 0);
    // The ROM drivers run once the children of this start are all there.
    for (PciIoDevice *d : *created) RunRomDrivers(model, This->ImageHandle, *d);
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The policy hears that a start is over (it may give a display controller its drivers back).
  if (auto *policy = RomPolicy<ROM_CLASS_POLICY_PROTOCOL>(*model.machine, gRomClassPolicyProtocolGuid);
      policy != nullptr && policy->DeviceCallback != nullptr)
    policy->DeviceCallback(nullptr);
  // An error here means that at least one child could not be installed. Other children of the same
  // scan may exist and stay live.
  return c.failure;
}

EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                          EFI_HANDLE *Children) {
  PciModel &model = ModelOf(This);
  EFI_BOOT_SERVICES *bs = model.machine->BootServices();
  // UEFI stops a bus driver in two steps: first with the children to destroy, then with none to
  // release the controller. This branch is the second step.
  if (NumberOfChildren == 0)
    return bs->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle, Controller);
  bool allStopped = true;
  for (UINTN i = 0; i < NumberOfChildren; i++) {
    // Matches live children of this controller only. An unknown handle makes the final result an
    // error, but the remaining children are still stopped.
    auto it = std::find_if(model.live.begin(), model.live.end(), [&](PciIoDevice *d) {
      return d->handle == Children[i] && d->controller == Controller;
    });
    if (it == model.live.end()) {
      allStopped = false;
      continue;
    }
    PciIoDevice &d = **it;
    bs->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle, d.handle);
    if (d.romFile.installed &&
        !EFI_ERROR(bs->UninstallProtocolInterface(d.handle, &gEfiLoadFile2ProtocolGuid, &d.romFile.protocol)))
      d.romFile.installed = false;
    // Fails when another driver will not let go of the child's protocols, for instance one still
    // using its PCI I/O.
    EFI_STATUS s = bs->UninstallMultipleProtocolInterfaces(d.handle, &gEfiDevicePathProtocolGuid, d.path.data(),
                                                           &gEfiPciIoProtocolGuid, &d.pciIo,
                                                           static_cast<void *>(nullptr));
    if (EFI_ERROR(s)) {
      void *unused = nullptr;
      // The child survives, so the open that ties it to the bridge is put back. Without it
      // DisconnectController would no longer count the handle as a child.
      bs->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &unused, This->DriverBindingHandle, d.handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      allStopped = false;
      continue;
    }
    // The record itself stays in model.records, since firmware may still hold the protocol
    // pointer. With no bridge, a late access such as Mem.Read gets EFI_DEVICE_ERROR.
    d.rootBridge = nullptr;
    model.live.erase(it);
  }
  return allStopped ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

// Creates the model on first use and makes sure that the bus driver is installed. The lookups
// further down read the extension directly and so do not install a driver as a side effect.
PciModel &PciModelOf(Machine &m) {
  PciModel &model = m.Ext<PciModel>();
  if (model.machine == nullptr) model.machine = &m;
  InstallPciBusDriver(m);
  return model;
}

PciBusDriver *InstallPciBusDriver(Machine &m) {
  PciModel &model = m.Ext<PciModel>();
  model.machine = &m;
  // Repeated calls return the same driver, which lets AddPciDevice come through here for each
  // function.
  if (model.driverInstalled) return &model.driver;
  model.driverInstalled = true;
  model.driver.model = &model;
  m.InstallDriver(model.driver.binding, "PciBus", kPciBusDriverVersion, BusSupported, BusStart, BusStop);
  return &model.driver;
}

const PciFunctionSpec *AddPciDevice(Machine &m, const PciDeviceConfig &cfg) {
  PciModel &model = PciModelOf(m);
  // Device and function numbers have 5 and 3 bits in a PCI address, hence 31 and 7.
  if (cfg.device > 31 || cfg.function > 7) throw std::invalid_argument("PCI device or function out of range");
  if (m.Hw().FindPci(cfg.bus, cfg.device, cfg.function) != nullptr)
    throw std::invalid_argument("PCI function " + std::to_string(cfg.bus) + ":" + std::to_string(cfg.device) + "." +
                                std::to_string(cfg.function) + " already present");
  const size_t registers = cfg.bridge ? 2 : 6;
  size_t used = 0;
  for (const PciBarConfig &b : cfg.bars) {
    // A 64-bit BAR takes two registers: two kMem64 and one kMem32 use five of the six in a normal
    // header, while a bridge has room for a single kMem64.
    used += b.kind == PciBarConfig::Kind::kMem64 ? 2 : 1;
    // The low bits of a BAR hold its flags, two for I/O and four for memory. Sizes of at least 4
    // and 16 keep those bits out of the address.
    uint64_t minimum = b.kind == PciBarConfig::Kind::kIo ? 4 : 16;
    if (!PowerOfTwo(b.size) || b.size < minimum) throw std::invalid_argument("PCI BAR size is not a power of two");
    if (b.kind == PciBarConfig::Kind::kIo && b.size > 256) throw std::invalid_argument("PCI I/O BAR above 256 bytes");
  }
  if (used > registers) throw std::invalid_argument("too many PCI BARs for the header type");

  auto def = std::make_unique<PciFunctionSpec>();
  def->config = cfg;
  uint8_t index = 0;
  for (const PciBarConfig &b : cfg.bars) {
    PciBar bar;
    bar.config = b;
    bar.index = index;
    if (b.kind == PciBarConfig::Kind::kIo) {
      // A BAR is aligned to its own size, as PCI decoding needs. From a cursor of 0xC004 a
      // 0x20-byte BAR lands at 0xC020 and moves the cursor to 0xC040. An exhausted window throws
      // before the function is entered in the hardware.
      bar.base = AlignUp(model.nextIo, b.size);
      if (bar.base + b.size - 1 > model.ioLimit) throw std::runtime_error("PCI I/O window exhausted");
      model.nextIo = bar.base + b.size;
    } else {
      // Memory BARs are aligned to at least 4 KiB, so no two share a page: with the cursor at
      // 0xE0000100, a 256-byte BAR starts at 0xE0001000.
      bar.base = AlignUp(model.nextMem, std::max<uint64_t>(b.size, 0x1000));
      if (bar.base + b.size - 1 > model.memLimit) throw std::runtime_error("PCI memory window exhausted");
      model.nextMem = bar.base + b.size;
    }
    def->bars.push_back(bar);
    index += b.kind == PciBarConfig::Kind::kMem64 ? 2 : 1;
  }

  PciFunction &f = m.Hw().Pci(cfg.bus, cfg.device, cfg.function);
  Put(f, PCI_VENDOR_ID_OFFSET, cfg.vendorId, 2);
  Put(f, PCI_DEVICE_ID_OFFSET, cfg.deviceId, 2);
  Put(f, PCI_REVISION_ID_OFFSET, cfg.revision, 1);
  Put(f, PCI_CLASSCODE_OFFSET, cfg.progIf, 1);
  Put(f, PCI_SUBCLASS_OFFSET, cfg.subClass, 1);
  Put(f, PCI_BASE_CLASS_OFFSET, cfg.baseClass, 1);
  Put(f, PCI_HEADER_TYPE_OFFSET, (cfg.bridge ? 1 : 0) | (cfg.multiFunction ? 0x80 : 0), 1);
  if (cfg.bridge) {
    // Bytes 0x18 to 0x1A are the primary, secondary and subordinate bus numbers. ScanBus reads
    // 0x19 to find the bus behind the bridge.
    Put(f, 0x18, cfg.bus, 1);
    Put(f, 0x19, cfg.secondaryBus, 1);
    Put(f, 0x1A, cfg.secondaryBus, 1);
  } else {
    Put(f, 0x2C, cfg.subsystemVendorId, 2);
    Put(f, 0x2E, cfg.subsystemId, 2);
  }
  for (const PciBar &bar : def->bars) {
    // The index counts 4-byte registers from 0x10, so a BAR with index 2 sits at 0x18.
    uint32_t reg = PCI_BASE_ADDRESSREG_OFFSET + 4u * bar.index;
    uint64_t value = bar.base;
    if (bar.config.kind == PciBarConfig::Kind::kIo) {
      // Bit 0 marks an I/O BAR. The base is a multiple of at least 4, so the flag does not disturb
      // it.
      value |= 0x1;
      Put(f, reg, value, 4);
      m.Hw().MapPorts(static_cast<uint16_t>(bar.base), static_cast<uint32_t>(bar.config.size),
                      bar.config.ports ? bar.config.ports
                                       : std::make_shared<PortBlock>(static_cast<uint16_t>(bar.base), bar.config.size));
    } else {
      // Bit 2 marks a 64-bit BAR and bit 3 a prefetchable one: a base of 0xE0000000 with both
      // reads as 0xE000000C.
      if (bar.config.kind == PciBarConfig::Kind::kMem64) value |= 0x4;
      if (bar.config.prefetchable) value |= 0x8;
      Put(f, reg, value, bar.config.kind == PciBarConfig::Kind::kMem64 ? 8 : 4);
      // A device model given in the configuration answers the range. Without one, a plain block of
      // zeroed registers does.
      m.Hw().MapMmio(bar.base, bar.config.size,
                     bar.config.mmio ? bar.config.mmio : std::make_shared<RegisterBlock>(bar.config.size));
    }
  }
  // The header is the platform's: only the command register, cache line size, latency timer and
  // interrupt line take writes. The BARs keep the addresses the platform gave them.
  std::fill(f.writeMask.begin(), f.writeMask.begin() + 0x40, 0);
  for (uint32_t writable : {0x04u, 0x05u, 0x0Cu, 0x0Du, 0x3Cu}) f.writeMask[writable] = 0xFF;

  // The functions are held by unique_ptr, so the returned pointer stays valid as more are added.
  // Children keep it as their def.
  model.functions.push_back(std::move(def));
  return model.functions.back().get();
}

// Looks at live children only, so a function that the bus driver has not reached yet, or has
// stopped, gives null.
PciIoDevice *FindPciIoDevice(Machine &m, uint8_t bus, uint8_t device, uint8_t function) {
  for (PciIoDevice *d : m.Ext<PciModel>().live)
    if (d->bus == bus && d->device == device && d->function == function) return d;
  return nullptr;
}

// Resolves a path from the added functions and the root bridge handles alone, so it works before
// the bus driver has made any child.
const PciFunctionSpec *PciFunctionAtPath(Machine &m, const DevicePath &path) {
  const PciModel &model = m.Ext<PciModel>();
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    const ProtocolEntry *root = h->Find(gEfiPciRootBridgeIoProtocolGuid);
    const ProtocolEntry *dp = h->Find(gEfiDevicePathProtocolGuid);
    if (root == nullptr || dp == nullptr || root->iface == nullptr) continue;
    const DevicePath rootPath = DpCopy(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->iface));
    if (rootPath.size() < 4) continue;
    const size_t prefix = rootPath.size() - 4;  // without its end node
    // The path has to continue beyond the root bridge's own path. The first bridge whose path is
    // its prefix decides the result, and the failures below do not try another bridge.
    if (path.size() <= rootPath.size() || std::memcmp(path.data(), rootPath.data(), prefix) != 0) continue;
    uint8_t bus = static_cast<const PciRootBridge *>(root->iface)->config.busFirst;
    const PciFunctionSpec *found = nullptr;
    for (size_t at = prefix; at + 4 <= path.size();) {
      const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data() + at);
      // The end node returns the function named last. If a bridge at 0:1.0 leads to bus 2, a path
      // of Pci(1,0) and Pci(3,0) after the root resolves to 2:3.0.
      if (DpIsEnd(node)) return found;
      // A further node makes sense only behind a bridge, whose secondary bus then becomes the bus
      // for the next lookup.
      if (found != nullptr && !found->config.bridge) return nullptr;
      if (found != nullptr) bus = found->config.secondaryBus;
      if (node->Type != HARDWARE_DEVICE_PATH || node->SubType != HW_PCI_DP ||
          static_cast<size_t>(node->Length[0] | node->Length[1] << 8) != sizeof(PCI_DEVICE_PATH) || at + sizeof(PCI_DEVICE_PATH) > path.size())
        return nullptr;
      const auto *pci = reinterpret_cast<const PCI_DEVICE_PATH *>(node);
      found = nullptr;
      for (const auto &f : model.functions)
        if (f->config.bus == bus && f->config.device == pci->Device && f->config.function == pci->Function)
          found = f.get();
      if (found == nullptr) return nullptr;
      at += sizeof(PCI_DEVICE_PATH);
    }
    return nullptr;
  }
  return nullptr;
}

PciIoDevice *PciIoDeviceOf(Machine &m, EFI_HANDLE handle) {
  for (PciIoDevice *d : m.Ext<PciModel>().live)
    if (d->handle == handle) return d;
  return nullptr;
}

// ---- Description section "pci" ----------------------------------------------------------------

namespace {

std::vector<const PciFunctionKind *> &FunctionKinds() {
  // Kinds register from static initialisers, whose order across source files is not fixed. A
  // static inside the function exists on first use, and because it is not deleted it also outlasts
  // other static objects.
  static auto *kinds = new std::vector<const PciFunctionKind *>;
  return *kinds;
}

// "option_rom": the images of a ROM built for the function, in order: UEFI images by name
// ({"efi_driver": name}, "efi_runtime_driver", "efi_application") and legacy images
// ({"legacy": "bev"|"bcv"|"video"|"other"|"plain", "product": text}); each may name another
// device ("vendor_id", "device_id"). The ROM and PCI data structures, the PnP expansion header
// and the checksum are built as a card's ROM has them, the last image marked as such.
std::vector<uint8_t> ReadOptionRomImages(const desc::Node &list, const PciDeviceConfig &function) {
  static const std::vector<std::pair<const char *, LegacyRomKind>> kinds = {
      {"bev", LegacyRomKind::kBev},     {"bcv", LegacyRomKind::kBcv},     {"video", LegacyRomKind::kVideo},
      {"other", LegacyRomKind::kOther}, {"plain", LegacyRomKind::kPlain}};
  static const std::vector<std::pair<const char *, uint16_t>> efiForms = {
      {"efi_driver", 11}, {"efi_runtime_driver", 12}, {"efi_application", 10}};
  PciRomDeviceConfig rom;
  // The ROM carries the identity of its function unless an image names another device below.
  rom.vendorId = function.vendorId;
  rom.deviceId = function.deviceId;
  rom.baseClass = function.baseClass;
  rom.subClass = function.subClass;
  rom.progIf = function.progIf;
  const std::vector<desc::Node> items = list.Items();
  if (items.empty() || items.size() > 16) list.Fail("an option ROM holds 1 to 16 images");
  for (const desc::Node &item : items) {
    item.OnlyFields({"efi_driver", "efi_runtime_driver", "efi_application", "legacy", "product", "vendor_id", "device_id"});
    PciRomImageSpec image;
    const char *form = nullptr;
    for (const char *f : {"efi_driver", "efi_runtime_driver", "efi_application", "legacy"}) {
      if (!item.Has(f)) continue;
      // An image takes exactly one form. This loop refuses a second one, and the test after it
      // refuses none at all.
      if (form != nullptr) item.Fail(std::string("an image is one of efi_driver, efi_runtime_driver, efi_application or legacy, not both \"") + form + "\" and \"" + f + "\"");
      form = f;
    }
    if (form == nullptr) item.Fail("an image needs one of efi_driver, efi_runtime_driver, efi_application or legacy");
    if (std::string(form) == "legacy") {
      image.legacyKind = desc::Choose(item.Field("legacy"), kinds, "legacy image kind");
      if (item.Has("product")) {
        if (image.legacyKind == LegacyRomKind::kPlain) item.Field("product").Fail("a plain legacy image has no PnP header to name a product");
        image.product = item.Field("product").String();
        if (image.product.size() > 64) item.Field("product").Fail("a product name has at most 64 characters");
        for (char ch : image.product)
          if (ch < 0x20 || ch > 0x7E) item.Field("product").Fail("a product name is printable ASCII");
      }
    } else {
      if (item.Has("product")) item.Field("product").Fail("only a legacy image has a PnP product name");
      const std::string name = item.Field(form).String();
      if (name.empty() || name.size() > 255) item.Field(form).Fail("an image name has 1 to 255 characters");
      for (const auto &[field, subsystem] : efiForms)
        if (std::string(form) == field) image.subsystem = subsystem;
      image.pe = desc::BuildEfiImage(name, image.subsystem);
    }
    // The key is the position this image is about to take, so it has to be read before the
    // push_back below. When only one of the two ids is given, the other falls back to the
    // function's own.
    if (item.Has("vendor_id") || item.Has("device_id"))
      rom.otherDevice[rom.images.size()] = {desc::U16Field(item, "vendor_id", rom.vendorId), desc::U16Field(item, "device_id", rom.deviceId)};
    rom.images.push_back(std::move(image));
  }
  // The builder knows nothing of the description, so its complaint is reported again at the place
  // of the image list.
  try {
    return BuildOptionRom(rom);
  } catch (const std::invalid_argument &e) {
    list.Fail(e.what());
  }
  return {};
}

// The "function" kind: any function, described register by register.
std::any ReadPlainFunction(const desc::Node &n, desc::MachineDescription &d, PciDeviceConfig *location) {
  n.OnlyFields({"kind", "bus", "device", "function", "vendor_id", "device_id", "class", "sub_class", "prog_if",
                "revision", "subsystem_vendor_id", "subsystem_id", "bridge", "secondary_bus", "multi_function",
                "embedded", "held_by_platform", "bars", "rom"});
  PciDeviceConfig c;
  c.bus = desc::U8Field(n, "bus", 0);
  // The device and the class have no default and must be given, unlike most of the other fields.
  c.device = (uint8_t)n.Field("device").Uint(0x1F);
  c.function = desc::U8Field(n, "function", 0, 7);
  c.vendorId = desc::U16Field(n, "vendor_id", c.vendorId);
  c.deviceId = desc::U16Field(n, "device_id", c.deviceId);
  c.baseClass = (uint8_t)n.Field("class").Uint(0xFF);
  c.subClass = desc::U8Field(n, "sub_class", 0);
  c.progIf = desc::U8Field(n, "prog_if", 0);
  c.revision = desc::U8Field(n, "revision", 0);
  c.subsystemVendorId = desc::U16Field(n, "subsystem_vendor_id", 0);
  c.subsystemId = desc::U16Field(n, "subsystem_id", 0);
  c.bridge = n.BoolOr("bridge", false);
  if (c.bridge) {
    c.secondaryBus = (uint8_t)n.Field("secondary_bus").Uint(0xFF);
    // ScanBus goes only to a higher bus number, so a bridge to its own bus or a lower one would
    // lead nowhere.
    if (c.secondaryBus <= c.bus) n.Field("secondary_bus").Fail("a bridge leads to a bus above its own");
  } else if (n.Has("secondary_bus")) {
    n.Field("secondary_bus").Fail("only a bridge has a secondary bus");
  }
  c.multiFunction = n.BoolOr("multi_function", false);
  c.embedded = n.BoolOr("embedded", false);
  c.heldByPlatform = n.BoolOr("held_by_platform", false);
  unsigned registers = 0;
  if (n.Has("bars")) {
    for (const desc::Node &b : n.Field("bars").Items()) {
      b.OnlyFields({"kind", "size", "prefetchable"});
      static const std::vector<std::pair<const char *, PciBarConfig::Kind>> barKinds = {
          {"mem32", PciBarConfig::Kind::kMem32}, {"mem64", PciBarConfig::Kind::kMem64}, {"io", PciBarConfig::Kind::kIo}};
      PciBarConfig bar;
      bar.kind = desc::Choose(b.Field("kind"), barKinds, "BAR kind");
      bar.size = desc::ReadByteSize(b.Field("size"), bar.kind == PciBarConfig::Kind::kIo ? 0x100 : 1ull << 30);
      uint64_t min = bar.kind == PciBarConfig::Kind::kIo ? 4 : 16;
      // AddPciDevice checks sizes as well, but here the error can name the field at fault.
      if (bar.size < min || (bar.size & (bar.size - 1)) != 0)
        b.Field("size").Fail("a BAR size is a power of two of at least " + std::to_string(min) + " bytes");
      bar.prefetchable = b.BoolOr("prefetchable", false);
      if (bar.prefetchable && bar.kind == PciBarConfig::Kind::kIo) b.Field("prefetchable").Fail("an I/O BAR is not prefetchable");
      // Counting as the list is read lets the error point at the BAR that no longer fits. A 64-bit
      // BAR counts as two registers.
      registers += bar.kind == PciBarConfig::Kind::kMem64 ? 2 : 1;
      if (registers > (c.bridge ? 2u : 6u)) b.Fail(c.bridge ? "a bridge has two BAR registers" : "a function has six BAR registers");
      c.bars.push_back(bar);
    }
  }
  if (n.Has("rom")) {
    desc::Node rom = n.Field("rom");
    // The ROM is either built from a list of images or read as ready content, and each form
    // accepts only its own fields.
    if (rom.IsObject() && rom.Has("option_rom")) {
      rom.OnlyFields({"option_rom"});
      c.rom = ReadOptionRomImages(rom.Field("option_rom"), c);
    } else {
      rom.OnlyFields(desc::ContentFields());
      c.rom = desc::ReadContent(rom, d.directory);
    }
    // Applies to both forms. Without the 55 AA signature a bus driver would find no image in the
    // ROM.
    if (c.rom.size() < 2 || c.rom[0] != 0x55 || c.rom[1] != 0xAA) rom.Fail("an option ROM image starts with 55 AA");
  }
  *location = c;
  // The type returned must stay PciDeviceConfig, because ApplyPlainFunction casts the std::any
  // back to exactly that. The copy in *location lets ReadPciSection check the place of the
  // function without knowing its kind.
  return c;
}

void ApplyPlainFunction(const std::any &config, Machine &m) {
  const auto &c = std::any_cast<const PciDeviceConfig &>(config);
  AddPciDevice(m, c);
  // Runs after AddPciDevice, so the function is already in place when it is held.
  if (c.heldByPlatform) HoldPciFunctionPath(m, c.bus, c.device, c.function);
}

// The initialiser does the registering while the program loads. The variable itself is not read,
// hence maybe_unused.
[[maybe_unused]] const bool kPlainFunctionKind =
    RegisterPciFunctionKind({"function", 0, ReadPlainFunction, ApplyPlainFunction, nullptr});

std::vector<PciFunctionDesc> ReadPciSection(const desc::Node &section, desc::MachineDescription &d) {
  if (d.pciRootBridges.empty()) section.Fail("PCI functions need a root bridge (\"pci_root_bridges\")");
  std::vector<const PciFunctionKind *> kinds = FunctionKinds();
  // Registration order depends on how source files are initialised, so the kinds are put in rank
  // order before they are offered as choices.
  std::sort(kinds.begin(), kinds.end(), [](const PciFunctionKind *a, const PciFunctionKind *b) { return a->rank < b->rank; });
  std::vector<std::pair<const char *, const PciFunctionKind *>> names;
  for (const PciFunctionKind *k : kinds) names.emplace_back(k->name, k);

  std::vector<PciFunctionDesc> functions;
  std::set<uint32_t> locations;
  for (const desc::Node &n : section.Items()) {
    PciFunctionDesc p;
    p.where = n.Path();
    p.kind = desc::Choose(n.Field("kind"), names, "PCI function kind");
    // The kind fills p.function besides its own configuration. The checks below rely on that copy
    // whatever the kind is.
    p.config = p.kind->read(n, d, &p.function);
    const PciDeviceConfig &f = p.function;
    bool reached = false;
    for (const PciRootBridgeConfig &rb : d.pciRootBridges) reached = reached || (f.bus >= rb.busFirst && f.bus <= rb.busLast);
    if (!reached) n.Fail("no root bridge decodes bus " + std::to_string(f.bus));
    // Packs the location into one key: bus 1, device 2, function 3 gives 0x100 | 0x10 | 3 = 0x113.
    // Insertion fails when the key is taken already.
    if (!locations.insert((uint32_t)f.bus << 8 | f.device << 3 | f.function).second)
      n.Fail("two PCI functions at " + std::to_string(f.bus) + ":" + std::to_string(f.device) + "." +
             std::to_string(f.function));
    functions.push_back(std::move(p));
  }
  // Firmware finds a function only as a bus scan does: through a bridge to its bus, and
  // functions above 0 only behind a multi-function function 0.
  for (size_t i = 0; i < functions.size(); i++) {
    const PciDeviceConfig &f = functions[i].function;
    desc::Node n = section.At(i);
    bool rootBus = false;
    // The first bus of a root bridge needs no bridge to reach it, as a scan starts there.
    for (const PciRootBridgeConfig &rb : d.pciRootBridges) rootBus = rootBus || f.bus == rb.busFirst;
    bool bridged = rootBus;
    for (const PciFunctionDesc &o : functions) bridged = bridged || (o.function.bridge && o.function.secondaryBus == f.bus);
    if (!bridged) n.Fail("no bridge leads to bus " + std::to_string(f.bus));
    if (f.function != 0) {
      bool multi = false;
      for (const PciFunctionDesc &o : functions)
        multi = multi || (o.function.bus == f.bus && o.function.device == f.device && o.function.function == 0 &&
                          o.function.multiFunction);
      if (!multi) n.Fail("function " + std::to_string(f.function) + " needs function 0 of its device, marked multi_function");
    }
  }
  return functions;
}

void ApplyPciSection(const std::vector<PciFunctionDesc> &functions, Machine &m, const desc::MachineDescription &d) {
  std::vector<const PciFunctionKind *> present;
  for (const PciFunctionDesc &p : functions) {
    // Errors such as an exhausted BAR window surface only now. They are thrown again with the file
    // and the place of the function, which the code that raised them does not know.
    try {
      p.kind->apply(p.config, m);
    } catch (const std::exception &e) {
      throw desc::DescriptionError(d.file, p.where, e.what());
    }
    // Notes each kind once, so its finish step runs once however many functions it has.
    if (std::find(present.begin(), present.end(), p.kind) == present.end()) present.push_back(p.kind);
  }
  std::sort(present.begin(), present.end(), [](const PciFunctionKind *a, const PciFunctionKind *b) { return a->rank < b->rank; });
  // The finish steps wait until all functions are in the machine and then run in rank order. A
  // kind without one, such as "function", leaves the pointer null.
  for (const PciFunctionKind *k : present)
    if (k->finish != nullptr) k->finish(m);
}

[[maybe_unused]] const bool kPciSection =
    desc::RegisterModelSection<std::vector<PciFunctionDesc>>("pci", desc::SectionOrder::kDevices, ReadPciSection, ApplyPciSection);

}  // namespace

bool RegisterPciFunctionKind(const PciFunctionKind &kind) {
  for (const PciFunctionKind *k : FunctionKinds()) {
    if (std::string(k->name) == kind.name) {
      // Registration happens before main, where no caller could handle an error, so a duplicate
      // name ends the program with a message.
      std::fprintf(stderr, "machine description: two PCI function kinds are named \"%s\"\n", kind.name);
      std::abort();
    }
  }
  // The kind is copied to the heap, so the pointers taken by the section code stay valid as the
  // list grows. Its name is still the caller's string and must last as long as the program, as a
  // literal does.
  FunctionKinds().push_back(new PciFunctionKind(kind));
  return true;
}

std::optional<DevicePath> DescribedPciPath(const desc::MachineDescription &d, uint8_t bus, uint8_t device,
                                           uint8_t function) {
  // Works from the description alone, without a machine. Only bus 0 is answered, since a path to
  // another bus could contain bridges that this function does not trace.
  if (bus != 0) return std::nullopt;
  for (const PciRootBridgeConfig &rb : d.pciRootBridges)
    if (rb.busFirst == 0) return Dp({DpPciRoot(rb.uid), DpPci(device, function)});
  return std::nullopt;
}

}  // namespace emu

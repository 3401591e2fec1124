/*
 * Implements the PCI root bridge I/O protocol over the machine's hardware bus. Protocol calls
 * arrive with a pointer to the interface, which is cast back to its PciRootBridge; reads, writes,
 * polls and copies then funnel through Access. Map records each DMA mapping in the bridge under a
 * token, bouncing buffers a 32-bit device cannot reach, and Unmap takes the token back. Device
 * models go the other way through DmaHostAddress, which turns a device address into a host
 * address, searching the mappings of all bridges while remapping is on. Bridges come from
 * AddPciRootBridge, either called directly or for each item of the machine description.
 */
#include "emulator/pci/pci_root_bridge.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

constexpr uint64_t k4G = 0x100000000ull;

}  // namespace

// Kept once per machine and shared by its bridges. A mask of 0 means no remapping. The bridge
// pointers do not own; AddPciRootBridge appends them and DmaHostAddress searches them.
struct DmaRemapState {
  uint64_t xorMask = 0;
  std::vector<const PciRootBridge *> bridges;
};

namespace {

// Valid only because protocol is the first member of PciRootBridge; moving it would break every
// protocol call.
PciRootBridge *BridgeOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This) { return reinterpret_cast<PciRootBridge *>(This); }

// Element size of an access width, 0 for an invalid width.
uint32_t ElementSize(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width) {
  if (width >= EfiPciWidthMaximum) return 0;
  // The plain, FIFO and fill widths each run through 8, 16, 32 and 64 bits in that order, so the
  // low two bits give the size: EfiPciWidthFifoUint16 is 5, 5 & 3 is 1, and the element has 2
  // bytes.
  return 1u << (static_cast<uint32_t>(width) & 3);
}
// FIFO widths move successive buffer elements through one address, while fill widths repeat one
// buffer element over successive addresses. Plain widths step both.
bool AddressStep(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w) { return w < EfiPciWidthFifoUint8 || w >= EfiPciWidthFillUint8; }
bool BufferStep(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w) { return w < EfiPciWidthFillUint8; }

// Zero-extends the element, relying on a little-endian host; size must not exceed 8.
uint64_t Load(const uint8_t *p, uint32_t size) {
  uint64_t v = 0;
  std::memcpy(&v, p, size);
  return v;
}
void Store(uint8_t *p, uint32_t size, uint64_t v) { std::memcpy(p, &v, size); }

struct PciTarget {
  uint8_t bus, dev, fn;
  uint32_t reg;
};
bool DecodePci(const PciRootBridge &b, uint64_t address, PciTarget *t) {
  // A non-zero upper half is the extended register number and replaces the low byte. Address
  // 0x0000010000020300 thus means bus 0, device 2, function 3, register 0x100.
  t->reg = static_cast<uint32_t>(address >> 32) != 0 ? static_cast<uint32_t>(address >> 32)
                                                     : static_cast<uint32_t>(address & 0xFF);
  t->fn = static_cast<uint8_t>(address >> 8);
  t->dev = static_cast<uint8_t>(address >> 16);
  t->bus = static_cast<uint8_t>(address >> 24);
  // The fields in t are filled even when the result is false, so callers must test it before using
  // them.
  return t->dev <= 31 && t->fn <= 7 && t->bus >= b.config.busFirst && t->bus <= b.config.busLast;
}

enum class Space { kPci, kIo, kMem };

EFI_STATUS Access(PciRootBridge &b, Space space, bool write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                  uint64_t address, UINTN count, void *buffer) {
  uint32_t size = ElementSize(width);
  // The buffer is required even for a count of 0, which otherwise succeeds without touching the
  // hardware.
  if (size == 0 || buffer == nullptr) return EFI_INVALID_PARAMETER;
  Machine &m = *b.machine;
  auto *data = static_cast<uint8_t *>(buffer);
  // Elements are checked and transferred one at a time, so an error at a later element leaves the
  // earlier transfers done.
  for (UINTN i = 0; i < count; i++) {
    uint64_t at = AddressStep(width) ? address + i * size : address;
    uint8_t *slot = BufferStep(width) ? data + i * size : data;
    switch (space) {
      case Space::kPci: {
        PciTarget t;
        if (!DecodePci(b, at, &t) || t.reg + size > 4096) return EFI_INVALID_PARAMETER;
        if (write) {
          // Counted per element rather than per call, and only once the target has passed the
          // check.
          b.configWrites++;
          m.Hw().PciWrite(t.bus, t.dev, t.fn, t.reg, size, Load(slot, size));
        } else {
          b.configReads++;
          Store(slot, size, m.Hw().PciRead(t.bus, t.dev, t.fn, t.reg, size));
        }
        break;
      }
      case Space::kIo:
        // The last byte must still be a valid port: a 2-byte access at 0xFFFE passes, one at
        // 0xFFFF does not.
        if (at + size > 0x10000) return EFI_INVALID_PARAMETER;
        if (write) m.Hw().IoWrite(static_cast<uint16_t>(at), size, Load(slot, size));
        else Store(slot, size, m.Hw().IoRead(static_cast<uint16_t>(at), size));
        break;
      case Space::kMem:
        if (write) m.Hw().MmioWrite(at, size, Load(slot, size));
        else Store(slot, size, m.Hw().MmioRead(at, size));
        break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Poll(PciRootBridge &b, Space space, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, uint64_t address,
                uint64_t mask, uint64_t value, uint64_t delay100ns, uint64_t *result) {
  // Polling reads a single element, so the FIFO and fill widths are refused.
  if (result == nullptr || width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  // Poll every 10 us of virtual time until the delay has passed.
  constexpr uint64_t kStepNs = 10'000;
  // The delay comes in units of 100 ns. A delay of 250 is 25,000 ns, so reads happen at 0, 10, 20
  // and 30 us, and the fourth mismatch times out. A delay of 0 still gets one read.
  uint64_t waitedNs = 0;
  for (;;) {
    *result = 0;
    // Writes only the element's own bytes, so *result has to be cleared before each read;
    // otherwise leftover upper bytes could spoil the masked comparison. After a timeout it holds
    // the last value read.
    EFI_STATUS s = Access(b, space, false, width, address, 1, result);
    if (EFI_ERROR(s)) return s;
    if ((*result & mask) == value) return EFI_SUCCESS;
    if (waitedNs >= delay100ns * 100) return EFI_TIMEOUT;
    b.machine->Ev().Advance(kStepNs);
    waitedNs += kStepNs;
  }
}

// Declares a local named call, which the function's returns go through, so it can appear once per
// scope. The name must be a string literal because it is joined to the prefix.
#define BRIDGE_CALL(name, args) Call call(TraceKind::kProtocol, "PciRootBridgeIo." name, args)

// The protocol's accessors: one entry per space and direction over Access and Poll, each traced
// under its member's name.
struct Accessor {
  const char *name;
  Space space;
  bool write;
};
// These need static storage because Transfer and PollSpace take them as reference template
// arguments.
constexpr Accessor kMemRead{"PciRootBridgeIo.Mem.Read", Space::kMem, false};
constexpr Accessor kMemWrite{"PciRootBridgeIo.Mem.Write", Space::kMem, true};
constexpr Accessor kIoRead{"PciRootBridgeIo.Io.Read", Space::kIo, false};
constexpr Accessor kIoWrite{"PciRootBridgeIo.Io.Write", Space::kIo, true};
constexpr Accessor kPciRead{"PciRootBridgeIo.Pci.Read", Space::kPci, false};
constexpr Accessor kPciWrite{"PciRootBridgeIo.Pci.Write", Space::kPci, true};
// The write flag of the two poll entries is not read, since Poll always reads.
constexpr Accessor kPollMem{"PciRootBridgeIo.PollMem", Space::kMem, false};
constexpr Accessor kPollIo{"PciRootBridgeIo.PollIo", Space::kIo, false};

// Protocol members are plain function pointers and cannot carry state, so the space and direction
// are fixed at compile time; each accessor yields a separate function.
template <const Accessor &A>
EFI_STATUS EFIAPI Transfer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID *Buffer) {
  Call call(TraceKind::kProtocol, A.name, Args({Hex(Address), std::to_string(Count)}));
  return call.Ret(Access(*BridgeOf(This), A.space, A.write, Width, Address, Count, Buffer));
}

template <const Accessor &A>
EFI_STATUS EFIAPI PollSpace(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                            UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  Call call(TraceKind::kProtocol, A.name, Args({Hex(Address), Hex(Mask), Hex(Value), Hex(Delay)}));
  return call.Ret(Poll(*BridgeOf(This), A.space, Width, Address, Mask, Value, Delay, Result));
}

EFI_STATUS EFIAPI CopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          UINT64 DestAddress, UINT64 SrcAddress, UINTN Count) {
  BRIDGE_CALL("CopyMem", Args({Hex(DestAddress), Hex(SrcAddress), std::to_string(Count)}));
  PciRootBridge &b = *BridgeOf(This);
  uint32_t size = ElementSize(Width);
  // ElementSize accepts FIFO and fill widths, which have no meaning for a copy, so they are
  // excluded here.
  if (size == 0 || Width > EfiPciWidthUint64) return call.Ret(EFI_INVALID_PARAMETER);
  // Overlapping ranges copy from the end when the destination lies above the source.
  bool backwards = DestAddress > SrcAddress && DestAddress < SrcAddress + Count * size;
  for (UINTN n = 0; n < Count; n++) {
    UINTN i = backwards ? Count - 1 - n : n;
    uint64_t v = 0;
    // The statuses can be dropped: with a valid width, a non-null buffer and memory space, Access
    // has no error path.
    Access(b, Space::kMem, false, Width, SrcAddress + i * size, 1, &v);
    Access(b, Space::kMem, true, Width, DestAddress + i * size, 1, &v);
  }
  return call.Ret(EFI_SUCCESS);
}

bool Is64BitOperation(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION op) {
  return op == EfiPciOperationBusMasterRead64 || op == EfiPciOperationBusMasterWrite64 ||
         op == EfiPciOperationBusMasterCommonBuffer64;
}
bool IsCommonBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION op) {
  return op == EfiPciOperationBusMasterCommonBuffer || op == EfiPciOperationBusMasterCommonBuffer64;
}

EFI_STATUS EFIAPI Map(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
                      VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  BRIDGE_CALL("Map", Args({std::to_string(Operation), NumberOfBytes ? std::to_string(*NumberOfBytes) : "NULL"}));
  PciRootBridge &b = *BridgeOf(This);
  if (Operation >= EfiPciOperationMaximum || HostAddress == nullptr || NumberOfBytes == nullptr ||
      DeviceAddress == nullptr || Mapping == nullptr)
    return call.Ret(EFI_INVALID_PARAMETER);
  uint64_t host = reinterpret_cast<uint64_t>(HostAddress);
  PciRootBridge::Mapping rec;
  rec.operation = Operation;
  rec.host = HostAddress;
  rec.bytes = *NumberOfBytes;
  uint64_t device = host;
  // A buffer ending exactly at 4 GiB is still reachable: host 0xFFFFF000 with 0x1000 bytes maps
  // directly, one byte more does not.
  if (!Is64BitOperation(Operation) && host + *NumberOfBytes > k4G) {
    // A 32-bit device cannot reach the buffer: bounce it through pages below 4 GiB. A common
    // buffer cannot be bounced; it must come from AllocateBuffer.
    if (IsCommonBuffer(Operation)) return call.Ret(EFI_UNSUPPORTED);
    rec.pages = EFI_SIZE_TO_PAGES(*NumberOfBytes);
    EFI_STATUS s = b.machine->Mem().ReservePages(EfiBootServicesData, rec.pages, &rec.bounce, k4G - 1);
    if (EFI_ERROR(s)) return call.Ret(EFI_OUT_OF_RESOURCES);
    // In a bus-master read the device reads memory, so the data must be in the bounce pages before
    // Map returns. For a write, Unmap copies the other way.
    if (Operation == EfiPciOperationBusMasterRead)
      std::memcpy(reinterpret_cast<void *>(rec.bounce), HostAddress, *NumberOfBytes);
    device = rec.bounce;
  }
  // Flipped after the bounce decision, so rec.bounce and rec.host keep real addresses for the
  // copies and the release. A mask of 0x40000000 turns 0x12345000 into 0x52345000; a mask of 0
  // changes nothing.
  device ^= b.machine->Ext<DmaRemapState>().xorMask;
  rec.device = device;
  // Tokens start at 1 and count up, so the Mapping value is not null and a token already unmapped
  // does not match a newer mapping.
  uint64_t token = b.nextToken++;
  b.mappings[token] = rec;
  *DeviceAddress = device;
  *Mapping = reinterpret_cast<VOID *>(token);
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Unmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID *Mapping) {
  BRIDGE_CALL("Unmap", Hex(reinterpret_cast<uint64_t>(Mapping)));
  PciRootBridge &b = *BridgeOf(This);
  auto it = b.mappings.find(reinterpret_cast<uint64_t>(Mapping));
  if (it == b.mappings.end()) return call.Ret(EFI_INVALID_PARAMETER);
  // Copied out because erasing the entry destroys it, while the bounce details are still needed
  // below.
  PciRootBridge::Mapping rec = it->second;
  b.mappings.erase(it);
  if (rec.bounce != 0) {
    // Only now does the caller's buffer receive what the device wrote, and this must precede
    // releasing the pages.
    if (rec.operation == EfiPciOperationBusMasterWrite)
      std::memcpy(rec.host, reinterpret_cast<void *>(rec.bounce), rec.bytes);
    b.machine->Mem().ReleasePages(rec.bounce);
  }
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                 EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress, UINT64 Attributes) {
  BRIDGE_CALL("AllocateBuffer", Args({MemTypeName(MemoryType), std::to_string(Pages), Hex(Attributes)}));
  PciRootBridge &b = *BridgeOf(This);
  if (HostAddress == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // AllocateAddress is refused, as a caller cannot demand a fixed address here.
  if (Type != AllocateAnyPages && Type != AllocateMaxAddress) return call.Ret(EFI_INVALID_PARAMETER);
  if (MemoryType != EfiBootServicesData && MemoryType != EfiRuntimeServicesData)
    return call.Ret(EFI_INVALID_PARAMETER);
  constexpr uint64_t kAllowed = EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED |
                                EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  if ((Attributes & ~kAllowed) != 0) return call.Ret(EFI_UNSUPPORTED);
  // Without the dual address cycle attribute the device is taken to have 32-bit addressing, so the
  // buffer must lie below 4 GiB.
  EFI_PHYSICAL_ADDRESS address = (Attributes & EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0 ? ~0ull : k4G - 1;
  // On input *HostAddress is the caller's ceiling and can only lower the limit: 0x7FFFFFFF wins
  // over 0xFFFFFFFF. A null value leaves the limit as it was.
  if (Type == AllocateMaxAddress && *HostAddress != nullptr)
    address = std::min<uint64_t>(address, reinterpret_cast<uint64_t>(*HostAddress));
  EFI_STATUS s = b.machine->Mem().AllocatePages(AllocateMaxAddress, MemoryType, Pages, &address,
                                                "PciRootBridgeIo.AllocateBuffer", __builtin_return_address(0));
  if (!EFI_ERROR(s)) *HostAddress = reinterpret_cast<VOID *>(address);
  return call.Ret(s);
}

EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress) {
  BRIDGE_CALL("FreeBuffer", Args({std::to_string(Pages), Hex(reinterpret_cast<uint64_t>(HostAddress))}));
  return call.Ret(BridgeOf(This)->machine->Mem().FreePages(reinterpret_cast<uint64_t>(HostAddress), Pages));
}

EFI_STATUS EFIAPI Flush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *) {
  // Nothing is queued in the bridge, since Access passes each write straight to the hardware bus.
  BRIDGE_CALL("Flush", "");
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 *Supports, UINT64 *Attributes) {
  BRIDGE_CALL("GetAttributes", "");
  PciRootBridge &b = *BridgeOf(This);
  // Either pointer may be null on its own, but asking for neither value is an error.
  if (Supports == nullptr && Attributes == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (Supports != nullptr) *Supports = b.config.supports;
  if (Attributes != nullptr) *Attributes = b.config.attributes;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 Attributes, UINT64 *, UINT64 *) {
  BRIDGE_CALL("SetAttributes", Hex(Attributes));
  PciRootBridge &b = *BridgeOf(This);
  // One unsupported bit rejects the whole request and leaves the attributes unchanged. Otherwise
  // the new set replaces the old one, so 0 clears them all. The two resource arguments are
  // ignored.
  if ((Attributes & ~b.config.supports) != 0) return call.Ret(EFI_UNSUPPORTED);
  b.config.attributes = Attributes;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources) {
  BRIDGE_CALL("Configuration", "");
  // The caller gets a pointer into the bridge's own vector and must not free it. Growing that
  // vector after the bridge is published could leave such pointers dangling.
  if (Resources == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  *Resources = BridgeOf(This)->resources.data();
  return call.Ret(EFI_SUCCESS);
}

// ACPI QWORD address space descriptor (0x8A) and the end tag.
void AddQword(std::vector<uint8_t> &out, uint8_t resourceType, uint64_t min, uint64_t max) {
  // The 46 bytes are the tag, a two-byte length and the 43 bytes it counts. Fields not set below,
  // such as granularity and translation offset, stay 0.
  std::vector<uint8_t> d(46, 0);
  d[0] = 0x8A;
  d[1] = 43;  // length of the rest
  d[3] = resourceType;
  // Both bounds are inclusive: buses 0 to 0xFF give a length of 0x100.
  uint64_t length = max - min + 1;
  std::memcpy(&d[14], &min, 8);
  std::memcpy(&d[22], &max, 8);
  std::memcpy(&d[38], &length, 8);
  out.insert(out.end(), d.begin(), d.end());
}

}  // namespace

// Mappings made earlier keep the device address they were given, so a change of mask affects only
// later Map calls, while DmaHostAddress follows the new setting at once.
void SetDmaRemapping(Machine &m, uint64_t xorMask) { m.Ext<DmaRemapState>().xorMask = xorMask; }
bool DmaRemapped(Machine &m) { return m.Ext<DmaRemapState>().xorMask != 0; }

std::optional<uint64_t> DmaHostAddress(Machine &m, uint64_t device, uint64_t bytes) {
  // Empty ranges and ranges that wrap past the top of the address space have no host address.
  if (bytes == 0 || device + bytes < device) return std::nullopt;
  if (!DmaRemapped(m)) {
    const uint64_t base = m.Mem().ArenaBase(), size = m.Mem().ArenaBytes();
    // The order of tests keeps the unsigned subtractions from wrapping. With a base of 0x1000 and
    // a size of 0x100, 0x20 bytes at 0x10F0 fail: the offset is 0xF0 and only 0x10 bytes remain.
    if (device < base || device - base > size || size - (device - base) < bytes) return std::nullopt;
    return device;
  }
  // The access must fit inside one mapping; two adjoining ones are not joined. If several match,
  // the first bridge added and the lowest token win.
  for (const PciRootBridge *b : m.Ext<DmaRemapState>().bridges)
    for (const auto &[token, rec] : b->mappings) {
      // A bounced mapping leads to the bounce pages, not the caller's buffer, which Unmap fills
      // for a bus-master write.
      const uint64_t target = rec.bounce != 0 ? rec.bounce : reinterpret_cast<uint64_t>(rec.host);
      if (device >= rec.device && device - rec.device <= rec.bytes && rec.bytes - (device - rec.device) >= bytes)
        return target + (device - rec.device);
    }
  return std::nullopt;
}

PciRootBridge *AddPciRootBridge(Machine &m, const PciRootBridgeConfig &cfg) {
  auto *b = m.Make<PciRootBridge>();
  m.Ext<DmaRemapState>().bridges.push_back(b);
  b->machine = &m;
  b->config = cfg;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL &p = b->protocol;
  p.ParentHandle = nullptr;
  p.PollMem = PollSpace<kPollMem>;
  p.PollIo = PollSpace<kPollIo>;
  p.Mem = {Transfer<kMemRead>, Transfer<kMemWrite>};
  p.Io = {Transfer<kIoRead>, Transfer<kIoWrite>};
  p.Pci = {Transfer<kPciRead>, Transfer<kPciWrite>};
  p.CopyMem = CopyMem;
  p.Map = Map;
  p.Unmap = Unmap;
  p.AllocateBuffer = AllocateBuffer;
  p.FreeBuffer = FreeBuffer;
  p.Flush = Flush;
  p.GetAttributes = GetAttributes;
  p.SetAttributes = SetAttributes;
  p.Configuration = Configuration;
  p.SegmentNumber = cfg.segment;
  // Resource types are 2 for bus numbers, 1 for I/O and 0 for memory. The end tag that follows
  // carries a checksum byte of 0, which ACPI treats as valid.
  AddQword(b->resources, 2, cfg.busFirst, cfg.busLast);
  AddQword(b->resources, 1, cfg.ioBase, cfg.ioLimit);
  AddQword(b->resources, 0, cfg.memBase, cfg.memLimit);
  b->resources.push_back(0x79);
  b->resources.push_back(0x00);
  b->path = Dp({DpPciRoot(cfg.uid)});
  b->handle = m.AddDevice(b->path);
  // Installed last, so that whoever finds the protocol sees its members, resources and device path
  // complete.
  m.Install(&b->handle, gEfiPciRootBridgeIoProtocolGuid, &b->protocol);
  return b;
}

// ---- Description section "pci_root_bridges" ----------------------------------------------------

namespace {

PciRootBridgeConfig ReadRootBridge(const desc::Node &n) {
  n.OnlyFields({"uid", "segment", "bus_first", "bus_last", "io_base", "io_limit", "mem_base", "mem_limit"});
  // Fields left out keep the defaults of PciRootBridgeConfig; supports and attributes cannot be
  // set from a description.
  PciRootBridgeConfig c;
  c.uid = (uint32_t)n.UintOr("uid", c.uid, 0xFFFFFFFF);
  c.segment = (uint32_t)n.UintOr("segment", c.segment, 0xFFFF);
  c.busFirst = (uint8_t)n.UintOr("bus_first", c.busFirst, 0xFF);
  c.busLast = (uint8_t)n.UintOr("bus_last", c.busLast, 0xFF);
  c.ioBase = n.UintOr("io_base", c.ioBase, 0xFFFF);
  c.ioLimit = n.UintOr("io_limit", c.ioLimit, 0xFFFF);
  c.memBase = n.UintOr("mem_base", c.memBase);
  c.memLimit = n.UintOr("mem_limit", c.memLimit);
  // The window checks run on the merged values, so a default can cause a failure: mem_base
  // 0xC0000000 alone lies above the default limit 0xBFFFFFFF. Equal bounds pass, so a bridge may
  // have a single bus.
  if (c.busLast < c.busFirst) n.Field("bus_last").Fail("the last bus lies below the first");
  if (c.ioLimit < c.ioBase) n.Fail("the I/O window ends below its base");
  if (c.memLimit < c.memBase) n.Fail("the memory window ends below its base");
  return c;
}

void ReadRootBridgesSection(const desc::Node &section, desc::MachineDescription &d) {
  std::set<uint32_t> uids;
  for (const desc::Node &n : section.Items()) {
    d.pciRootBridges.push_back(ReadRootBridge(n));
    // The device path is built from the UID alone, so a shared UID would give two bridges the same
    // path, even in different segments. Two items that both omit uid clash on the default 0.
    if (!uids.insert(d.pciRootBridges.back().uid).second) n.Fail("two root bridges cannot share a UID");
  }
}

void ApplyRootBridgesSection(const desc::MachineDescription &d, Machine &m) {
  // The returned pointers can be dropped because the machine keeps the bridges alive.
  for (const PciRootBridgeConfig &c : d.pciRootBridges) AddPciRootBridge(m, c);
}

// Registers the section during static initialization; the constant exists only to trigger that
// call and is not read.
[[maybe_unused]] const bool kRootBridgesSection = desc::RegisterSection(
    {"pci_root_bridges", desc::SectionOrder::kBuses, ReadRootBridgesSection, ApplyRootBridgesSection});

}  // namespace

}  // namespace emu

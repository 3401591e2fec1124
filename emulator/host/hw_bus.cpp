/*
 * Carries out firmware's port, MMIO, PCI configuration, MSR and time-stamp accesses against
 * in-memory state and device models. Free functions fill a table of function pointers and forward
 * to HwBus. Port and memory accesses look for a mapped device first, then for what the bus itself
 * implements, and are otherwise reported as unmapped. PCI configuration has two routes, ports
 * 0xCF8/0xCFC and a memory window, which meet in PciRead and PciWrite. Port accesses, counter
 * reads and pauses cost virtual time, so the timers computed from it move while firmware polls.
 */
#include "emulator/host/hw_bus.h"

#include "emulator/core/services_internal.h"

namespace emu {

namespace {

// Mask covering `width` bytes, e.g. 0xFFFF for 2. Eight bytes are a separate case because shifting
// a 64-bit value by 64 is undefined.
uint64_t Ones(uint32_t width) { return width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1); }

struct LatchDevice : PortDevice {
  uint16_t port;
  uint32_t width;
  uint64_t value;
  LatchDevice(uint16_t p, uint32_t w, uint64_t v) : port(p), width(w), value(v) {}
  uint64_t Read(uint16_t p, uint32_t w) override {
    // FindPort only picks this device for ports in its range, so the difference is not negative;
    // each port above the first skips one byte.
    uint32_t shift = (p - port) * 8;
    return (value >> shift) & Ones(w);
  }
  void Write(uint16_t p, uint32_t w, uint64_t v) override {
    uint32_t shift = (p - port) * 8;
    // Only the addressed bytes change: with 0x11223344 latched, writing the byte 0xAA two ports up
    // gives shift 16 and leaves 0x11AA3344.
    uint64_t mask = Ones(w) << shift;
    value = (value & ~mask) | ((v << shift) & mask);
    // Drops bytes of an access that ran past the end of the register, so a 2-byte latch keeps only
    // the low half of a 4-byte write.
    value &= Ones(width);
  }
};

// ---- HOST_HARDWARE_BUS ---------------------------------------------------------------------

UINT64 EFIAPI BusIoRead(UINT16 port, UINT32 width) { return M().Hw().IoRead(port, width); }
void EFIAPI BusIoWrite(UINT16 port, UINT32 width, UINT64 value) { M().Hw().IoWrite(port, width, value); }
UINT64 EFIAPI BusMmioRead(UINT64 address, UINT32 width) { return M().Hw().MmioRead(address, width); }
void EFIAPI BusMmioWrite(UINT64 address, UINT32 width, UINT64 value) { M().Hw().MmioWrite(address, width, value); }
UINT64 EFIAPI BusMsrRead(UINT32 index) { return M().Hw().MsrRead(index); }
void EFIAPI BusMsrWrite(UINT32 index, UINT64 value) { M().Hw().MsrWrite(index, value); }
UINT64 EFIAPI BusTsc(void) { return M().Hw().ReadTsc(); }
// A pause costs virtual time, so a spin loop that only pauses still sees the clock move.
void EFIAPI BusPause(void) { M().Ev().Advance(M().Hw().Config().pauseNs); }
// Returning the previous state lets save/restore pairs nest: an inner pair gets FALSE and its
// restore leaves interrupts off.
BOOLEAN EFIAPI BusInterruptsSaveAndDisable(void) {
  bool was = M().Ev().InterruptsEnabled();
  M().Ev().SetInterrupts(false);
  return was ? TRUE : FALSE;
}
void EFIAPI BusInterruptsRestore(BOOLEAN wereEnabled) { M().Ev().SetInterrupts(wereEnabled != 0); }
// Declared here so the constructor can take its address; the definition is in the reopened unnamed
// namespace below, which is the same namespace.
void EFIAPI BusCacheWriteBackInvalidate(void);
void EFIAPI BusHalt(void) {
  Machine &m = M();
  m.GetTrace().Add(TraceKind::kProtocol, "Halt", "", "does not return");
  Outcome o;
  o.kind = OutcomeKind::kHalt;
  o.detail = "the processor halted";
  m.EndRun(std::move(o));
}

}  // namespace

HwBus::HwBus(Machine &m, const HwConfig &cfg) : m_(m), cfg_(cfg) {
  table_.Revision = HOST_HARDWARE_BUS_REVISION;
  table_.IoRead = BusIoRead;
  table_.IoWrite = BusIoWrite;
  table_.MmioRead = BusMmioRead;
  table_.MmioWrite = BusMmioWrite;
  table_.MsrRead = BusMsrRead;
  table_.MsrWrite = BusMsrWrite;
  table_.TimeStampCounter = BusTsc;
  table_.Pause = BusPause;
  table_.InterruptsSaveAndDisable = BusInterruptsSaveAndDisable;
  table_.InterruptsRestore = BusInterruptsRestore;
  table_.CacheWriteBackInvalidate = BusCacheWriteBackInvalidate;
  table_.Halt = BusHalt;
  // Present from the start, so reading it raises no diagnostic; SetMsr can still replace the
  // value.
  msrs_[kPlatformInfoMsr] = kPlatformInfoDefault;
}

HwBus::~HwBus() = default;

namespace {
void EFIAPI BusCacheWriteBackInvalidate(void) { M().Hw().NoteCacheFlush(); }
}  // namespace

void HwBus::MapPorts(uint16_t first, uint32_t count, std::shared_ptr<PortDevice> dev) {
  ports_.push_back(PortMap{first, count, std::move(dev)});
}

void HwBus::MapMmio(uint64_t base, uint64_t size, std::shared_ptr<MmioDevice> dev) {
  mmio_.push_back(MmioMap{base, size, std::move(dev)});
}

void HwBus::MapRegister(uint16_t port, uint32_t width, uint64_t initial) {
  MapPorts(port, width, std::make_shared<LatchDevice>(port, width, initial));
}

PortDevice *HwBus::FindPort(uint16_t port) {
  // Searched from newest to oldest, which is what gives later mappings precedence. The range end
  // is computed in 32 bits, so a range ending at port 0xFFFF does not wrap.
  for (auto it = ports_.rbegin(); it != ports_.rend(); ++it)
    if (port >= it->first && port < it->first + it->count) return it->dev.get();
  return nullptr;
}

void HwBus::Unmapped(const char *what, uint64_t where, uint32_t width, bool write) {
  // Reported, but only the first few times: firmware may poll an absent device in a loop.
  if (++unmappedReports_ > 64) return;
  m_.GetTrace().Add(TraceKind::kDiagnostic, "Unmapped",
                    Args({what, Hex(where), std::to_string(width), write ? "write" : "read"}));
}

PciFunction &HwBus::Pci(uint8_t bus, uint8_t dev, uint8_t fn) {
  // Key layout is bus, 5-bit device, 3-bit function: bus 1, device 2, function 3 gives 0x113.
  // FindPci must build the same key.
  uint32_t key = (bus << 8) | ((dev & 0x1F) << 3) | (fn & 7);
  auto &slot = pci_[key];
  if (!slot) {
    slot = std::make_unique<PciFunction>();
  }
  // Each function is a separate heap object, so the reference stays valid when more functions are
  // added.
  return *slot;
}

PciFunction *HwBus::FindPci(uint8_t bus, uint8_t dev, uint8_t fn) {
  uint32_t key = (bus << 8) | ((dev & 0x1F) << 3) | (fn & 7);
  auto it = pci_.find(key);
  return it == pci_.end() ? nullptr : it->second.get();
}

uint64_t HwBus::PciRead(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t offset, uint32_t width) {
  PciFunction *f = FindPci(bus, dev, fn);
  if (f == nullptr || offset + width > 4096) return Ones(width);  // no device answers
  // The hook runs before the bytes are gathered, so a model can refresh `config` and have this
  // read return the new contents.
  if (f->onRead) f->onRead(offset, width);
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; i++) v |= static_cast<uint64_t>(f->config[offset + i]) << (8 * i);
  return v;
}

void HwBus::PciWrite(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t offset, uint32_t width, uint64_t value) {
  PciFunction *f = FindPci(bus, dev, fn);
  if (f == nullptr || offset + width > 4096) return;
  for (uint32_t i = 0; i < width; i++) {
    uint8_t mask = f->writeMask[offset + i];
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    // Masked-off bits keep their old value: 0x12 with mask 0x0F, written with 0xFF, becomes 0x1F.
    f->config[offset + i] = static_cast<uint8_t>((f->config[offset + i] & ~mask) | (b & mask));
  }
  // Called once the bytes are stored, with the value as passed in rather than the masked result; a
  // hook that needs the result reads `config`.
  if (f->onWrite) f->onWrite(offset, width, value);
}

// Looks in the table without a diagnostic, so a caller can tell an absent MSR from one holding 0,
// which MsrRead cannot show.
std::optional<uint64_t> HwBus::Msr(uint32_t index) const {
  auto it = msrs_.find(index);
  if (it == msrs_.end()) return std::nullopt;
  return it->second;
}

uint8_t HwBus::Cmos(int bank, uint8_t index) const { return bank == 0 ? cmos0_[index & 0x7F] : cmos1_[index]; }

void HwBus::SetCmos(int bank, uint8_t index, uint8_t value) {
  if (bank == 0)
    cmos0_[index & 0x7F] = value;
  else
    cmos1_[index] = value;
}

uint64_t HwBus::PmTimer() const {
  // 3.579545 MHz, 24 bits.
  unsigned __int128 ticks = static_cast<unsigned __int128>(m_.Ev().Now()) * 3579545u / 1000000000u;
  return static_cast<uint64_t>(ticks) & 0xFFFFFF;
}

uint64_t HwBus::Tsc() const {
  unsigned __int128 t = static_cast<unsigned __int128>(m_.Ev().Now()) * cfg_.tscHz / 1000000000u;
  return static_cast<uint64_t>(t);
}

uint64_t HwBus::ReadTsc() {
  // Time is charged before sampling, so with the default 20 ns at 2 GHz back-to-back reads differ
  // by at least 40 ticks.
  m_.Ev().Advance(cfg_.tscReadNs);
  return Tsc();
}

uint64_t HwBus::IoRead(uint16_t port, uint32_t width) {
  if (width != 1 && width != 2 && width != 4) return Ones(4);
  // Charged before the lookup, so a loop polling the PM timer sees it advance; an invalid width
  // returned above and costs nothing.
  m_.Ev().Advance(cfg_.portAccessNs);
  // Mapped devices come before the built-in ports, so a mapping over 0x70 or 0x80 hides them.
  if (PortDevice *d = FindPort(port)) return d->Read(port, width) & Ones(width);
  if (port >= cfg_.pmTimerPort && port < cfg_.pmTimerPort + 4) {
    uint64_t v = PmTimer() >> ((port - cfg_.pmTimerPort) * 8);
    return v & Ones(width);
  }
  switch (port) {
    case 0x70: return cmosIndex0_;
    // The index port keeps all eight bits and the mask is applied here, so index 0x8F selects cell
    // 0x0F while port 0x70 still reads back 0x8F.
    case 0x71: return cmos0_[cmosIndex0_ & 0x7F];
    case 0x72: return cmosIndex1_;
    case 0x73: return cmos1_[cmosIndex1_];
    case 0x80: return post_.empty() ? 0xFF : post_.back().value & Ones(width);
    default: break;
  }
  if (port >= 0xCF8 && port < 0xCFC && width == 4 && port == 0xCF8) return cf8_;
  if (port >= 0xCFC && port < 0xD00) {
    // With the enable bit of the latched address clear, the data ports read as all ones and writes
    // to them are dropped.
    if (!(cf8_ & 0x80000000u)) return Ones(width);
    // The low port bits pick the byte in the selected dword: 0x8000F8DC latched and port 0xCFE
    // give bus 0, device 31, function 0, offset 0xDE. This route selects registers in the first
    // 256 bytes only.
    uint32_t off = (cf8_ & 0xFC) | (port & 3);
    return PciRead(static_cast<uint8_t>(cf8_ >> 16), (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7, off, width);
  }
  Unmapped("io", port, width, false);
  return Ones(width);
}

void HwBus::IoWrite(uint16_t port, uint32_t width, uint64_t value) {
  if (width != 1 && width != 2 && width != 4) return;
  m_.Ev().Advance(cfg_.portAccessNs);
  value &= Ones(width);
  if (PortDevice *d = FindPort(port)) {
    d->Write(port, width, value);
    return;
  }
  switch (port) {
    case 0x70: cmosIndex0_ = static_cast<uint8_t>(value); return;
    case 0x71: cmos0_[cmosIndex0_ & 0x7F] = static_cast<uint8_t>(value); return;
    case 0x72: cmosIndex1_ = static_cast<uint8_t>(value); return;
    case 0x73: cmos1_[cmosIndex1_] = static_cast<uint8_t>(value); return;
    case 0x80:
      post_.push_back(PostCode{value, width, m_.Ev().Now()});
      m_.GetTrace().Add(TraceKind::kProtocol, "PostCode", Args({Hex(value), std::to_string(width)}), "written");
      return;
    default: break;
  }
  // Only a 4-byte write latches the address; a byte written to 0xCF9 ends up in the unmapped
  // report unless a device claims it.
  if (port == 0xCF8 && width == 4) {
    cf8_ = static_cast<uint32_t>(value);
    return;
  }
  if (port >= 0xCFC && port < 0xD00) {
    if (!(cf8_ & 0x80000000u)) return;
    uint32_t off = (cf8_ & 0xFC) | (port & 3);
    PciWrite(static_cast<uint8_t>(cf8_ >> 16), (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7, off, width, value);
    return;
  }
  Unmapped("io", port, width, true);
}

uint64_t HwBus::MmioRead(uint64_t address, uint32_t width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return Ones(8);
  for (auto it = mmio_.rbegin(); it != mmio_.rend(); ++it)
    if (address >= it->base && address - it->base < it->size) return it->dev->Read(address - it->base, width) & Ones(width);
  if (address >= cfg_.pciWindowBase && address < cfg_.pciWindowBase + (256ull << 20)) {
    uint64_t off = address - cfg_.pciWindowBase;
    // The offset in the window encodes the target: 0xFA010 is bus 0, device 31, function 2,
    // register 0x10. Twelve register bits reach the whole 4 KiB.
    return PciRead(static_cast<uint8_t>(off >> 20), (off >> 15) & 0x1F, (off >> 12) & 7, off & 0xFFF, width);
  }
  Unmapped("mmio", address, width, false);
  return Ones(width);
}

void HwBus::MmioWrite(uint64_t address, uint32_t width, uint64_t value) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return;
  value &= Ones(width);
  for (auto it = mmio_.rbegin(); it != mmio_.rend(); ++it)
    if (address >= it->base && address - it->base < it->size) {
      it->dev->Write(address - it->base, width, value);
      return;
    }
  if (address >= cfg_.pciWindowBase && address < cfg_.pciWindowBase + (256ull << 20)) {
    uint64_t off = address - cfg_.pciWindowBase;
    PciWrite(static_cast<uint8_t>(off >> 20), (off >> 15) & 0x1F, (off >> 12) & 7, off & 0xFFF, width, value);
    return;
  }
  Unmapped("mmio", address, width, true);
}

uint64_t HwBus::MsrRead(uint32_t index) {
  auto it = msrs_.find(index);
  if (it != msrs_.end()) return it->second;
  m_.Diagnose("read of MSR " + Hex(index) + ", which this machine does not have");
  return 0;
}

void HwBus::MsrWrite(uint32_t index, uint64_t value) {
  auto hook = msrHooks_.find(index);
  if (hook != msrHooks_.end()) {
    // A hook replaces the table write, so MsrRead keeps returning the old value unless the hook
    // itself stores one with SetMsr.
    hook->second(value);
    return;
  }
  msrs_[index] = value;
}

}  // namespace emu

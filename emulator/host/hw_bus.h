// The hardware behind hw/ in the host build: port I/O devices, an MSR table, PCI configuration
// space (through ports 0xCF8/0xCFC and a memory-mapped window) and MMIO windows mapped to device
// models. Published to firmware as the HOST_HARDWARE_BUS configuration table.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/host_bus.h"

namespace emu {

class Machine;

// A device answering a range of I/O ports. `port` is the port accessed (not an offset).
struct PortDevice {
  virtual ~PortDevice() = default;
  virtual uint64_t Read(uint16_t port, uint32_t width) = 0;
  virtual void Write(uint16_t port, uint32_t width, uint64_t value) = 0;
};

// A device answering a window of physical addresses. `offset` is relative to the window base.
struct MmioDevice {
  virtual ~MmioDevice() = default;
  virtual uint64_t Read(uint64_t offset, uint32_t width) = 0;
  virtual void Write(uint64_t offset, uint32_t width, uint64_t value) = 0;
};

// One PCI function's configuration space (4 KiB); models may watch accesses.
struct PciFunction {
  std::array<uint8_t, 4096> config{};
  // Optional hooks: called after a write / before a read of the register at `offset`.
  std::function<void(uint32_t offset, uint32_t width, uint64_t value)> onWrite;
  std::function<void(uint32_t offset, uint32_t width)> onRead;
  // Bits a write may change, per byte (all writable by default).
  std::array<uint8_t, 4096> writeMask;
  PciFunction() { writeMask.fill(0xFF); }
};

struct PostCode {
  uint64_t value;
  uint32_t width;
  uint64_t timeNs;
};

// The platform information MSR, which every processor has: a non-turbo ratio of 20 and no
// optional features (bit 35, the flash protection module, clear).
inline constexpr uint32_t kPlatformInfoMsr = 0xCE;
inline constexpr uint64_t kPlatformInfoDefault = 0x1400;

struct HwConfig {
  uint16_t pmTimerPort = 0x1808;
  uint64_t tscHz = 2'000'000'000;
  uint64_t pciWindowBase = 0xC0000000;  // memory-mapped configuration space (bus 0-255)
  // Virtual time each access costs, in ns: a port access, a time-stamp counter read, a pause.
  uint64_t portAccessNs = 1000;
  uint64_t tscReadNs = 20;
  uint64_t pauseNs = 50;
};

class HwBus {
 public:
  HwBus(Machine &m, const HwConfig &cfg);
  ~HwBus();

  // Device mapping (later mappings take precedence over earlier ones on overlap).
  void MapPorts(uint16_t first, uint32_t count, std::shared_ptr<PortDevice> dev);
  void MapMmio(uint64_t base, uint64_t size, std::shared_ptr<MmioDevice> dev);
  // A simple latch register at a port (reads give what was last written).
  void MapRegister(uint16_t port, uint32_t width, uint64_t initial);

  // PCI configuration space.
  PciFunction &Pci(uint8_t bus, uint8_t dev, uint8_t fn);  // created on first use
  PciFunction *FindPci(uint8_t bus, uint8_t dev, uint8_t fn);
  uint64_t PciRead(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t offset, uint32_t width);
  void PciWrite(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t offset, uint32_t width, uint64_t value);

  // MSRs. An MSR not in the table reads as 0 and is reported as a diagnostic (real hardware
  // would fault); writes go into the table unless a hook takes them.
  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }
  std::optional<uint64_t> Msr(uint32_t index) const;
  void OnMsrWrite(uint32_t index, std::function<void(uint64_t)> hook) { msrHooks_[index] = std::move(hook); }

  // CMOS: bank 0 at 0x70/0x71 (128 bytes), bank 1 at 0x72/0x73 (256 bytes).
  uint8_t Cmos(int bank, uint8_t index) const;
  void SetCmos(int bank, uint8_t index, uint8_t value);

  const std::vector<PostCode> &PostCodes() const { return post_; }
  uint64_t CacheFlushes() const { return cacheFlushes_; }
  void NoteCacheFlush() { cacheFlushes_++; }
  uint64_t PmTimer() const;          // the 24-bit counter now
  uint64_t Tsc() const;              // the time-stamp counter now

  // Accesses (the HOST_HARDWARE_BUS functions land here).
  uint64_t IoRead(uint16_t port, uint32_t width);
  void IoWrite(uint16_t port, uint32_t width, uint64_t value);
  uint64_t MmioRead(uint64_t address, uint32_t width);
  void MmioWrite(uint64_t address, uint32_t width, uint64_t value);
  uint64_t MsrRead(uint32_t index);
  void MsrWrite(uint32_t index, uint64_t value);
  uint64_t ReadTsc();

  HOST_HARDWARE_BUS *Table() { return &table_; }
  const HwConfig &Config() const { return cfg_; }

 private:
  struct PortMap {
    uint16_t first;
    uint32_t count;
    std::shared_ptr<PortDevice> dev;
  };
  struct MmioMap {
    uint64_t base;
    uint64_t size;
    std::shared_ptr<MmioDevice> dev;
  };
  PortDevice *FindPort(uint16_t port);
  void Unmapped(const char *what, uint64_t where, uint32_t width, bool write);

  Machine &m_;
  HwConfig cfg_;
  HOST_HARDWARE_BUS table_{};
  std::vector<PortMap> ports_;
  std::vector<MmioMap> mmio_;
  std::map<uint32_t, std::unique_ptr<PciFunction>> pci_;
  uint32_t cf8_ = 0;
  std::map<uint32_t, uint64_t> msrs_;
  std::map<uint32_t, std::function<void(uint64_t)>> msrHooks_;
  std::array<uint8_t, 128> cmos0_{};
  std::array<uint8_t, 256> cmos1_{};
  uint8_t cmosIndex0_ = 0, cmosIndex1_ = 0;
  std::vector<PostCode> post_;
  uint64_t cacheFlushes_ = 0;
  uint64_t unmappedReports_ = 0;
};

}  // namespace emu

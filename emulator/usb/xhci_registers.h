// The registers of USB host controllers behind BAR 0 (and, for EHCI, in configuration space), as
// xHCI 1.2 and EHCI 1.0 define them, for firmware that prepares a controller before its driver.
//
// xHCI (BAR 0, 64 KiB): capability registers at 0 (CAPLENGTH 0x80, HCIVERSION, HCSPARAMS1-3,
// HCCPARAMS1 with the extended capability pointer 0x8000, DBOFF 0x3000, RTSOFF 0x2000,
// HCCPARAMS2), operational registers at CAPLENGTH (USBCMD, USBSTS, PAGESIZE, DNCTRL, CRCR,
// DCBAAP, CONFIG), and the extended capabilities from 0x8000: USB legacy support (ID 1: BIOS- and
// OS-owned semaphores at bits 16 and 24; the control/status dword after it, whose SMI enables
// 0, 4, 13, 14 and 15 are read-write and status bits 29-31 write-1-to-clear), one supported
// protocol capability (ID 2) per configured protocol, and the debug capability (ID 10). A
// `registers` dump replaces the bytes from offset 0 as given; the semaphores and enables then sit
// wherever the dump's first legacy support capability is.
//
// Setting Run/Stop checks what an xHC checks before it runs: with scratchpad buffers, entry 0 of
// the device context base address array (DCBAAP) must lead, by device address, to an array of
// that many PAGESIZE-aligned buffers the controller can reach (emulator/pci/pci_root_bridge.h:
// DmaHostAddress). Otherwise USBSTS.HCE is set and the controller stays halted.
//
// EHCI (BAR 0): CAPLENGTH 0x20, HCIVERSION 0x100, HCSPARAMS, HCCPARAMS with EECP 0x68; the
// legacy support capability (USBLEGSUP, USBLEGCTLSTS) at 0x68 of configuration space.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/host/hw_bus.h"

namespace emu {

class Machine;

struct XhciProtocolConfig {
  uint8_t major = 3, minor = 0, ports = 4;
};

// USB 2 on ports 1-4 and USB 3.0 on ports 5-8.
std::vector<XhciProtocolConfig> DefaultXhciProtocols();

struct XhciConfig {
  uint8_t maxSlots = 32;
  uint16_t scratchpads = 0;  // 0 to 1023
  uint32_t pageSize = 1;     // the PAGESIZE register (bit n: pages of 2^(n+12) bytes)
  uint8_t contextSize = 32;  // 32 or 64
  bool ac64 = true;
  uint16_t hciVersion = 0x0110;
  std::vector<XhciProtocolConfig> protocols = DefaultXhciProtocols();
  bool legacySupport = true;
  bool biosOwned = false;
  uint32_t smiEnables = 0;  // bits 0, 4, 13, 14, 15 of the control/status dword
  bool debugCapability = false;
  std::vector<uint8_t> registers;  // a dump of BAR 0 from offset 0, used as it is
};

inline constexpr uint64_t kXhciBarSize = 0x10000;
inline constexpr uint32_t kXhciCapLength = 0x80;
inline constexpr uint32_t kXhciFirstCapability = 0x8000;
inline constexpr uint32_t kXhciSmiEnableBits = 0x0000E011;
inline constexpr uint32_t kXhciSmiStatusBits = 0xE0000000;

struct XhciRegisters : MmioDevice {
  XhciRegisters(Machine &m, const XhciConfig &cfg);
  uint64_t Read(uint64_t offset, uint32_t width) override;
  void Write(uint64_t offset, uint32_t width, uint64_t value) override;

  uint32_t Dword(uint64_t offset) const;
  uint32_t OperationalBase() const { return space[0]; }
  bool Running() const;
  bool HostControllerError() const;
  // The legacy support capability's offset (0 when there is none).
  uint32_t LegacyOffset() const { return legacyOffset; }

  Machine &machine;
  XhciConfig config;
  std::vector<uint8_t> space;  // BAR 0
  uint32_t legacyOffset = 0;
  std::string runFailure;  // why the last Run was refused ("" when it ran or was not asked)
  size_t runs = 0;

 private:
  void PutDword(uint64_t offset, uint32_t value);
  void DwordWrite(uint64_t offset, uint32_t merged, uint32_t written);
  void Run();
};

// The BAR 0 model of an xHCI controller; throws std::invalid_argument for a configuration no xHC
// has (no slots, more than 1023 scratchpads, a PAGESIZE without exactly one bit, a context size
// other than 32 or 64, a dump larger than the BAR).
std::shared_ptr<XhciRegisters> MakeXhciRegisters(Machine &m, const XhciConfig &cfg);

inline constexpr uint8_t kEhciLegacyOffset = 0x68;
struct EhciRegisters : MmioDevice {
  uint64_t Read(uint64_t offset, uint32_t width) override;
  void Write(uint64_t, uint32_t, uint64_t) override {}
};
// Writes the EHCI legacy support capability into the function's configuration space.
void EhciLegacySupportSet(Machine &m, uint8_t bus, uint8_t device, uint8_t function, bool biosOwned);

}  // namespace emu

/*
 * Emulates USB host controller registers on a plain byte image that the constructor fills from the
 * configuration or a dump. Reads copy straight out of that image, while writes are cut into dwords
 * and pass through the rules for read-only, semaphore and write-1-to-clear bits. A Run/Stop change
 * from 0 to 1 then starts the scratchpad check, which works from the registers and not the
 * configuration, so a dump governs it too. Controllers should come from the factory function,
 * because the constructor relies on its limits. The EHCI part keeps no state of its own.
 */
#include "emulator/usb/xhci_registers.h"

#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/pci/pci_root_bridge.h"

namespace emu {
namespace {

// Operational register offsets.
constexpr uint32_t kUsbCmd = 0x00, kUsbSts = 0x04, kPageSize = 0x08, kDcbaap = 0x30;
constexpr uint32_t kCmdRun = 0x1, kCmdReset = 0x2;
constexpr uint32_t kStsHalted = 0x1, kStsHce = 0x1000;
constexpr uint32_t kStsWriteOneToClear = 0x0000041C;  // HSE, EINT, PCD, SRE
constexpr uint32_t kLegacyWritable = 0x01010000;      // the two semaphores

// Bits 8-15 stay zero for the constructor to fill with the next pointer; USB 3.0 gives 0x03000002.
uint32_t ProtocolHeader(const XhciProtocolConfig &p) {
  return 2u | (static_cast<uint32_t>(p.minor) << 16) | (static_cast<uint32_t>(p.major) << 24);
}

}  // namespace

// The second entry keeps the struct's defaults, major 3 with four ports.
std::vector<XhciProtocolConfig> DefaultXhciProtocols() {
  std::vector<XhciProtocolConfig> out(2);
  out[0].major = 2;
  return out;
}

XhciRegisters::XhciRegisters(Machine &m, const XhciConfig &cfg) : machine(m), config(cfg), space(kXhciBarSize, 0) {
  unsigned ports = 0;
  for (const XhciProtocolConfig &p : cfg.protocols) ports += p.ports;
  space[0] = kXhciCapLength;
  std::memcpy(&space[2], &cfg.hciVersion, 2);
  // 32 slots and 8 ports give 0x08000820; the clamp keeps the port count within its eight bits.
  PutDword(0x04, cfg.maxSlots | (8u << 8) | (std::min(ports, 255u) << 24));
  // The count is split into two five-bit fields, high part at bit 21 and low part at bit 27: 33
  // becomes 0x08200000, which Run joins again as 1 * 32 + 1.
  PutDword(0x08, (static_cast<uint32_t>(cfg.scratchpads >> 5) << 21) | (static_cast<uint32_t>(cfg.scratchpads & 0x1F) << 27));
  PutDword(0x10, (cfg.ac64 ? 1u : 0u) | (cfg.contextSize == 64 ? 4u : 0u) | ((kXhciFirstCapability / 4) << 16));
  PutDword(0x14, 0x3000);
  PutDword(0x18, 0x2000);
  PutDword(kXhciCapLength + kUsbSts, kStsHalted);
  PutDword(kXhciCapLength + kPageSize, cfg.pageSize);
  // The extended capabilities, 16 bytes apart (the debug capability 64).
  struct Cap {
    uint32_t header, size;
    uint32_t body[3];
  };
  std::vector<Cap> caps;
  if (cfg.legacySupport)
    caps.push_back({1u | (cfg.biosOwned ? 0x10000u : 0u), 16, {cfg.smiEnables & kXhciSmiEnableBits, 0, 0}});
  unsigned firstPort = 1;
  for (const XhciProtocolConfig &p : cfg.protocols) {
    // With the default protocols the second capability holds 0x405: first port 5, four ports.
    caps.push_back({ProtocolHeader(p), 16, {0x20425355, firstPort | (static_cast<uint32_t>(p.ports) << 8), 0}});
    firstPort += p.ports;
  }
  if (cfg.debugCapability) caps.push_back({10, 64, {0, 0, 0}});
  uint32_t at = kXhciFirstCapability;
  for (size_t i = 0; i < caps.size(); i++) {
    // The link counts dwords from this capability, so 16 bytes give 4; zero ends the list.
    const uint32_t next = i + 1 < caps.size() ? caps[i].size / 4 : 0;
    PutDword(at, caps[i].header | (next << 8));
    for (int k = 0; k < 3; k++) PutDword(at + 4 + 4 * k, caps[i].body[k]);
    at += caps[i].size;
  }
  if (caps.empty()) PutDword(0x10, Dword(0x10) & 0xFFFF);  // no extended capabilities
  // Copied last so that the dump wins over everything built above, including byte 0, from which
  // OperationalBase takes the operational offset.
  if (!cfg.registers.empty()) std::memcpy(space.data(), cfg.registers.data(), cfg.registers.size());
  // The first legacy support capability of what the BAR now holds.
  for (uint64_t off = static_cast<uint64_t>(Dword(0x10) >> 16) * 4; off != 0 && off + 8 <= space.size();) {
    // The walk follows the pointer as it stands after the dump; each step moves at least 4 bytes,
    // so it ends even on odd data, leaving legacyOffset 0 when nothing matches.
    const uint32_t h = Dword(off);
    if ((h & 0xFF) == 1) {
      legacyOffset = static_cast<uint32_t>(off);
      break;
    }
    if (((h >> 8) & 0xFF) == 0) break;
    off += ((h >> 8) & 0xFF) * 4;
  }
}

uint32_t XhciRegisters::Dword(uint64_t offset) const {
  uint32_t v = 0;
  if (offset + 4 <= space.size()) std::memcpy(&v, &space[offset], 4);
  return v;
}

// Stores without any register rule, which lets the model set bits that firmware cannot write.
void XhciRegisters::PutDword(uint64_t offset, uint32_t value) {
  if (offset + 4 <= space.size()) std::memcpy(&space[offset], &value, 4);
}

bool XhciRegisters::Running() const { return (Dword(OperationalBase() + kUsbSts) & kStsHalted) == 0; }
bool XhciRegisters::HostControllerError() const { return (Dword(OperationalBase() + kUsbSts) & kStsHce) != 0; }

uint64_t XhciRegisters::Read(uint64_t offset, uint32_t width) {
  uint64_t v = 0;
  // Subtracting from the size, instead of adding offset and width, cannot wrap; an access that
  // does not fit reads as 0.
  if (offset < space.size() && width <= 8 && space.size() - offset >= width) std::memcpy(&v, &space[offset], width);
  return v;
}

void XhciRegisters::Write(uint64_t offset, uint32_t width, uint64_t value) {
  if (width == 0 || width > 8 || offset >= space.size() || space.size() - offset < width) return;
  // Narrow and wide writes act on the dwords they cover, the other bytes of a dword unchanged.
  for (uint64_t dword = offset & ~3ull; dword < offset + width; dword += 4) {
    // A one-byte write of 0x01 at 0x8003 yields the old lower three bytes with 0x01 on top, and
    // written = 0xFF000000.
    uint32_t merged = 0;
    uint32_t written = 0;  // the bits the write carries
    for (uint32_t b = 0; b < 4; b++) {
      const uint64_t at = dword + b;
      if (at >= offset && at < offset + width) {
        merged |= static_cast<uint32_t>((value >> ((at - offset) * 8)) & 0xFF) << (b * 8);
        written |= 0xFFu << (b * 8);
      } else {
        merged |= static_cast<uint32_t>(space[at]) << (b * 8);
      }
    }
    DwordWrite(dword, merged, written);
  }
}

void XhciRegisters::DwordWrite(uint64_t offset, uint32_t merged, uint32_t written) {
  const uint32_t op = OperationalBase();
  const uint32_t old = Dword(offset);
  // Write-1-to-clear bits take only what the write carries; the other bytes keep their value.
  const uint32_t value = merged, clears = merged & written;
  if (offset < op) return;  // capability registers are read-only
  if (legacyOffset != 0 && offset == legacyOffset) {
    // Both semaphores take the written value at once; setting the OS-owned one does not clear the
    // BIOS-owned one.
    PutDword(offset, (old & ~kLegacyWritable) | (value & kLegacyWritable));
    return;
  }
  if (legacyOffset != 0 && offset == legacyOffset + 4) {
    const uint32_t enables = value & kXhciSmiEnableBits;
    // Using clears matters here: a byte write to the enables merges in old status bits as ones,
    // and taking those from value would wipe them.
    const uint32_t status = old & kXhciSmiStatusBits & ~(clears & kXhciSmiStatusBits);
    PutDword(offset, (old & ~(kXhciSmiEnableBits | kXhciSmiStatusBits)) | enables | status);
    return;
  }
  if (offset == op + kUsbSts) {
    PutDword(offset, old & ~(clears & kStsWriteOneToClear));
    return;
  }
  if (offset == op + kPageSize) return;
  if (offset == op + kUsbCmd) {
    if ((value & kCmdReset) != 0) {
      // Reset wins over Run/Stop in the same write and finishes at once, so USBCMD reads back 0.
      // It also drops HCE, which no USBSTS write can clear; other registers, such as DCBAAP, keep
      // their values.
      PutDword(op + kUsbSts, kStsHalted);
      PutDword(offset, 0);
      return;
    }
    PutDword(offset, value);
    // Only a change from 0 to 1 starts a run. A refused start leaves the bit set in USBCMD, so
    // firmware has to clear it or reset before trying again.
    if ((value & kCmdRun) != 0 && (old & kCmdRun) == 0) Run();
    if ((value & kCmdRun) == 0) PutDword(op + kUsbSts, Dword(op + kUsbSts) | kStsHalted);
    return;
  }
  PutDword(offset, value);
}

void XhciRegisters::Run() {
  // Refused starts count as well.
  runs++;
  const uint32_t op = OperationalBase();
  const uint32_t hcs2 = Dword(0x08);
  const uint32_t scratchpads = ((hcs2 >> 21) & 0x1F) * 32 + ((hcs2 >> 27) & 0x1F);
  const uint32_t pageRegister = Dword(op + kPageSize);
  // A register value of 1 gives 4096 bytes and 2 gives 8192. Zero is handled apart because
  // __builtin_ctz(0) is undefined; pageBytes 0 then fails every buffer.
  const uint64_t pageBytes = pageRegister == 0 ? 0 : 4096ull << __builtin_ctz(pageRegister);
  const uint64_t dcbaap = (static_cast<uint64_t>(Dword(op + kDcbaap + 4)) << 32 | Dword(op + kDcbaap)) & ~0x3Full;
  runFailure.clear();
  // Translates the device address for all 8 bytes before touching host memory, and returns false
  // when there is no translation.
  auto read64 = [&](uint64_t device, uint64_t *out) {
    const auto host = DmaHostAddress(machine, device, 8);
    if (!host) return false;
    std::memcpy(out, reinterpret_cast<const void *>(*host), 8);
    return true;
  };
  // Without scratchpads DCBAAP is not examined, so it may still be zero.
  if (scratchpads != 0) {
    uint64_t array = 0;
    if (dcbaap == 0 || !read64(dcbaap, &array)) {
      runFailure = "the device context base address array is out of reach";
    } else if (array == 0 || !DmaHostAddress(machine, array, 8ull * scratchpads)) {
      runFailure = "DCBAA entry 0 does not lead to a scratchpad buffer array";
    } else {
      for (uint32_t k = 0; k < scratchpads && runFailure.empty(); k++) {
        uint64_t buffer = 0;
        // The zero test on pageBytes must stay ahead of the modulo; the loop stops at the first
        // bad buffer, which the message names.
        if (!read64(array + 8ull * k, &buffer) || buffer == 0 || pageBytes == 0 || buffer % pageBytes != 0 ||
            !DmaHostAddress(machine, buffer, pageBytes))
          runFailure = "scratchpad buffer " + std::to_string(k) + " is not a reachable page";
      }
    }
  }
  if (!runFailure.empty()) {
    PutDword(op + kUsbSts, Dword(op + kUsbSts) | kStsHce | kStsHalted);
    return;
  }
  PutDword(op + kUsbSts, Dword(op + kUsbSts) & ~kStsHalted);
}

std::shared_ptr<XhciRegisters> MakeXhciRegisters(Machine &m, const XhciConfig &cfg) {
  if (cfg.maxSlots == 0) throw std::invalid_argument("an xHCI controller has at least one slot");
  if (cfg.scratchpads > 1023) throw std::invalid_argument("at most 1023 scratchpad buffers");
  // Clearing the lowest set bit must leave nothing: 4 & 3 is 0 and passes, 6 & 5 is 4 and is
  // refused.
  if (cfg.pageSize == 0 || (cfg.pageSize & (cfg.pageSize - 1)) != 0 || cfg.pageSize > 0xFFFF)
    throw std::invalid_argument("PAGESIZE has exactly one of its 16 bits set");
  if (cfg.contextSize != 32 && cfg.contextSize != 64) throw std::invalid_argument("a context size of 32 or 64");
  if (cfg.registers.size() > kXhciBarSize) throw std::invalid_argument("a register dump larger than BAR 0");
  return std::make_shared<XhciRegisters>(m, cfg);
}

uint64_t EhciRegisters::Read(uint64_t offset, uint32_t width) {
  uint8_t caps[16] = {0x20, 0, 0x00, 0x01};
  // The capability offset sits in bits 8-15, giving 0x6800.
  const uint32_t hcsParams = 4, hccParams = static_cast<uint32_t>(kEhciLegacyOffset) << 8;
  std::memcpy(&caps[4], &hcsParams, 4);
  std::memcpy(&caps[8], &hccParams, 4);
  uint64_t v = 0;
  if (offset < sizeof caps && width <= sizeof caps - offset) std::memcpy(&v, &caps[offset], width);
  return v;
}

// Stores directly into the configuration bytes and zeroes the control/status dword, so earlier SMI
// enables are lost; a BIOS-owned controller reads 0x00010001.
void EhciLegacySupportSet(Machine &m, uint8_t bus, uint8_t device, uint8_t function, bool biosOwned) {
  PciFunction &f = m.Hw().Pci(bus, device, function);
  const uint32_t legacy = 1u | (biosOwned ? 0x10000u : 0u);
  std::memcpy(&f.config[kEhciLegacyOffset], &legacy, 4);
  std::memset(&f.config[kEhciLegacyOffset + 4], 0, 4);
}

}  // namespace emu

// BIOS Guard of the processor, as firmware outside the module sees it: bit 35 of MSR 0xCE offers
// it, MSR 0x110 (present only then) has it on in bit 1; while on, the platform reserves its
// memory below 4 GiB, installs BiosGuardInfoProtocol and the SPI controller refuses writes to
// the BIOS region. Writes to the trigger port are recorded. A description adds it with
// "bios_guard".
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/protocol/bios_guard_info.h"

namespace emu {

class Machine;

struct BiosGuardConfig {
  bool supported = true;
  bool enabled = true;
  uint32_t memoryMiB = 16;    // 0 to 255
  uint16_t triggerPort = 0x880;
};

struct BiosGuardTrigger {
  uint64_t value = 0;
  uint32_t width = 0;
  size_t step = 0;
};

struct BiosGuardModel {
  BiosGuardConfig config;
  alignas(8) BIOS_GUARD_INFO info{};
  BIOS_GUARD_INFO_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;
  std::vector<BiosGuardTrigger> triggers;
};

// Sets the MSRs (bit 35 of 0xCE ORed into its value), and while enabled reserves the memory,
// maps the trigger port, protects the SPI flash's BIOS region and installs the protocol.
// Throws std::invalid_argument for enabled without supported, memory above 255 MiB, the SMI
// command port 0xB2 as trigger, or memory the arena cannot give.
BiosGuardModel *AddBiosGuard(Machine &m, const BiosGuardConfig &cfg);
BiosGuardModel *FindBiosGuard(Machine &m);

}  // namespace emu

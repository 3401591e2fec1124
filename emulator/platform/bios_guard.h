// BIOS Guard of the processor, as firmware outside the module sees it: bit 35 of MSR 0xCE offers
// it, MSR 0x110 (present only then) has it on in bit 1; while on, the platform reserves its
// memory below 4 GiB, installs BiosGuardInfoProtocol and the SPI controller refuses writes to
// the BIOS region. Two platform pieces stand behind it:
// - the SMM handler (SMM communication, gBiosGuardSmmCommGuid): function 1 takes one chunk of an
//   update package, which must lie in the message's data area and continue the chunks before it;
//   function 0 checks that the size is what was received and validates the package
//   (emulator/platform/bios_guard_package.h) against the platform's key and identifier, writing
//   0 or an error status. It never reads through function 0's data address.
// - the module, run by an 8-bit write of 0 to the trigger port (at 0xB2, the SMI command port, as
//   the SMM handler of software SMI command 0): it re-verifies the block in the
//   update buffer (memory base) with the certificate in the certificate buffer (base + size -
//   0x28000), runs its script on the flash part, and writes its result (0, or a BiosGuardResult)
//   to the first u32 of both buffers.
// A description adds it with "bios_guard".
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/platform/bios_guard_package.h"
#include "uefi/protocol/bios_guard_info.h"

namespace emu {

class Machine;

struct BiosGuardConfig {
  bool supported = true;
  bool enabled = true;
  uint32_t memoryMiB = 16;    // 0 to 255
  uint16_t triggerPort = 0x880;
  std::string keyPem;         // the platform's public key; none: every package is refused
  std::string platformId = "EMULATED";  // at most 16 characters
};

// The module's results in the first u32 of the buffers.
enum BiosGuardResult : uint32_t {
  kBiosGuardDone = 0,
  kBiosGuardBadBlock = 1,      // header, sizes, or a block that does not fit the update buffer
  kBiosGuardWrongPlatform = 2,
  kBiosGuardWrongKey = 3,
  kBiosGuardBadSignature = 4,
  kBiosGuardBadScript = 5,
  kBiosGuardNoFlash = 6,
};

struct BiosGuardTrigger {
  uint64_t value = 0;
  uint32_t width = 0;
  size_t step = 0;
};

// One message the SMM handler answered.
struct BiosGuardSmmRecord {
  uint64_t function = 0;
  uint64_t offset = 0;     // function 1: the chunk's offset; function 0: the package size
  uint64_t bytes = 0;      // function 1: the chunk's size
  uint64_t status = 0;     // what the handler wrote
  std::string reason;      // why it refused ("" when it did not)
  size_t step = 0;
};

// One run of the module.
struct BiosGuardBlockRun {
  uint32_t result = kBiosGuardDone;
  std::string reason;
  uint32_t erased = 0;   // bytes
  uint32_t written = 0;  // bytes
  size_t step = 0;
};

struct BiosGuardModel {
  BiosGuardConfig config;
  std::shared_ptr<BiosGuardKey> key;
  alignas(8) BIOS_GUARD_INFO info{};
  BIOS_GUARD_INFO_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> received;  // the package chunks so far
  std::vector<BiosGuardTrigger> triggers;
  std::vector<BiosGuardSmmRecord> messages;
  std::vector<BiosGuardBlockRun> runs;
};

// Sets the MSRs (bit 35 of 0xCE ORed into its value), and while enabled reserves the memory,
// maps the trigger port, protects the SPI flash's BIOS region, registers the SMM handler and
// installs the protocol. Throws std::invalid_argument for enabled without supported, memory
// above 255 MiB, the SMI data port 0xB3 as trigger, a key that is no RSA-2048 PEM public key,
// a platform identifier over 16 characters, or memory the arena cannot give.
BiosGuardModel *AddBiosGuard(Machine &m, const BiosGuardConfig &cfg);
BiosGuardModel *FindBiosGuard(Machine &m);
// Runs the module once, as a trigger does.
void RunBiosGuardModule(Machine &m, BiosGuardModel &g);

}  // namespace emu

// The SPI flash controller (PCI 0:31:5, BAR 0 fixed at 0xFE010000) and the flash part behind it.
//
// Hardware sequencing: the firmware writes the flash address (0x08), then the control register
// (0x06: bit 0 go, bits 1-4 cycle type, bits 8-13 byte count - 1). The cycle starts one status
// read later, shows cycle-in-progress (0x04 bit 5) for two more status reads and then ends with
// done (bit 0), cycle error (bit 1) or access error (bit 2); those three are write-1-to-clear.
// Data moves through the 64 data bytes from 0x10. Register 0 holds the BIOS region (bits 14:0
// base, bits 30:16 limit, in 4 KiB units). Cycle types: 0 read, 2 write (clears bits, as NOR
// flash programs), 3 erase 4 KiB, 4 erase 64 KiB, 6 read JEDEC ID; others end in a cycle error.
// A description puts it in a machine with "spi_flash".
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class Machine;

inline constexpr uint64_t kSpiControllerBase = 0xFE010000;
inline constexpr uint64_t kSpiControllerBytes = 0x1000;
inline constexpr uint64_t kSpiMaxFlashBytes = 128ull << 20;  // what register 0 can describe

struct SpiFlashConfig {
  uint32_t jedecId = 0xEF4018;     // manufacturer, memory type, capacity (datasheet order)
  uint64_t size = 16ull << 20;     // bytes of the part, a multiple of 4 KiB
  std::vector<uint8_t> image;      // the flash from offset 0; the rest is erased (0xFF)
  uint64_t biosBase = 0;           // BIOS region, flash offsets; 4 KiB aligned
  uint64_t biosLimit = 0;          // last byte (0 with biosBase 0: the upper half of the part)
  bool topSwap = false;            // bit 4 at configuration offset 0xDC of 0:31:0 and 0:31:5
  enum class Cycle { kOk, kError, kStuck } cycle = Cycle::kOk;
};

struct SpiCycle {
  uint8_t type = 0;       // the cycle type of the control register
  uint32_t address = 0;
  uint32_t bytes = 0;     // byte count (the control register's count + 1)
  std::string result;     // done, error, access-error, stuck
  size_t step = 0;        // the boot flow step running
};

// A range the flash's contents changed in: an erase or a program, by the SPI controller's cycles
// ("spi") or by the BIOS Guard module ("bios_guard").
struct SpiFlashWrite {
  std::string kind;  // erase, write
  uint32_t offset = 0;
  uint32_t bytes = 0;
  std::string by;
  size_t step = 0;
};

struct SpiFlashModel {
  SpiFlashConfig config;
  std::vector<uint8_t> flash;        // the part's contents now
  std::vector<uint8_t> initial;      // as the machine started
  bool biosWriteProtected = false;   // BIOS Guard owns the BIOS region: writes there fail
  std::vector<SpiCycle> cycles;
  std::vector<SpiFlashWrite> writes;
  uint64_t statusReads = 0;
  // Controller state.
  std::array<uint8_t, 0x100> regs{};
  int pendingReads = -1;             // status reads until the running cycle moves on; -1 idle
  bool running = false;              // in progress (bit 5) shown
};

// Builds the controller's configuration space and maps its registers. Throws
// std::invalid_argument for a size that is not a multiple of 4 KiB or above 128 MiB, an image
// larger than the part, a BIOS region outside it or not 4 KiB aligned, or a second controller.
SpiFlashModel *AddSpiFlash(Machine &m, const SpiFlashConfig &cfg);
SpiFlashModel *FindSpiFlash(Machine &m);

// The part's own erase (to 0xFF) and program (each byte ANDed with the data), for what reaches
// it past the controller's protection (the BIOS Guard module). The range lies in the part.
void SpiFlashErase(Machine &m, SpiFlashModel &f, uint32_t offset, uint32_t bytes, const std::string &by);
void SpiFlashProgram(Machine &m, SpiFlashModel &f, uint32_t offset, const uint8_t *data, uint32_t bytes,
                     const std::string &by);

}  // namespace emu

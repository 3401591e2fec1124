// Latched I/O registers of the chipset that no device model owns: each reads back what was last
// written (its initial value until then), and every write is recorded with the boot flow step and
// the virtual time it came at. A description puts them in a machine with "io_registers".
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

class Machine;

struct IoRegisterConfig {
  uint16_t port = 0;
  uint32_t width = 4;  // 1, 2 or 4 bytes
  uint64_t value = 0;  // the value before the first write
};

struct IoRegisterWrite {
  uint16_t port = 0;   // the port written (the register's or one of its upper bytes)
  uint32_t width = 0;
  uint64_t value = 0;  // as written
  uint64_t after = 0;  // the whole register after the write
  size_t step = 0;     // the boot flow step running (0 before the first or without a step hook)
  uint64_t timeNs = 0;
};

struct IoRegister {
  IoRegisterConfig config;
  uint64_t value = 0;  // now
  std::vector<IoRegisterWrite> writes;
};

// Maps the register on the hardware bus. Throws std::invalid_argument for a width other than 1,
// 2 or 4, a value wider than the register, or a register overlapping another one.
IoRegister *AddIoRegister(Machine &m, const IoRegisterConfig &cfg);
// The machine's registers in the order added.
const std::vector<IoRegister *> &IoRegisters(Machine &m);

}  // namespace emu

/*
 * Puts latched registers on the hardware bus and keeps a history of the writes to each. They come
 * from the "io_registers" description section, which is parsed and checked first and then applied,
 * or from direct calls to AddIoRegister; both end in AddIoRegister. An adapter on the bus turns
 * port accesses into reads and updates of the shared IoRegister, so holders of its pointer see the
 * current value and the recorded writes.
 */
#include "emulator/host/io_registers.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "emulator/description/section.h"
#include "emulator/host/hw_bus.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

uint64_t Ones(uint32_t width) { return width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1); }

struct IoRegisterList {
  std::vector<IoRegister *> registers;
};

struct IoRegisterPorts : PortDevice {
  // Plain pointers: the machine and the register must outlive the bus mapping that holds this
  // adapter.
  Machine *machine = nullptr;
  IoRegister *reg = nullptr;
  uint64_t Read(uint16_t port, uint32_t width) override {
    return (reg->value >> ((port - reg->config.port) * 8)) & Ones(width);
  }
  void Write(uint16_t port, uint32_t width, uint64_t value) override {
    const uint32_t shift = (port - reg->config.port) * 8;
    // Clipped to the register's own width: a 4-byte write at the second port of a 2-byte register
    // changes only its upper byte.
    const uint64_t mask = (Ones(width) << shift) & Ones(reg->config.width);
    reg->value = (reg->value & ~mask) | ((value << shift) & mask);
    // Recorded after the update, because the entry holds both the value as written and the whole
    // register afterwards.
    reg->writes.push_back({port, width, value, reg->value, CurrentStep(*machine), machine->Ev().Now()});
  }
};

std::vector<IoRegisterConfig> ReadIoRegisters(const desc::Node &n, const desc::MachineDescription &) {
  std::vector<IoRegisterConfig> out;
  for (const desc::Node &r : n.Items()) {
    r.OnlyFields({"port", "width", "value"});
    IoRegisterConfig c;
    c.port = static_cast<uint16_t>(r.Field("port").Uint(0xFFFF));
    c.width = static_cast<uint32_t>(r.UintOr("width", 4, 4));
    if (c.width != 1 && c.width != 2 && c.width != 4) r.Field("width").Fail("a register is 1, 2 or 4 bytes wide");
    // The sum is 32-bit and does not wrap: port 0xFFFC with width 4 gives 0x10000 and is accepted,
    // 0xFFFE gives 0x10002 and fails.
    if (c.port + c.width > 0x10000u) r.Field("port").Fail("the register runs past port 0xFFFF");
    c.value = r.UintOr("value", 0, Ones(c.width));
    for (const IoRegisterConfig &o : out)
      if (c.port < o.port + o.width && o.port < c.port + c.width)
        r.Field("port").Fail("overlaps the register at port " + std::to_string(o.port));
    out.push_back(c);
  }
  return out;
}

void ApplyIoRegisters(const std::vector<IoRegisterConfig> &regs, Machine &m, const desc::MachineDescription &) {
  for (const IoRegisterConfig &c : regs) AddIoRegister(m, c);
}

// Initializing this constant registers the section before the description is read; the value
// itself is not used.
[[maybe_unused]] const bool kIoRegistersSection = desc::RegisterModelSection<std::vector<IoRegisterConfig>>(
    "io_registers", desc::SectionOrder::kMachine, ReadIoRegisters, ApplyIoRegisters);

}  // namespace

IoRegister *AddIoRegister(Machine &m, const IoRegisterConfig &cfg) {
  if (cfg.width != 1 && cfg.width != 2 && cfg.width != 4) throw std::invalid_argument("a register is 1, 2 or 4 bytes");
  if (cfg.value > Ones(cfg.width)) throw std::invalid_argument("the value is wider than the register");
  if (cfg.port + cfg.width > 0x10000u) throw std::invalid_argument("the register runs past port 0xFFFF");
  // Only registers in this list are compared. Other devices on the same ports are not detected,
  // and this mapping, being newer, takes precedence over them.
  auto &list = m.Ext<IoRegisterList>().registers;
  for (const IoRegister *o : list)
    if (cfg.port < o->config.port + o->config.width && o->config.port < cfg.port + cfg.width)
      throw std::invalid_argument("the register overlaps another");
  auto *reg = m.Make<IoRegister>();
  reg->config = cfg;
  reg->value = cfg.value;
  auto ports = std::make_shared<IoRegisterPorts>();
  ports->machine = &m;
  ports->reg = reg;
  m.Hw().MapPorts(cfg.port, cfg.width, ports);
  list.push_back(reg);
  return reg;
}

const std::vector<IoRegister *> &IoRegisters(Machine &m) { return m.Ext<IoRegisterList>().registers; }

}  // namespace emu

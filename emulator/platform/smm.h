// The chipset's software SMI and the SMM side behind it.
//
// - The SMI ports: a write to the command port 0xB2 raises a software SMI; the data port 0xB3
//   latches a byte the SMM code reads with it (a 16-bit write to 0xB2 sets both, data in the high
//   byte). Both read back what was last written. SMM handler models register per command value;
//   an SMI whose command has no handler is recorded with an empty handler name, as an SMM core
//   whose dispatch finds no handler returns at once.
// - SMM control (EFI_SMM_CONTROL2_PROTOCOL), as a chipset driver provides it: Trigger writes the
//   data value (0 when none is given) to 0xB3 and then the command value (0xFF when none) to 0xB2;
//   periodic SMIs are not supported. Its calls are recorded as platform calls of service "smm".
//
// A description adds both with `platform.smm`, which is on by default: a description machine has
// SMM control unless `"smm": {"control": false}`. A machine built in code gets the ports on the
// first RegisterSmiHandler or AddSmmControl.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "uefi/pi/smm_control.h"

namespace emu {

class Machine;

inline constexpr uint16_t kSmiCommandPort = 0xB2;
inline constexpr uint16_t kSmiDataPort = 0xB3;

// One software SMI as the SMM side took it.
struct SmiRecord {
  uint8_t command = 0;
  uint8_t data = 0;
  std::string handler;  // the handler that ran ("" when none is registered for the command)
  nlohmann::ordered_json took;  // what the handler took (null when nothing), for reports
  size_t step = 0;      // the boot flow step running
  uint64_t timeNs = 0;  // virtual time of the SMI
};

// An SMM handler model: called in the SMI with the data byte; returns what it took
// (SmiRecord::took: snake_case fields, bytes as lower-case hex).
using SmiHandler = std::function<nlohmann::ordered_json(Machine &m, uint8_t command, uint8_t data)>;

// Registers `handler` as `name` for one command value. Throws std::logic_error when the
// command already has a handler.
void RegisterSmiHandler(Machine &m, uint8_t command, std::string name, SmiHandler handler);
// Whether a handler is registered for the command.
bool HasSmiHandler(Machine &m, uint8_t command);
// Maps the SMI ports (idempotent).
void AddSmiPorts(Machine &m);
// Every SMI raised so far, in order.
const std::vector<SmiRecord> &Smis(Machine &m);

struct SmmControlModel {
  EFI_SMM_CONTROL2_PROTOCOL protocol{};  // first: the interface firmware sees
  EFI_HANDLE handle = nullptr;
  size_t triggers = 0;
};

// Maps the SMI ports and installs SMM control on a new handle (once per machine).
SmmControlModel *AddSmmControl(Machine &m);
SmmControlModel *FindSmmControl(Machine &m);

}  // namespace emu

// The PS/2 keyboard driver: starts on a Super I/O child whose device path ends in an ACPI node
// with HID PNP0303 (the keyboard controller behind the ISA bridge), opens its EFI_SIO_PROTOCOL
// BY_DRIVER and installs EFI_SIMPLE_TEXT_INPUT_PROTOCOL on the same handle, as a PS/2 keyboard
// driver does. ReadKeyStroke hands out the keys a test typed (Ps2Keyboard::keys); WaitForKey is
// signalled while one is waiting.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"

namespace emu {

class Machine;
struct Ps2KeyboardDriver;

inline constexpr uint32_t kPs2KeyboardDriverVersion = 0x10;

struct Ps2Keyboard {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol{};  // first
  Ps2KeyboardDriver *owner = nullptr;
  EFI_HANDLE handle = nullptr;
  std::deque<EFI_INPUT_KEY> keys;
  bool live = false;
};

struct Ps2KeyboardDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  Machine *machine = nullptr;
  std::vector<std::unique_ptr<Ps2Keyboard>> keyboards;  // every record made (kept after a stop)
};

// Installs the driver once; later calls return the same one.
Ps2KeyboardDriver *InstallPs2KeyboardDriver(Machine &m);

// The live keyboard on a Super I/O child handle (nullptr when the driver does not run there).
Ps2Keyboard *Ps2KeyboardOn(Machine &m, EFI_HANDLE handle);

}  // namespace emu

// Serial ports and the terminal on them, UEFI driver model drivers that ConnectController starts:
//
//  - the serial port driver: on a Super I/O child whose device path ends in an ACPI node with
//    HID PNP0501 (a 16550-compatible port behind the ISA bridge; it opens EFI_SIO_PROTOCOL
//    BY_DRIVER), or on a PCI serial controller (class 07, subclass 00; PCI I/O BY_DRIVER), makes
//    one child with the parent's path plus Uart(115200,8,N,1) and EFI_SERIAL_IO_PROTOCOL, which
//    opens the parent BY_CHILD_CONTROLLER. Write keeps every byte sent; Read hands out the bytes a
//    test put in `received` and times out (EFI_TIMEOUT with the count read) when they run out;
//  - the terminal driver: on a handle with EFI_SERIAL_IO_PROTOCOL (opened BY_DRIVER), makes one
//    child with the port's path plus VenPcAnsi() and EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (80x25, text
//    and cursor moves as PC-ANSI escape sequences written to the port) and
//    EFI_SIMPLE_TEXT_INPUT_PROTOCOL (bytes read from the port: printable characters, CR,
//    backspace, ESC and the ESC [ A/B/C/D/H/F cursor keys). A terminal is a possible console: its
//    path is added to the volatile "ConOutDev", "ErrOutDev" and "ConInDev" while it runs.
//
// The console drivers (console_drivers.h) then make a terminal a console when "ConOut", "ErrOut"
// or "ConIn" names its path.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/serial_io.h"

namespace emu {

class Machine;
struct SerialDrivers;

inline constexpr uint32_t kSerialPortDriverVersion = 0x10, kTerminalDriverVersion = 0x10;
inline constexpr uint64_t kSerialDefaultBaudRate = 115200;

struct SerialPort {
  EFI_SERIAL_IO_PROTOCOL io{};  // first
  EFI_SERIAL_IO_MODE mode{};
  SerialDrivers *owner = nullptr;
  EFI_HANDLE parent = nullptr;  // the Super I/O child or the PCI I/O handle the port is on
  bool onSio = false;           // the parent's protocol opened: EFI_SIO_PROTOCOL, else PCI I/O
  EFI_HANDLE handle = nullptr;  // the port's own child
  DevicePath path;
  uint32_t control = 0;            // the settable control bits
  std::string sent;                // every byte written, for tests
  std::deque<uint8_t> received;    // bytes waiting to be read
  bool live = false;
};

struct Terminal;
struct TerminalInput {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol{};  // first
  Terminal *owner = nullptr;
};

struct Terminal {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL output{};  // first
  SIMPLE_TEXT_OUTPUT_MODE mode{};
  TerminalInput input;
  SerialDrivers *owner = nullptr;
  EFI_HANDLE parent = nullptr;  // the serial port's handle
  EFI_SERIAL_IO_PROTOCOL *serial = nullptr;
  EFI_HANDLE handle = nullptr;
  DevicePath path;
  std::deque<EFI_INPUT_KEY> keys;  // keys decoded from the port and not yet read
  bool live = false;
};

struct SerialDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  SerialDrivers *owner = nullptr;
};

struct SerialDrivers {
  Machine *machine = nullptr;
  SerialDriver port, terminal;
  // Every record made, kept for the machine's life (firmware may still hold a stopped one).
  std::vector<std::unique_ptr<SerialPort>> ports;
  std::vector<std::unique_ptr<Terminal>> terminals;
};

// Installs both drivers once; later calls return the same set.
SerialDrivers *InstallSerialDrivers(Machine &m);

// The live serial port made on `parent` (a Super I/O child or a PCI serial controller), and the
// live terminal on a port; nullptr when none.
SerialPort *SerialPortOn(Machine &m, EFI_HANDLE parent);
Terminal *TerminalOn(Machine &m, const SerialPort &port);

}  // namespace emu

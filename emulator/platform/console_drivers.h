// The console stack of the machine, UEFI driver model drivers that ConnectController starts:
//
//  - graphics text console: on every handle with EFI_GRAPHICS_OUTPUT_PROTOCOL (opened BY_DRIVER),
//    installs EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL on the same handle: a character grid of 8x19 cells
//    over the graphics output, drawn with Blt;
//  - console output: on a handle with EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL and a device path named in
//    "ConOut" or "ErrOut", opens the text output BY_DRIVER, adds the device path to the volatile
//    "ConOutDev" (and "ErrOutDev" when "ErrOut" names it) and makes the first such device the
//    system table's ConOut (StdErr);
//  - console input: the same for EFI_SIMPLE_TEXT_INPUT_PROTOCOL, "ConIn", "ConInDev" and ConIn.
//
// A console variable names a device by an instance equal to the device's path; a display
// controller's path also names its outputs (the output's path less its ACPI _ADR node), and a
// USB class node (UsbClass(vid,pid,class,subclass,protocol), 0xFFFF/0xFF matching any) names
// every USB device whose descriptors match. Stopping a console device takes it out of the device
// variables again.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/graphics_output.h"

namespace emu {

class Machine;
struct ConsoleDrivers;

inline constexpr uint32_t kTextConsoleDriverVersion = 0x10;
inline constexpr uint32_t kConsolePlatformDriverVersion = 0x08;

inline constexpr uint32_t kTextCellWidth = 8, kTextCellHeight = 19;

struct ConsoleDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  ConsoleDrivers *owner = nullptr;
};

// The text output of one graphics output.
struct TextConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol{};  // first
  SIMPLE_TEXT_OUTPUT_MODE mode{};
  ConsoleDrivers *owner = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;  // NULL once stopped
  std::vector<std::pair<uint32_t, uint32_t>> modes;  // columns, rows
  std::vector<std::u16string> screen;  // the character grid, one string per row
  std::u16string written;              // everything OutputString received, for tests
};

struct ConsoleDrivers {
  Machine *machine = nullptr;
  ConsoleDriver textConsole, output, input;
  std::vector<std::unique_ptr<TextConsole>> consoles;  // every record made (kept after a stop)
  std::vector<EFI_HANDLE> outputDevices, inputDevices;  // started console devices in order
};

// Installs the three drivers once; later calls return the same set.
ConsoleDrivers *InstallConsoleDrivers(Machine &m);

// True when the console variable `variable` (a multi-instance path) names the device `path`
// under the rules above; `usbClass` gives the device's USB identity when it has one.
struct UsbIdentity {
  uint16_t vendorId = 0, productId = 0;
  uint8_t deviceClass = 0, subClass = 0, protocol = 0;
};
bool ConsoleVariableNames(const std::vector<uint8_t> &variable, const DevicePath &path, const UsbIdentity *usb);

// Adds `path` to the volatile device list variable `name` ("ConOutDev", "ErrOutDev", "ConInDev")
// when it is not there yet, or takes it out again.
void ConsoleDeviceListUpdate(Machine &m, const char16_t *name, const DevicePath &path, bool add);

// The text console on a graphics output handle (nullptr when none runs there).
TextConsole *TextConsoleOf(Machine &m, EFI_HANDLE handle);

}  // namespace emu

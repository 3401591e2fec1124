// The USB keyboard driver: starts on a USB I/O handle whose interface is a HID boot keyboard and
// installs EFI_SIMPLE_TEXT_INPUT_PROTOCOL: ReadKeyStroke hands out the keys a test typed
// (UsbDevice::keys), WaitForKey is signalled while one is waiting.
#pragma once
#include <cstdint>

#include "emulator/usb/usb_host_controller.h"
#include "uefi/uefi.h"

namespace emu {

class Machine;

struct UsbKeyboard {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol{};  // first
  UsbDevice *device = nullptr;
  EFI_HANDLE handle = nullptr;
  bool live = false;
};

inline constexpr uint32_t kUsbKeyboardDriverVersion = 0x10;

// Installs the keyboard driver as one of the machine's USB drivers (InstallUsbDrivers does).
void InstallUsbKeyboardDriver(Machine &m, UsbDrivers &u);

}  // namespace emu

// USB host controllers, their devices, and the USB keyboard driver of the machine.
//
// A USB host controller is a PCI function of class 0x0C/0x03 (emulator/pci/pci_bus.h; xHCI by
// default) with its registers behind memory BAR 0. The USB bus driver, a UEFI driver model bus
// driver, starts on the controller's EFI_PCI_IO_PROTOCOL handle, enables memory decoding and bus
// mastering, and creates one child per attached device: the controller's device path plus a
// Usb(port,interface) node, with EFI_USB_IO_PROTOCOL. A NULL remaining path creates every device,
// a USB node only the device on that port, the end node none.
//
// USB I/O hands out the device's descriptors (device, configuration, interface, endpoints,
// strings in US English) and answers the standard control requests GET_DESCRIPTOR,
// GET_CONFIGURATION, SET_CONFIGURATION, GET_STATUS, GET_INTERFACE and SET_INTERFACE; other
// requests stall. Bulk, interrupt and isochronous transfers are not modelled (EFI_UNSUPPORTED).
//
// The USB keyboard driver starts on a USB I/O handle whose interface is a HID boot keyboard and
// installs EFI_SIMPLE_TEXT_INPUT_PROTOCOL: ReadKeyStroke hands out the keys a test typed
// (UsbDevice::keys), WaitForKey is signalled while one is waiting.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emulator/dp.h"
#include "emulator/pci/pci_bus.h"
#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/usb_io.h"

namespace emu {

class Machine;
struct UsbHostController;

struct UsbDeviceConfig {
  uint8_t port = 1;
  uint16_t vendorId = 0x046D, productId = 0xC31C;
  uint8_t interfaceClass = USB_CLASS_HID, interfaceSubClass = USB_SUBCLASS_BOOT,
          interfaceProtocol = USB_PROTOCOL_KEYBOARD;
  std::u16string manufacturer = u"Emulated", product = u"USB Keyboard";
};

struct UsbHostControllerConfig {
  uint8_t bus = 0, device = 0x14, function = 0;
  uint16_t vendorId = 0x8086, deviceId = 0xA36D;
  uint8_t progIf = 0x30;  // xHCI
  bool embedded = true;
  std::vector<UsbDeviceConfig> devices;
};

struct UsbDevice {
  EFI_USB_IO_PROTOCOL usbIo{};  // first
  UsbHostController *owner = nullptr;
  UsbDeviceConfig config;
  EFI_HANDLE handle = nullptr;
  DevicePath path;
  bool live = false;  // false once stopped: the protocol answers EFI_DEVICE_ERROR
  uint8_t configuration = 0;
  std::deque<EFI_INPUT_KEY> keys;  // typed and not yet read (keyboards)
  size_t resets = 0;
};

struct UsbHostController {
  Machine *machine = nullptr;
  UsbHostControllerConfig config;
  const PciFunctionSpec *pci = nullptr;
  std::vector<std::unique_ptr<UsbDevice>> devices;  // every device record made
  size_t starts = 0;
};

struct UsbKeyboard {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol{};  // first
  UsbDevice *device = nullptr;
  EFI_HANDLE handle = nullptr;
  bool live = false;
};

struct UsbDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  struct UsbDrivers *owner = nullptr;
};

struct UsbDrivers {
  Machine *machine = nullptr;
  UsbDriver bus, keyboard;
  std::vector<std::unique_ptr<UsbHostController>> controllers;
  std::vector<std::unique_ptr<UsbKeyboard>> keyboards;
};

inline constexpr uint32_t kUsbBusDriverVersion = 0x10;
inline constexpr uint32_t kUsbKeyboardDriverVersion = 0x10;

// Adds the PCI function and installs the USB drivers (and the PCI bus driver). Throws as
// AddPciDevice does, and std::invalid_argument for two devices on one port.
UsbHostController *AddUsbHostController(Machine &m, const UsbHostControllerConfig &cfg);
UsbDrivers *InstallUsbDrivers(Machine &m);
// The live device of a controller on `port`, or nullptr.
UsbDevice *FindUsbDevice(UsbHostController &hc, uint8_t port);

}  // namespace emu

// A USB device model: the descriptors it hands out and the EFI_USB_IO_PROTOCOL of its handle.
//
// USB I/O hands out the device's descriptors (device, configuration, interface, endpoints,
// strings in US English: 1 manufacturer, 2 product, 3 serial number when the device has one) and answers the standard control requests GET_DESCRIPTOR,
// GET_CONFIGURATION, SET_CONFIGURATION, GET_STATUS, GET_INTERFACE and SET_INTERFACE; other
// requests stall. Bulk, interrupt and isochronous transfers are not modelled (EFI_UNSUPPORTED).
// The bus driver (usb_host_controller.h) makes the records and their handles.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/usb_io.h"

namespace emu {

struct UsbHostController;
struct DiskDevice;

struct UsbDeviceConfig {
  uint8_t port = 1;  // on the root hub, or on the hub it is downstream of
  uint16_t vendorId = 0x046D, productId = 0xC31C;
  uint8_t interfaceClass = USB_CLASS_HID, interfaceSubClass = USB_SUBCLASS_BOOT,
          interfaceProtocol = USB_PROTOCOL_KEYBOARD;
  std::u16string manufacturer = u"Emulated", product = u"USB Keyboard";
  std::u16string serial;  // no serial number string when empty
  // A hub (class 09) with this many downstream ports, and the devices on them.
  uint8_t hubPorts = 0;
  std::vector<UsbDeviceConfig> downstream;
  DiskDevice *disk = nullptr;  // a stick: the medium the mass storage driver serves
};

struct UsbDevice {
  EFI_USB_IO_PROTOCOL usbIo{};  // first
  UsbHostController *owner = nullptr;
  UsbDeviceConfig config;  // its `downstream` is not used: every device has a record of its own
  std::vector<uint8_t> route;  // the ports from the root hub down to the device
  EFI_HANDLE handle = nullptr;
  DevicePath path;
  bool live = false;  // false once stopped: the protocol answers EFI_DEVICE_ERROR
  uint8_t configuration = 0;
  std::deque<EFI_INPUT_KEY> keys;  // typed and not yet read (keyboards)
  size_t resets = 0;
};

// Fills the USB I/O members of a device record.
void FillUsbIo(EFI_USB_IO_PROTOCOL &p);

}  // namespace emu

// USB host controllers and the USB bus driver of the machine.
//
// A USB host controller is a PCI function of class 0x0C/0x03 (emulator/pci/pci_bus.h; xHCI by
// default) with its registers behind memory BAR 0. The USB bus driver, a UEFI driver model bus
// driver, starts on the controller's EFI_PCI_IO_PROTOCOL handle, enables memory decoding and bus
// mastering, and creates one child per attached device: the controller's device path plus a
// Usb(port,interface) node, with EFI_USB_IO_PROTOCOL (usb_device.h). A hub is a device of its
// own, and the devices on its ports are children of the controller too, with one more Usb node
// each (`.../USB(0x3,0x0)/USB(0x1,0x0)`). A NULL remaining path creates every device; Usb nodes
// create the device they lead to, the hubs on the way and the devices behind it; the end node
// creates none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/pci/pci_bus.h"
#include "emulator/usb/usb_device.h"
#include "emulator/usb/xhci_registers.h"
#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"

namespace emu {

class Machine;
struct UsbKeyboard;

struct UsbHostControllerConfig {
  uint8_t bus = 0, device = 0x14, function = 0;
  uint16_t vendorId = 0x8086, deviceId = 0xA36D;
  uint8_t progIf = 0x30;  // xHCI
  bool embedded = true;
  std::vector<UsbDeviceConfig> devices;
  XhciConfig xhci;             // the registers of an xHCI controller
  bool ehciBiosOwned = false;  // an EHCI controller's BIOS-owned semaphore at the start
};

// How the platform's xHCI driver brought a controller up (its first start).
struct XhciBringUp {
  bool attempted = false;
  uint64_t handoffWaitUs = 0;    // virtual time it waited for the BIOS to release the controller
  bool handoffTimedOut = false;  // the BIOS-owned semaphore stayed set for the whole second
  bool reservedMemory = false;   // it ran on UsbReservedMemoryProtocol's range
  uint64_t dcbaap = 0;           // the device address it programmed
  bool running = false;
  std::string failure;  // why the controller did not run
};

struct UsbHostController {
  Machine *machine = nullptr;
  UsbHostControllerConfig config;
  const PciFunctionSpec *pci = nullptr;
  std::vector<std::unique_ptr<UsbDevice>> devices;  // every device record made
  size_t starts = 0;
  std::shared_ptr<XhciRegisters> xhci;  // BAR 0 of an xHCI controller
  XhciBringUp bringUp;
};

struct UsbDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  struct UsbDrivers *owner = nullptr;
};

// The USB drivers of the machine: the bus driver and the class drivers above it.
struct UsbDrivers {
  Machine *machine = nullptr;
  UsbDriver bus, keyboard, massStorage;
  std::vector<std::unique_ptr<UsbHostController>> controllers;
  std::vector<std::unique_ptr<UsbKeyboard>> keyboards;
};

inline constexpr uint32_t kUsbBusDriverVersion = 0x10;

// Adds the PCI function and installs the USB drivers (and the PCI bus driver). Throws as
// AddPciDevice does, and std::invalid_argument for two devices on one port, port 0, or a hub
// device on a port above its port count.
UsbHostController *AddUsbHostController(Machine &m, const UsbHostControllerConfig &cfg);
// Attaches a device before the run: `cfg.port` on the hub that `hubRoute` leads to (the root
// hub when empty). Throws std::invalid_argument when there is no such hub or the port is taken.
void AttachUsbDevice(UsbHostController &hc, const std::vector<uint8_t> &hubRoute, const UsbDeviceConfig &cfg);
UsbDrivers *InstallUsbDrivers(Machine &m);
// How the xHCI driver brought each xHCI controller up, in the order the controllers were added:
// `path` (the function's device path), `running`, `reserved_memory`, `handoff_wait_us`,
// `handoff_timed_out`, `dcbaap`, `failure` (null when it ran), `devices` (children made); null
// for a controller the driver never started.
nlohmann::ordered_json XhciDriverReport(Machine &m);
// The live device of a controller on root port `port`, or at `route`; nullptr when none.
UsbDevice *FindUsbDevice(UsbHostController &hc, uint8_t port);
UsbDevice *FindUsbDevice(UsbHostController &hc, const std::vector<uint8_t> &route);

}  // namespace emu

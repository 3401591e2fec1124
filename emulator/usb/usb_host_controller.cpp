// USB host controllers on the PCI bus and the USB bus driver that makes their devices (see
// usb_host_controller.h).
#include "emulator/usb/usb_host_controller.h"

#include <algorithm>
#include <stdexcept>

#include "emulator/core/services_internal.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_child_driver.h"
#include "emulator/usb/usb_keyboard.h"
#include "emulator/usb/usb_stack.h"

namespace emu {

namespace {

UsbDrivers &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<UsbDriver *>(This)->owner; }

UsbHostController *ControllerOf(UsbDrivers &u, EFI_HANDLE controller) {
  PciIoDevice *pci = PciIoDeviceOf(*u.machine, controller);
  if (pci == nullptr || pci->def == nullptr) return nullptr;
  for (auto &hc : u.controllers)
    if (hc->pci == pci->def) return hc.get();
  return nullptr;
}

// The port a remaining path asks for: every port (NULL), none (end node), not a USB node, or one.
constexpr int kAllPorts = -1, kNoPort = -2, kNotUsb = -3;
int WantedPort(const EFI_DEVICE_PATH_PROTOCOL *remaining) {
  if (remaining == nullptr) return kAllPorts;
  if (DpIsEnd(remaining)) return kNoPort;
  if (remaining->Type != MESSAGING_DEVICE_PATH || remaining->SubType != MSG_USB_DP ||
      static_cast<size_t>(remaining->Length[0] | (remaining->Length[1] << 8)) != sizeof(USB_DEVICE_PATH))
    return kNotUsb;
  return reinterpret_cast<const USB_DEVICE_PATH *>(remaining)->ParentPortNumber;
}

// A device the bus driver makes now: the machine's USB stack, when it has one, admits it.
bool Admitted(Machine &m, const UsbDeviceConfig &d) {
  const UsbStack *stack = FindUsbStack(m);
  return stack == nullptr || DeviceListAdmits(stack->config.list, d);
}

bool HasPort(const UsbHostController &hc, int port) {
  return std::any_of(hc.config.devices.begin(), hc.config.devices.end(),
                     [&](const UsbDeviceConfig &d) { return d.port == port; });
}

EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  UsbDrivers &u = OwnerOf(This);
  UsbHostController *hc = ControllerOf(u, Controller);
  if (hc == nullptr) return EFI_UNSUPPORTED;
  int port = WantedPort(Remaining);
  if (port == kNotUsb || (port >= 0 && !HasPort(*hc, port))) return EFI_UNSUPPORTED;
  // Running on the controller already: only a device not made yet is worth another start.
  return PciChildDriverSupported(u.machine->BootServices(), This, Controller, {PCI_CLASS_SERIAL, PCI_CLASS_SERIAL_USB},
                                 [&] {
                                   for (const UsbDeviceConfig &dev : hc->config.devices)
                                     if ((port == kAllPorts || port == dev.port) && FindUsbDevice(*hc, dev.port) == nullptr &&
                                         Admitted(*u.machine, dev))
                                       return true;
                                   return false;
                                 });
}

EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  UsbDrivers &u = OwnerOf(This);
  UsbHostController *hc = ControllerOf(u, Controller);
  if (hc == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  Machine::Scratch<DevicePath> parent(*u.machine);
  PciChildDriverStarted started;
  EFI_STATUS s = PciChildDriverStart(bs, This, Controller, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER,
                                     &started, &*parent);
  if (EFI_ERROR(s)) return s;
  hc->starts++;
  if (parent->empty()) return EFI_SUCCESS;
  int want = WantedPort(Remaining);
  if (want == kNoPort || want == kNotUsb) return EFI_SUCCESS;
  for (const UsbDeviceConfig &cfg : hc->config.devices) {
    if ((want >= 0 && cfg.port != want) || FindUsbDevice(*hc, cfg.port) != nullptr || !Admitted(*u.machine, cfg))
      continue;
    hc->devices.push_back(std::make_unique<UsbDevice>());
    UsbDevice &d = *hc->devices.back();
    d.owner = hc;
    d.config = cfg;
    d.path = Dp({*parent, DpUsb(cfg.port, 0)});
    FillUsbIo(d.usbIo);
    d.live = true;
    EFI_HANDLE h = nullptr;
    s = bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, d.path.data(), &gEfiUsbIoProtocolGuid,
                                              &d.usbIo, static_cast<void *>(nullptr));
    if (EFI_ERROR(s)) {
      d.live = false;
      return s;
    }
    d.handle = h;
    PciChildOpen(bs, This->DriverBindingHandle, Controller, h);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                          EFI_HANDLE *Children) {
  UsbDrivers &u = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  if (NumberOfChildren == 0)
    return bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  UsbHostController *hc = ControllerOf(u, Controller);
  if (hc == nullptr) return EFI_DEVICE_ERROR;
  return StopPciChildren(bs, Controller, This->DriverBindingHandle, NumberOfChildren, Children, hc->devices,
                         [bs](UsbDevice &d) {
                           return bs->UninstallMultipleProtocolInterfaces(
                               d.handle, &gEfiDevicePathProtocolGuid, d.path.data(), &gEfiUsbIoProtocolGuid, &d.usbIo,
                               static_cast<void *>(nullptr));
                         });
}

}  // namespace

UsbDevice *FindUsbDevice(UsbHostController &hc, uint8_t port) {
  for (auto &d : hc.devices)
    if (d->live && d->config.port == port) return d.get();
  return nullptr;
}

UsbDrivers *InstallUsbDrivers(Machine &m) {
  UsbDrivers &u = m.Ext<UsbDrivers>();
  if (u.machine != nullptr) return &u;
  u.machine = &m;
  u.bus.owner = &u;
  m.InstallDriver(u.bus.binding, "UsbBus", kUsbBusDriverVersion, BusSupported, BusStart, BusStop);
  InstallUsbKeyboardDriver(m, u);
  return &u;
}

UsbHostController *AddUsbHostController(Machine &m, const UsbHostControllerConfig &cfg) {
  for (size_t i = 0; i < cfg.devices.size(); i++)
    for (size_t j = i + 1; j < cfg.devices.size(); j++)
      if (cfg.devices[i].port == cfg.devices[j].port) throw std::invalid_argument("two USB devices on one port");
  UsbDrivers *u = InstallUsbDrivers(m);
  auto hc = std::make_unique<UsbHostController>();
  hc->machine = &m;
  hc->config = cfg;
  PciDeviceConfig pci = PciFunctionOf(cfg);
  pci.baseClass = PCI_CLASS_SERIAL;
  pci.subClass = PCI_CLASS_SERIAL_USB;
  pci.progIf = cfg.progIf;
  pci.embedded = cfg.embedded;
  PciBarConfig bar;
  bar.kind = PciBarConfig::Kind::kMem64;
  bar.size = 0x10000;
  pci.bars.push_back(bar);
  hc->pci = AddPciDevice(m, pci);
  u->controllers.push_back(std::move(hc));
  return u->controllers.back().get();
}

}  // namespace emu

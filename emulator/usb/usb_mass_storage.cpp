// The USB mass storage driver (see usb_mass_storage.h).
#include "emulator/usb/usb_mass_storage.h"

#include "emulator/core/services_internal.h"
#include "emulator/machine.h"
#include "emulator/storage/block_device.h"

namespace emu {

namespace {

// Valid only while `binding` is the first member of UsbDriver, as the protocol pointer is reread
// as the whole driver.
UsbDrivers &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<UsbDriver *>(This)->owner; }

UsbDevice *DeviceOf(UsbDrivers &u, const EFI_USB_IO_PROTOCOL *usb) {
  for (auto &hc : u.controllers)
    for (auto &d : hc->devices)
      if (&d->usbIo == usb && d->live) return d.get();
  return nullptr;
}

// Class, subclass and protocol must all match, so a mass storage interface with another command
// set or transport is refused.
bool IsMassStorage(const EFI_USB_INTERFACE_DESCRIPTOR &itf) {
  return itf.InterfaceClass == USB_CLASS_MASS_STORAGE && itf.InterfaceSubClass == USB_MASS_STORE_SCSI &&
         itf.InterfaceProtocol == USB_MASS_STORE_BOT;
}

// Probes the handle without keeping it: USB I/O is opened BY_DRIVER, the descriptor and the medium
// are looked up, and the protocol is closed before the verdict so that MassStorageStart can open
// it.
EFI_STATUS EFIAPI MassStorageSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *) {
  UsbDrivers &u = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiUsbIoProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto *usb = static_cast<EFI_USB_IO_PROTOCOL *>(iface);
  EFI_USB_INTERFACE_DESCRIPTOR itf{};
  s = usb->UsbGetInterfaceDescriptor(usb, &itf);
  // The medium behind the interface: a device of the model without one answers no command.
  const UsbDevice *dev = DeviceOf(u, usb);
  bs->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
  if (EFI_ERROR(s) || !IsMassStorage(itf) || dev == nullptr || dev->config.disk == nullptr) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MassStorageStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  UsbDrivers &u = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiUsbIoProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto close = [&] { bs->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller); };
  UsbDevice *dev = DeviceOf(u, static_cast<EFI_USB_IO_PROTOCOL *>(iface));
  // A disk whose `handle` is already set has its protocols on some handle, so it is not installed
  // a second time.
  if (dev == nullptr || dev->config.disk == nullptr || dev->config.disk->handle != nullptr) {
    close();
    return EFI_UNSUPPORTED;
  }
  EFI_USB_DEVICE_REQUEST setConfig{0x00, USB_REQ_SET_CONFIG, 1, 0, 0};
  UINT32 usbStatus = 0;
  s = dev->usbIo.UsbControlTransfer(&dev->usbIo, &setConfig, EfiUsbNoData, 1000, nullptr, 0, &usbStatus);
  // The disk protocols go on the stick's own handle, not on a child, and only once the
  // configuration is selected. A failure of either step ends in the same close below.
  if (!EFI_ERROR(s)) s = DiskProtocolsInstall(*dev->config.disk, Controller);
  if (EFI_ERROR(s)) close();
  return s;
}

// The disk's own `handle` serves as the record of a successful start: a device counts only if its
// disk sits on this controller handle. Otherwise there is nothing to stop and the result is
// EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI MassStorageStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  UsbDrivers &u = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  DiskDevice *disk = nullptr;
  for (auto &hc : u.controllers)
    for (auto &d : hc->devices)
      if (d->handle == Controller && d->config.disk != nullptr && d->config.disk->handle == Controller) disk = d->config.disk;
  if (disk == nullptr) return EFI_DEVICE_ERROR;
  EFI_STATUS s = DiskProtocolsUninstall(*disk);
  // USB I/O stays open when the disk protocols cannot be removed, since they still depend on the
  // device.
  if (EFI_ERROR(s)) return s;
  return bs->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
}

// The stick is named by its disk's controller name.
std::optional<std::u16string> StickName(UsbDrivers &u, EFI_HANDLE controller, EFI_HANDLE child) {
  // This driver makes no child handles, so a query about a child has no name to give.
  if (child != nullptr) return std::nullopt;
  for (auto &hc : u.controllers)
    for (auto &d : hc->devices)
      if (d->live && d->handle == controller && d->config.disk != nullptr) return d->config.disk->config.controllerName;
  return std::nullopt;
}

}  // namespace

// Fills in what makes the driver accept the device: the three interface codes and the medium.
// `disk` is kept as a plain pointer, so it must outlive the device, and with a null disk
// MassStorageSupported answers EFI_UNSUPPORTED.
UsbDeviceConfig UsbStickConfig(DiskDevice *disk) {
  UsbDeviceConfig c;
  c.vendorId = 0xEEEE;
  c.productId = 0x0001;
  c.interfaceClass = USB_CLASS_MASS_STORAGE;
  c.interfaceSubClass = USB_MASS_STORE_SCSI;
  c.interfaceProtocol = USB_MASS_STORE_BOT;
  c.manufacturer = u"Emulated";
  c.product = u"USB Flash Drive";
  c.disk = disk;
  return c;
}

void InstallUsbMassStorageDriver(Machine &m, UsbDrivers &u) {
  // Set first, because the binding functions find the controllers through `owner`.
  u.massStorage.owner = &u;
  // The name callback outlives this call, so it captures a pointer to the drivers by value. `u`
  // must stay at its address as long as the driver is installed.
  UsbDrivers *up = &u;
  m.InstallDriver(u.massStorage.binding, "UsbMassStorage", kUsbMassStorageDriverVersion, MassStorageSupported,
                  MassStorageStart, MassStorageStop,
                  [up](EFI_HANDLE controller, EFI_HANDLE child) { return StickName(*up, controller, child); });
}

}  // namespace emu

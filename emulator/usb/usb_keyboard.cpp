// The USB keyboard driver (see usb_keyboard.h).
#include "emulator/usb/usb_keyboard.h"

#include "emulator/core/services_internal.h"
#include "emulator/machine.h"

namespace emu {

namespace {

// The cast relies on `binding` being the first member of UsbDriver, so the protocol pointer is
// also the driver's address.
UsbDrivers &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<UsbDriver *>(This)->owner; }

UsbKeyboard &Kbd(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) { return *reinterpret_cast<UsbKeyboard *>(This); }

// Reset only drops the keys still queued on the device. Records stay in `keyboards` after Stop, so
// a caller with an old protocol pointer still reaches a record and gets EFI_DEVICE_ERROR from the
// `live` check.
EFI_STATUS EFIAPI KeyboardReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  Call call(TraceKind::kProtocol, "SimpleTextIn.Reset", "");
  UsbKeyboard &k = Kbd(This);
  if (!k.live) return call.Ret(EFI_DEVICE_ERROR);
  k.device->keys.clear();
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI KeyboardReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  Call call(TraceKind::kProtocol, "SimpleTextIn.ReadKeyStroke", "");
  UsbKeyboard &k = Kbd(This);
  if (Key == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!k.live) return call.Ret(EFI_DEVICE_ERROR);
  if (k.device->keys.empty()) return call.Ret(EFI_NOT_READY);
  *Key = k.device->keys.front();
  k.device->keys.pop_front();
  return call.Ret(EFI_SUCCESS, Hex(Key->ScanCode) + " " + Hex(Key->UnicodeChar));
}

// The wait-notify function of WaitForKey: it signals the event only while a key is queued and
// leaves that key for ReadKeyStroke to take.
VOID EFIAPI KeyboardWaitNotify(EFI_EVENT Event, VOID *Context) {
  auto *k = static_cast<UsbKeyboard *>(Context);
  if (k->live && !k->device->keys.empty()) k->device->owner->machine->BootServices()->SignalEvent(Event);
}

EFI_STATUS EFIAPI KeyboardSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *bs = OwnerOf(This).machine->BootServices();
  void *iface = nullptr;
  // Opening BY_DRIVER tests that the handle is free for this driver. The open error is passed on,
  // and the protocol is closed again below so that KeyboardStart can open it.
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiUsbIoProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto *usb = static_cast<EFI_USB_IO_PROTOCOL *>(iface);
  EFI_USB_INTERFACE_DESCRIPTOR itf{};
  s = usb->UsbGetInterfaceDescriptor(usb, &itf);
  bs->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
  if (EFI_ERROR(s) || itf.InterfaceClass != USB_CLASS_HID || itf.InterfaceSubClass != USB_SUBCLASS_BOOT ||
      itf.InterfaceProtocol != USB_PROTOCOL_KEYBOARD)
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Matches on the address of a device's own `usbIo` member. Dead records are skipped, and an
// interface that belongs to no live device gives nullptr.
UsbDevice *DeviceOf(UsbDrivers &u, EFI_USB_IO_PROTOCOL *usb) {
  for (auto &hc : u.controllers)
    for (auto &d : hc->devices)
      if (&d->usbIo == usb && d->live) return d.get();
  return nullptr;
}

// Start keeps USB I/O open BY_DRIVER for as long as the keyboard runs. Each failure after the open
// closes it again, so the handle is free for a later attempt.
EFI_STATUS EFIAPI KeyboardStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  UsbDrivers &u = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiUsbIoProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto close = [&] { bs->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller); };
  UsbDevice *dev = DeviceOf(u, static_cast<EFI_USB_IO_PROTOCOL *>(iface));
  if (dev == nullptr) {
    close();
    return EFI_UNSUPPORTED;
  }
  // Select the device's configuration, as a class driver does before it uses the interface.
  EFI_USB_DEVICE_REQUEST setConfig{0x00, USB_REQ_SET_CONFIG, 1, 0, 0};
  UINT32 usbStatus = 0;
  s = dev->usbIo.UsbControlTransfer(&dev->usbIo, &setConfig, EfiUsbNoData, 1000, nullptr, 0, &usbStatus);
  if (EFI_ERROR(s)) {
    close();
    return s;
  }
  // The record is held by unique_ptr so its address stays the same when the vector grows. The
  // event context and the installed protocol both point into it.
  u.keyboards.push_back(std::make_unique<UsbKeyboard>());
  UsbKeyboard &k = *u.keyboards.back();
  k.device = dev;
  k.handle = Controller;
  k.protocol.Reset = KeyboardReset;
  k.protocol.ReadKeyStroke = KeyboardReadKeyStroke;
  s = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, KeyboardWaitNotify, &k, &k.protocol.WaitForKey);
  if (EFI_ERROR(s)) {
    close();
    return s;
  }
  // Set before the install, because installing a protocol can run other code that calls it at
  // once, and the members refuse a record that is not live.
  k.live = true;
  EFI_HANDLE h = Controller;
  s = bs->InstallProtocolInterface(&h, &gEfiSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE, &k.protocol);
  if (EFI_ERROR(s)) {
    k.live = false;
    bs->CloseEvent(k.protocol.WaitForKey);
    close();
  }
  return s;
}

// Undoes KeyboardStart in reverse. If the uninstall fails, the record stays live with its event
// and USB I/O open, so the keyboard keeps working.
EFI_STATUS EFIAPI KeyboardStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  UsbDrivers &u = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  UsbKeyboard *k = nullptr;
  for (auto &rec : u.keyboards)
    if (rec->live && rec->handle == Controller) k = rec.get();
  if (k == nullptr) return EFI_DEVICE_ERROR;
  EFI_STATUS s = bs->UninstallProtocolInterface(Controller, &gEfiSimpleTextInProtocolGuid, &k->protocol);
  if (EFI_ERROR(s)) return s;
  k->live = false;
  bs->CloseEvent(k->protocol.WaitForKey);
  return bs->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
}

}  // namespace

void InstallUsbKeyboardDriver(Machine &m, UsbDrivers &u) {
  // The owner must be set before the driver is installed, since the binding functions reach the
  // machine through it.
  u.keyboard.owner = &u;
  m.InstallDriver(u.keyboard.binding, "UsbKeyboard", kUsbKeyboardDriverVersion, KeyboardSupported, KeyboardStart,
                  KeyboardStop);
}

}  // namespace emu

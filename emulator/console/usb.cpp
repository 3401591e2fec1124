// USB host controllers, USB I/O of their devices, the USB bus driver and the keyboard driver
// (see usb.h).
#include "emulator/console/usb.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/pci/pci_children.h"
#include "emulator/services_internal.h"

namespace emu {

namespace {

UsbDevice &Dev(EFI_USB_IO_PROTOCOL *This) { return *reinterpret_cast<UsbDevice *>(This); }
UsbDrivers &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<UsbDriver *>(This)->owner; }

#define USB_CALL(name, args) Call call(TraceKind::kProtocol, "UsbIo." name, args)

constexpr uint16_t kLanguageUsEnglish = 0x0409;
const UINT16 kLanguages[] = {kLanguageUsEnglish};

EFI_USB_DEVICE_DESCRIPTOR DeviceDescriptor(const UsbDevice &d) {
  EFI_USB_DEVICE_DESCRIPTOR desc{};
  desc.Length = sizeof desc;
  desc.DescriptorType = USB_DESC_TYPE_DEVICE;
  desc.BcdUSB = 0x0200;
  desc.MaxPacketSize0 = 64;
  desc.IdVendor = d.config.vendorId;
  desc.IdProduct = d.config.productId;
  desc.BcdDevice = 0x0100;
  desc.StrManufacturer = 1;
  desc.StrProduct = 2;
  desc.NumConfigurations = 1;
  return desc;
}

EFI_USB_INTERFACE_DESCRIPTOR InterfaceDescriptor(const UsbDevice &d);

std::vector<EFI_USB_ENDPOINT_DESCRIPTOR> Endpoints(const UsbDevice &d) {
  auto ep = [](uint8_t address, uint8_t attributes, uint16_t packet, uint8_t interval) {
    EFI_USB_ENDPOINT_DESCRIPTOR e{};
    e.Length = sizeof e;
    e.DescriptorType = USB_DESC_TYPE_ENDPOINT;
    e.EndpointAddress = address;
    e.Attributes = attributes;
    e.MaxPacketSize = packet;
    e.Interval = interval;
    return e;
  };
  if (d.config.interfaceClass == USB_CLASS_HID) return {ep(0x81, 0x03, 8, 10)};  // interrupt IN
  if (d.config.interfaceClass == USB_CLASS_MASS_STORAGE) return {ep(0x81, 0x02, 512, 0), ep(0x02, 0x02, 512, 0)};
  return {};
}

EFI_USB_INTERFACE_DESCRIPTOR InterfaceDescriptor(const UsbDevice &d) {
  EFI_USB_INTERFACE_DESCRIPTOR desc{};
  desc.Length = sizeof desc;
  desc.DescriptorType = USB_DESC_TYPE_INTERFACE;
  desc.NumEndpoints = static_cast<UINT8>(Endpoints(d).size());
  desc.InterfaceClass = d.config.interfaceClass;
  desc.InterfaceSubClass = d.config.interfaceSubClass;
  desc.InterfaceProtocol = d.config.interfaceProtocol;
  return desc;
}

EFI_USB_CONFIG_DESCRIPTOR ConfigDescriptor(const UsbDevice &d) {
  EFI_USB_CONFIG_DESCRIPTOR desc{};
  desc.Length = sizeof desc;
  desc.DescriptorType = USB_DESC_TYPE_CONFIG;
  desc.TotalLength = static_cast<UINT16>(sizeof(EFI_USB_CONFIG_DESCRIPTOR) + sizeof(EFI_USB_INTERFACE_DESCRIPTOR) +
                                         Endpoints(d).size() * sizeof(EFI_USB_ENDPOINT_DESCRIPTOR));
  desc.NumInterfaces = 1;
  desc.ConfigurationValue = 1;
  desc.Attributes = 0x80;
  desc.MaxPower = 50;
  return desc;
}

template <class T>
void Append(std::vector<uint8_t> &out, const T &v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

const std::u16string *StringOf(const UsbDevice &d, uint8_t id) {
  if (id == 1) return &d.config.manufacturer;
  if (id == 2) return &d.config.product;
  return nullptr;
}

// The bytes of a descriptor as GET_DESCRIPTOR returns them; false when the device has none.
bool DescriptorBytes(const UsbDevice &d, uint8_t type, uint8_t index, uint16_t language, std::vector<uint8_t> &out) {
  switch (type) {
    case USB_DESC_TYPE_DEVICE:
      Append(out, DeviceDescriptor(d));
      return index == 0;
    case USB_DESC_TYPE_CONFIG:
      if (index != 0) return false;
      Append(out, ConfigDescriptor(d));
      Append(out, InterfaceDescriptor(d));
      for (const auto &e : Endpoints(d)) Append(out, e);
      return true;
    case USB_DESC_TYPE_STRING: {
      if (index == 0) {
        out = {4, USB_DESC_TYPE_STRING, static_cast<uint8_t>(kLanguageUsEnglish & 0xFF),
               static_cast<uint8_t>(kLanguageUsEnglish >> 8)};
        return true;
      }
      const std::u16string *s = StringOf(d, index);
      if (s == nullptr || language != kLanguageUsEnglish) return false;
      size_t chars = std::min<size_t>(s->size(), 126);
      out.push_back(static_cast<uint8_t>(2 + 2 * chars));
      out.push_back(USB_DESC_TYPE_STRING);
      for (size_t i = 0; i < chars; i++) {
        out.push_back(static_cast<uint8_t>((*s)[i] & 0xFF));
        out.push_back(static_cast<uint8_t>((*s)[i] >> 8));
      }
      return true;
    }
    default:
      return false;
  }
}

EFI_STATUS EFIAPI ControlTransfer(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request,
                                  EFI_USB_DATA_DIRECTION Direction, UINT32, VOID *Data, UINTN DataLength,
                                  UINT32 *Status) {
  USB_CALL("UsbControlTransfer", Request ? Args({Hex(Request->RequestType), Hex(Request->Request), Hex(Request->Value)})
                                         : std::string("NULL"));
  UsbDevice &d = Dev(This);
  if (Request == nullptr || Status == nullptr || Direction > EfiUsbNoData) return call.Ret(EFI_INVALID_PARAMETER);
  if (DataLength != 0 && Data == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  *Status = EFI_USB_NOERROR;
  if (!d.live) {
    *Status = EFI_USB_ERR_SYSTEM;
    return call.Ret(EFI_DEVICE_ERROR);
  }
  auto stall = [&] {
    *Status = EFI_USB_ERR_STALL;
    return call.Ret(EFI_DEVICE_ERROR);
  };
  Machine::Scratch<std::vector<uint8_t>> reply(*d.owner->machine);
  const bool standard = (Request->RequestType & 0x60) == 0;
  const bool in = (Request->RequestType & 0x80) != 0;
  if (!standard) return stall();
  switch (Request->Request) {
    case USB_REQ_GET_DESCRIPTOR:
      if (!in || !DescriptorBytes(d, static_cast<uint8_t>(Request->Value >> 8), static_cast<uint8_t>(Request->Value),
                                  Request->Index, *reply))
        return stall();
      break;
    case USB_REQ_GET_CONFIG:
      if (!in) return stall();
      reply->push_back(d.configuration);
      break;
    case USB_REQ_SET_CONFIG:
      if (in || Request->Value > 1) return stall();
      d.configuration = static_cast<uint8_t>(Request->Value);
      return call.Ret(EFI_SUCCESS);
    case USB_REQ_GET_STATUS:
      if (!in) return stall();
      *reply = {0, 0};
      break;
    case USB_REQ_GET_INTERFACE:
      if (!in || d.configuration == 0) return stall();
      reply->push_back(0);
      break;
    case USB_REQ_SET_INTERFACE:
      if (in || Request->Value != 0 || d.configuration == 0) return stall();
      return call.Ret(EFI_SUCCESS);
    default:
      return stall();
  }
  if (Direction != EfiUsbDataIn) return stall();
  size_t n = std::min<size_t>({reply->size(), DataLength, Request->Length});
  if (n > 0) std::memcpy(Data, reply->data(), n);
  return call.Ret(EFI_SUCCESS, std::to_string(n) + " bytes");
}

EFI_STATUS EFIAPI BulkTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *Status) {
  if (Status != nullptr) *Status = EFI_USB_ERR_NOTEXECUTE;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AsyncInterruptTransfer(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN,
                                         EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SyncInterruptTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *Status) {
  if (Status != nullptr) *Status = EFI_USB_ERR_NOTEXECUTE;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IsochronousTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *Status) {
  if (Status != nullptr) *Status = EFI_USB_ERR_NOTEXECUTE;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AsyncIsochronousTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN,
                                           EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  USB_CALL("UsbGetDeviceDescriptor", "");
  if (Descriptor == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Dev(This).live) return call.Ret(EFI_DEVICE_ERROR);
  *Descriptor = DeviceDescriptor(Dev(This));
  return call.Ret(EFI_SUCCESS);
}
EFI_STATUS EFIAPI GetConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *Descriptor) {
  USB_CALL("UsbGetConfigDescriptor", "");
  if (Descriptor == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Dev(This).live) return call.Ret(EFI_DEVICE_ERROR);
  *Descriptor = ConfigDescriptor(Dev(This));
  return call.Ret(EFI_SUCCESS);
}
EFI_STATUS EFIAPI GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  USB_CALL("UsbGetInterfaceDescriptor", "");
  if (Descriptor == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Dev(This).live) return call.Ret(EFI_DEVICE_ERROR);
  *Descriptor = InterfaceDescriptor(Dev(This));
  return call.Ret(EFI_SUCCESS);
}
EFI_STATUS EFIAPI GetEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index,
                                        EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor) {
  USB_CALL("UsbGetEndpointDescriptor", std::to_string(Index));
  if (Descriptor == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Dev(This).live) return call.Ret(EFI_DEVICE_ERROR);
  auto eps = Endpoints(Dev(This));
  if (Index >= eps.size()) return call.Ret(EFI_NOT_FOUND);
  *Descriptor = eps[Index];
  return call.Ret(EFI_SUCCESS);
}
EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID, CHAR16 **String) {
  USB_CALL("UsbGetStringDescriptor", Args({Hex(LangID), std::to_string(StringID)}));
  UsbDevice &d = Dev(This);
  if (String == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!d.live) return call.Ret(EFI_DEVICE_ERROR);
  const std::u16string *s = StringOf(d, StringID);
  if (s == nullptr || LangID != kLanguageUsEnglish) return call.Ret(EFI_NOT_FOUND);
  void *p = nullptr;
  if (EFI_ERROR(core::AllocateForCaller(*d.owner->machine, (s->size() + 1) * sizeof(CHAR16), &p,
                                        "UsbIo.UsbGetStringDescriptor", __builtin_return_address(0))))
    return call.Ret(EFI_OUT_OF_RESOURCES);
  std::memcpy(p, s->c_str(), (s->size() + 1) * sizeof(CHAR16));
  *String = static_cast<CHAR16 *>(p);
  return call.Ret(EFI_SUCCESS);
}
EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *TableSize) {
  USB_CALL("UsbGetSupportedLanguages", "");
  if (Table == nullptr || TableSize == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Dev(This).live) return call.Ret(EFI_DEVICE_ERROR);
  *Table = const_cast<UINT16 *>(kLanguages);
  *TableSize = sizeof kLanguages;
  return call.Ret(EFI_SUCCESS);
}
EFI_STATUS EFIAPI PortReset(EFI_USB_IO_PROTOCOL *This) {
  USB_CALL("UsbPortReset", "");
  UsbDevice &d = Dev(This);
  if (!d.live) return call.Ret(EFI_DEVICE_ERROR);
  d.resets++;
  return call.Ret(EFI_SUCCESS);
}

// ---- The USB bus driver ------------------------------------------------------------------------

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
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  void *pciIo = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &pciIo, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s == EFI_ALREADY_STARTED) {
    // Running on the controller: only a device not made yet is worth another start.
    for (const UsbDeviceConfig &dev : hc->config.devices)
      if ((port == kAllPorts || port == dev.port) && FindUsbDevice(*hc, dev.port) == nullptr) return EFI_SUCCESS;
    return EFI_ALREADY_STARTED;
  }
  if (EFI_ERROR(s)) return s;
  uint8_t cls[2] = {};
  auto *p = static_cast<EFI_PCI_IO_PROTOCOL *>(pciIo);
  s = p->Pci.Read(p, EfiPciIoWidthUint8, PCI_SUBCLASS_OFFSET, 2, cls);
  bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  if (EFI_ERROR(s) || cls[1] != PCI_CLASS_SERIAL || cls[0] != PCI_CLASS_SERIAL_USB) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

void FillUsbIo(EFI_USB_IO_PROTOCOL &p) {
  p.UsbControlTransfer = ControlTransfer;
  p.UsbBulkTransfer = BulkTransfer;
  p.UsbAsyncInterruptTransfer = AsyncInterruptTransfer;
  p.UsbSyncInterruptTransfer = SyncInterruptTransfer;
  p.UsbIsochronousTransfer = IsochronousTransfer;
  p.UsbAsyncIsochronousTransfer = AsyncIsochronousTransfer;
  p.UsbGetDeviceDescriptor = GetDeviceDescriptor;
  p.UsbGetConfigDescriptor = GetConfigDescriptor;
  p.UsbGetInterfaceDescriptor = GetInterfaceDescriptor;
  p.UsbGetEndpointDescriptor = GetEndpointDescriptor;
  p.UsbGetStringDescriptor = GetStringDescriptor;
  p.UsbGetSupportedLanguages = GetSupportedLanguages;
  p.UsbPortReset = PortReset;
}

EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  UsbDrivers &u = OwnerOf(This);
  UsbHostController *hc = ControllerOf(u, Controller);
  if (hc == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  void *pciIo = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &pciIo, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  const bool first = s == EFI_SUCCESS;
  if (s == EFI_ALREADY_STARTED)
    s = bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &pciIo, This->DriverBindingHandle, Controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return s;
  if (first) {
    auto *p = static_cast<EFI_PCI_IO_PROTOCOL *>(pciIo);
    s = p->Attributes(p, EfiPciIoAttributeOperationEnable,
                      EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
    if (EFI_ERROR(s)) {
      bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
      return s;
    }
  }
  hc->starts++;
  void *dp = nullptr;
  if (EFI_ERROR(bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &dp, This->DriverBindingHandle, Controller,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_SUCCESS;
  int want = WantedPort(Remaining);
  if (want == kNoPort || want == kNotUsb) return EFI_SUCCESS;
  Machine::Scratch<DevicePath> parent(*u.machine);
  *parent = DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp));
  for (const UsbDeviceConfig &cfg : hc->config.devices) {
    if ((want >= 0 && cfg.port != want) || FindUsbDevice(*hc, cfg.port) != nullptr) continue;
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
    void *unused = nullptr;
    bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &unused, This->DriverBindingHandle, h,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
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

// ---- The keyboard driver -----------------------------------------------------------------------

UsbKeyboard &Kbd(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) { return *reinterpret_cast<UsbKeyboard *>(This); }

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

VOID EFIAPI KeyboardWaitNotify(EFI_EVENT Event, VOID *Context) {
  auto *k = static_cast<UsbKeyboard *>(Context);
  if (k->live && !k->device->keys.empty()) k->device->owner->machine->BootServices()->SignalEvent(Event);
}

EFI_STATUS EFIAPI KeyboardSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *bs = OwnerOf(This).machine->BootServices();
  void *iface = nullptr;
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

UsbDevice *DeviceOf(UsbDrivers &u, EFI_USB_IO_PROTOCOL *usb) {
  for (auto &hc : u.controllers)
    for (auto &d : hc->devices)
      if (&d->usbIo == usb && d->live) return d.get();
  return nullptr;
}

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

void InstallDriver(Machine &m, UsbDriver &d, UsbDrivers *owner, const char *name, uint32_t version,
                   EFI_DRIVER_BINDING_SUPPORTED supported, EFI_DRIVER_BINDING_START start,
                   EFI_DRIVER_BINDING_STOP stop) {
  d.owner = owner;
  m.InstallDriver(d.binding, name, version, supported, start, stop);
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
  InstallDriver(m, u.bus, &u, "UsbBus", kUsbBusDriverVersion, BusSupported, BusStart, BusStop);
  InstallDriver(m, u.keyboard, &u, "UsbKeyboard", kUsbKeyboardDriverVersion, KeyboardSupported, KeyboardStart,
                KeyboardStop);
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

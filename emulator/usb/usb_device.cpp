// USB I/O of a USB device model: its descriptors and the standard control requests (see
// usb_device.h).
#include "emulator/usb/usb_device.h"

#include <algorithm>
#include <cstring>

#include "emulator/core/services_internal.h"
#include "emulator/machine.h"
#include "emulator/usb/usb_host_controller.h"

namespace emu {

namespace {

// Answers USB I/O calls for an emulated device by building each descriptor afresh from the config
// in its record. The protocol pointer a caller passes is the address of the record's first member,
// so a cast leads back to the record. Control transfers and the descriptor getters draw on the
// same builders, which keeps the raw bytes and the structures in agreement. A record that is no
// longer live answers these calls with EFI_DEVICE_ERROR. FillUsbIo connects the functions to a
// record and has to run before the protocol is installed.
UsbDevice &Dev(EFI_USB_IO_PROTOCOL *This) { return *reinterpret_cast<UsbDevice *>(This); }

// Declares a local named call, through which the function then returns its status. The name has to
// be a string literal, because it is joined to the prefix by literal concatenation.
#define USB_CALL(name, args) Call call(TraceKind::kProtocol, "UsbIo." name, args)

constexpr uint16_t kLanguageUsEnglish = 0x0409;
// Static storage, because GetSupportedLanguages hands out a pointer to this table that outlives
// the call.
const UINT16 kLanguages[] = {kLanguageUsEnglish};

// String numbers 1, 2 and 3 have to stay in step with StringOf. Fields not set here stay zero from
// the initializer.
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
  // Index 0 means no such string in USB, and StringOf likewise refuses 3 when the serial is empty.
  desc.StrSerialNumber = d.config.serial.empty() ? 0 : 3;
  // Devices other than hubs keep class 0, which in USB refers the reader to the interface
  // descriptor for the class.
  if (d.config.hubPorts != 0) desc.DeviceClass = USB_CLASS_HUB;
  desc.NumConfigurations = 1;
  return desc;
}

EFI_USB_INTERFACE_DESCRIPTOR InterfaceDescriptor(const UsbDevice &d);

// Endpoint zero is not listed, as USB gives it no descriptor. The hub test comes first, so a
// record with ports is a hub whatever its interface class says. A class without a case here has an
// empty list.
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
  // Address 0x81 is endpoint 1 with the IN bit, and attributes 3 mean interrupt. The change bitmap
  // has one bit for the hub and one for each port, so 2 bytes serve 15 ports.
  if (d.config.hubPorts != 0) return {ep(0x81, 0x03, 2, 12)};                    // status change
  if (d.config.interfaceClass == USB_CLASS_HID) return {ep(0x81, 0x03, 8, 10)};  // interrupt IN
  // Attributes 2 mean bulk: endpoint 1 brings data in and endpoint 2 takes data out.
  if (d.config.interfaceClass == USB_CLASS_MASS_STORAGE) return {ep(0x81, 0x02, 512, 0), ep(0x02, 0x02, 512, 0)};
  return {};
}

// Interface number and alternate setting stay 0, which agrees with the answers to GET_INTERFACE
// and SET_INTERFACE.
EFI_USB_INTERFACE_DESCRIPTOR InterfaceDescriptor(const UsbDevice &d) {
  EFI_USB_INTERFACE_DESCRIPTOR desc{};
  desc.Length = sizeof desc;
  desc.DescriptorType = USB_DESC_TYPE_INTERFACE;
  desc.NumEndpoints = static_cast<UINT8>(Endpoints(d).size());
  const bool hub = d.config.hubPorts != 0;
  desc.InterfaceClass = hub ? USB_CLASS_HUB : d.config.interfaceClass;
  desc.InterfaceSubClass = hub ? 0 : d.config.interfaceSubClass;
  desc.InterfaceProtocol = hub ? 0 : d.config.interfaceProtocol;
  return desc;
}

EFI_USB_CONFIG_DESCRIPTOR ConfigDescriptor(const UsbDevice &d) {
  EFI_USB_CONFIG_DESCRIPTOR desc{};
  desc.Length = sizeof desc;
  desc.DescriptorType = USB_DESC_TYPE_CONFIG;
  // Counts all that GET_DESCRIPTOR sends for the configuration. With the USB sizes of 9, 9 and 7
  // bytes, a keyboard gives 25 and a stick 32.
  desc.TotalLength = static_cast<UINT16>(sizeof(EFI_USB_CONFIG_DESCRIPTOR) + sizeof(EFI_USB_INTERFACE_DESCRIPTOR) +
                                         Endpoints(d).size() * sizeof(EFI_USB_ENDPOINT_DESCRIPTOR));
  desc.NumInterfaces = 1;
  desc.ConfigurationValue = 1;
  desc.Attributes = 0x80;
  desc.MaxPower = 50;
  return desc;
}

// Copies the memory image of v, so it suits only packed structures, and the multi-byte fields come
// out right because the host is little-endian like USB.
template <class T>
void Append(std::vector<uint8_t> &out, const T &v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// The result points into the record's own config and is null for an unknown number, 0 included.
const std::u16string *StringOf(const UsbDevice &d, uint8_t id) {
  if (id == 1) return &d.config.manufacturer;
  if (id == 2) return &d.config.product;
  if (id == 3 && !d.config.serial.empty()) return &d.config.serial;
  return nullptr;
}

// The bytes of a descriptor as GET_DESCRIPTOR returns them; false when the device has none.
bool DescriptorBytes(const UsbDevice &d, uint8_t type, uint8_t index, uint16_t language, std::vector<uint8_t> &out) {
  switch (type) {
    case USB_DESC_TYPE_DEVICE:
      Append(out, DeviceDescriptor(d));
      // The bytes are already in out when another index is refused, so a caller has to ignore out
      // on false.
      return index == 0;
    case USB_DESC_TYPE_CONFIG:
      if (index != 0) return false;
      // Configuration, interface and endpoints go out as one block. A host usually reads the first
      // 9 bytes, takes TotalLength from them and asks again for the whole.
      Append(out, ConfigDescriptor(d));
      Append(out, InterfaceDescriptor(d));
      for (const auto &e : Endpoints(d)) Append(out, e);
      return true;
    case USB_DESC_TYPE_STRING: {
      // String 0 is the list of languages, so the language asked for is not looked at.
      if (index == 0) {
        out = {4, USB_DESC_TYPE_STRING, static_cast<uint8_t>(kLanguageUsEnglish & 0xFF),
               static_cast<uint8_t>(kLanguageUsEnglish >> 8)};
        return true;
      }
      const std::u16string *s = StringOf(d, index);
      if (s == nullptr || language != kLanguageUsEnglish) return false;
      // The length byte counts the 2 header bytes too: 126 characters give 254, while 127 would
      // give 256 and wrap to 0. Longer strings are cut.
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
  // Checked before the record is used. Status is written only once these checks and the buffer
  // check have passed.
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
  // Bits 5 and 6 of the request type hold its kind and bit 7 its direction. A HID class request
  // such as 0x21 leaves 0x20 here and stalls.
  const bool standard = (Request->RequestType & 0x60) == 0;
  const bool in = (Request->RequestType & 0x80) != 0;
  if (!standard) return stall();
  switch (Request->Request) {
    case USB_REQ_GET_DESCRIPTOR:
      // The high byte of Value is the descriptor type, the low byte its index: 0x0302 asks for
      // string 2, the product. Index carries the language.
      if (!in || !DescriptorBytes(d, static_cast<uint8_t>(Request->Value >> 8), static_cast<uint8_t>(Request->Value),
                                  Request->Index, *reply))
        return stall();
      break;
    case USB_REQ_GET_CONFIG:
      if (!in) return stall();
      reply->push_back(d.configuration);
      break;
    case USB_REQ_SET_CONFIG:
      // Value 1 is the ConfigurationValue of the only configuration, and 0 takes the device back
      // to unconfigured.
      if (in || Request->Value > 1) return stall();
      d.configuration = static_cast<uint8_t>(Request->Value);
      return call.Ret(EFI_SUCCESS);
    case USB_REQ_GET_STATUS:
      if (!in) return stall();
      *reply = {0, 0};
      break;
    case USB_REQ_GET_INTERFACE:
      // An unconfigured device has no active interface to report on, hence the stall.
      if (!in || d.configuration == 0) return stall();
      reply->push_back(0);
      break;
    case USB_REQ_SET_INTERFACE:
      if (in || Request->Value != 0 || d.configuration == 0) return stall();
      return call.Ret(EFI_SUCCESS);
    default:
      return stall();
  }
  // Only requests with a reply get here, so the caller's direction has to agree with the IN bit
  // tested above.
  if (Direction != EfiUsbDataIn) return stall();
  // The shortest of the three wins and is no error: 8 bytes asked of the 18-byte device descriptor
  // return 8. With n at 0, Data may be null and is not touched.
  size_t n = std::min<size_t>({reply->size(), DataLength, Request->Length});
  if (n > 0) std::memcpy(Data, reply->data(), n);
  return call.Ret(EFI_SUCCESS, std::to_string(n) + " bytes");
}

// The transfer functions without a model never look at the record, so a stopped device gets
// EFI_UNSUPPORTED here too.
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

// The getters check the output pointer first, then live, and write the output only on success.
EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  USB_CALL("UsbGetDeviceDescriptor", "");
  if (Descriptor == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Dev(This).live) return call.Ret(EFI_DEVICE_ERROR);
  *Descriptor = DeviceDescriptor(Dev(This));
  return call.Ret(EFI_SUCCESS);
}
// Gives the configuration descriptor alone, although its TotalLength also counts the interface and
// endpoints.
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
  // Index is a position in the list, not an endpoint address: on a stick, index 1 is endpoint
  // 0x02, while a keyboard has index 0 only.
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
  // The buffer belongs to the caller, who frees it. It has room for the terminator: the 12
  // characters of "USB Keyboard" take 26 bytes.
  if (EFI_ERROR(core::AllocateForCaller(*d.owner->machine, (s->size() + 1) * sizeof(CHAR16), &p,
                                        "UsbIo.UsbGetStringDescriptor", __builtin_return_address(0))))
    return call.Ret(EFI_OUT_OF_RESOURCES);
  std::memcpy(p, s->c_str(), (s->size() + 1) * sizeof(CHAR16));
  *String = static_cast<CHAR16 *>(p);
  return call.Ret(EFI_SUCCESS);
}
// The table stays the model's own and must not be freed. Its size is in bytes, so one language
// gives 2.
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
  // A reset is only counted; the handle, the strings and the typed keys stay as they are.
  d.resets++;
  return call.Ret(EFI_SUCCESS);
}

}  // namespace

// Every device gets the same functions, which tell devices apart by the protocol pointer alone.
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

}  // namespace emu

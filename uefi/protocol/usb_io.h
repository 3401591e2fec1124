// EFI_USB_IO_PROTOCOL (UEFI 2.10 section 17.2.4) and the USB standard descriptors it hands out
// (USB 2.0 chapter 9), members in published order. The descriptors are byte-packed.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

#pragma pack(push, 1)
struct EFI_USB_DEVICE_REQUEST {
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
};
struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};
struct EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
};
struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};
struct EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 EndpointAddress;
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
};
#pragma pack(pop)
static_assert(sizeof(EFI_USB_DEVICE_REQUEST) == 8, "USB device request");
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18, "USB device descriptor");
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9, "USB configuration descriptor");
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9, "USB interface descriptor");
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7, "USB endpoint descriptor");

// Descriptor types and standard requests (USB 2.0 tables 9-4 and 9-5).
#define USB_DESC_TYPE_DEVICE 0x01
#define USB_DESC_TYPE_CONFIG 0x02
#define USB_DESC_TYPE_STRING 0x03
#define USB_DESC_TYPE_INTERFACE 0x04
#define USB_DESC_TYPE_ENDPOINT 0x05
#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_GET_CONFIG 0x08
#define USB_REQ_SET_CONFIG 0x09
#define USB_REQ_GET_INTERFACE 0x0A
#define USB_REQ_SET_INTERFACE 0x0B

// Interface classes used by the platform's drivers.
#define USB_CLASS_HID 0x03
#define USB_CLASS_MASS_STORAGE 0x08
#define USB_CLASS_HUB 0x09
#define USB_MASS_STORE_SCSI 0x06  // SCSI transparent command set
#define USB_MASS_STORE_BOT 0x50   // bulk-only transport
#define USB_SUBCLASS_BOOT 0x01
#define USB_PROTOCOL_KEYBOARD 0x01
#define USB_PROTOCOL_MOUSE 0x02

// Transfer results (the Status out-parameter of the transfers).
#define EFI_USB_NOERROR 0x0000
#define EFI_USB_ERR_NOTEXECUTE 0x0001
#define EFI_USB_ERR_STALL 0x0002
#define EFI_USB_ERR_BUFFER 0x0004
#define EFI_USB_ERR_BABBLE 0x0008
#define EFI_USB_ERR_NAK 0x0010
#define EFI_USB_ERR_CRC 0x0020
#define EFI_USB_ERR_TIMEOUT 0x0040
#define EFI_USB_ERR_BITSTUFF 0x0080
#define EFI_USB_ERR_SYSTEM 0x0100

enum EFI_USB_DATA_DIRECTION : UINT32 { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

struct EFI_USB_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(VOID *Data, UINTN DataLength, VOID *Context,
                                                            UINT32 Status);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_CONTROL_TRANSFER)(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request,
                                                        EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout, VOID *Data,
                                                        UINTN DataLength, UINT32 *Status);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_BULK_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data,
                                                     UINTN *DataLength, UINTN Timeout, UINT32 *Status);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                                BOOLEAN IsNewTransfer, UINTN PollingInterval,
                                                                UINTN DataLength,
                                                                EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack,
                                                                VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_SYNC_INTERRUPT_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                               VOID *Data, UINTN *DataLength, UINTN Timeout,
                                                               UINT32 *Status);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ISOCHRONOUS_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                            VOID *Data, UINTN DataLength, UINT32 *Status);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                                  VOID *Data, UINTN DataLength,
                                                                  EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack,
                                                                  VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                             EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_CONFIG_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                             EFI_USB_CONFIG_DESCRIPTOR *ConfigurationDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This,
                                                                EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This, UINT8 EndpointIndex,
                                                               EFI_USB_ENDPOINT_DESCRIPTOR *EndpointDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_STRING_DESCRIPTOR)(EFI_USB_IO_PROTOCOL *This, UINT16 LangID,
                                                             UINT8 StringID, CHAR16 **String);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_SUPPORTED_LANGUAGES)(EFI_USB_IO_PROTOCOL *This, UINT16 **LangIDTable,
                                                               UINT16 *TableSize);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_PORT_RESET)(EFI_USB_IO_PROTOCOL *This);

struct EFI_USB_IO_PROTOCOL {
  EFI_USB_IO_CONTROL_TRANSFER UsbControlTransfer;
  EFI_USB_IO_BULK_TRANSFER UsbBulkTransfer;
  EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER UsbAsyncInterruptTransfer;
  EFI_USB_IO_SYNC_INTERRUPT_TRANSFER UsbSyncInterruptTransfer;
  EFI_USB_IO_ISOCHRONOUS_TRANSFER UsbIsochronousTransfer;
  EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER UsbAsyncIsochronousTransfer;
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_GET_CONFIG_DESCRIPTOR UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGES UsbGetSupportedLanguages;
  EFI_USB_IO_PORT_RESET UsbPortReset;
};
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 13 * 8, "USB I/O layout");

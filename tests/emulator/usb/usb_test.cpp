// USB host controllers with their devices and descriptors.
#include "emulator/pci_machine.h"

namespace {

TEST(Usb, DevicesAppearUnderTheHostControllerWithDescriptors) {
  PciMachine pm;
  emu::UsbHostController *hc = emu::AddUsbHostController(pm.m, TwoDevices());
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_HANDLE pci = emu::FindPciIoDevice(pm.m, 0, 0x14, 0)->handle;
  emu::DevicePath port2 = Dp({emu::DpUsb(2, 0)});
  ASSERT_EQ(pm.Connect(pci, &port2), EFI_SUCCESS);
  EXPECT_EQ(emu::FindUsbDevice(*hc, 1), nullptr);
  ASSERT_NE(emu::FindUsbDevice(*hc, 2), nullptr);
  ASSERT_EQ(pm.Connect(pci), EFI_SUCCESS);
  emu::UsbDevice *disk = emu::FindUsbDevice(*hc, 1);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(emu::DpText(disk->path), "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)");
  EXPECT_EQ(pm.m.Hw().PciRead(0, 0x14, 0, PCI_COMMAND_OFFSET, 2) & 0x6u, 0x6u);

  EFI_USB_IO_PROTOCOL *usb = &disk->usbIo;
  EFI_USB_INTERFACE_DESCRIPTOR itf{};
  ASSERT_EQ(usb->UsbGetInterfaceDescriptor(usb, &itf), EFI_SUCCESS);
  EXPECT_EQ(itf.InterfaceClass, USB_CLASS_MASS_STORAGE);
  EXPECT_EQ(itf.NumEndpoints, 2);
  EFI_USB_ENDPOINT_DESCRIPTOR ep{};
  EXPECT_EQ(usb->UsbGetEndpointDescriptor(usb, 1, &ep), EFI_SUCCESS);
  EXPECT_EQ(ep.EndpointAddress, 0x02);
  EXPECT_EQ(usb->UsbGetEndpointDescriptor(usb, 2, &ep), EFI_NOT_FOUND);
  CHAR16 *name = nullptr;
  ASSERT_EQ(usb->UsbGetStringDescriptor(usb, 0x0409, 2, &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"USB Disk");
  pm.Bs()->FreePool(name);
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, 0x0407, 2, &name), EFI_NOT_FOUND);

  // GET_DESCRIPTOR (configuration) returns the configuration with its interface and endpoints.
  uint8_t bytes[64] = {};
  EFI_USB_DEVICE_REQUEST get{0x80, USB_REQ_GET_DESCRIPTOR, USB_DESC_TYPE_CONFIG << 8, 0, sizeof bytes};
  UINT32 status = 0;
  ASSERT_EQ(usb->UsbControlTransfer(usb, &get, EfiUsbDataIn, 100, bytes, sizeof bytes, &status), EFI_SUCCESS);
  EXPECT_EQ(bytes[2], 9 + 9 + 7 + 7);
  EFI_USB_DEVICE_REQUEST vendor{0x40, 0x01, 0, 0, 0};
  EXPECT_EQ(usb->UsbControlTransfer(usb, &vendor, EfiUsbNoData, 100, nullptr, 0, &status), EFI_DEVICE_ERROR);
  EXPECT_EQ(status, static_cast<UINT32>(EFI_USB_ERR_STALL));
}

}  // namespace

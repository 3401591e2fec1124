// USB host controllers with their devices and descriptors, hubs, and sticks served by the mass
// storage driver.
#include "emulator/pci_machine.h"
#include "emulator/storage/block_device.h"
#include "uefi/guids.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/disk_info.h"

namespace {

// Builds USB host controllers with devices, connects them step by step and checks which devices,
// descriptors and protocols appear after each step. Connecting the PCI root gives the host
// controller its handle, connecting that handle makes the USB devices, and connecting a stick's
// handle starts the mass storage driver on it. A device path passed to the middle step limits it
// to the devices along that path. DriverOf finds the driver that holds a handle, through which the
// stick test asks for the driver's name.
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
  // Bits 1 and 2 of the PCI command register, memory space and bus master, must be on once the
  // controller has been started.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 0x14, 0, PCI_COMMAND_OFFSET, 2) & 0x6u, 0x6u);

  EFI_USB_IO_PROTOCOL *usb = &disk->usbIo;
  EFI_USB_INTERFACE_DESCRIPTOR itf{};
  ASSERT_EQ(usb->UsbGetInterfaceDescriptor(usb, &itf), EFI_SUCCESS);
  EXPECT_EQ(itf.InterfaceClass, USB_CLASS_MASS_STORAGE);
  EXPECT_EQ(itf.NumEndpoints, 2);
  EFI_USB_ENDPOINT_DESCRIPTOR ep{};
  // The index counts from 0, so 1 is the second and last of the two endpoints and 2 is out of
  // range. Address 0x02 has the direction bit clear, which makes it an OUT endpoint.
  EXPECT_EQ(usb->UsbGetEndpointDescriptor(usb, 1, &ep), EFI_SUCCESS);
  EXPECT_EQ(ep.EndpointAddress, 0x02);
  EXPECT_EQ(usb->UsbGetEndpointDescriptor(usb, 2, &ep), EFI_NOT_FOUND);
  CHAR16 *name = nullptr;
  // 0x0409 is US English. The string exists in that language only as far as this device goes, so
  // 0x0407, German, finds nothing.
  ASSERT_EQ(usb->UsbGetStringDescriptor(usb, 0x0409, 2, &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"USB Disk");
  // The string comes from pool and is the caller's to free.
  pm.Bs()->FreePool(name);
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, 0x0407, 2, &name), EFI_NOT_FOUND);

  // GET_DESCRIPTOR (configuration) returns the configuration with its interface and endpoints.
  uint8_t bytes[64] = {};
  // 0x80 is a standard request from device to host. The high byte of the value is the descriptor
  // type and the low byte, 0, the configuration's index.
  EFI_USB_DEVICE_REQUEST get{0x80, USB_REQ_GET_DESCRIPTOR, USB_DESC_TYPE_CONFIG << 8, 0, sizeof bytes};
  UINT32 status = 0;
  ASSERT_EQ(usb->UsbControlTransfer(usb, &get, EfiUsbDataIn, 100, bytes, sizeof bytes, &status), EFI_SUCCESS);
  // Low byte of the total length: 9 for the configuration, 9 for the interface and 7 for each of
  // two endpoints, 32 in all.
  EXPECT_EQ(bytes[2], 9 + 9 + 7 + 7);
  // 0x40 is a vendor request, which the device does not answer. The stall arrives in the transfer
  // status, while the call itself returns a device error.
  EFI_USB_DEVICE_REQUEST vendor{0x40, 0x01, 0, 0, 0};
  EXPECT_EQ(usb->UsbControlTransfer(usb, &vendor, EfiUsbNoData, 100, nullptr, 0, &status), EFI_DEVICE_ERROR);
  EXPECT_EQ(status, static_cast<UINT32>(EFI_USB_ERR_STALL));
}

// The agent that opened Protocol on Handle BY_DRIVER, or nullptr.
EFI_HANDLE DriverOf(PciMachine &pm, EFI_HANDLE handle, const EFI_GUID &protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN n = 0;
  if (EFI_ERROR(pm.Bs()->OpenProtocolInformation(handle, &protocol, &entries, &n))) return nullptr;
  EFI_HANDLE agent = nullptr;
  // Tests the bit and not the whole value, so an open that is also exclusive counts as well.
  for (UINTN i = 0; i < n; i++)
    if (entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) agent = entries[i].AgentHandle;
  pm.Bs()->FreePool(entries);
  return agent;
}

TEST(UsbMassStorage, AStickBehindAHubGetsItsBlockIoFromTheMassStorageDriver) {
  PciMachine pm;
  emu::UsbHostControllerConfig cfg;
  emu::UsbDeviceConfig keyboard, hub;
  keyboard.port = 1;
  hub.port = 3;
  // Four ports: port 2 takes the stick, port 4 the empty stick later on, and port 5 must be
  // refused.
  hub.hubPorts = 4;
  cfg.devices = {keyboard, hub};
  emu::UsbHostController *hc = emu::AddUsbHostController(pm.m, cfg);
  emu::DiskConfig medium;
  medium.image.assign(1 << 20, 0);
  // Offset 512 is the first byte of block 1, which the read through block I/O has to return.
  medium.image[512] = 0x5A;
  medium.usb = true;
  medium.removable = true;
  emu::DiskInfoConfig info;
  info.interfaceGuid = gEfiDiskInfoUsbInterfaceGuid;
  info.inquiry.assign(36, 0x20);
  medium.diskInfo = info;
  medium.controllerName = u"Stick";
  emu::DiskDevice *disk = emu::AddDisk(pm.m, medium);
  EXPECT_EQ(disk->handle, nullptr) << "no handle before its driver starts";
  emu::UsbDeviceConfig stick = emu::UsbStickConfig(disk);
  stick.port = 2;
  stick.serial = u"AA01";
  // Only a hub has devices behind it, each on a port of its own within its count.
  emu::UsbDeviceConfig far = stick;
  far.port = 5;
  // Port 1 holds the keyboard, which is no hub. The next line fails on the port number, and the
  // repeat after the successful attach fails because port 2 is taken.
  EXPECT_THROW(emu::AttachUsbDevice(*hc, {1}, stick), std::invalid_argument);
  EXPECT_THROW(emu::AttachUsbDevice(*hc, {3}, far), std::invalid_argument);
  emu::AttachUsbDevice(*hc, {3}, stick);
  EXPECT_THROW(emu::AttachUsbDevice(*hc, {3}, stick), std::invalid_argument);

  // The stick's path makes the hub and the stick, not the keyboard.
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_HANDLE pci = emu::FindPciIoDevice(pm.m, 0, 0x14, 0)->handle;
  // One node for each level: the hub's port on the root, then the stick's port on the hub.
  const emu::DevicePath route = Dp({emu::DpUsb(3, 0), emu::DpUsb(2, 0)});
  ASSERT_EQ(pm.Connect(pci, &route), EFI_SUCCESS);
  EXPECT_EQ(emu::FindUsbDevice(*hc, 1), nullptr);
  emu::UsbDevice *hubDevice = emu::FindUsbDevice(*hc, 3);
  // A device behind a hub is found by its list of ports, the root port first.
  emu::UsbDevice *stickDevice = emu::FindUsbDevice(*hc, std::vector<uint8_t>{3, 2});
  ASSERT_NE(hubDevice, nullptr);
  ASSERT_NE(stickDevice, nullptr);
  EXPECT_EQ(emu::DpText(stickDevice->path), "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/USB(0x2,0x0)");
  EFI_USB_DEVICE_DESCRIPTOR dd{};
  ASSERT_EQ(hubDevice->usbIo.UsbGetDeviceDescriptor(&hubDevice->usbIo, &dd), EFI_SUCCESS);
  EXPECT_EQ(dd.DeviceClass, USB_CLASS_HUB);
  // String index 0 means that the device has no such string; the hub was given no serial number.
  EXPECT_EQ(dd.StrSerialNumber, 0);
  EFI_USB_IO_PROTOCOL *usb = &stickDevice->usbIo;
  ASSERT_EQ(usb->UsbGetDeviceDescriptor(usb, &dd), EFI_SUCCESS);
  ASSERT_EQ(dd.StrSerialNumber, 3);
  CHAR16 *serial = nullptr;
  ASSERT_EQ(usb->UsbGetStringDescriptor(usb, 0x0409, dd.StrSerialNumber, &serial), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(serial), u"AA01");
  pm.Bs()->FreePool(serial);
  EFI_USB_INTERFACE_DESCRIPTOR itf{};
  ASSERT_EQ(usb->UsbGetInterfaceDescriptor(usb, &itf), EFI_SUCCESS);
  EXPECT_EQ(itf.InterfaceClass, USB_CLASS_MASS_STORAGE);
  EXPECT_EQ(itf.InterfaceSubClass, USB_MASS_STORE_SCSI);
  EXPECT_EQ(itf.InterfaceProtocol, USB_MASS_STORE_BOT);

  // The mass storage driver opens USB I/O by driver and puts the medium's block I/O and disk
  // info on the stick's handle.
  void *iface = nullptr;
  // The route connect made the stick's handle with USB I/O, but the mass storage driver has not
  // been started on it yet.
  EXPECT_EQ(pm.Bs()->HandleProtocol(stickDevice->handle, &gEfiBlockIoProtocolGuid, &iface), EFI_UNSUPPORTED);
  ASSERT_EQ(pm.Connect(stickDevice->handle), EFI_SUCCESS);
  // The driver adds its protocols to the USB device's own handle and makes no child handle for the
  // disk.
  EXPECT_EQ(disk->handle, stickDevice->handle);
  EFI_HANDLE driver = DriverOf(pm, stickDevice->handle, gEfiUsbIoProtocolGuid);
  // Must be a real handle, as the driver's name protocol is looked up on it further down.
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(pm.Bs()->HandleProtocol(stickDevice->handle, &gEfiBlockIoProtocolGuid, &iface), EFI_SUCCESS);
  auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(iface);
  EXPECT_TRUE(blockIo->Media->RemovableMedia);
  uint8_t block[512] = {};
  // Reads block 1, where the marker byte was put in the image.
  ASSERT_EQ(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 1, sizeof block, block), EFI_SUCCESS);
  EXPECT_EQ(block[0], 0x5A);
  ASSERT_EQ(pm.Bs()->HandleProtocol(stickDevice->handle, &gEfiDiskInfoProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(static_cast<EFI_DISK_INFO_PROTOCOL *>(iface)->Interface, gEfiDiskInfoUsbInterfaceGuid));
  ASSERT_EQ(pm.Bs()->HandleProtocol(driver, &gEfiComponentName2ProtocolGuid, &iface), EFI_SUCCESS);
  auto *names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(iface);
  CHAR16 *name = nullptr;
  ASSERT_EQ(names->GetControllerName(names, stickDevice->handle, nullptr, const_cast<CHAR8 *>("en-US"), &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Stick");

  // Stopped, the driver takes them away again; started once more, they are back.
  ASSERT_EQ(pm.Bs()->DisconnectController(stickDevice->handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(pm.Bs()->HandleProtocol(stickDevice->handle, &gEfiBlockIoProtocolGuid, &iface), EFI_UNSUPPORTED);
  EXPECT_EQ(pm.Bs()->HandleProtocol(stickDevice->handle, &gEfiDiskInfoProtocolGuid, &iface), EFI_UNSUPPORTED);
  EXPECT_EQ(disk->handle, nullptr);
  ASSERT_EQ(pm.Connect(stickDevice->handle), EFI_SUCCESS);
  EXPECT_EQ(pm.Bs()->HandleProtocol(stickDevice->handle, &gEfiBlockIoProtocolGuid, &iface), EFI_SUCCESS);
  // A mass storage interface without a medium of the model is not the driver's.
  emu::UsbDeviceConfig empty = emu::UsbStickConfig(nullptr);
  empty.port = 4;
  emu::AttachUsbDevice(*hc, {3}, empty);
  // With no path given, this connect makes what is still absent: the stick just attached and the
  // keyboard that the route had left out.
  ASSERT_EQ(pm.Connect(pci), EFI_SUCCESS);
  emu::UsbDevice *emptyDevice = emu::FindUsbDevice(*hc, std::vector<uint8_t>{3, 4});
  ASSERT_NE(emptyDevice, nullptr);
  EXPECT_NE(emu::FindUsbDevice(*hc, 1), nullptr);
  // No driver takes the device, and UEFI reports that as not found.
  EXPECT_EQ(pm.Connect(emptyDevice->handle), EFI_NOT_FOUND);
}

}  // namespace

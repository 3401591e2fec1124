/*
 * Ties a driver and its child handles to a PCI controller through opens of the controller's PCI
 * I/O. The supported check takes a BY_DRIVER open only as a probe and gives it back; start leaves
 * that open in place when it succeeds. No state is kept here: EFI_ALREADY_STARTED from
 * OpenProtocol is what tells a repeated start from a first one.
 */
#include "emulator/pci/pci_child_driver.h"


namespace emu {

EFI_STATUS PciChildDriverSupported(EFI_BOOT_SERVICES *bs, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                   PciClassMatch match, const std::function<bool()> &childMissing) {
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  // An empty childMissing is tested before the call, since calling an empty std::function throws.
  if (s == EFI_ALREADY_STARTED) return childMissing && childMissing() ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  if (EFI_ERROR(s)) return s;
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(iface);
  UINT8 cls[2] = {};  // sub-class, base class
  s = pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, PCI_SUBCLASS_OFFSET, 2, cls);
  // Closed before the read status is looked at, so a failed read leaves no open behind.
  bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, controller);
  // With bytes 06 01 read, base class 1 matches for subClass -1 or 6, not for 8.
  if (EFI_ERROR(s) || cls[1] != match.baseClass || (match.subClass >= 0 && cls[0] != match.subClass))
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS PciChildDriverStart(EFI_BOOT_SERVICES *bs, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                               uint64_t attributes, PciChildDriverStarted *out, DevicePath *path) {
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Recorded now because the second open below overwrites s.
  out->first = s == EFI_SUCCESS;
  if (s == EFI_ALREADY_STARTED)
    s = bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, controller,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return s;
  out->pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(iface);
  if (out->first && attributes != 0) {
    s = out->pciIo->Attributes(out->pciIo, EfiPciIoAttributeOperationEnable, attributes, nullptr);
    if (EFI_ERROR(s)) {
      bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, controller);
      return s;
    }
  }
  // Cleared first, so a path left from an earlier use cannot survive a failed open.
  path->clear();
  void *dp = nullptr;
  if (!EFI_ERROR(bs->OpenProtocol(controller, &gEfiDevicePathProtocolGuid, &dp, This->DriverBindingHandle, controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    *path = DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp));
  return EFI_SUCCESS;
}

EFI_STATUS PciChildOpen(EFI_BOOT_SERVICES *bs, EFI_HANDLE driver, EFI_HANDLE controller, EFI_HANDLE child) {
  void *unused = nullptr;
  return bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &unused, driver, child,
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

}  // namespace emu

// The removal of child handles that a device driver made on a PCI controller (the PCI I/O child
// of the bus driver), shared by the device models' drivers.
#pragma once
#include <memory>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/pci_io.h"

namespace emu {

// The child half of a driver binding Stop on a PCI controller: for each child handle the driver
// made (a record of `records` with `live` and `handle`), closes the controller's PCI I/O opened
// for it and has `uninstall` remove its protocols. A child that is not the driver's, or whose
// protocols stay, keeps its open and makes the result EFI_DEVICE_ERROR, as UEFI's Stop asks.
template <class Child, class Uninstall>
EFI_STATUS StopPciChildren(EFI_BOOT_SERVICES *bs, EFI_HANDLE controller, EFI_HANDLE driver, UINTN count,
                           EFI_HANDLE *children, std::vector<std::unique_ptr<Child>> &records, Uninstall uninstall) {
  bool all = true;
  for (UINTN i = 0; i < count; i++) {
    Child *child = nullptr;
    for (auto &rec : records)
      if (rec->live && rec->handle == children[i]) child = rec.get();
    if (child == nullptr) {
      all = false;
      continue;
    }
    bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, driver, child->handle);
    if (EFI_ERROR(uninstall(*child))) {
      void *unused = nullptr;
      bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &unused, driver, child->handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      all = false;
      continue;
    }
    child->live = false;
  }
  return all ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace emu

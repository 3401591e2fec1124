// Pieces shared by device models that publish a PCI I/O interface of their own without sitting
// on the PCI bus model (a function that only has configuration space): the members such a
// function cannot serve, and the removal of child handles that a driver made on a PCI controller.
#pragma once
#include <memory>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/pci_io.h"

namespace emu {

// Sets every memory, I/O, DMA and BAR member to answer EFI_UNSUPPORTED and Flush to succeed;
// the model fills in configuration access, attributes and location itself.
void SetConfigOnlyPciIoMembers(EFI_PCI_IO_PROTOCOL &io);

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

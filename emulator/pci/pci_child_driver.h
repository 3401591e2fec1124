// The skeleton every device model's driver that makes children on a PCI controller (the PCI I/O
// child of the bus driver) shares: Supported (the controller free for it and of its class),
// Start (PCI I/O opened, the decoding it needs enabled, the controller's path read), each child
// opening the controller BY_CHILD_CONTROLLER, and Stop (the children closed and uninstalled, or
// the controller closed). The model keeps what is its own: which controllers are its, which
// children a remaining path names, what a child carries.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/pci_io.h"

namespace emu {

// The class a driver starts on: a base class, and a sub-class unless any will do.
struct PciClassMatch {
  uint8_t baseClass = 0;
  int subClass = -1;  // -1: any sub-class
};

// The PCI half of Supported, after the model found the controller to be one of its own: opens
// the controller's PCI I/O BY_DRIVER (no other driver may hold it), reads the class code and
// closes it again. When the driver runs on the controller already, EFI_SUCCESS if
// `childMissing()` says a child the remaining path asks for is not made yet, else
// EFI_ALREADY_STARTED.
EFI_STATUS PciChildDriverSupported(EFI_BOOT_SERVICES *bs, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                   PciClassMatch match, const std::function<bool()> &childMissing);

// What the PCI half of Start found.
struct PciChildDriverStarted {
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  bool first = false;  // this Start opened the controller BY_DRIVER (not running on it already)
};

// The PCI half of Start: opens the controller's PCI I/O BY_DRIVER (running on it already, the
// interface is taken again without a new open), enables `attributes` on the first start (closing
// the controller again when that fails) and copies the controller's device path into `*path`
// (left empty when the controller has none). `path` should be held by the machine
// (Machine::Scratch): the run may end inside a service a start calls.
EFI_STATUS PciChildDriverStart(EFI_BOOT_SERVICES *bs, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                               uint64_t attributes, PciChildDriverStarted *out, DevicePath *path);

// Opens the controller's PCI I/O BY_CHILD_CONTROLLER for a child handle just installed.
EFI_STATUS PciChildOpen(EFI_BOOT_SERVICES *bs, EFI_HANDLE driver, EFI_HANDLE controller, EFI_HANDLE child);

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

/*
 * Binds to PCI RAID controllers and publishes the disks described below them as child handles.
 * RaidSupported checks the class code and looks for volumes, RaidStart creates a handle for each
 * volume that has none, and RaidStop takes the children down before it lets go of the controller.
 * The controller's PCI I/O and device path are held from a successful start until the stop call
 * with no children. The records in the driver's children list link the three stages and also
 * supply the names of the volumes.
 */
#include "emulator/storage/raid_controller.h"

#include <cstring>

#include "emulator/core/device_path.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_child_driver.h"
#include "emulator/storage/block_device.h"
#include "uefi/protocol/pci_io.h"

namespace emu {
namespace {

// Valid only while binding stays the first member of RaidControllerDriver, so that both share one
// address.
RaidControllerDriver &DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<RaidControllerDriver *>(This); }

// The volumes below a controller: disks marked as RAID volumes whose path is the controller's
// path and one node more.
std::vector<DiskDevice *> VolumesOf(Machine &m, EFI_HANDLE controller) {
  std::vector<DiskDevice *> out;
  void *dp = nullptr;
  if (EFI_ERROR(m.BootServices()->HandleProtocol(controller, &gEfiDevicePathProtocolGuid, &dp)) || dp == nullptr)
    return out;
  const DevicePath parent = DpCopy(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp));
  // Anything shorter than 4 bytes has no End node to strip, and the subtraction below would wrap.
  if (parent.size() < 4) return out;
  const size_t prefix = parent.size() - 4;
  for (DiskDevice *d : Disks(m)) {
    const DevicePath &p = d->config.path;
    if (!d->config.raidVolume || p.size() <= parent.size() || std::memcmp(p.data(), parent.data(), prefix) != 0)
      continue;
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.data() + prefix);
    // The node length is stored low byte first in two bytes.
    const size_t length = node->Length[0] | node->Length[1] << 8;
    // One node and the 4-byte End node must account for the whole path: with a prefix of 30 and a
    // node of 20 bytes the path is 54 bytes long. A longer path lies deeper than a volume and is
    // left out.
    if (!DpIsEnd(node) && prefix + length + 4 == p.size()) out.push_back(d);
  }
  return out;
}

// Configuration offset 8 holds the revision in the low byte and the class code above it, so
// 0x010400xx matches whatever the revision is. The programming interface byte is ignored.
bool IsRaidController(EFI_PCI_IO_PROTOCOL *pciIo) {
  uint32_t classDword = 0;
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 8, 1, &classDword))) return false;
  return (classDword >> 24) == 0x01 && ((classDword >> 16) & 0xFF) == 0x04;
}

// Opens the controller's PCI I/O and then its device path BY_DRIVER; on failure nothing stays open.
EFI_STATUS OpenBoth(EFI_BOOT_SERVICES *bs, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                    EFI_PCI_IO_PROTOCOL **pciIo) {
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(iface);
  void *path = nullptr;
  s = bs->OpenProtocol(controller, &gEfiDevicePathProtocolGuid, &path, This->DriverBindingHandle, controller,
                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Undoes the first open, so a caller that gets an error has nothing to close.
  if (EFI_ERROR(s)) bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, controller);
  return s;
}

// Releases in the reverse order of OpenBoth; call it only after OpenBoth has succeeded.
void CloseBoth(EFI_BOOT_SERVICES *bs, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller) {
  bs->CloseProtocol(controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, controller);
  bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, controller);
}

EFI_STATUS EFIAPI RaidSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  RaidControllerDriver &d = DriverOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  EFI_STATUS s = OpenBoth(bs, This, Controller, &pciIo);
  // The open's own status is passed on, so a controller held by another agent is told apart from
  // one that is merely unsupported.
  if (EFI_ERROR(s)) return s;
  const bool ours = IsRaidController(pciIo) && !VolumesOf(*d.machine, Controller).empty();
  // Closed whatever the answer, because RaidStart opens both again and a probe must leave no hold
  // behind.
  CloseBoth(bs, This, Controller);
  return ours ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// On success both opens stay in place until RaidStop is called with no children.
EFI_STATUS EFIAPI RaidStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  RaidControllerDriver &d = DriverOf(This);
  Machine &m = *d.machine;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  EFI_STATUS s = OpenBoth(bs, This, Controller, &pciIo);
  if (EFI_ERROR(s)) return s;
  if (!IsRaidController(pciIo)) {
    CloseBoth(bs, This, Controller);
    return EFI_UNSUPPORTED;
  }
  for (DiskDevice *disk : VolumesOf(m, Controller)) {
    // A disk that already has a handle is passed over and does not get a second one.
    if (disk->handle != nullptr) continue;
    // A null handle makes the install below create a new one.
    EFI_HANDLE child = nullptr;
    s = bs->InstallProtocolInterface(&child, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                     m.Keep(disk->config.path));
    // A volume that cannot be published is skipped; the others still come up and the start
    // succeeds.
    if (EFI_ERROR(s)) continue;
    if (EFI_ERROR(DiskProtocolsInstall(*disk, child))) {
      // Takes the path off again, since a handle lasts only as long as it carries a protocol.
      void *path = nullptr;
      if (!EFI_ERROR(bs->HandleProtocol(child, &gEfiDevicePathProtocolGuid, &path)))
        bs->UninstallProtocolInterface(child, &gEfiDevicePathProtocolGuid, path);
      continue;
    }
    PciChildOpen(bs, This->DriverBindingHandle, Controller, child);
    auto rec = std::make_unique<RaidVolumeChild>();
    rec->controller = Controller;
    rec->handle = child;
    rec->disk = disk;
    // The name lookup in InstallRaidControllerDriver passes over records without this flag.
    rec->live = true;
    d.children.push_back(std::move(rec));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RaidStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                           EFI_HANDLE *Children) {
  RaidControllerDriver &d = DriverOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  // UEFI stops a bus driver in two steps: first with the list of children, then with none, which
  // is when the controller itself is released.
  if (NumberOfChildren == 0) {
    CloseBoth(bs, This, Controller);
    return EFI_SUCCESS;
  }
  return StopPciChildren(bs, Controller, This->DriverBindingHandle, NumberOfChildren, Children, d.children,
                         [bs](RaidVolumeChild &child) {
                           EFI_STATUS s = DiskProtocolsUninstall(*child.disk);
                           // Returns before the path is touched, so a volume whose disk protocols
                           // are still in use keeps its device path.
                           if (EFI_ERROR(s)) return s;
                           void *path = nullptr;
                           if (!EFI_ERROR(bs->HandleProtocol(child.handle, &gEfiDevicePathProtocolGuid, &path)))
                             bs->UninstallProtocolInterface(child.handle, &gEfiDevicePathProtocolGuid, path);
                           return EFI_SUCCESS;
                         });
}

}  // namespace

RaidControllerDriver *InstallRaidControllerDriver(Machine &m) {
  auto &d = m.Ext<RaidControllerDriver>();
  // The machine pointer doubles as the installed mark, which makes repeated calls harmless to the
  // one registration.
  if (d.machine != nullptr) return &d;
  d.machine = &m;
  Machine *mp = &m;
  // Looks the children up at each call, so volumes started later are found. A handle that is no
  // live child, the controller's own included, gets no name.
  auto namer = [mp](EFI_HANDLE, EFI_HANDLE child) -> std::optional<std::u16string> {
    for (const auto &rec : mp->Ext<RaidControllerDriver>().children)
      if (rec->live && rec->handle == child) return rec->disk->config.controllerName;
    return std::nullopt;
  };
  m.InstallDriver(d.binding, "RaidController", kRaidControllerDriverVersion, RaidSupported, RaidStart, RaidStop, namer);
  return &d;
}

}  // namespace emu

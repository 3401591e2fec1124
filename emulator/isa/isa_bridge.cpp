#include "emulator/isa/isa_bridge.h"

#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/pci/pci_child_driver.h"
#include "emulator/storage/floppy_drive.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

constexpr uint32_t kIsaBusDriverVersion = 0x10;

// The ISA bus driver of the machine and the bridges it serves.
struct IsaBusDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  Machine *machine = nullptr;
  std::vector<IsaBridgeModel *> bridges;
};

IsaBusDriver *&DriverSlot(Machine &m) {
  struct Slot {
    IsaBusDriver *driver = nullptr;
  };
  return m.Ext<Slot>().driver;
}

// ---- The ISA bus driver ----------------------------------------------------------------------

IsaBusDriver &DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<IsaBusDriver *>(This); }

// The bridge whose PCI I/O child of the PCI bus driver Controller is.
IsaBridgeModel *BridgeOf(IsaBusDriver &drv, EFI_HANDLE Controller) {
  PciIoDevice *d = PciIoDeviceOf(*drv.machine, Controller);
  if (d == nullptr) return nullptr;
  for (IsaBridgeModel *b : drv.bridges)
    if (b->function == d->def) return b;
  return nullptr;
}

bool IsAcpiNode(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return n->Type == ACPI_DEVICE_PATH && n->SubType == ACPI_DP && (n->Length[0] | (n->Length[1] << 8)) == 12;
}

// The configured devices a start with this remaining path makes: all (NULL), none (an end
// node), or the one an ACPI node names.
std::vector<size_t> WantedChildren(const IsaBridgeModel &b, const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  std::vector<size_t> out;
  if (Remaining != nullptr && DpIsEnd(Remaining)) return out;
  ACPI_HID_DEVICE_PATH node{};
  if (Remaining != nullptr) {
    if (!IsAcpiNode(Remaining)) return out;
    std::memcpy(&node, Remaining, sizeof node);
  }
  for (size_t i = 0; i < b.config.devices.size(); i++)
    if (Remaining == nullptr || (b.config.devices[i].hid == node.HID && b.config.devices[i].uid == node.UID))
      out.push_back(i);
  return out;
}

EFI_STATUS EFIAPI IsaSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  IsaBusDriver &drv = DriverOf(This);
  IsaBridgeModel *b = BridgeOf(drv, Controller);
  if (b == nullptr) return EFI_UNSUPPORTED;
  if (Remaining != nullptr && !DpIsEnd(Remaining) && WantedChildren(*b, Remaining).empty()) return EFI_UNSUPPORTED;
  // Started already: a child not yet made can still be asked for.
  return PciChildDriverSupported(drv.machine->BootServices(), This, Controller,
                                 {PCI_CLASS_BRIDGE, PCI_CLASS_BRIDGE_ISA}, [&] {
                                   for (size_t i : WantedChildren(*b, Remaining))
                                     if (i >= b->children.size() || !b->children[i]->live) return true;
                                   return false;
                                 });
}

EFI_STATUS EFIAPI SioRegisterAccess(const EFI_SIO_PROTOCOL *, BOOLEAN, BOOLEAN, UINT8, UINT8 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SioGetResources(const EFI_SIO_PROTOCOL *, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SioSetResources(const EFI_SIO_PROTOCOL *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SioPossibleResources(const EFI_SIO_PROTOCOL *, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SioModify(const EFI_SIO_PROTOCOL *, const VOID *, UINTN) { return EFI_UNSUPPORTED; }

EFI_STATUS MakeChild(IsaBusDriver &drv, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                     const DevicePath &bridgePath, IsaChild &c) {
  EFI_BOOT_SERVICES *bs = drv.machine->BootServices();
  c.handle = nullptr;
  c.path = Dp({bridgePath, DpAcpi(c.config.hid, c.config.uid)});
  c.sio = {SioRegisterAccess, SioGetResources, SioSetResources, SioPossibleResources, SioModify};
  EFI_STATUS s =
      c.config.blockIo
          ? bs->InstallMultipleProtocolInterfaces(&c.handle, &gEfiDevicePathProtocolGuid, c.path.data(),
                                                  &gEfiSioProtocolGuid, &c.sio, &gEfiBlockIoProtocolGuid,
                                                  &c.floppy.blockIo, static_cast<void *>(nullptr))
          : bs->InstallMultipleProtocolInterfaces(&c.handle, &gEfiDevicePathProtocolGuid, c.path.data(),
                                                  &gEfiSioProtocolGuid, &c.sio, static_cast<void *>(nullptr));
  if (EFI_ERROR(s)) {
    c.handle = nullptr;
    return s;
  }
  c.live = true;
  return PciChildOpen(bs, This->DriverBindingHandle, Controller, c.handle);
}

EFI_STATUS EFIAPI IsaStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  IsaBusDriver &drv = DriverOf(This);
  IsaBridgeModel *b = BridgeOf(drv, Controller);
  if (b == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = drv.machine->BootServices();
  // Held by the machine: the run may end inside a service called below.
  Machine::Scratch<DevicePath> bridgePath(*drv.machine);
  PciChildDriverStarted started;
  EFI_STATUS s = PciChildDriverStart(bs, This, Controller, 0, &started, &*bridgePath);
  if (EFI_ERROR(s)) return s;
  if (bridgePath->empty()) {
    if (started.first) bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_UNSUPPORTED;
  }
  b->started = true;
  b->starts++;
  EFI_STATUS result = EFI_SUCCESS;
  for (size_t i : WantedChildren(*b, Remaining)) {
    IsaChild &c = *b->children[i];
    if (c.live) continue;
    EFI_STATUS cs = MakeChild(drv, This, Controller, *bridgePath, c);
    if (EFI_ERROR(cs)) result = cs;
  }
  return result;
}

EFI_STATUS EFIAPI IsaStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                          EFI_HANDLE *ChildHandleBuffer) {
  IsaBusDriver &drv = DriverOf(This);
  IsaBridgeModel *b = BridgeOf(drv, Controller);
  if (b == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = drv.machine->BootServices();
  if (NumberOfChildren == 0) {
    bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    b->started = false;
    return EFI_SUCCESS;
  }
  return StopPciChildren(bs, Controller, This->DriverBindingHandle, NumberOfChildren, ChildHandleBuffer, b->children,
                         [&](IsaChild &c) {
                           EFI_STATUS s =
                               c.config.blockIo
                                   ? bs->UninstallMultipleProtocolInterfaces(
                                         c.handle, &gEfiDevicePathProtocolGuid, c.path.data(), &gEfiSioProtocolGuid,
                                         &c.sio, &gEfiBlockIoProtocolGuid, &c.floppy.blockIo,
                                         static_cast<void *>(nullptr))
                                   : bs->UninstallMultipleProtocolInterfaces(c.handle, &gEfiDevicePathProtocolGuid,
                                                                             c.path.data(), &gEfiSioProtocolGuid,
                                                                             &c.sio, static_cast<void *>(nullptr));
                           if (!EFI_ERROR(s)) b->stoppedHids.push_back(c.config.hid);
                           return s;
                         });
}

IsaBusDriver &InstallIsaBusDriver(Machine &m) {
  IsaBusDriver *&slot = DriverSlot(m);
  if (slot != nullptr) return *slot;
  auto *drv = m.Make<IsaBusDriver>();
  drv->machine = &m;
  m.InstallDriver(drv->binding, "IsaBus", kIsaBusDriverVersion, IsaSupported, IsaStart, IsaStop);
  slot = drv;
  return *drv;
}

}  // namespace

const IsaChild *IsaBridgeModel::LiveChild(uint32_t hid, uint32_t uid) const {
  for (const auto &c : children)
    if (c->live && c->config.hid == hid && c->config.uid == uid) return c.get();
  return nullptr;
}

PciIoDevice *IsaBridgeModel::Pci() const {
  PciIoDevice *d = FindPciIoDevice(*machine, config.bus, config.device, config.function);
  return d != nullptr && d->def == function ? d : nullptr;
}

IsaBridgeModel *AddIsaBridge(Machine &m, IsaBridgeConfig cfg) {
  PciDeviceConfig pci = PciFunctionOf(cfg);
  pci.baseClass = PCI_CLASS_BRIDGE;
  pci.subClass = PCI_CLASS_BRIDGE_ISA;
  pci.extraSupports = EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO | EFI_PCI_IO_ATTRIBUTE_ISA_IO;
  const PciFunctionSpec *function = AddPciDevice(m, pci);
  IsaBusDriver &drv = InstallIsaBusDriver(m);
  auto *b = m.Make<IsaBridgeModel>();
  b->machine = &m;
  b->config = std::move(cfg);
  b->function = function;
  const IsaBridgeConfig &c = b->config;

  for (const IsaDeviceConfig &dev : c.devices) {
    auto child = std::make_unique<IsaChild>();
    child->owner = b;
    child->config = dev;
    InitFloppyDrive(child->floppy, dev.mediaPresent, &child->live);
    b->children.push_back(std::move(child));
  }

  drv.bridges.push_back(b);
  return b;
}

}  // namespace emu

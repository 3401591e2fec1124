/*
 * Models a PCI-to-ISA bridge and the UEFI bus driver that turns the devices configured behind it
 * into child handles. A description entry is parsed into a bridge config, and applying it adds the
 * PCI function, installs the bus driver once per machine and prepares one dormant child per
 * device. Firmware then drives the binding: Supported and Start find the bridge through the
 * controller's PCI function, and Start publishes a device path and Super I/O on each wanted child,
 * plus Block I/O for a floppy. A child's live flag ties the steps together, letting repeated
 * starts add only what is absent.
 */
#include "emulator/isa/isa_bridge.h"

#include <cstring>
#include <stdexcept>

#include "emulator/core/services_internal.h"
#include "emulator/description/json_reader.h"
#include "emulator/description/machine_description.h"
#include "emulator/isa/ps2_keyboard.h"
#include "emulator/isa/serial_port.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_child_driver.h"
#include "emulator/platform/console_drivers.h"
#include "emulator/storage/floppy_drive.h"

namespace emu {
namespace {

constexpr uint32_t kIsaBusDriverVersion = 0x10;

// The ISA bus driver of the machine and the bridges it serves.
struct IsaBusDriver {
  // DriverOf casts the protocol pointer straight back to IsaBusDriver, so this member has to stay
  // at offset zero.
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  Machine *machine = nullptr;
  std::vector<IsaBridgeModel *> bridges;
};

// Hands out the slot by reference because InstallIsaBusDriver both tests it and fills it. It is
// null until the machine gets its first ISA bridge.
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
  // The match is by identity of the PCI function pointer that AddIsaBridge stored, not by class
  // code or location. Null means the handle is no PCI I/O child or belongs to a function without
  // an ISA bridge model.
  PciIoDevice *d = PciIoDeviceOf(*drv.machine, Controller);
  if (d == nullptr) return nullptr;
  for (IsaBridgeModel *b : drv.bridges)
    if (b->function == d->def) return b;
  return nullptr;
}

bool IsAcpiNode(const EFI_DEVICE_PATH_PROTOCOL *n) {
  // Length is two little-endian bytes. 12 is the 4-byte header plus 4 bytes each of HID and UID,
  // so callers may copy a whole ACPI_HID_DEVICE_PATH once this returns true.
  return n->Type == ACPI_DEVICE_PATH && n->SubType == ACPI_DP && (n->Length[0] | (n->Length[1] << 8)) == 12;
}

// The configured devices a start with this remaining path makes: all (NULL), none (an end
// node), or the one an ACPI node names.
std::vector<size_t> WantedChildren(const IsaBridgeModel &b, const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // The results index config.devices and equally children, since AddIsaBridge creates one child
  // per device in the same order.
  std::vector<size_t> out;
  if (Remaining != nullptr && DpIsEnd(Remaining)) return out;
  ACPI_HID_DEVICE_PATH node{};
  if (Remaining != nullptr) {
    if (!IsAcpiNode(Remaining)) return out;
    // Copied out rather than read in place, because nodes in a packed device path need not be
    // aligned for 32-bit fields.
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
  // An end node also yields an empty list, but it is a valid request to start the bridge without
  // children, so it must not be refused here.
  if (Remaining != nullptr && !DpIsEnd(Remaining) && WantedChildren(*b, Remaining).empty()) return EFI_UNSUPPORTED;
  // Started already: a child not yet made can still be asked for.
  return PciChildDriverSupported(drv.machine->BootServices(), This, Controller,
                                 {PCI_CLASS_BRIDGE, PCI_CLASS_BRIDGE_ISA}, [&] {
                                   // True as soon as one wanted child is not live. With two
                                   // devices of which one is live, a null remaining path gives
                                   // true, while a path naming the live one gives false.
                                   for (size_t i : WantedChildren(*b, Remaining))
                                     if (i >= b->children.size() || !b->children[i]->live) return true;
                                   return false;
                                 });
}

// The Super I/O protocol is present on each child, but its five functions refuse the call and
// leave the output arguments untouched.
EFI_STATUS EFIAPI SioRegisterAccess(const EFI_SIO_PROTOCOL *, BOOLEAN, BOOLEAN, UINT8, UINT8 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SioGetResources(const EFI_SIO_PROTOCOL *, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SioSetResources(const EFI_SIO_PROTOCOL *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SioPossibleResources(const EFI_SIO_PROTOCOL *, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SioModify(const EFI_SIO_PROTOCOL *, const VOID *, UINTN) { return EFI_UNSUPPORTED; }

// Publishes one child that is not live yet. The protocol database keeps the addresses of c.path's
// bytes, c.sio and the block I/O member, so the child must not move, nor its path be reassigned,
// while it is installed.
EFI_STATUS MakeChild(IsaBusDriver &drv, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                     const DevicePath &bridgePath, IsaChild &c) {
  EFI_BOOT_SERVICES *bs = drv.machine->BootServices();
  // A null handle asks the install call to create a new one; a stale value would name an existing
  // handle instead.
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
  // Children append their ACPI node to the bridge's path, so none can be made without it. The PCI
  // I/O open is undone only if this call made it, leaving an earlier start's open in place.
  if (bridgePath->empty()) {
    if (started.first) bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_UNSUPPORTED;
  }
  b->started = true;
  b->starts++;
  EFI_STATUS result = EFI_SUCCESS;
  for (size_t i : WantedChildren(*b, Remaining)) {
    IsaChild &c = *b->children[i];
    // A later start, for instance with another remaining path, passes over the children that
    // already exist.
    if (c.live) continue;
    EFI_STATUS cs = MakeChild(drv, This, Controller, *bridgePath, c);
    // One failure does not end the loop. If the second of three devices fails, the third is still
    // tried, and the status of the last failure is returned although the bridge counts as started.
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
  // UEFI stops a bus driver in two steps: first with the child handles, then with a count of zero
  // to release the controller itself. This is the second step.
  if (NumberOfChildren == 0) {
    bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    b->started = false;
    return EFI_SUCCESS;
  }
  return StopPciChildren(bs, Controller, This->DriverBindingHandle, NumberOfChildren, ChildHandleBuffer, b->children,
                         [&](IsaChild &c) {
                           // Uninstalling has to name the same protocol and interface pairs that
                           // MakeChild installed, so the choice rests on the same blockIo flag.
                           EFI_STATUS s =
                               c.config.blockIo
                                   ? bs->UninstallMultipleProtocolInterfaces(
                                         c.handle, &gEfiDevicePathProtocolGuid, c.path.data(), &gEfiSioProtocolGuid,
                                         &c.sio, &gEfiBlockIoProtocolGuid, &c.floppy.blockIo,
                                         static_cast<void *>(nullptr))
                                   : bs->UninstallMultipleProtocolInterfaces(c.handle, &gEfiDevicePathProtocolGuid,
                                                                             c.path.data(), &gEfiSioProtocolGuid,
                                                                             &c.sio, static_cast<void *>(nullptr));
                           // Only children whose protocols really came off are recorded, in the
                           // order they were stopped.
                           if (!EFI_ERROR(s)) b->stoppedHids.push_back(c.config.hid);
                           return s;
                         });
}

IsaBusDriver &InstallIsaBusDriver(Machine &m) {
  IsaBusDriver *&slot = DriverSlot(m);
  // Later bridges of the machine share the first one's driver, so one binding serves them all.
  if (slot != nullptr) return *slot;
  auto *drv = m.Make<IsaBusDriver>();
  drv->machine = &m;
  m.InstallDriver(drv->binding, "IsaBus", kIsaBusDriverVersion, IsaSupported, IsaStart, IsaStop);
  slot = drv;
  return *drv;
}

// ---- Description: the "isa_bridge" kind of "pci" ---------------------------------------------

constexpr uint32_t kFloppyControllerHids[] = {EISA_PNP_ID(0x0604), EISA_PNP_ID(0x0700)};

// "PNP0501" (a PNP ID, hexadecimal digits) or a number (the compressed EISA ID itself).
uint32_t ReadHid(const desc::Node &n) {
  if (n.IsString()) {
    const std::string text = n.String();
    // "PNP0501" has 7 characters; its digits build up as 0, 5, 0x50, 0x501, and EISA_PNP_ID puts
    // them above the PNP vendor code, giving 0x050141D0.
    if (text.size() == 7 && text.compare(0, 3, "PNP") == 0) {
      uint32_t id = 0;
      for (size_t i = 3; i < 7; i++) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) n.Fail("\"" + text + "\" is not a PNP ID (PNP and four hexadecimal digits, as PNP0501)");
        id = id << 4 | static_cast<uint32_t>(digit);
      }
      return EISA_PNP_ID(id);
    }
    // Reached when the prefix is right but the length is wrong, as in "PNP501". Strings without
    // the prefix go on to Uint together with plain numbers.
    if (text.compare(0, 3, "PNP") == 0) n.Fail("\"" + text + "\" is not a PNP ID (PNP and four hexadecimal digits, as PNP0501)");
  }
  return static_cast<uint32_t>(n.Uint(0xFFFFFFFF));
}

std::any ReadIsaBridgeFunction(const desc::Node &n, desc::MachineDescription &, PciDeviceConfig *location) {
  n.OnlyFields({"kind", "bus", "device", "function", "vendor_id", "device_id", "multi_function", "embedded", "devices"});
  IsaBridgeConfig c;
  ReadPciPlace(n, c);
  c.multiFunction = n.BoolOr("multi_function", false);
  c.embedded = n.BoolOr("embedded", true);
  if (n.Has("devices")) {
    for (const desc::Node &item : n.Field("devices").Items()) {
      item.OnlyFields({"hid", "uid", "floppy_drive"});
      IsaDeviceConfig dev;
      dev.hid = ReadHid(item.Field("hid"));
      dev.uid = static_cast<uint32_t>(item.UintOr("uid", 0, 0xFFFFFFFF));
      if (item.Has("floppy_drive")) {
        bool controller = false;
        for (uint32_t hid : kFloppyControllerHids) controller = controller || dev.hid == hid;
        if (!controller) item.Field("floppy_drive").Fail("only a floppy controller (PNP0604, PNP0700) has a drive");
        static const std::vector<std::pair<const char *, bool>> drives = {{"empty", false}, {"diskette", true}};
        // Naming the drive at all gives the child Block I/O, even when it is "empty"; the value
        // only decides whether media is present.
        dev.blockIo = true;
        dev.mediaPresent = desc::Choose(item.Field("floppy_drive"), drives, "floppy drive");
      }
      // Hid and uid form the child's device path node, so duplicates could not be told apart by a
      // remaining path. As uid defaults to 0, two PNP0501 entries without one collide.
      for (const IsaDeviceConfig &other : c.devices)
        if (other.hid == dev.hid && other.uid == dev.uid) item.Fail("two ISA devices with the same hid and uid");
      c.devices.push_back(dev);
    }
  }
  *location = PciFunctionOf(c);
  location->multiFunction = c.multiFunction;
  return c;
}

void ApplyIsaBridgeFunction(const std::any &config, Machine &m) {
  // The cast must name exactly the type ReadIsaBridgeFunction returned, otherwise std::any_cast
  // throws.
  AddIsaBridge(m, std::any_cast<const IsaBridgeConfig &>(config));
}

// The drivers of the devices behind the bridge, and the consoles they become.
void InstallIsaDeviceDrivers(Machine &m) {
  InstallPs2KeyboardDriver(m);
  InstallSerialDrivers(m);
  InstallConsoleDrivers(m);
}

// The constant exists for its initializer, which registers the "isa_bridge" kind during static
// initialization.
[[maybe_unused]] const bool kIsaBridgeKind =
    RegisterPciFunctionKind({"isa_bridge", 3, ReadIsaBridgeFunction, ApplyIsaBridgeFunction, InstallIsaDeviceDrivers});

}  // namespace

// Gives the HID of the last node before the end of the controller's device path, or 0 if there is
// no path or that node is not an ACPI one. GET_PROTOCOL opens need no matching close.
uint32_t IsaDeviceHid(EFI_BOOT_SERVICES *bs, EFI_HANDLE driver, EFI_HANDLE controller) {
  void *dp = nullptr;
  if (EFI_ERROR(bs->OpenProtocol(controller, &gEfiDevicePathProtocolGuid, &dp, driver, controller,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return 0;
  const DevicePath path = DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp));
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  // Each step needs a full 4-byte header. For a 12-byte ACPI root, a 6-byte PCI node and a 12-byte
  // ACPI node, the offsets are 0, 12, 18 and 30, where the end node leaves last at 18.
  for (size_t at = 0; at + 4 <= path.size();) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data() + at);
    if (DpIsEnd(node)) break;
    last = node;
    at += static_cast<size_t>(node->Length[0] | node->Length[1] << 8);
  }
  if (last == nullptr || !IsAcpiNode(last)) return 0;
  ACPI_HID_DEVICE_PATH acpi{};
  std::memcpy(&acpi, last, sizeof acpi);
  return acpi.HID;
}

const IsaChild *IsaBridgeModel::LiveChild(uint32_t hid, uint32_t uid) const {
  for (const auto &c : children)
    if (c->live && c->config.hid == hid && c->config.uid == uid) return c.get();
  return nullptr;
}

PciIoDevice *IsaBridgeModel::Pci() const {
  PciIoDevice *d = FindPciIoDevice(*machine, config.bus, config.device, config.function);
  // The lookup goes by bus, device and function number, so the identity check rejects a different
  // function found at that location.
  return d != nullptr && d->def == function ? d : nullptr;
}

IsaBridgeModel *AddIsaBridge(Machine &m, IsaBridgeConfig cfg) {
  PciDeviceConfig pci = PciFunctionOf(cfg);
  // IsaSupported passes this same class pair to PciChildDriverSupported, so the two places must
  // agree.
  pci.baseClass = PCI_CLASS_BRIDGE;
  pci.subClass = PCI_CLASS_BRIDGE_ISA;
  pci.extraSupports = EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO | EFI_PCI_IO_ATTRIBUTE_ISA_IO;
  pci.multiFunction = cfg.multiFunction;
  pci.embedded = cfg.embedded;
  const PciFunctionSpec *function = AddPciDevice(m, pci);
  IsaBusDriver &drv = InstallIsaBusDriver(m);
  auto *b = m.Make<IsaBridgeModel>();
  b->machine = &m;
  b->config = std::move(cfg);
  b->function = function;
  // cfg has been moved from, so the loop reads the copy the model now holds.
  const IsaBridgeConfig &c = b->config;

  for (const IsaDeviceConfig &dev : c.devices) {
    auto child = std::make_unique<IsaChild>();
    child->owner = b;
    child->config = dev;
    // Done for each device, floppy or not; blockIo alone decides whether the interface is
    // published. The address of live stays valid as the vector grows, because each child has its
    // own heap allocation.
    InitFloppyDrive(child->floppy, dev.mediaPresent, &child->live);
    b->children.push_back(std::move(child));
  }

  // Added last, so BridgeOf can only find a bridge whose children are complete.
  drv.bridges.push_back(b);
  return b;
}

}  // namespace emu

// USB host controllers on the PCI bus and the USB bus driver that makes their devices (see
// usb_host_controller.h).
#include "emulator/usb/usb_host_controller.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/console_drivers.h"
#include "emulator/pci/pci_child_driver.h"
#include "emulator/usb/usb_keyboard.h"
#include "emulator/usb/usb_mass_storage.h"
#include "emulator/usb/usb_stack.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/vendor_guids.h"

namespace emu {

namespace {

// Puts USB host controllers on the emulated PCI bus and runs the bus driver that turns their
// configured device trees into handles. A controller comes from AddUsbHostController, called
// directly or through the "usb_host" description kind, and at that point its devices are only
// configuration. The driver's supported and start functions flatten the tree and filter it by the
// remaining path with the same helpers, so they agree on what to make. A first start also brings
// up the xHCI registers. Records stay in the controller's list, where route and live decide
// whether a device exists.
constexpr uint8_t kProgIfXhci = 0x30, kProgIfEhci = 0x20;

// The device path the bus driver gave the controller's function ("" while it has no child).
std::string DescribedPath(Machine &m, const UsbHostController &hc) {
  for (const auto &d : PciModelOf(m).records)
    if (d->def == hc.pci) return DpText(d->path);
  return "";
}

// The cast relies on the binding lying at the start of its UsbDriver. InstallUsbDrivers sets owner
// before it installs the bus driver.
UsbDrivers &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<UsbDriver *>(This)->owner; }

// Matches by the identity of the PCI definition, not by class codes, so a USB controller that was
// not added through AddUsbHostController gives null.
UsbHostController *ControllerOf(UsbDrivers &u, EFI_HANDLE controller) {
  PciIoDevice *pci = PciIoDeviceOf(*u.machine, controller);
  if (pci == nullptr || pci->def == nullptr) return nullptr;
  for (auto &hc : u.controllers)
    if (hc->pci == pci->def) return hc.get();
  return nullptr;
}

// Every device of the controller's tree with its route, each hub before the devices behind it.
struct PortEntry {
  std::vector<uint8_t> route;
  // Points into the controller's config tree, so entries must not be kept across a change to it,
  // such as AttachUsbDevice.
  const UsbDeviceConfig *config;
};
// Walks depth first with one shared route, pushed before a device's children and popped after
// them. A device on port 3 of the hub on root port 2 gets {2, 3}.
void Flatten(const std::vector<UsbDeviceConfig> &devices, std::vector<uint8_t> &route, std::vector<PortEntry> &out) {
  for (const UsbDeviceConfig &d : devices) {
    route.push_back(d.port);
    out.push_back({route, &d});
    Flatten(d.downstream, route, out);
    route.pop_back();
  }
}
std::vector<PortEntry> Entries(const UsbHostController &hc) {
  std::vector<PortEntry> out;
  std::vector<uint8_t> route;
  Flatten(hc.config.devices, route, out);
  return out;
}

// What a remaining path asks for: every device (NULL), none (end node), nothing of ours (neither
// a USB node nor a USB class or WWID node), the devices on the way to and behind the route its
// leading USB nodes give, or the devices a class or WWID node matches (and the hubs on the way
// to them: UEFI's bus drivers enumerate for such a node).
struct Wanted {
  enum Kind { kAll, kNone, kNotUsb, kRoute } kind;
  // Filled for kRoute only: one route from USB nodes, or one for each device a class or WWID node
  // matches.
  std::vector<std::vector<uint8_t>> routes;
};
// The length has to match as well, because WantedRoute reads the node as a USB_DEVICE_PATH and
// steps on by that size.
bool IsUsbNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_USB_DP &&
         static_cast<size_t>(node->Length[0] | (node->Length[1] << 8)) == sizeof(USB_DEVICE_PATH);
}
size_t NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<size_t>(node->Length[0] | (node->Length[1] << 8));
}
// A USB class or WWID node and the device config it names (0xFFFF and 0xFF match anything).
bool MatchesClassNode(const EFI_DEVICE_PATH_PROTOCOL *node, const UsbDeviceConfig &d) {
  if (node->Type != MESSAGING_DEVICE_PATH) return false;
  if (node->SubType == MSG_USB_CLASS_DP && NodeBytes(node) == sizeof(USB_CLASS_DEVICE_PATH)) {
    // Copied out because nodes in a device path are packed and may lie at an odd address.
    USB_CLASS_DEVICE_PATH c;
    std::memcpy(&c, node, sizeof c);
    return (c.VendorId == 0xFFFF || c.VendorId == d.vendorId) && (c.ProductId == 0xFFFF || c.ProductId == d.productId) &&
           (c.DeviceClass == 0xFF || c.DeviceClass == d.interfaceClass) &&
           (c.DeviceSubClass == 0xFF || c.DeviceSubClass == d.interfaceSubClass) &&
           (c.DeviceProtocol == 0xFF || c.DeviceProtocol == d.interfaceProtocol);
  }
  // The fixed part takes 10 bytes: a 4-byte header, then interface, vendor and product of 2 bytes
  // each. The serial number fills the rest without a terminator.
  if (node->SubType == MSG_USB_WWID_DP && NodeBytes(node) >= 10) {
    const auto *b = reinterpret_cast<const uint8_t *>(node);
    const uint16_t interfaceNumber = static_cast<uint16_t>(b[4] | b[5] << 8);
    const uint16_t vendor = static_cast<uint16_t>(b[6] | b[7] << 8), product = static_cast<uint16_t>(b[8] | b[9] << 8);
    std::u16string serial;
    // A 16-byte node holds 3 characters. The bound drops an odd last byte instead of reading past
    // the node.
    for (size_t i = 10; i + 1 < NodeBytes(node); i += 2) serial.push_back(static_cast<char16_t>(b[i] | b[i + 1] << 8));
    // Each device has the single interface 0. A node without a serial number matches only a device
    // that has none.
    return interfaceNumber == 0 && vendor == d.vendorId && product == d.productId && serial == d.serial;
  }
  return false;
}
// Looks at the type alone. A class node of the wrong length is refused by MatchesClassNode and so
// ends up matching no device.
bool IsClassNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == MESSAGING_DEVICE_PATH && (node->SubType == MSG_USB_CLASS_DP || node->SubType == MSG_USB_WWID_DP);
}
// Null has to be handled first, since the later tests read the node. Entries are needed only to
// resolve class and WWID nodes into routes.
Wanted WantedRoute(const EFI_DEVICE_PATH_PROTOCOL *remaining, const std::vector<PortEntry> &entries) {
  if (remaining == nullptr) return {Wanted::kAll, {}};
  if (DpIsEnd(remaining)) return {Wanted::kNone, {}};
  if (IsClassNode(remaining)) {
    Wanted w{Wanted::kRoute, {}};
    for (const PortEntry &e : entries)
      if (MatchesClassNode(remaining, *e.config)) w.routes.push_back(e.route);
    // With no match the path counts as not ours, so BusSupported refuses it.
    if (w.routes.empty()) w.kind = Wanted::kNotUsb;
    return w;
  }
  if (!IsUsbNode(remaining)) return {Wanted::kNotUsb, {}};
  // Starts with one empty route, to which each leading USB node adds its port: USB(2)/USB(3) gives
  // {2, 3}. The walk ends at the first node of another kind.
  Wanted w{Wanted::kRoute, {{}}};
  // Hubs nest at most a few deep: more USB nodes than that name no device of ours anyway.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = remaining; IsUsbNode(node) && w.routes[0].size() < 8;
       node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) +
                                                                sizeof(USB_DEVICE_PATH)))
    w.routes[0].push_back(reinterpret_cast<const USB_DEVICE_PATH *>(node)->ParentPortNumber);
  return w;
}
// A device the bus driver makes now: the machine's USB stack, when it has one, admits it.
bool Admitted(Machine &m, const UsbDeviceConfig &d) {
  const UsbStack *stack = FindUsbStack(m);
  return stack == nullptr || DeviceListAdmits(stack->config.list, d);
}

// Compares only the shared leading ports, so a match runs both ways. For {2, 3} it accepts the hub
// {2}, the device itself and {2, 3, 1} behind it, but not {2, 4}.
bool Wants(const Wanted &w, const std::vector<uint8_t> &route) {
  if (w.kind != Wanted::kRoute) return w.kind == Wanted::kAll;
  for (const std::vector<uint8_t> &want : w.routes) {
    const size_t n = std::min(want.size(), route.size());
    if (std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n), route.begin())) return true;
  }
  return false;
}

// Refuses handles without a controller of ours and paths that name none of its devices. An end
// node passes these checks, since it asks for the controller to be started without children.
EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  UsbDrivers &u = OwnerOf(This);
  UsbHostController *hc = ControllerOf(u, Controller);
  if (hc == nullptr) return EFI_UNSUPPORTED;
  const std::vector<PortEntry> entries = Entries(*hc);
  const Wanted want = WantedRoute(Remaining, entries);
  if (want.kind == Wanted::kNotUsb) return EFI_UNSUPPORTED;
  if (want.kind == Wanted::kRoute &&
      std::none_of(entries.begin(), entries.end(), [&](const PortEntry &e) { return Wants(want, e.route); }))
    return EFI_UNSUPPORTED;
  // Running on the controller already: only a device not made yet is worth another start.
  return PciChildDriverSupported(u.machine->BootServices(), This, Controller, {PCI_CLASS_SERIAL, PCI_CLASS_SERIAL_USB},
                                 [&] {
                                   // FindUsbDevice sees live records only, so a device that was
                                   // stopped counts as not made. For an end node no entry is
                                   // wanted and the answer is false.
                                   for (const PortEntry &e : entries)
                                     if (Wants(want, e.route) && FindUsbDevice(*hc, e.route) == nullptr &&
                                         Admitted(*u.machine, *e.config))
                                       return true;
                                   return false;
                                 });
}

// The xHCI half of the bus driver's first start, as a platform xHCI driver does it: takes the
// controller from the BIOS (OS-owned semaphore, then up to 1 s for BIOS-owned to clear), sets up
// the device context base address array (on the range of UsbReservedMemoryProtocol when the
// controller has one, else on pages of its own with the scratchpad buffers the controller asks
// for), programs DCBAAP and sets Run/Stop. EFI_DEVICE_ERROR when the controller does not run.
EFI_STATUS XhciDriverBringUp(Machine &m, UsbHostController &hc, EFI_HANDLE controller, EFI_PCI_IO_PROTOCOL *pciIo) {
  XhciRegisters &r = *hc.xhci;
  XhciBringUp &b = hc.bringUp;
  // Set before any step that can fail. BusStart calls this function only while the flag is false,
  // so a failed attempt is not repeated.
  b.attempted = true;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  // Offset 0 means the controller has no legacy support capability, so there is no BIOS to take it
  // from.
  if (const uint32_t legacy = r.LegacyOffset(); legacy != 0) {
    // A one-byte write to the top byte sets bit 24 and leaves the BIOS-owned bit, bit 16, for the
    // BIOS to clear.
    r.Write(legacy + 3, 1, 1);  // OS owned
    const uint64_t start = m.Ev().Now();
    while ((r.Dword(legacy) & 0x10000) != 0 && m.Ev().Now() - start < 1'000'000'000ull) bs->Stall(1000);
    // The clock counts nanoseconds, hence the division for microseconds.
    b.handoffWaitUs = (m.Ev().Now() - start) / 1000;
    // A timeout is only recorded; the bring-up goes on without the BIOS having let go.
    b.handoffTimedOut = (r.Dword(legacy) & 0x10000) != 0;
  }
  const uint32_t hcs2 = r.Dword(0x08);
  // The count is split in HCSPARAMS2: bits 21 to 25 are its high part and bits 27 to 31 its low
  // part. A register of 0x10200000 gives 1 * 32 + 2 = 34 buffers.
  const uint64_t scratchpads = ((hcs2 >> 21) & 0x1F) * 32 + ((hcs2 >> 27) & 0x1F);
  const uint32_t pageRegister = r.Dword(r.OperationalBase() + 8);
  // The controller's page size in units of 4 KiB: register value 1 gives 1, value 4 gives 4. Zero
  // is caught first because __builtin_ctz is undefined for it.
  const uint64_t pageUnits = pageRegister == 0 ? 1 : 1ull << __builtin_ctz(pageRegister);
  void *reserved = nullptr;
  uint64_t base = 0, pages = 0;
  if (!EFI_ERROR(bs->HandleProtocol(controller, const_cast<EFI_GUID *>(&gUsbReservedMemoryProtocolGuid), &reserved)) &&
      reserved != nullptr) {
    // The range is taken as it stands: it is neither cleared nor given a scratchpad array further
    // down.
    const auto *range = static_cast<const USB_RESERVED_MEMORY_PROTOCOL *>(reserved);
    base = range->Base;
    pages = range->Pages;
    b.reservedMemory = true;
  } else {
    // Its own: the array (one page), the scratchpad array and the buffers.
    pages = 1 + (scratchpads * 8 + 4095) / 4096 + scratchpads * pageUnits;
    // For 34 scratchpads and 4 KiB controller pages the count is 1 + 1 + 34 = 36 pages; without
    // scratchpads it is the array's single page.
    void *host = nullptr;
    if (EFI_ERROR(pciIo->AllocateBuffer(pciIo, AllocateAnyPages, EfiBootServicesData, pages, &host, 0))) {
      b.failure = "no memory for the device context base address array";
      return EFI_OUT_OF_RESOURCES;
    }
    base = reinterpret_cast<uint64_t>(host);
    // AllocateBuffer promises nothing about the contents, and entries of the array that are not
    // filled in below have to read as zero.
    std::memset(host, 0, pages * 4096);
  }
  UINTN bytes = pages * 4096;
  EFI_PHYSICAL_ADDRESS device = 0;
  void *mapping = nullptr;
  // A reserved range of no pages fails here, before Map is asked for an empty mapping.
  if (bytes == 0 || EFI_ERROR(pciIo->Map(pciIo, EfiPciIoOperationBusMasterCommonBuffer, reinterpret_cast<void *>(base),
                                         &bytes, &device, &mapping))) {
    b.failure = "mapping the device context base address array failed";
    return EFI_DEVICE_ERROR;
  }
  if (!b.reservedMemory && scratchpads != 0) {
    // Turns host addresses into the device addresses the controller has to find in memory. The
    // subtraction may wrap, and the unsigned additions below undo that.
    const uint64_t offset = device - base;
    auto *array = reinterpret_cast<uint64_t *>(base + 4096);
    // The pointer array is rounded up to whole pages, so the buffers start on a page of their own:
    // 34 pointers take 272 bytes and push the buffers to base + 8192.
    const uint64_t buffers = base + 4096 + (scratchpads * 8 + 4095) / 4096 * 4096;
    // Buffers are spaced by the controller's page size, not by 4 KiB. Entry 0 of the base address
    // array then leads to this pointer array, as xHCI lays down.
    for (uint64_t k = 0; k < scratchpads; k++) array[k] = buffers + k * pageUnits * 4096 + offset;
    *reinterpret_cast<uint64_t *>(base) = base + 4096 + offset;
  }
  b.dcbaap = device;
  const uint32_t op = r.OperationalBase();
  // The array's address has to be in place before the run bit is set, because a running controller
  // works from it.
  r.Write(op + 0x30, 8, device);
  // Reads the command register back and changes only Run/Stop, bit 0, so the other command bits
  // survive.
  r.Write(op + 0x00, 4, r.Dword(op) | 1);
  b.running = r.Running();
  if (!b.running) {
    // The register model's own reason is preferred, with a general text when it gave none.
    b.failure = r.runFailure.empty() ? "the controller did not start" : r.runFailure;
    pciIo->Unmap(pciIo, mapping);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// May run again on a controller already started: it then makes only the wanted devices that are
// not live. Bringing up the registers belongs to the first start.
EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  UsbDrivers &u = OwnerOf(This);
  UsbHostController *hc = ControllerOf(u, Controller);
  if (hc == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  Machine::Scratch<DevicePath> parent(*u.machine);
  PciChildDriverStarted started;
  EFI_STATUS s = PciChildDriverStart(bs, This, Controller, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER,
                                     &started, &*parent);
  if (EFI_ERROR(s)) return s;
  if (started.first && hc->xhci && !hc->bringUp.attempted) {
    s = XhciDriverBringUp(*u.machine, *hc, Controller, started.pciIo);
    if (EFI_ERROR(s)) {
      // Gives back the PCI I/O that the start helper opened, or the driver would still hold the
      // controller after a failed start.
      bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
      return s;
    }
  }
  hc->starts++;
  // Without a path for the controller its children could get none either, so the start succeeds
  // with no devices.
  if (parent->empty()) return EFI_SUCCESS;
  const std::vector<PortEntry> entries = Entries(*hc);
  const Wanted want = WantedRoute(Remaining, entries);
  for (const PortEntry &e : entries) {
    if (!Wants(want, e.route) || FindUsbDevice(*hc, e.route) != nullptr || !Admitted(*u.machine, *e.config)) continue;
    // The list holds pointers, so a record keeps its address while the list grows. That matters
    // because the installed protocol interface lies inside the record.
    hc->devices.push_back(std::make_unique<UsbDevice>());
    UsbDevice &d = *hc->devices.back();
    d.owner = hc;
    d.config = *e.config;
    // Devices behind a hub have records of their own, so the copy of the subtree is dropped.
    d.config.downstream.clear();
    d.route = e.route;
    d.path = *parent;
    // One USB node for each port of the route: {2, 3} becomes the controller's path followed by
    // USB(2,0) and USB(3,0).
    for (uint8_t port : e.route) d.path = Dp({d.path, DpUsb(port, 0)});
    FillUsbIo(d.usbIo);
    // Set before the install, since a protocol notification may use the new interface while the
    // install is still running.
    d.live = true;
    EFI_HANDLE h = nullptr;
    s = bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, d.path.data(), &gEfiUsbIoProtocolGuid,
                                              &d.usbIo, static_cast<void *>(nullptr));
    if (EFI_ERROR(s)) {
      // The record stays in the list, but FindUsbDevice passes over it, so a later start can try
      // the same route again.
      d.live = false;
      return s;
    }
    d.handle = h;
    PciChildOpen(bs, This->DriverBindingHandle, Controller, h);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                          EFI_HANDLE *Children) {
  UsbDrivers &u = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = u.machine->BootServices();
  // Under the driver model children are stopped first, and a call without children then releases
  // the controller itself.
  if (NumberOfChildren == 0)
    return bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  UsbHostController *hc = ControllerOf(u, Controller);
  if (hc == nullptr) return EFI_DEVICE_ERROR;
  return StopPciChildren(bs, Controller, This->DriverBindingHandle, NumberOfChildren, Children, hc->devices,
                         [bs](UsbDevice &d) {
                           // Has to name the same protocols and interface pointers as the install
                           // in BusStart, since a mismatch makes the whole uninstall fail.
                           return bs->UninstallMultipleProtocolInterfaces(
                               d.handle, &gEfiDevicePathProtocolGuid, d.path.data(), &gEfiUsbIoProtocolGuid, &d.usbIo,
                               static_cast<void *>(nullptr));
                         });
}

}  // namespace

// Records that are not live are skipped, so several may share a route while at most the live one
// is found. Null means the device has not been made.
UsbDevice *FindUsbDevice(UsbHostController &hc, const std::vector<uint8_t> &route) {
  for (auto &d : hc.devices)
    if (d->live && d->route == route) return d.get();
  return nullptr;
}

UsbDevice *FindUsbDevice(UsbHostController &hc, uint8_t port) { return FindUsbDevice(hc, std::vector<uint8_t>{port}); }

namespace {

// The devices of one hub (the root hub: `ports` 0, any number): ports from 1, each once, within
// the hub's count; hubs alone have devices behind them.
void CheckPorts(const std::vector<UsbDeviceConfig> &devices, unsigned ports) {
  for (size_t i = 0; i < devices.size(); i++) {
    const UsbDeviceConfig &d = devices[i];
    if (d.port == 0) throw std::invalid_argument("USB ports are numbered from 1");
    if (ports != 0 && d.port > ports) throw std::invalid_argument("a USB device on a port its hub does not have");
    // Comparing with the later entries alone is enough, because each pair is met once.
    for (size_t j = i + 1; j < devices.size(); j++)
      if (devices[j].port == d.port) throw std::invalid_argument("two USB devices on one port");
    if (d.hubPorts == 0 && !d.downstream.empty()) throw std::invalid_argument("USB devices behind a device that is no hub");
    // A hub count of 0 would mean any port in the nested call, but the check above leaves such a
    // device with an empty list.
    CheckPorts(d.downstream, d.hubPorts);
  }
}

}  // namespace

// An empty route means the root hub. Only the configuration changes here: the device gets its
// handle when BusStart next runs for the controller.
void AttachUsbDevice(UsbHostController &hc, const std::vector<uint8_t> &hubRoute, const UsbDeviceConfig &cfg) {
  std::vector<UsbDeviceConfig> *level = &hc.config.devices;
  unsigned ports = 0;
  // Goes down one hub for each port. The last hub's port count is kept for the check, while 0
  // stands for the unlimited root hub.
  for (uint8_t port : hubRoute) {
    auto hub = std::find_if(level->begin(), level->end(), [&](const UsbDeviceConfig &d) { return d.port == port; });
    if (hub == level->end() || hub->hubPorts == 0) throw std::invalid_argument("no USB hub on port " + std::to_string(port));
    ports = hub->hubPorts;
    level = &hub->downstream;
  }
  // The check runs on a copy with the new device added, so when it throws the controller's tree is
  // unchanged.
  std::vector<UsbDeviceConfig> devices = *level;
  devices.push_back(cfg);
  CheckPorts(devices, ports);
  level->push_back(cfg);
}

nlohmann::ordered_json XhciDriverReport(Machine &m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto &hc : m.Ext<UsbDrivers>().controllers) {
    // Controllers without xHCI registers have no bring-up to report and are left out.
    if (!hc->xhci) continue;
    const XhciBringUp &b = hc->bringUp;
    const auto path = DescribedPath(m, *hc);
    size_t live = 0;
    // Adds 0 or 1 for each record, so stopped devices and failed installs are not counted.
    for (const auto &d : hc->devices) live += d->live;
    out.push_back({{"path", path},
                   {"started", b.attempted},
                   {"running", b.running},
                   {"reserved_memory", b.reservedMemory},
                   {"handoff_wait_us", b.handoffWaitUs},
                   {"handoff_timed_out", b.handoffTimedOut},
                   {"dcbaap", b.dcbaap},
                   {"failure", b.failure.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(b.failure)},
                   {"devices", live}});
  }
  return out;
}

// Can be called any number of times: the machine pointer marks the drivers as installed, and later
// calls return the same record.
UsbDrivers *InstallUsbDrivers(Machine &m) {
  UsbDrivers &u = m.Ext<UsbDrivers>();
  if (u.machine != nullptr) return &u;
  u.machine = &m;
  // OwnerOf reads this on every call of the bus driver, so it has to be set before the driver is
  // installed.
  u.bus.owner = &u;
  m.InstallDriver(u.bus.binding, "UsbBus", kUsbBusDriverVersion, BusSupported, BusStart, BusStop);
  InstallUsbKeyboardDriver(m, u);
  InstallUsbMassStorageDriver(m, u);
  return &u;
}

UsbHostController *AddUsbHostController(Machine &m, const UsbHostControllerConfig &cfg) {
  // Comes before anything is created, so a bad port list throws without leaving a half-made
  // controller on the machine.
  CheckPorts(cfg.devices, 0);
  UsbDrivers *u = InstallUsbDrivers(m);
  auto hc = std::make_unique<UsbHostController>();
  hc->machine = &m;
  hc->config = cfg;
  PciDeviceConfig pci = PciFunctionOf(cfg);
  pci.baseClass = PCI_CLASS_SERIAL;
  pci.subClass = PCI_CLASS_SERIAL_USB;
  pci.progIf = cfg.progIf;
  pci.embedded = cfg.embedded;
  PciBarConfig bar;
  bar.kind = PciBarConfig::Kind::kMem64;
  bar.size = kXhciBarSize;
  if (cfg.progIf == kProgIfXhci) {
    // The controller record and the BAR share one register object, so the bus driver's bring-up
    // and accesses through PCI see the same state.
    hc->xhci = MakeXhciRegisters(m, cfg.xhci);
    bar.mmio = hc->xhci;
  } else if (cfg.progIf == kProgIfEhci) {
    bar.mmio = std::make_shared<EhciRegisters>();
  }
  // The BAR has to be complete before the function is added. A controller that is neither xHCI nor
  // EHCI has one without a register model.
  pci.bars.push_back(bar);
  // ControllerOf later compares this definition to find the controller behind a PCI handle.
  hc->pci = AddPciDevice(m, pci);
  // The serial bus release number: USB 3 for xHCI, USB 2 for EHCI, 1.1 for the others.
  m.Hw().Pci(cfg.bus, cfg.device, cfg.function).config[0x60] =
      cfg.progIf == kProgIfXhci ? 0x30 : cfg.progIf == kProgIfEhci ? 0x20 : 0x10;
  // Needs the PCI function to exist already, so it follows AddPciDevice.
  if (cfg.progIf == kProgIfEhci) EhciLegacySupportSet(m, cfg.bus, cfg.device, cfg.function, cfg.ehciBiosOwned);
  u->controllers.push_back(std::move(hc));
  // The record is held by pointer, so the returned address stays good when more controllers are
  // added.
  return u->controllers.back().get();
}

// ---- The "usb_host" kind of the description's "pci" functions -----------------------------------

namespace {

// The devices on the ports of one hub (`ports` 0: the controller's root hub, any port number).
void ReadUsbDevices(const desc::Node &list, unsigned ports, std::vector<UsbDeviceConfig> &out) {
  // Holds the ports of this hub only; each nested call has its own set, so the same number may
  // appear on different hubs.
  std::set<uint8_t> taken;
  for (const desc::Node &d : list.Items()) {
    d.OnlyFields({"port", "vendor_id", "product_id", "class", "sub_class", "protocol", "manufacturer", "product", "hub"});
    UsbDeviceConfig u;
    u.port = (uint8_t)d.Field("port").Uint(0xFF);
    if (u.port == 0) d.Field("port").Fail("USB ports are numbered from 1");
    if (ports != 0 && u.port > ports) d.Field("port").Fail("the hub has " + std::to_string(ports) + " ports");
    if (!taken.insert(u.port).second) d.Field("port").Fail("two devices cannot share a port");
    if (d.Has("hub")) {
      // Refused by name, because the hub settings below decide these three values.
      for (const char *f : {"class", "sub_class", "protocol"})
        if (d.Has(f)) d.Field(f).Fail("a hub's interface is the hub class");
      const desc::Node hub = d.Field("hub");
      hub.OnlyFields({"ports", "devices"});
      u.hubPorts = (uint8_t)hub.Field("ports").Uint(15);
      if (u.hubPorts == 0) hub.Field("ports").Fail("a hub has at least one port");
      // Set before the optional fields are read, since those use the current values as defaults. A
      // described product name therefore still replaces "USB Hub".
      u.interfaceClass = USB_CLASS_HUB;
      u.interfaceSubClass = u.interfaceProtocol = 0;
      u.product = u"USB Hub";
      // The nested list is checked against this hub's port count, which is never 0 here and so
      // cannot be taken for the root hub.
      if (hub.Has("devices")) ReadUsbDevices(hub.Field("devices"), u.hubPorts, u.downstream);
    }
    u.vendorId = desc::U16Field(d, "vendor_id", u.vendorId);
    u.productId = desc::U16Field(d, "product_id", u.productId);
    u.interfaceClass = desc::U8Field(d, "class", u.interfaceClass);
    u.interfaceSubClass = desc::U8Field(d, "sub_class", u.interfaceSubClass);
    u.interfaceProtocol = desc::U8Field(d, "protocol", u.interfaceProtocol);
    if (d.Has("manufacturer")) u.manufacturer = d.Field("manufacturer").Ucs2();
    if (d.Has("product")) u.product = d.Field("product").Ucs2();
    out.push_back(u);
  }
}

// Builds paths with the same nodes as BusStart, so a claimed path equals the one the device later
// gets.
void ClaimUsbPaths(desc::MachineDescription &d, const DevicePath &parent, const std::vector<UsbDeviceConfig> &devices,
                   const desc::Node &list) {
  for (size_t k = 0; k < devices.size(); k++) {
    // Device k belongs to list item k, because ReadUsbDevices adds one device for each item in
    // order.
    const desc::Node n = list.At(k);
    const DevicePath path = Dp({parent, DpUsb(devices[k].port, 0)});
    d.ClaimDevicePath(path, n.Field("port"));
    // A hub may be described without devices, and then there is no list to go down into.
    if (devices[k].hubPorts != 0 && n.Field("hub").Has("devices"))
      ClaimUsbPaths(d, path, devices[k].downstream, n.Field("hub").Field("devices"));
  }
}

// The register fields of an xHCI controller, and the legacy support of xHCI and EHCI.
void ReadXhciFields(const desc::Node &n, UsbHostControllerConfig &c) {
  // Runs for every kind of controller. ReadUsbHostFunction has refused the xHCI fields for the
  // others by then, so their values stay at the defaults.
  XhciConfig &x = c.xhci;
  if (n.Has("max_slots")) {
    x.maxSlots = static_cast<uint8_t>(n.Field("max_slots").Uint(255));
    if (x.maxSlots == 0) n.Field("max_slots").Fail("an xHCI controller has 1 to 255 slots");
  }
  x.scratchpads = static_cast<uint16_t>(n.UintOr("scratchpads", x.scratchpads, 1023));
  if (n.Has("page_size")) {
    const desc::Node p = n.Field("page_size");
    x.pageSize = static_cast<uint32_t>(p.Uint(0xFFFF));
    // Clearing the lowest set bit has to leave nothing: 4 & 3 is 0 and passes, 6 & 5 is 4 and
    // fails.
    if (x.pageSize == 0 || (x.pageSize & (x.pageSize - 1)) != 0)
      p.Fail("the PAGESIZE register has exactly one bit set (1: 4 KiB pages, 2: 8 KiB, ...)");
  }
  if (n.Has("context_size")) {
    x.contextSize = static_cast<uint8_t>(n.Field("context_size").Uint(64));
    if (x.contextSize != 32 && x.contextSize != 64) n.Field("context_size").Fail("a context size of 32 or 64");
  }
  x.ac64 = n.BoolOr("ac64", x.ac64);
  x.hciVersion = static_cast<uint16_t>(n.UintOr("hci_version", x.hciVersion, 0xFFFF));
  if (n.Has("protocols")) {
    // A described list replaces the default protocols and is not added to them.
    x.protocols.clear();
    for (const desc::Node &p : n.Field("protocols").Items()) {
      p.OnlyFields({"major", "minor", "ports"});
      XhciProtocolConfig pc;
      pc.major = static_cast<uint8_t>(p.Field("major").Uint(0xFF));
      pc.minor = static_cast<uint8_t>(p.UintOr("minor", 0, 0xFF));
      pc.ports = static_cast<uint8_t>(p.UintOr("ports", 4, 0xFF));
      x.protocols.push_back(pc);
    }
    if (x.protocols.size() > 64) n.Field("protocols").Fail("at most 64 protocol capabilities");
  }
  if (n.Has("legacy_support")) {
    const desc::Node l = n.Field("legacy_support");
    // A plain false takes the capability away, which only xHCI allows; otherwise the node is read
    // for its fields.
    if (l.Json().is_boolean() && !l.Bool()) {
      x.legacySupport = false;
      if (c.progIf == kProgIfEhci) l.Fail("an EHCI controller always has its legacy support capability");
    } else {
      l.OnlyFields({"bios_owned", "smi_enables"});
      x.biosOwned = l.BoolOr("bios_owned", false);
      // Kept in both places because the xHCI registers and the EHCI setup each read their own
      // copy.
      c.ehciBiosOwned = x.biosOwned;
      if (l.Has("smi_enables")) {
        if (c.progIf == kProgIfEhci) l.Field("smi_enables").Fail("a field of xHCI controllers");
        x.smiEnables = static_cast<uint32_t>(l.Field("smi_enables").Uint(0xFFFFFFFF));
        if ((x.smiEnables & ~kXhciSmiEnableBits) != 0)
          l.Field("smi_enables").Fail("the SMI enables are bits 0, 4, 13, 14 and 15 (at most 0xE011)");
      }
    }
  }
  x.debugCapability = n.BoolOr("debug_capability", false);
  if (n.Has("registers")) {
    x.registers = n.Field("registers").Hex();
    if (x.registers.size() > kXhciBarSize) n.Field("registers").Fail("at most 64 KiB, the size of BAR 0");
  }
}

std::any ReadUsbHostFunction(const desc::Node &n, desc::MachineDescription &d, PciDeviceConfig *location) {
  static const std::vector<const char *> kXhciFields = {"max_slots", "scratchpads", "page_size", "context_size",
                                                         "ac64", "hci_version", "protocols", "debug_capability",
                                                         "registers"};
  std::vector<const char *> fields = {"kind", "bus", "device", "function", "vendor_id", "device_id",
                                      "controller", "embedded", "devices", "legacy_support"};
  // All fields are accepted at first, so that an xHCI field on another controller gets the more
  // exact message below.
  fields.insert(fields.end(), kXhciFields.begin(), kXhciFields.end());
  n.OnlyFields(fields);
  UsbHostControllerConfig c;
  ReadPciPlace(n, c);
  static const std::vector<std::pair<const char *, uint8_t>> controllers = {
      {"uhci", 0x00}, {"ohci", 0x10}, {"ehci", 0x20}, {"xhci", 0x30}};
  if (n.Has("controller")) c.progIf = desc::Choose(n.Field("controller"), controllers, "USB controller");
  // Can be judged only after the controller kind has been read, as that sets progIf.
  if (c.progIf != kProgIfXhci) {
    for (const char *f : kXhciFields)
      if (n.Has(f)) n.Field(f).Fail("a field of xHCI controllers");
    if (n.Has("legacy_support") && c.progIf != kProgIfEhci)
      n.Field("legacy_support").Fail("a field of xHCI and EHCI controllers");
  }
  ReadXhciFields(n, c);
  c.embedded = n.BoolOr("embedded", true);
  if (n.Has("devices")) ReadUsbDevices(n.Field("devices"), 0, c.devices);
  // Its USB devices, hubs and what is behind them, have device paths of their own.
  if (auto controller = DescribedPciPath(d, c.bus, c.device, c.function); controller && n.Has("devices"))
    ClaimUsbPaths(d, *controller, c.devices, n.Field("devices"));
  // Tells the caller which PCI function the entry describes.
  location->bus = c.bus, location->device = c.device, location->function = c.function;
  return c;
}

void ApplyUsbHostFunction(const std::any &config, Machine &m) {
  // The cast has to name exactly the type ReadUsbHostFunction returns, or std::any_cast throws.
  AddUsbHostController(m, std::any_cast<const UsbHostControllerConfig &>(config));
}

// A platform with a USB keyboard carries the console drivers that use it.
void InstallUsbConsoles(Machine &m) { InstallConsoleDrivers(m); }

// Registers the kind while static objects are initialized. The variable exists only to run that
// call and is not read.
[[maybe_unused]] const bool kUsbHostKind =
    RegisterPciFunctionKind({"usb_host", 2, ReadUsbHostFunction, ApplyUsbHostFunction, InstallUsbConsoles});

}  // namespace

}  // namespace emu

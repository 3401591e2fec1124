/*
 * Models a platform's USB stack service: device counts, a replaceable device list, a call made
 * before enumeration, and data blocks through which USB preparation code shares its controller
 * records. A configuration is read from the machine description or passed in directly, and
 * AddUsbStack turns it into one UsbStack per machine and installs its protocols. Members without
 * an interface pointer find that object through a machine slot. Devices queued beforehand appear
 * on the before-enumeration call. The preparation-done event and the SMI handler each take a JSON
 * snapshot of the prepared records.
 */
#include "emulator/usb/usb_stack.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/usb/usb_device.h"
#include "emulator/usb/usb_host_controller.h"
#include "emulator/usb/usb_keyboard.h"
#include "emulator/platform/smm.h"
#include "uefi/vendor_guids.h"

namespace emu {
namespace {

constexpr const char *kService = "usb_stack";

// The members without an interface pointer reach the stack through the current machine.
struct UsbStackSlot {
  UsbStack *stack = nullptr;
};

// Gives nullptr until AddUsbStack has filled the slot, and callers then answer EFI_NOT_READY.
UsbStack *Current() { return M().Ext<UsbStackSlot>().stack; }

// Ends a call in both logs: the platform call record gets the status name, and the trace gets the
// status with the optional detail.
EFI_STATUS Recorded(Call &call, const char *member, const std::string &args, EFI_STATUS status,
                    const std::string &detail = "") {
  RecordPlatformCall(M(), kService, member, args, StatusName(status));
  return call.Ret(status, detail);
}

EFI_STATUS EFIAPI CountsGet(DEVICE_CONNECTION_LIST_PROTOCOL *This, DEVICE_CONNECTION_COUNTS *Counts) {
  const std::string args = Args({M().Sym(This), M().Sym(Counts)});
  Call call(TraceKind::kProtocol, "DeviceConnectionList.CountsGet", args);
  if (This == nullptr || Counts == nullptr) return Recorded(call, "CountsGet", args, EFI_INVALID_PARAMETER);
  // The cast needs `protocol` at the very start of UsbStack.
  auto &d = *reinterpret_cast<UsbStack *>(This);
  d.countsCalls++;
  // A configured error status is returned before `Counts` is written, so the caller's buffer stays
  // untouched. The call is still counted.
  if (EFI_ERROR(d.config.countsStatus)) return Recorded(call, "CountsGet", args, d.config.countsStatus);
  *Counts = d.config.counts;
  return Recorded(call, "CountsGet", args, EFI_SUCCESS,
                  std::to_string(Counts->Count0) + " " + std::to_string(Counts->Count1) + " " +
                      std::to_string(Counts->Count3));
}

// Devices waiting for the before-enumeration call (AddLateUsbDevice).
struct LateUsbDevice {
  UsbHostController *controller = nullptr;
  std::vector<uint8_t> hubRoute;
  UsbDeviceConfig config;
};
struct LateUsbDevices {
  std::vector<LateUsbDevice> waiting;
};

// Attaches the late devices and connects each controller they are on, so that the USB bus
// driver makes them and the class drivers above it start.
void BringUpLateDevices(Machine &m) {
  std::vector<LateUsbDevice> late;
  // Swapping empties the waiting list before any driver runs, so a repeated or nested call does
  // not attach the same devices twice.
  late.swap(m.Ext<LateUsbDevices>().waiting);
  std::vector<UsbHostController *> controllers;
  // Everything is attached before anything is connected, and each controller is listed once. Two
  // late devices on one controller lead to two attachments and a single connect pass.
  for (const LateUsbDevice &l : late) {
    AttachUsbDevice(*l.controller, l.hubRoute, l.config);
    if (std::find(controllers.begin(), controllers.end(), l.controller) == controllers.end())
      controllers.push_back(l.controller);
  }
  // Only a PCI record that has a handle and is still in the live list is connected, as older
  // records of the same function may remain. The recursive connect with a NULL remaining path lets
  // the bus driver create the new devices and then starts the class drivers on them.
  for (UsbHostController *hc : controllers)
    for (const auto &d : PciModelOf(m).records)
      if (d->def == hc->pci && d->handle != nullptr && std::find(PciModelOf(m).live.begin(), PciModelOf(m).live.end(),
                                                                  d.get()) != PciModelOf(m).live.end())
        m.BootServices()->ConnectController(d->handle, nullptr, nullptr, TRUE);
}

EFI_STATUS EFIAPI BeforeEnumeration(VOID) {
  Call call(TraceKind::kProtocol, "DeviceConnectionList.BeforeEnumeration", "");
  UsbStack *d = Current();
  if (d == nullptr) return call.Ret(EFI_NOT_READY);
  d->beforeEnumerationCalls++;
  // Counted now, because BringUpLateDevices empties the list and the count is needed for the trace
  // detail.
  const size_t late = d->machine->Ext<LateUsbDevices>().waiting.size();
  BringUpLateDevices(*d->machine);
  // The callback runs after the late devices are connected, so it can already see them.
  if (d->onBeforeEnumeration) d->onBeforeEnumeration();
  return Recorded(call, "BeforeEnumeration", "", EFI_SUCCESS, late == 0 ? "" : std::to_string(late) + " late devices");
}

// Read: a NULL List reports the count; otherwise *Count is the room of List in entries (too
// little: EFI_BUFFER_TOO_SMALL with the count needed). Write: *Count entries of List replace the
// current list.
EFI_STATUS EFIAPI DeviceList(VOID *List, UINT8 *Count, BOOLEAN Read) {
  // Built before the work, so the log shows the count the caller passed in even when a read
  // overwrites it.
  const std::string args = Args({List == nullptr ? "NULL" : "list", Count ? std::to_string(*Count) : "NULL",
                                 Read ? "TRUE" : "FALSE"});
  Call call(TraceKind::kProtocol, "DeviceConnectionList.DeviceList", args);
  UsbStack *d = Current();
  if (d == nullptr) return call.Ret(EFI_NOT_READY);
  if (Count == nullptr) return Recorded(call, "DeviceList", args, EFI_INVALID_PARAMETER);
  auto *bytes = static_cast<uint8_t *>(List);
  const size_t n = d->config.list.size();
  if (Read) {
    d->listReads++;
    // With three entries stored and room for two, nothing is copied, *Count becomes 3 and the
    // caller can retry with a larger buffer.
    if (bytes != nullptr && *Count < n) {
      *Count = static_cast<UINT8>(n);
      return Recorded(call, "DeviceList", args, EFI_BUFFER_TOO_SMALL);
    }
    if (bytes != nullptr)
      for (size_t i = 0; i < n; i++)
        std::memcpy(bytes + i * DEVICE_CONNECTION_LIST_ENTRY_SIZE, d->config.list[i].data(),
                    DEVICE_CONNECTION_LIST_ENTRY_SIZE);
    *Count = static_cast<UINT8>(n);
    return Recorded(call, "DeviceList", args, EFI_SUCCESS, std::to_string(n));
  }
  // A NULL list is accepted only together with a count of 0, which empties the current list.
  if (bytes == nullptr && *Count != 0) return Recorded(call, "DeviceList", args, EFI_INVALID_PARAMETER);
  d->listWrites++;
  // The new list is built completely before it replaces the old one. A UINT8 count limits it to
  // 255 entries, the same limit AddUsbStack enforces, so the casts back to UINT8 in the read path
  // lose nothing.
  std::vector<DeviceListEntry> next(*Count);
  for (size_t i = 0; i < next.size(); i++)
    std::memcpy(next[i].data(), bytes + i * DEVICE_CONNECTION_LIST_ENTRY_SIZE, DEVICE_CONNECTION_LIST_ENTRY_SIZE);
  // `replaced` keeps a copy of each written list in order, and the copy has to be made before
  // `next` is moved from.
  d->replaced.push_back(next);
  d->config.list = std::move(next);
  return Recorded(call, "DeviceList", args, EFI_SUCCESS);
}

VOID EFIAPI PreparationDone(EFI_EVENT, VOID *Context) {
  auto *d = static_cast<UsbStack *>(Context);
  d->preparationDoneSignals++;
  RecordPlatformCall(*d->machine, kService, "PreparationDone", "", "");
  // The snapshot is taken at the moment of the signal, before the callback can change anything.
  // Now() is divided by 1000 to give microseconds.
  if (d->config.preparation) {
    d->preparation = UsbPreparationState(*d);
    d->preparation["done_virtual_us"] = d->machine->Ev().Now() / 1000;
  }
  if (d->onPreparationDone) d->onPreparationDone();
}

// Reads a little-endian value: the bytes 0x86 0x80 give 0x8086.
uint16_t U16At(const DeviceListEntry &e, size_t at) { return static_cast<uint16_t>(e[at] | (e[at + 1] << 8)); }

// The ids and the three interface codes are wildcards when their bits are all ones, but the port
// is a wildcard when it is 0. The entry FF FF FF FF 08 06 50 00 admits a stick with any ids on any
// port, while a last byte of 03 would restrict it to port 3.
bool EntryAdmits(const DeviceListEntry &e, const UsbDeviceConfig &dev) {
  const uint16_t vendor = U16At(e, 0), product = U16At(e, 2);
  return (vendor == 0xFFFF || vendor == dev.vendorId) && (product == 0xFFFF || product == dev.productId) &&
         (e[4] == 0xFF || e[4] == dev.interfaceClass) && (e[5] == 0xFF || e[5] == dev.interfaceSubClass) &&
         (e[6] == 0xFF || e[6] == dev.interfaceProtocol) && (e[7] == 0 || e[7] == dev.port);
}

// An entry of zero bytes is an empty slot. Without this test its zero ids would be compared as
// real values.
bool EntryUsed(const DeviceListEntry &e) {
  return std::any_of(e.begin(), e.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

// One matching entry is enough. A list that is empty or holds only empty slots restricts nothing
// and admits the device, but once one slot is used, a device that matches none is refused.
bool DeviceListAdmits(const std::vector<DeviceListEntry> &list, const UsbDeviceConfig &device) {
  bool anyUsed = false;
  for (const DeviceListEntry &e : list) {
    if (!EntryUsed(e)) continue;
    anyUsed = true;
    if (EntryAdmits(e, device)) return true;
  }
  return !anyUsed;
}

// ---- Description section "platform.usb_stack" ---------------------------------------------------

namespace {

template <size_t N>
std::array<uint8_t, N> ReadRecord(const desc::Node &n) {
  const std::vector<uint8_t> bytes = n.Hex();
  // The length must be exact, because the copy below takes N bytes whatever the input held.
  if (bytes.size() != N)
    n.Fail("a record of " + std::to_string(N) + " bytes, not " + std::to_string(bytes.size()));
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

UsbStackConfig ReadUsbStackSection(const desc::Node &n, const desc::MachineDescription &) {
  static const std::vector<const char *> kPreparationFields = {
      "xhci", "ehci", "behind_bridges", "xhci_one_block", "ehci_one_block", "dma_map", "smm_legacy", "smi_command",
      "smm_ready", "boot_services_memory"};
  std::vector<const char *> fields = {"counts", "counts_status", "device_list", "connection_state"};
  fields.insert(fields.end(), kPreparationFields.begin(), kPreparationFields.end());
  n.OnlyFields(fields);
  UsbStackConfig c;
  // Naming any one of these fields turns preparation on, even with the value false. Fields left
  // out keep the defaults of UsbPreparationConfig.
  for (const char *f : kPreparationFields)
    if (n.Has(f)) c.preparation = UsbPreparationConfig{};
  if (c.preparation) {
    UsbPreparationConfig &p = *c.preparation;
    p.xhci = n.BoolOr("xhci", p.xhci);
    p.ehci = n.BoolOr("ehci", p.ehci);
    p.behindBridges = n.BoolOr("behind_bridges", p.behindBridges);
    p.xhciOneBlock = n.BoolOr("xhci_one_block", p.xhciOneBlock);
    p.ehciOneBlock = n.BoolOr("ehci_one_block", p.ehciOneBlock);
    p.dmaMap = n.BoolOr("dma_map", p.dmaMap);
    p.smmLegacy = n.BoolOr("smm_legacy", p.smmLegacy);
    p.smiCommand = static_cast<uint8_t>(n.UintOr("smi_command", p.smiCommand, 0xFF));
    p.smmReady = n.BoolOr("smm_ready", p.smmReady);
    p.bootServicesMemory = n.BoolOr("boot_services_memory", p.bootServicesMemory);
  }
  if (n.Has("counts")) {
    const auto counts = ReadRecord<sizeof(DEVICE_CONNECTION_COUNTS)>(n.Field("counts"));
    std::memcpy(&c.counts, counts.data(), counts.size());
  }
  if (n.Has("counts_status")) c.countsStatus = desc::ReadStatus(n.Field("counts_status"));
  if (n.Has("device_list")) {
    const desc::Node list = n.Field("device_list");
    // The protocol reports the number of entries in a UINT8, so 255 is the most it can express.
    if (list.Size() > 255) list.Fail("a device connection list holds at most 255 entries");
    for (const desc::Node &e : list.Items()) c.list.push_back(ReadRecord<DEVICE_CONNECTION_LIST_ENTRY_SIZE>(e));
  }
  if (n.Has("connection_state")) {
    const desc::Node s = n.Field("connection_state");
    s.OnlyFields({"mode", "enable"});
    // The presence of the object is what enables the service. An empty object gives mode 0 and
    // enable 1.
    c.connectionState = true;
    c.state[USB_CONNECTION_STATE_MODE] = static_cast<uint8_t>(s.UintOr("mode", 0, 0xFF));
    c.state[USB_CONNECTION_STATE_ENABLE] = static_cast<uint8_t>(s.UintOr("enable", 1, 0xFF));
  }
  return c;
}

void ApplyUsbStackSection(const UsbStackConfig &c, Machine &m, const desc::MachineDescription &) { AddUsbStack(m, c); }

// The registration happens in the initializer during static initialization. The constant itself is
// never read, hence the attribute.
[[maybe_unused]] const bool kUsbStackSection = desc::RegisterModelSection<UsbStackConfig>(
    "platform.usb_stack", desc::SectionOrder::kPlatform, ReadUsbStackSection, ApplyUsbStackSection);

}  // namespace

// Only queues the device. The hub route and port are checked when BringUpLateDevices attaches it,
// and `hc` is kept by address, so it must still exist then.
void AddLateUsbDevice(Machine &m, UsbHostController &hc, const std::vector<uint8_t> &hubRoute, const UsbDeviceConfig &cfg) {
  m.Ext<LateUsbDevices>().waiting.push_back({&hc, hubRoute, cfg});
}

UsbStack *FindUsbStack(Machine &m) { return m.Ext<UsbStackSlot>().stack; }

namespace {

// Put and Get copy bytes because an offset need not be aligned for T. The caller must keep the
// offset plus the size of T inside the block.
template <class T>
void Put(std::vector<uint8_t> &block, size_t offset, T value) {
  std::memcpy(block.data() + offset, &value, sizeof value);
}
template <class T>
T Get(const std::vector<uint8_t> &block, size_t offset) {
  T value;
  std::memcpy(&value, block.data() + offset, sizeof value);
  return value;
}

std::string HandlePathText(Machine &m, EFI_HANDLE h) {
  const auto *dp = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(core::GetInterface(m, h, gEfiDevicePathProtocolGuid));
  return dp == nullptr ? std::string() : DpText(dp);
}

// Writes the high digit first, two per byte, so 0x3C becomes "3c".
std::string HexBytes(const uint8_t *p, size_t n) {
  static const char *kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) out += {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
  return out;
}

// The xHCI model behind a controller handle, or nullptr.
XhciRegisters *XhciModelOf(Machine &m, EFI_HANDLE h) {
  const PciIoDevice *pci = PciIoDeviceOf(m, h);
  if (pci == nullptr || pci->def == nullptr) return nullptr;
  // Controllers are matched by the identity of their PCI function spec, not by vendor and device
  // id, so two identical controllers stay distinct.
  for (const auto &hc : m.Ext<UsbDrivers>().controllers)
    if (hc->pci == pci->def) return hc->xhci.get();
  return nullptr;
}

// The USB SMM code's request: it takes the request block and what the prepared records name.
nlohmann::ordered_json UsbSmmRequest(UsbStack &d) {
  // The request bytes and the records are captured together while the SMI is handled. The result
  // is both kept in `smmTaken` and returned to the handler's caller.
  nlohmann::ordered_json took;
  took["request"] = HexBytes(d.requestBuffer.data(), USB_SMM_REQUEST_SIZE);
  const nlohmann::ordered_json state = UsbPreparationState(d);
  took["xhci"] = state["xhci"];
  took["ehci"] = state["ehci"];
  d.smmTaken.push_back(took);
  return took;
}

// Lays out the blocks that preparation code reads and fills. The stack data points to the host
// data, which points to the request and ready buffers. These are raw addresses into vectors, so
// none of the vectors may be resized afterwards.
void PreparationDataBuild(UsbStack &d) {
  const UsbPreparationConfig &p = *d.config.preparation;
  d.stackData.assign(USB_STACK_DATA_SIZE, 0);
  d.hostData.assign(USB_HOST_DATA_SIZE, 0);
  d.requestBuffer.assign(64, 0xCC);  // the SMM code's own bytes until a request is written
  d.smmBuffer.assign(16, 0);
  // Two separate words are derived from the configuration. `p.ehci` appears in both, as an allowed
  // flag here and as a controller bit below, while `p.xhci` appears only in the controller word.
  uint32_t flags = p.ehci ? USB_STACK_FLAG_EHCI_ALLOWED : 0;
  if (p.ehciOneBlock) flags |= USB_STACK_FLAG_EHCI_ONE_BLOCK;
  if (p.xhciOneBlock) flags |= USB_STACK_FLAG_XHCI_ONE_BLOCK;
  if (p.dmaMap) flags |= USB_STACK_FLAG_XHCI_DMA_MAP;
  Put<uint32_t>(d.stackData, USB_STACK_FLAGS, flags);
  Put<void *>(d.stackData, USB_STACK_HOST_DATA, d.hostData.data());
  uint32_t controllers = (p.ehci ? USB_STACK_CONTROLLERS_EHCI : 0) | (p.xhci ? USB_STACK_CONTROLLERS_XHCI : 0) |
                         (p.behindBridges ? USB_STACK_CONTROLLERS_BEHIND_BRIDGES : 0);
  Put<uint32_t>(d.stackData, USB_STACK_CONTROLLERS, controllers);
  d.stackData[USB_STACK_SMM_LEGACY] = p.smmLegacy ? 1 : 0;
  d.stackData[USB_STACK_SMI_COMMAND] = p.smiCommand;
  d.stackData[USB_STACK_SMM_READY] = p.smmReady ? 1 : 0;
  d.stackData[USB_STACK_MEMORY] = p.bootServicesMemory ? USB_STACK_MEMORY_BOOT_SERVICES : 0;
  Put<void *>(d.hostData, USB_HOST_REQUEST, d.requestBuffer.data());
  // Readiness shows up in three places that must agree: a byte in each block and this pointer,
  // which is null while SMM is not ready.
  Put<void *>(d.hostData, USB_HOST_REQUEST_READY, p.smmReady ? d.smmBuffer.data() : nullptr);
  d.hostData[USB_HOST_SMM_READY] = p.smmReady ? 1 : 0;
  // The handler keeps a reference to `d`, so the stack must live as long as the handler is
  // registered. `d.machine` has to be set before this point.
  if (p.smmLegacy)
    RegisterSmiHandler(*d.machine, p.smiCommand, "usb", [&d](Machine &, uint8_t, uint8_t) { return UsbSmmRequest(d); });
}

}  // namespace

// Follows the pointers the preparation code stored in the host data and describes the records it
// finds. Both arrays are created first, so callers can index them even when no preparation was
// configured.
nlohmann::ordered_json UsbPreparationState(UsbStack &d) {
  nlohmann::ordered_json out;
  out["xhci"] = nlohmann::ordered_json::array();
  out["ehci"] = nlohmann::ordered_json::array();
  if (d.hostData.empty()) return out;
  Machine &m = *d.machine;
  out["flags"] = Get<uint32_t>(d.stackData, USB_STACK_FLAGS);
  const auto *xhciArea = Get<VOID **>(d.hostData, USB_HOST_XHCI_AREA);
  // The count comes from memory that other code writes, so at most 50 slots are visited. Null
  // slots are skipped, which means the array can be shorter than the count.
  const uint32_t xhciCount = std::min<uint32_t>(Get<uint32_t>(d.hostData, USB_HOST_XHCI_COUNT), 50);
  for (uint32_t i = 0; xhciArea != nullptr && i < xhciCount; i++) {
    const auto *r = static_cast<const USB_XHCI_RECORD *>(xhciArea[i]);
    if (r == nullptr) continue;
    nlohmann::ordered_json x;
    x["path"] = HandlePathText(m, r->Controller);
    x["vendor_id"] = r->VendorId;
    x["device_id"] = r->DeviceId;
    x["cap_length"] = r->CapLength;
    x["hci_version"] = r->HciVersion;
    x["hcs_params"] = {r->HcsParams1, r->HcsParams2, r->HcsParams3};
    x["hcc_params"] = {r->HccParams1, r->HccParams2};
    x["page_size"] = r->PageSize;
    x["context_size"] = r->ContextSize;
    x["legacy_offset"] = r->LegacySupportOffset;
    x["debug_offset"] = r->DebugOffset;
    x["usb3x_protocols"] = r->ProtocolCount;
    x["pages"] = r->MemoryPages;
    x["base"] = r->MemoryBase;
    x["device_address"] = r->MemoryDeviceAddress;
    x["mapped"] = r->Mapping != nullptr;
    x["scratchpad_array"] = r->ScratchpadArray;
    // Unlike the record fields above, these two registers are read from the controller model at
    // the time of the snapshot, so they show its current legacy support state. The value is null
    // when no model is found or it has no legacy capability.
    if (const XhciRegisters *model = XhciModelOf(m, r->Controller); model && model->LegacyOffset() != 0)
      x["legacy"] = {{"capability", model->Dword(model->LegacyOffset())},
                     {"control_status", model->Dword(model->LegacyOffset() + 4)}};
    else
      x["legacy"] = nullptr;
    out["xhci"].push_back(x);
  }
  const auto *ehciArea = Get<VOID **>(d.hostData, USB_HOST_EHCI_AREA);
  const uint32_t ehciCount = std::min<uint32_t>(Get<uint32_t>(d.hostData, USB_HOST_EHCI_COUNT), 50);
  for (uint32_t i = 0; ehciArea != nullptr && i < ehciCount; i++) {
    const auto *r = static_cast<const USB_EHCI_RECORD *>(ehciArea[i]);
    if (r == nullptr) continue;
    // The record is copied whole and its fields go into locals, so the JSON initializer binds to
    // ordinary variables rather than to fields inside the record.
    USB_EHCI_RECORD e;
    std::memcpy(&e, r, sizeof e);
    const uint16_t vendor = e.VendorId, device = e.DeviceId;
    const uint64_t buffer = e.Buffer;
    out["ehci"].push_back({{"path", HandlePathText(m, e.Controller)}, {"vendor_id", vendor}, {"device_id", device},
                           {"buffer", buffer}});
  }
  return out;
}

// Checks come first and throw before anything is created. The object is then made by the machine,
// which gives it a fixed address for the protocols, the event and the SMI handler to refer to.
UsbStack *AddUsbStack(Machine &m, UsbStackConfig cfg) {
  auto &slot = m.Ext<UsbStackSlot>();
  if (slot.stack != nullptr) throw std::logic_error("a machine has one USB stack");
  if (cfg.list.size() > 255) throw std::invalid_argument("a device connection list holds at most 255 entries");
  auto *d = m.Make<UsbStack>();
  d->machine = &m;
  d->config = std::move(cfg);
  // With preparation configured, the data block built here replaces any `usbStackData` pointer the
  // caller supplied. This must precede the copy into the protocol below.
  if (d->config.preparation) {
    PreparationDataBuild(*d);
    d->config.usbStackData = d->stackData.data();
  }
  d->protocol.UsbStackData = d->config.usbStackData;
  d->protocol.CountsGet = CountsGet;
  d->protocol.BeforeEnumeration = BeforeEnumeration;
  d->protocol.DeviceList = DeviceList;
  // Filled before the install, because BeforeEnumeration and DeviceList find the stack only
  // through this slot.
  slot.stack = d;
  if (EFI_ERROR(m.Install(&d->handle, gDeviceConnectionListProtocolGuid, &d->protocol)))
    throw std::runtime_error("installing the device connection list service failed");
  if (d->config.connectionState) {
    // Points into the stack's own copy of the configuration, which is why it is set after `cfg`
    // has been moved in.
    d->connectionState.State = d->config.state.data();
    if (EFI_ERROR(m.Install(&d->handle, gUsbConnectionStateProtocolGuid, &d->connectionState)))
      throw std::runtime_error("installing the USB connection state service failed");
  }
  // The event joins a group by its GUID, so signalling any event of that group runs
  // PreparationDone with `d` as its context.
  if (EFI_ERROR(m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PreparationDone, d,
                                                &gUsbPrepDoneEventGuid, &d->preparationDoneEvent)))
    throw std::runtime_error("joining the USB preparation done group failed");
  return d;
}

}  // namespace emu

/*
 * Implements a device connection list service: firmware fetches a block of counts, announces that
 * enumeration is about to start, and reads or replaces a list of fixed-size entries. The state
 * lives in one model per machine, filled from the "platform.usb_stack" section or by a direct
 * call. CountsGet reaches the model through its interface pointer, while the other two functions
 * go through a slot attached to the current machine. Calls and replaced lists are recorded in the
 * model.
 */
#include "emulator/platform/device_connection_list.h"

#include <array>
#include <cstring>
#include <string>
#include <stdexcept>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

// The members without an interface pointer reach the model through the current machine.
struct DeviceConnectionListSlot {
  // Stays null until AddDeviceConnectionList runs; the functions that depend on it return
  // EFI_NOT_READY until then.
  DeviceConnectionListModel *model = nullptr;
};

DeviceConnectionListModel *Current() { return M().Ext<DeviceConnectionListSlot>().model; }

EFI_STATUS EFIAPI CountsGet(DEVICE_CONNECTION_LIST_PROTOCOL *This, DEVICE_CONNECTION_COUNTS *Counts) {
  Call call(TraceKind::kProtocol, "DeviceConnectionList.CountsGet", Args({M().Sym(This), M().Sym(Counts)}));
  if (This == nullptr || Counts == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // Relies on the protocol lying at the very start of the model.
  auto &d = *reinterpret_cast<DeviceConnectionListModel *>(This);
  d.countsCalls++;
  // Only error codes stop here and leave the caller's buffer untouched. A configured warning
  // status still fills in the counts and is then returned.
  if (EFI_ERROR(d.config.countsStatus)) return call.Ret(d.config.countsStatus);
  *Counts = d.config.counts;
  return call.Ret(d.config.countsStatus, std::to_string(Counts->Count0) + " " + std::to_string(Counts->Count1) +
                                             " " + std::to_string(Counts->Count3));
}

EFI_STATUS EFIAPI BeforeEnumeration(VOID) {
  Call call(TraceKind::kProtocol, "DeviceConnectionList.BeforeEnumeration", "");
  DeviceConnectionListModel *d = Current();
  if (d == nullptr) return call.Ret(EFI_NOT_READY);
  d->beforeEnumerationCalls++;
  // The callback is optional and runs to completion before firmware gets its answer, so changes it
  // makes are visible to the next list read.
  if (d->onBeforeEnumeration) d->onBeforeEnumeration();
  return call.Ret(EFI_SUCCESS);
}

// `Read` selects the direction: TRUE copies the model's list out, FALSE replaces it with the
// caller's entries. Entries are packed back to back in `List`.
EFI_STATUS EFIAPI DeviceList(VOID *List, UINT8 *Count, BOOLEAN Read) {
  Call call(TraceKind::kProtocol, "DeviceConnectionList.DeviceList",
            Args({M().Sym(List), Count ? std::to_string(*Count) : "NULL", Read ? "TRUE" : "FALSE"}));
  DeviceConnectionListModel *d = Current();
  if (d == nullptr) return call.Ret(EFI_NOT_READY);
  if (Count == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  auto *bytes = static_cast<uint8_t *>(List);
  if (Read) {
    d->listReads++;
    const size_t n = d->config.list.size();
    // A null `List` is accepted on a read and yields just the number of entries.
    if (bytes != nullptr)
      for (size_t i = 0; i < n; i++) std::memcpy(bytes + i * DEVICE_CONNECTION_LIST_ENTRY_SIZE, d->config.list[i].data(),
                                                 DEVICE_CONNECTION_LIST_ENTRY_SIZE);
    *Count = static_cast<UINT8>(n);
    return call.Ret(EFI_SUCCESS, std::to_string(n));
  }
  // A null `List` with a count of 0 is a valid write that empties the list.
  if (bytes == nullptr && *Count != 0) return call.Ret(EFI_INVALID_PARAMETER);
  d->listWrites++;
  std::vector<DeviceListEntry> next(*Count);
  for (size_t i = 0; i < next.size(); i++)
    std::memcpy(next[i].data(), bytes + i * DEVICE_CONNECTION_LIST_ENTRY_SIZE, DEVICE_CONNECTION_LIST_ENTRY_SIZE);
  // The history takes a copy first, because the move on the next line leaves `next` without its
  // entries. `replaced` therefore holds each written list in order, the last one equal to the
  // current list.
  d->replaced.push_back(next);
  d->config.list = std::move(next);
  return call.Ret(EFI_SUCCESS);
}

}  // namespace

// ---- Description section "platform.usb_stack" ---------------------------------------------------

namespace {

// A 16-byte record written as hexadecimal digits.
template <size_t N>
std::array<uint8_t, N> ReadRecord(const desc::Node &n) {
  // The length must match exactly: a shorter or longer record fails at its node in the description
  // instead of being padded or cut.
  const std::vector<uint8_t> bytes = n.Hex();
  if (bytes.size() != N)
    n.Fail("a record of " + std::to_string(N) + " bytes, not " + std::to_string(bytes.size()));
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

DeviceConnectionListConfig ReadUsbStackSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"counts", "counts_status", "device_list"});
  DeviceConnectionListConfig c;
  // Each field is optional; one left out keeps the default of the config structure.
  if (n.Has("counts")) {
    const auto counts = ReadRecord<sizeof(DEVICE_CONNECTION_COUNTS)>(n.Field("counts"));
    std::memcpy(&c.counts, counts.data(), counts.size());
  }
  if (n.Has("counts_status")) c.countsStatus = desc::ReadStatus(n.Field("counts_status"));
  if (n.Has("device_list")) {
    const desc::Node list = n.Field("device_list");
    // The protocol reports the number of entries in a UINT8, so 256 entries would be reported as
    // 0.
    if (list.Size() > 255) list.Fail("a device connection list holds at most 255 entries");
    for (const desc::Node &e : list.Items()) c.list.push_back(ReadRecord<DEVICE_CONNECTION_LIST_ENTRY_SIZE>(e));
  }
  return c;
}

void ApplyUsbStackSection(const DeviceConnectionListConfig &c, Machine &m, const desc::MachineDescription &) {
  AddDeviceConnectionList(m, c);
}

[[maybe_unused]] const bool kUsbStackSection = desc::RegisterModelSection<DeviceConnectionListConfig>(
    "platform.usb_stack", desc::SectionOrder::kPlatform, ReadUsbStackSection, ApplyUsbStackSection);

}  // namespace

DeviceConnectionListModel *AddDeviceConnectionList(Machine &m, DeviceConnectionListConfig cfg) {
  auto &slot = m.Ext<DeviceConnectionListSlot>();
  // The slot can hold one model, and a second would take over the calls that carry no interface
  // pointer.
  if (slot.model != nullptr) throw std::logic_error("a machine has one device connection list service");
  // Repeats the section reader's limit for callers that build the config in code.
  if (cfg.list.size() > 255) throw std::invalid_argument("a device connection list holds at most 255 entries");
  auto *d = m.Make<DeviceConnectionListModel>();
  d->machine = &m;
  d->config = std::move(cfg);
  // Taken from the model's config, since `cfg` has already been moved from.
  d->protocol.UsbStackData = d->config.usbStackData;
  d->protocol.CountsGet = CountsGet;
  d->protocol.BeforeEnumeration = BeforeEnumeration;
  d->protocol.DeviceList = DeviceList;
  // Filled before the install, so the functions that look up the slot work as soon as firmware can
  // find the protocol.
  slot.model = d;
  if (EFI_ERROR(m.Install(&d->handle, gDeviceConnectionListProtocolGuid, &d->protocol)))
    throw std::runtime_error("installing the device connection list service failed");
  return d;
}

}  // namespace emu

// The USB stack: its device connection list service, its connection state, the devices its list
// lets the bus driver make, and the done group it joins.
#include <cstring>
#include <vector>

#include "emulator/pci_machine.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/usb/usb_stack.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/protocol/platform_setup.h"
#include "uefi/vendor_guids.h"

namespace {

// Drives the USB stack through the protocols it installs and checks both the answers and their
// effect on the devices the bus driver makes. ListProtocol fetches the device list service from a
// machine and Entry builds one filter entry for it. The list is consulted when the bus driver
// starts on a host controller, so tests set or replace it before connecting, and disconnect first
// if the driver already runs. The stack object returned by AddUsbStack exposes callbacks, replaced
// lists and signal counts that the tests compare with the protocol calls.
DEVICE_CONNECTION_LIST_PROTOCOL *ListProtocol(emu::Machine &m) {
  VOID *iface = nullptr;
  EXPECT_EQ(m.BootServices()->LocateProtocol(&gDeviceConnectionListProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  return static_cast<DEVICE_CONNECTION_LIST_PROTOCOL *>(iface);
}

// Vendor and product are stored low byte first: 0x046D becomes 6D 04. In the cases below 0xFFFF,
// 0xFF and port 0 match anything.
emu::DeviceListEntry Entry(uint16_t vendor, uint16_t product, uint8_t cls, uint8_t sub, uint8_t proto, uint8_t port) {
  return {static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product),
          static_cast<uint8_t>(product >> 8), cls, sub, proto, port};
}

TEST(UsbStack, CountsPlatformCallAndTheDeviceList) {
  emu::Machine m;
  emu::UsbStackConfig cfg;
  cfg.counts.Count0 = 2;
  cfg.counts.Count3 = 5;
  // Entries marked 1 and 2 in their first byte, so the reads below can tell which one landed
  // where.
  cfg.list = {emu::DeviceListEntry{1}, emu::DeviceListEntry{2}};
  int calls = 0;
  emu::UsbStack *d = emu::AddUsbStack(m, cfg);
  d->onBeforeEnumeration = [&] { calls++; };
  // A machine takes one stack; the second attempt throws and leaves the first in place.
  EXPECT_THROW(emu::AddUsbStack(m, {}), std::logic_error);
  EXPECT_EQ(emu::FindUsbStack(m), d);

  DEVICE_CONNECTION_LIST_PROTOCOL *p = ListProtocol(m);
  DEVICE_CONNECTION_COUNTS counts{};
  EXPECT_EQ(p->CountsGet(p, &counts), EFI_SUCCESS);
  EXPECT_EQ(counts.Count0, 2);
  EXPECT_EQ(counts.Count3, 5);
  EXPECT_EQ(p->CountsGet(p, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->BeforeEnumeration(), EFI_SUCCESS);
  EXPECT_EQ(calls, 1);

  // Count only, a buffer too small, then the entries, then a replacement that a later read returns.
  UINT8 count = 0;
  EXPECT_EQ(p->DeviceList(nullptr, &count, TRUE), EFI_SUCCESS);
  EXPECT_EQ(count, 2);
  std::vector<uint8_t> buffer(3 * DEVICE_CONNECTION_LIST_ENTRY_SIZE, 0xEE);
  // On input count is the buffer's capacity in entries. Room for 1 of 2 fails, reports 2 and
  // writes nothing.
  count = 1;
  EXPECT_EQ(p->DeviceList(buffer.data(), &count, TRUE), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(buffer[0], 0xEE);
  // Relies on count being 2 from the failed call, which now serves as the capacity.
  EXPECT_EQ(p->DeviceList(buffer.data(), &count, TRUE), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[DEVICE_CONNECTION_LIST_ENTRY_SIZE], 2);
  // The buffer has room for three entries, and the third keeps its fill because only two were
  // copied.
  EXPECT_EQ(buffer[2 * DEVICE_CONNECTION_LIST_ENTRY_SIZE], 0xEE);
  std::vector<uint8_t> next(DEVICE_CONNECTION_LIST_ENTRY_SIZE, 9);
  count = 1;
  // FALSE turns the call into a write: one entry from next replaces the whole list of two.
  EXPECT_EQ(p->DeviceList(next.data(), &count, FALSE), EFI_SUCCESS);
  count = 0;
  EXPECT_EQ(p->DeviceList(nullptr, &count, TRUE), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(d->replaced.size(), 1u);
  // First replacement, first entry, byte 15: the bytes past the eight that Entry fills are kept as
  // well.
  EXPECT_EQ(d->replaced[0][0][15], 9);
  count = 1;
  EXPECT_EQ(p->DeviceList(nullptr, &count, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->DeviceList(nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);

  // Every call is a platform call of the stack.
  size_t recorded = 0;
  for (const emu::PlatformCall &c : emu::PlatformCalls(m))
    if (c.service == "usb_stack") recorded++;
  // Two CountsGet, one BeforeEnumeration and seven DeviceList calls; the failed ones count too.
  // Adding a protocol call above changes this number.
  EXPECT_EQ(recorded, 10u);
}

// The first machine is left unconfigured and must lack the protocol, which shows that the second
// one has it through connectionState.
TEST(UsbStack, ConnectionStateOnlyWhenConfigured) {
  {
    emu::Machine m;
    emu::AddUsbStack(m);
    VOID *iface = nullptr;
    EXPECT_EQ(m.BootServices()->LocateProtocol(&gUsbConnectionStateProtocolGuid, nullptr, &iface), EFI_NOT_FOUND);
  }
  emu::Machine m;
  emu::UsbStackConfig cfg;
  cfg.connectionState = true;
  cfg.state[USB_CONNECTION_STATE_MODE] = 2;
  cfg.state[USB_CONNECTION_STATE_ENABLE] = 1;
  emu::UsbStack *d = emu::AddUsbStack(m, cfg);
  VOID *iface = nullptr;
  ASSERT_EQ(m.BootServices()->LocateProtocol(&gUsbConnectionStateProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  UINT8 *state = static_cast<USB_CONNECTION_STATE_PROTOCOL *>(iface)->State;
  EXPECT_EQ(state[USB_CONNECTION_STATE_MODE], 2);
  state[USB_CONNECTION_STATE_ENABLE] = 0;  // the live block the stack keeps
  EXPECT_EQ(d->config.state[USB_CONNECTION_STATE_ENABLE], 0);
}

TEST(UsbStack, TheDeviceListDecidesWhichDevicesTheBusDriverMakes) {
  // TwoDevices: a mass storage device (08/06/50) on port 1 and a keyboard (03/01/01) on port 2,
  // both 046D:C31C.
  struct Case {
    const char *name;
    std::vector<emu::DeviceListEntry> list;
    bool disk, keyboard;
  };
  // An all-zero entry is an unused slot. A list with nothing but unused slots filters nothing,
  // while one used entry is enough to shut out each device that no entry matches.
  const Case cases[] = {
      {"no list: every device", {}, true, true},
      {"unused slots only: every device", {emu::DeviceListEntry{}, emu::DeviceListEntry{}}, true, true},
      {"by vendor, product and class", {Entry(0x046D, 0xC31C, USB_CLASS_HID, 0xFF, 0xFF, 0)}, false, true},
      {"by vendor and product", {Entry(0x046D, 0xC31C, 0xFF, 0xFF, 0xFF, 0)}, true, true},
      {"by class", {Entry(0xFFFF, 0xFFFF, USB_CLASS_MASS_STORAGE, 0xFF, 0xFF, 0)}, true, false},
      {"by port", {Entry(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 1)}, true, false},
      {"unused slot beside an entry", {emu::DeviceListEntry{}, Entry(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 2)}, false, true},
      {"no entry matches", {Entry(0x1234, 0xFFFF, 0xFF, 0xFF, 0xFF, 0)}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a machine of its own, since a machine takes one stack and the list must be
    // set before the bus driver starts.
    PciMachine pm;
    emu::UsbHostController *hc = emu::AddUsbHostController(pm.m, TwoDevices());
    emu::UsbStackConfig cfg;
    cfg.list = c.list;
    emu::AddUsbStack(pm.m, cfg);
    ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
    // Connecting the root makes the PCI handles; this second connect, on the USB controller, makes
    // the USB devices.
    pm.Connect(emu::FindPciIoDevice(pm.m, 0, 0x14, 0)->handle);
    EXPECT_EQ(emu::FindUsbDevice(*hc, 1) != nullptr, c.disk);
    EXPECT_EQ(emu::FindUsbDevice(*hc, 2) != nullptr, c.keyboard);
  }
}

TEST(UsbStack, AReplacedListTakesEffectAtTheNextStart) {
  PciMachine pm;
  emu::UsbHostController *hc = emu::AddUsbHostController(pm.m, TwoDevices());
  emu::UsbStack *stack = emu::AddUsbStack(pm.m);
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_HANDLE usb = emu::FindPciIoDevice(pm.m, 0, 0x14, 0)->handle;
  DEVICE_CONNECTION_LIST_PROTOCOL *p = ListProtocol(pm.m);
  emu::DeviceListEntry keyboardOnly = Entry(0xFFFF, 0xFFFF, USB_CLASS_HID, 0xFF, 0xFF, 0);
  UINT8 count = 1;
  // Possible at this point because connecting the root has not yet made any USB device.
  ASSERT_EQ(p->DeviceList(keyboardOnly.data(), &count, FALSE), EFI_SUCCESS);
  ASSERT_EQ(pm.Connect(usb), EFI_SUCCESS);
  EXPECT_EQ(emu::FindUsbDevice(*hc, 1), nullptr);
  EXPECT_NE(emu::FindUsbDevice(*hc, 2), nullptr);
  // The full list back (with the spare slot a saved copy carries), a disconnect and a connect.
  std::vector<uint8_t> restored(DEVICE_CONNECTION_LIST_ENTRY_SIZE, 0);
  count = 1;
  ASSERT_EQ(p->DeviceList(restored.data(), &count, FALSE), EFI_SUCCESS);
  // Without the stop the running driver would keep the devices chosen under the keyboard-only
  // list.
  ASSERT_EQ(pm.Bs()->DisconnectController(usb, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(pm.Connect(usb), EFI_SUCCESS);
  EXPECT_NE(emu::FindUsbDevice(*hc, 1), nullptr);
  EXPECT_EQ(stack->replaced.size(), 2u);
}

// CreateEventEx demands a notify function for EVT_NOTIFY_SIGNAL, even where the test has no use
// for the call.
VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

TEST(UsbStack, JoinsThePreparationDoneGroup) {
  emu::Machine m;
  emu::UsbStack *d = emu::AddUsbStack(m);
  int seen = 0;
  d->onPreparationDone = [&] { seen++; };
  EFI_EVENT e = nullptr;
  // Signalling one event of a group signals the group's other events, so the test reaches the
  // stack's own event without having its handle.
  ASSERT_EQ(m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &gUsbPrepDoneEventGuid, &e),
            EFI_SUCCESS);
  ASSERT_EQ(m.BootServices()->SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(d->preparationDoneSignals, 1u);
  EXPECT_EQ(seen, 1);
  // The group signal must also show up among the platform calls, under the member name
  // PreparationDone.
  bool recorded = false;
  for (const emu::PlatformCall &c : emu::PlatformCalls(m))
    recorded = recorded || (c.service == "usb_stack" && c.member == "PreparationDone");
  EXPECT_TRUE(recorded);
}

}  // namespace

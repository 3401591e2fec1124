// The platform's USB stack driver as the boot device selection sees it:
//
// - DeviceConnectionListProtocol: the device counts record, the platform call made before boot
//   device enumeration, the device list that can be read and replaced, and the pointer to the
//   stack's shared data (its first member);
// - UsbConnectionStateProtocol (when configured): a pointer to the stack's state block;
// - its part in the USB bus driver: a device is made only when the current device list admits it;
// - a member of the USB preparation done group: each signal is recorded.
//
// Device list entries (16 bytes, little-endian): vendor ID (0-1, 0xFFFF any), product ID (2-3,
// 0xFFFF any), interface class, subclass and protocol (4, 5, 6; 0xFF any), port (7, 0 any),
// bytes 8-15 reserved. An all-zero entry is an unused slot; a list without used entries admits
// every device. Every call is recorded in the platform calls as service "usb_stack".
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "uefi/uefi.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/protocol/platform_setup.h"

namespace emu {

class Machine;
struct UsbDeviceConfig;
struct UsbHostController;

using DeviceListEntry = std::array<uint8_t, DEVICE_CONNECTION_LIST_ENTRY_SIZE>;

// Bytes of the state block UsbConnectionStateProtocol points to.
inline constexpr size_t kUsbConnectionStateSize = 64;

// The stack's shared data for the USB host controller preparation: the USB stack data and its
// host controller data (uefi/protocol/device_connection_list.h), which UsbStackData then points
// to, and the stack's SMM code, which takes the prepared data on its software SMI.
struct UsbPreparationConfig {
  bool xhci = true;                 // 0x6C9 bit 3
  bool ehci = true;                 // 0x6C9 bit 2 and flag bit 21
  bool behindBridges = false;       // 0x6C9 bit 10
  bool xhciOneBlock = false;        // flag bit 23
  bool ehciOneBlock = false;        // flag bit 22
  bool dmaMap = false;              // flag bit 24
  bool smmLegacy = true;            // 0x6CF
  uint8_t smiCommand = 0x43;        // 0x71A
  bool smmReady = true;             // 0x766, host data 0x10 and the pointer at 8
  bool bootServicesMemory = false;  // 0x921 bit 4
};

struct UsbStackConfig {
  DEVICE_CONNECTION_COUNTS counts{};      // what CountsGet fills in
  EFI_STATUS countsStatus = EFI_SUCCESS;  // and answers
  void *usbStackData = nullptr;           // DeviceConnectionListProtocol's first member
  std::vector<DeviceListEntry> list;      // the current device list (at most 255 entries)
  bool connectionState = false;           // install UsbConnectionStateProtocol
  std::array<uint8_t, kUsbConnectionStateSize> state{};  // its state block at the start
  std::optional<UsbPreparationConfig> preparation;  // the shared data for USB preparation
};

struct UsbStack {
  DEVICE_CONNECTION_LIST_PROTOCOL protocol{};  // first: the interface firmware sees
  USB_CONNECTION_STATE_PROTOCOL connectionState{};
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  UsbStackConfig config;                   // config.state is the live state block
  EFI_EVENT preparationDoneEvent = nullptr;
  size_t countsCalls = 0;
  size_t beforeEnumerationCalls = 0;
  size_t listReads = 0;
  size_t listWrites = 0;
  size_t preparationDoneSignals = 0;
  std::vector<std::vector<DeviceListEntry>> replaced;  // each list a write put in place, in order
  std::function<void()> onBeforeEnumeration;
  std::function<void()> onPreparationDone;
  // The shared data (with a preparation configuration): the stack data, the host controller
  // data, the request buffer the pointer at host data 0 gives and the SMM buffer at 8.
  std::vector<uint8_t> stackData, hostData, requestBuffer, smmBuffer;
  // What the preparation left, taken when the done group was signalled (see bootsim's
  // usb_preparation), and what the SMM code took on its SMIs.
  nlohmann::ordered_json preparation;
  std::vector<nlohmann::ordered_json> smmTaken;
};

// The preparation the shared data shows now: per xHCI record pointer set, per EHCI record
// pointer set (JSON, for reports and tests).
nlohmann::ordered_json UsbPreparationState(UsbStack &stack);

// Installs the protocols on a new handle and joins the done group. One per machine: the members
// that take no interface pointer find the stack through the machine.
UsbStack *AddUsbStack(Machine &m, UsbStackConfig cfg = {});
// The machine's USB stack, or nullptr.
UsbStack *FindUsbStack(Machine &m);
// A device that comes up late: it is attached to its port (behind hubRoute) when the stack's
// before-enumeration call comes, and the stack then connects its controller, as it does for a
// device that finished its slow start (a stick behind a hub that powers up late).
void AddLateUsbDevice(Machine &m, UsbHostController &hc, const std::vector<uint8_t> &hubRoute, const UsbDeviceConfig &cfg);

// Whether a device list admits a device (see the entry layout above).
bool DeviceListAdmits(const std::vector<DeviceListEntry> &list, const UsbDeviceConfig &device);

}  // namespace emu

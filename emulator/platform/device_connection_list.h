// DeviceConnectionListProtocol, the service of the platform's USB stack driver: the device
// counts record, the platform call made before boot device enumeration, the device list that
// can be read and replaced, and the pointer to the USB stack's shared data. What the counts and
// entries mean is the USB stack's; the model holds whatever the test configures and records every
// call.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/device_connection_list.h"

namespace emu {

class Machine;

using DeviceListEntry = std::array<uint8_t, DEVICE_CONNECTION_LIST_ENTRY_SIZE>;

struct DeviceConnectionListConfig {
  DEVICE_CONNECTION_COUNTS counts{};      // what CountsGet fills in
  EFI_STATUS countsStatus = EFI_SUCCESS;  // and answers
  void *usbStackData = nullptr;           // the protocol's first member
  std::vector<DeviceListEntry> list;      // the current device list (at most 255 entries)
};

struct DeviceConnectionListModel {
  DEVICE_CONNECTION_LIST_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  DeviceConnectionListConfig config;
  size_t countsCalls = 0;
  size_t beforeEnumerationCalls = 0;
  size_t listReads = 0;
  size_t listWrites = 0;
  std::vector<std::vector<DeviceListEntry>> replaced;  // each list a write put in place, in order
  std::function<void()> onBeforeEnumeration;
};

// Installs the protocol on a new handle. One per machine: the members that take no interface
// pointer find the model through the machine.
DeviceConnectionListModel *AddDeviceConnectionList(Machine &m, DeviceConnectionListConfig cfg = {});

}  // namespace emu

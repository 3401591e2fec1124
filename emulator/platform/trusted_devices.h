// The platform's trusted device driver: the trusted device data (TrustedDeviceInfoProtocol,
// installed before the boot selection driver loads or once it has installed its boot device
// selection protocol), the trusted device setup (TdsSetupProtocol), the setup-level notification
// (TdsNotifyProtocol), the enumeration gate (TdsGateProtocol), toggle devices
// (TdsToggleProtocol) and connect devices (TdsConnectProtocol, each started by the driver's own
// binding, which makes one child), a member of the TdsPhaseEventGuid group and a watcher of
// TrustedConsoleDoneGuid. Every call is recorded as a platform call of "trusted_devices". The
// HOBs and PCDs the firmware reads come from the description's guid_hobs and pcds; the two
// boolean PCDs (403, 591) default to FALSE when the description does not give them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/trusted_device.h"

namespace emu {

class Machine;

struct TrustedDevicesConfig {
  enum class InfoInstalled { kBefore, kAfter };
  std::optional<std::vector<uint8_t>> info;  // the data block (at least 13 bytes); none: no protocol
  InfoInstalled infoInstalled = InfoInstalled::kBefore;
  struct Setup {
    std::vector<uint8_t> accepts;             // trusted device values the second member says TRUE to
    std::optional<EFI_STATUS> status;         // the third member's answer; none: configures once
  };
  std::optional<Setup> setup;
  bool notify = false;
  bool gate = false;
  std::vector<DevicePath> toggleDevices;  // at most kMaxToggleDevices
  std::vector<DevicePath> connectDevices;
};

inline constexpr size_t kMaxToggleDevices = 8;

struct TrustedDevicesModel;

// Adds the driver's protocols and watchers. One per machine.
TrustedDevicesModel *AddTrustedDevices(Machine &m, const TrustedDevicesConfig &cfg);
TrustedDevicesModel *FindTrustedDevices(Machine &m);

struct TrustedDevicesModel {
  Machine *machine = nullptr;
  TrustedDevicesConfig config;
  TDS_SETUP_PROTOCOL setup{};
  TDS_NOTIFY_PROTOCOL notify{};
  TDS_TOGGLE_PROTOCOL toggles[kMaxToggleDevices]{};
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  bool configured = false;              // the third member configured the devices
  std::vector<EFI_HANDLE> toggleHandles;  // by toggle device
  std::vector<EFI_HANDLE> connectHandles;
  std::vector<EFI_HANDLE> children;       // made by the binding, by connect device (nullptr: none yet)
  std::vector<DevicePath> childPaths;
  std::vector<size_t> toggled;            // toggle devices in the order their member was called
  std::vector<uint8_t> toggleStates;      // the byte each call was given
};

// Installs TdsGateProtocol now (a gate that appears during the boot).
void TrustedDevicesGateInstall(Machine &m);

}  // namespace emu

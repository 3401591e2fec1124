// The platform's fast boot policy driver: at dispatch it fills the fast boot policy record
// (FastBootPolicyProtocol) from the configured policy and from the last-boot records of the
// previous boot ("LastBoot" and a well-formed "FastBootOption"), arms "LastBootFailed" when the
// record is usable (a launch clears it again), and installs the fast boot hooks
// (FastBootHookProtocol) when configured. The record stays the model's: the firmware writes its
// FlowActive byte and, after a BootOrder agreement, its option number.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emulator/usb/usb_stack.h"
#include "uefi/protocol/fast_boot.h"
#include "uefi/uefi.h"

namespace emu {

class Machine;

struct FastBootPolicyConfig {
  bool enable = true;
  uint8_t usbMode = FAST_BOOT_USB_FULL;
  std::vector<DeviceListEntry> usbPartialDevices;
  bool ps2 = false;
  bool serial = false;
  bool videoUefi = true;
  uint8_t storage = FAST_BOOT_STORAGE_LAST_DEVICE;
  bool checkBootOrder = true;
  bool checkLegacyDescription = false;
  bool networkRecursive = false;
  bool nvme = false;
  bool ufs = false;
  std::vector<std::pair<uint8_t, uint8_t>> skipClasses;  // (base class, subclass; 0xFF any)
  bool launchDirect = false;
  bool s4Rule = true;
  bool s4ResumeAllowed = false;
  bool hooks = true;
};

struct FastBootPolicyModel {
  FAST_BOOT_POLICY *record = nullptr;  // the interface firmware sees
  FAST_BOOT_HOOK_PROTOCOL hooks{};
  Machine *machine = nullptr;
  FastBootPolicyConfig config;
  std::vector<uint8_t> lastPath;       // the record's copy of "FastBootOption"
  std::vector<uint8_t> skipTable;
  std::vector<uint8_t> partialList;
  bool recordUsable = false;           // a usable last-boot record was found at dispatch
  std::string recordProblem;           // why not, when one was stored
  size_t beforeLaunchCalls = 0;
  size_t atHandoverCalls = 0;
};

// Adds the driver; its work is done at dispatch (the start of the run), after the variables
// are loaded. One per machine.
FastBootPolicyModel *AddFastBootPolicy(Machine &m, FastBootPolicyConfig cfg);
// The machine's model, or nullptr.
FastBootPolicyModel *FindFastBootPolicy(Machine &m);

// Checks a "LastBoot" and "FastBootOption" pair as the policy driver takes them; empty when
// usable, else the reason. A UEFI record is a well-formed path and a u32 equal to the bytes after
// it; a legacy record is a path and nothing more.
std::string FastBootRecordProblem(const std::vector<uint8_t> &lastBoot, const std::vector<uint8_t> &option);

}  // namespace emu

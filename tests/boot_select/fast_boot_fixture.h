// A machine bound for direct calls into the fast boot code, with the platform's fast boot policy
// record, hook table and state query installed as the tests ask, and readers of the fast boot
// variables.
#pragma once
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot_select/fast_boot/fast_boot_state.h"
#include "engine_fixture.h"
#include "option_fixture.h"
#include "uefi/protocol/fast_boot.h"
#include "uefi/vendor_guids.h"

namespace fastboottest {

inline constexpr uint32_t kNvBsRt = optiontest::kNvBsRt;

struct FastBootMachine : enginetest::EngineMachine {
  explicit FastBootMachine(bool bind = true) : EngineMachine(Config()) {
    if (bind) Bind();
  }
  static emu::MachineConfig Config() {
    emu::MachineConfig cfg;
    cfg.runApplications = true;
    return cfg;
  }

  // Installs a policy record (machine-owned) with fast boot on and a usable UEFI record.
  FAST_BOOT_POLICY *InstallPolicy() {
    policy = m.Make<FAST_BOOT_POLICY>();
    std::memset(policy, 0, sizeof *policy);
    policy->FastBootEnable = 1;
    policy->UefiBoot = 1;
    policy->LastBootRecordValid = 1;
    policy->LaunchDirect = 1;
    policy->StorageConnectMode = FAST_BOOT_STORAGE_NONE;
    EFI_HANDLE h = nullptr;
    m.Install(&h, gFastBootPolicyProtocolGuid, policy);
    return policy;
  }
  // Makes the policy the located one, as the fast boot step does.
  void UsePolicy() { FastBootPolicySet(policy); }
  // The recorded path, laid out as "FastBootOption", kept by the machine.
  void SetLastPath(const std::vector<uint8_t> &record) {
    policy->LastBootDevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(m.Keep(record));
  }

  std::optional<emu::Variable> FastVar(const std::u16string &name) const {
    return m.GetVariable(name, gFastBootVariableGuid);
  }
  void SetFastVar(const std::u16string &name, const std::vector<uint8_t> &data, uint32_t attributes = kNvBsRt) {
    m.SetVariable(name, gFastBootVariableGuid, attributes, data);
  }
  std::optional<emu::Variable> BootFlow() const { return m.GetVariable(u"BootFlow", gBootFlowVariableGuid); }

  // Runs fn on a firmware stack (a launch may end the run).
  emu::Outcome OnFirmware(const std::function<void()> &fn) { return m.RunOnFirmwareStack(fn); }

  FAST_BOOT_POLICY *policy = nullptr;
};

inline std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// A "LastBoot" record of 38 bytes with the given number and count; other bytes from `fill`.
inline std::vector<uint8_t> LastBoot(uint16_t number, uint32_t count, uint8_t flags = 1, uint8_t fill = 0) {
  std::vector<uint8_t> r(38, fill);
  std::memcpy(r.data(), &number, 2);
  r[2] = flags;
  std::memcpy(r.data() + 7, &count, 4);
  return r;
}

// A "FastBootOption" UEFI record: the path, the u32 length of the optional data, the data.
inline std::vector<uint8_t> FastBootOption(const emu::DevicePath &path, const std::vector<uint8_t> &optional = {}) {
  std::vector<uint8_t> r = path;
  std::vector<uint8_t> n = U32(static_cast<uint32_t>(optional.size()));
  r.insert(r.end(), n.begin(), n.end());
  r.insert(r.end(), optional.begin(), optional.end());
  return r;
}

}  // namespace fastboottest

// What one boot did, collected from the machine after its run, and its two printed forms.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/description/machine_description.h"
#include "emulator/platform/authentication_log.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/smbios.h"
#include "emulator/machine.h"

namespace bootsim {

struct StepRecord {
  unsigned number = 0;
  uint64_t virtualNs = 0;
};

struct VariableChange {
  std::string action;  // "created", "changed", "deleted"
  std::string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  size_t oldSize = 0;
  size_t newSize = 0;
  std::vector<uint8_t> data;  // the new contents (empty when deleted)
};

struct ConnectRecord {
  std::string controller;  // device path text, or the handle
  std::string result;
};

// One driver the core dispatched: what LoadImage and StartImage returned ("" when not called).
struct DriverRecord {
  std::string name;
  std::string load;
  std::string start;
};

// One entry of the final "BootOrder" and its Boot#### decoded as `bootsim show` decodes it.
struct BootOrderEntry {
  uint16_t number = 0;
  std::string name;              // "Boot0003" (or the lower-case name the variable was found under)
  bool present = false;          // the variable exists
  nlohmann::ordered_json option;  // DecodeLoadOption of its bytes
};

struct BootReport {
  unsigned boot = 1;
  bool firmwareImages = false;
  std::string machineName;
  emu::Outcome outcome;
  std::string option;  // "Boot0001" when a hand-off followed a boot option
  std::vector<DriverRecord> drivers;
  bool stepsRecorded = false;  // the machine has a step hook (platform.step_hook)
  std::vector<StepRecord> steps;
  uint64_t endNs = 0;  // virtual time when the run ended
  std::vector<ConnectRecord> connects;
  bool imagesRecorded = false;  // the machine has an authentication log (platform.authentication_log)
  std::vector<emu::AuthenticationRecord> authentications;  // every image the core authenticated
  std::vector<VariableChange> variables;
  bool bootOrderPresent = false;  // "BootOrder" exists after the boot
  std::vector<BootOrderEntry> bootOrder;
  // The boot options as the boot left them: "BootOrder" and each Boot#### it names, the legacy
  // device order and the default orders, each as `bootsim show` decodes it (null when absent).
  nlohmann::ordered_json bootOptions;
  std::vector<emu::StatusCodeRecord> statusCodes;
  std::vector<emu::PlatformCall> platformCalls;  // what the platform models were asked
  bool smbiosPresent = false;                    // the machine has platform.smbios
  std::vector<emu::SmbiosChange> smbiosChanges;  // strings the firmware changed
  uint64_t allocations = 0;
  uint64_t failNth = 0;  // the allocation --fail-alloc was to refuse (0: none)
  std::vector<emu::AllocationRecord> failedAllocations;
  std::vector<emu::AllocationRecord> leaks;
  std::vector<std::string> diagnostics;
  std::vector<emu::VariableLoadProblem> variableProblems;
  std::string saveError;
  std::string trace;
};

// Runs the machine (drivers already added) and collects the report of its boot.
BootReport CollectBoot(emu::Machine &m, const emu::desc::MachineDescription &d, unsigned boot, bool firmwareImages);

// 0 hand-off, 1 returned without booting, 3 reset or halt.
int ExitCodeOf(const BootReport &r);

std::string ReportText(const BootReport &r, bool withTrace);
nlohmann::json ReportJson(const std::vector<BootReport> &boots, bool withTrace);

}  // namespace bootsim

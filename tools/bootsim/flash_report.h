// The flash as one boot left it (report field `flash`: the SPI cycles, the ranges written, the
// SHA-256 digests of the part before and after the boot) and the firmware updates the capsule
// update agent made (`firmware_updates`: per SetImage call the instance, index, size, status,
// abort reason, progress values, the BIOS Guard SMM messages and block results).
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/bios_guard.h"
#include "emulator/platform/update_agent.h"

namespace bootsim {

// Cycles of one kind in a row: same type, result and step, addresses one after another.
struct FlashCycleRun {
  std::string type;
  std::string result;
  uint32_t address = 0;
  uint64_t bytes = 0;
  size_t count = 0;
  size_t step = 0;
};

// A range written: consecutive erases or writes by the same agent merged.
struct FlashRangeRecord {
  std::string kind, by;
  uint32_t offset = 0;
  uint64_t bytes = 0;
  size_t step = 0;
};

struct FlashReport {
  uint32_t jedecId = 0;
  uint64_t size = 0;
  uint64_t biosBase = 0, biosLimit = 0;
  bool protectedByBiosGuard = false;
  std::vector<FlashCycleRun> cycles;
  std::vector<FlashRangeRecord> written;
  std::string sha256Before, sha256After;
};

struct FirmwareUpdateReport {
  emu::FirmwareUpdateRecord call;
  std::vector<emu::BiosGuardSmmRecord> smmMessages;
  std::vector<emu::BiosGuardBlockRun> blocks;
};

// Empty when the machine has no SPI flash.
std::optional<FlashReport> CollectFlashReport(emu::Machine &m);
std::vector<FirmwareUpdateReport> CollectFirmwareUpdates(emu::Machine &m);

void FlashReportText(std::ostringstream &o, const std::optional<FlashReport> &flash,
                     const std::vector<FirmwareUpdateReport> &updates);
void FlashReportJson(nlohmann::json &j, const std::optional<FlashReport> &flash,
                     const std::vector<FirmwareUpdateReport> &updates);

}  // namespace bootsim

// The parts of a boot report about the boot walk and the legacy side: each option the boot step
// tried and how the attempt ended, the legacy hand-off, and the option ROMs of the PCI functions
// with the answers of the firmware's ROM policy and what the CSM made of them.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/machine.h"

namespace bootsim {

// One option the boot step walked to, in "BootOrder" order.
struct BootAttempt {
  uint16_t number = 0;
  std::string option;  // the variable read ("Boot0003", or the lower-case name it was found under)
  std::string kind;    // "uefi", "legacy", or "" when the variable could not be read or parsed
  // How it ended: a status name, "handoff" (the attempt took the machine over), "unreadable"
  // (no variable under either name), "malformed" (the record did not parse), "inactive" (not
  // active and not "BootNext": not tried).
  std::string result;
};

// A UEFI driver of a function's option ROM.
struct RomDriverRecord {
  std::string path;
  bool allowed = true;  // the ROM policy let the function's UEFI drivers run
  std::string load, start;  // statuses; "" when not called
  // A later load of the same image from its path (a deferred image released after End of DXE).
  std::string releasedLoad, releasedStart;
};

// A BBS entry an installed legacy ROM added.
struct RomBbsEntry {
  uint16_t index = 0;
  uint16_t deviceType = 0;
  uint16_t priority = 0;
  std::string description;
  std::string device;
};

struct RomRecord {
  std::string function;  // device path text
  std::vector<RomDriverRecord> drivers;
  bool legacyImage = false;       // the ROM holds a legacy image
  std::string legacyPolicy;       // CheckDevice's answer ("" when not asked)
  bool shadowed = false;          // the CSM installed it
  std::string shadowResult;       // ShadowAllLegacyOproms' status for it ("" when not tried)
  uint64_t shadowAddress = 0;
  uint32_t shadowSize = 0;
  std::string product;
  std::vector<RomBbsEntry> bbsEntries;
};

struct LegacyReport {
  bool attemptsRecorded = false;  // the boot step's start is known (the machine has a step hook)
  std::vector<BootAttempt> attempts;
  std::vector<RomRecord> roms;
};

// traceStart: the trace's length when the boot step began, when it is known.
LegacyReport CollectLegacyReport(emu::Machine &m, std::optional<size_t> traceStart);

// Text lines of the report (sections "boot attempts" and "option ROMs"); nothing for empty parts.
void LegacyReportText(std::ostringstream &o, const LegacyReport &r);
// `outcome.legacy` of a legacy hand-off.
nlohmann::json LegacyOutcomeJson(const emu::Outcome::Legacy &l);
// The sentence part of a legacy hand-off: "BBS entry 3 (hard disk "...")".
std::string LegacyOutcomeText(const emu::Outcome::Legacy &l);
// `boot_attempts` (null when not recorded) and `option_roms`.
void LegacyReportJson(nlohmann::json &j, const LegacyReport &r);

}  // namespace bootsim

// The platform's boot performance record: a firmware basic boot performance table, the record
// that names it with the time-stamp counter multiplier, and the volatile variable
// "FPDT_Volatile" (gPlatformVariableGuid) holding the record's address; and the loader start
// marker protocol that another platform driver installs when an OS loader is started.
#pragma once
#include <cstdint>

#include "uefi/uefi.h"
#include "uefi/acpi/fpdt.h"

namespace emu {

class Machine;

struct BootPerformanceConfig {
  // Nanoseconds = ticks × multiplier / 1,000,000; 500,000 for a 2 GHz time-stamp counter.
  uint64_t tscMultiplier = 500000;
  uint32_t signature = FBPT_SIGNATURE;
  uint16_t recordType = FPDT_RECORD_TYPE_FIRMWARE_BASIC_BOOT;
  bool publishVariable = true;
  uint32_t variableAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  bool nullTable = false;  // the record names no table
};

struct BootPerformanceModel {
  PLATFORM_PERFORMANCE_RECORD record{};
  FPDT_FIRMWARE_BASIC_BOOT_TABLE table{};
  uint64_t recordAddress = 0;
};

BootPerformanceModel *AddBootPerformanceRecord(Machine &m, const BootPerformanceConfig &cfg = {});

// Installs gLoaderStartMarkerProtocolGuid (NULL interface) on a new handle, as the platform
// does when an OS loader starts. Returns the install status.
EFI_STATUS SignalLoaderStart(Machine &m);

}  // namespace emu

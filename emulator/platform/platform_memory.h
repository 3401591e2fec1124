// Memory beyond the machine's arena, as earlier phases hand it over: system and persistent memory
// as resource descriptor HOBs above 4 GiB, and reserved ranges that a platform memory driver adds
// to the GCD memory space map with its release tag in capability bits 56-58. The platform's other
// drivers hold memory of their own this boot, by type, as arena pages of the memory map.
#pragma once
#include <cstdint>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

class Machine;

struct ReservedRangeConfig {
  uint64_t base = 0;
  uint64_t size = 0;
  uint8_t releaseTag = 0;  // 0 to 7
};

struct PlatformMemoryConfig {
  uint64_t systemBytes = 0;      // more system memory, from 4 GiB up
  uint64_t persistentBytes = 0;  // persistent memory after it (the NV capability)
  std::vector<ReservedRangeConfig> reserved;
  std::vector<EFI_MEMORY_TYPE_INFORMATION> inUse;  // pages held by type
};

struct PlatformMemoryModel {
  Machine *machine = nullptr;
  PlatformMemoryConfig config;
};

constexpr uint64_t kPlatformMemoryBase = 0x100000000ull;
constexpr uint64_t kReleaseTagShift = 56;

PlatformMemoryModel *AddPlatformMemory(Machine &m, const PlatformMemoryConfig &cfg);
PlatformMemoryModel *PlatformMemoryOf(Machine &m);
// The reserved ranges that are system memory now, in the order the description gives them.
std::vector<ReservedRangeConfig> ReleasedRanges(Machine &m);

}  // namespace emu

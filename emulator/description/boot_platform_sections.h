// The description sections of the platform services the last part of the boot flow meets
// (`platform.memory_type_information`, `platform.memory_info_ready`, `platform.capsules`,
// `platform.capsule_done`, `platform.before_boot_hook`, `platform.reset_request`,
// `platform.front_end`) and of the memory beyond the arena (`memory`). docs/machine.md has them.
// The `platform` object itself is read by platform_sections.cpp, which hands these fields here.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "emulator/description/json_reader.h"
#include "emulator/platform/boot_platform_services.h"
#include "emulator/platform/memory_type_information.h"
#include "emulator/platform/platform_memory.h"

namespace emu {
class Machine;
}

namespace emu::desc {

struct StatusOnly {
  EFI_STATUS status = EFI_SUCCESS;
};

struct PlatformSections {
  std::optional<MemoryTypeInformationConfig> memoryTypeInformation;
  std::optional<MemoryInfoReadyAt> memoryInfoReady;
  std::optional<std::vector<std::vector<uint8_t>>> capsules;  // whole capsules
  std::optional<StatusOnly> capsuleDone;
  std::optional<StatusOnly> beforeBootHook;
  std::optional<ResetRequestDriverConfig> resetRequest;
  std::optional<StatusOnly> frontEnd;
  std::optional<PlatformMemoryConfig> memory;
};

// The fields of `platform` read here.
const std::vector<const char *> &BootPlatformFields();
// Reads those fields of the `platform` object into p.
void ReadBootPlatformFields(const Node &platform, const std::string &directory, PlatformSections &p);
// Reads `memory` of the root object.
void ReadMemorySection(const Node &root, PlatformSections &p);
void ApplyBootPlatformSections(const PlatformSections &p, Machine &m);

// A memory type by UEFI name ("runtime-services-data") or number (0 to 14).
uint32_t ReadMemoryType(const Node &n);
// The description's name of a memory type ("runtime-services-data"), or its number as text.
std::string MemoryTypeName(uint32_t type);
// A status by name ("EFI_NOT_FOUND").
EFI_STATUS ReadStatusName(const Node &n);

}  // namespace emu::desc

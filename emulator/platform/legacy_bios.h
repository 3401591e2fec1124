// The CSM's legacy BIOS service (EFI_LEGACY_BIOS_PROTOCOL of the Compatibility Support Module
// specification 0.98), installed before the drivers are dispatched, with its BBS table.
//
// GetBbsInfo hands out the CSM's own table (firmware may write into it), an empty HDD info
// array, and the status the machine configures. The IBV1/IBV2 fields of an entry that names a
// device path are filled on every call with the EFI handle that carries exactly that path (0
// while none does); an entry may give the raw value instead. Description strings live in legacy
// memory: the real-mode range 0x10000-0x10FFEF is mapped at its own addresses, so a
// segment:offset pair read as segment * 16 + offset is a pointer to the string. Members that no
// model implements yet answer EFI_UNSUPPORTED (Int86 and FarCall86: TRUE, the BIOS error).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/csm/legacy_bios.h"
#include "uefi/uefi.h"

namespace emu {

class Machine;

struct BbsEntryConfig {
  uint16_t index = 0;          // the entry's slot in the table
  uint16_t deviceType = BBS_HARDDISK;
  uint32_t bus = 0, device = 0, function = 0;
  uint8_t classCode = 0, subClass = 0;
  uint16_t bootPriority = BBS_UNPRIORITIZED_ENTRY;
  uint16_t statusFlags = 0;
  // The description string: the bytes placed in legacy memory as they are (a text carries its
  // NUL), or none (segment:offset 0:0).
  std::optional<std::vector<uint8_t>> description;
  // Where the string goes (real-mode segment and offset); the model picks a place when unset.
  std::optional<std::pair<uint16_t, uint16_t>> descriptionAt;
  std::optional<DevicePath> devicePath;  // IBV1/IBV2 = the handle with this path, per call
  std::optional<uint64_t> ibv;           // or these eight bytes as they are
};

struct LegacyBiosConfig {
  std::vector<BbsEntryConfig> bbs;
  uint16_t tableSize = 0;         // entries in the table; 0: up to the highest index
  bool nullTable = false;         // GetBbsInfo answers with no table at all
  EFI_STATUS status = EFI_SUCCESS;  // what GetBbsInfo answers
};

// Legacy memory at its real-mode addresses (the first 64 KiB cannot be mapped by a process).
inline constexpr uint64_t kLegacyMemoryBase = 0x10000;
inline constexpr uint64_t kLegacyMemoryTop = 0x10FFEF;  // FFFF:FFFF
// Where the model places descriptions that give no address: segment 0xF600 upwards.
inline constexpr uint16_t kLegacyStringSegment = 0xF600;

struct LegacyBiosModel {
  EFI_LEGACY_BIOS_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  LegacyBiosConfig config;
  std::vector<BBS_TABLE> table;  // the CSM's own table
  uint8_t hddInfo[1] = {};       // the empty HDD info array
  size_t bbsInfoCalls = 0;
  // Each member call, in order: the member's name and its status.
  std::vector<std::pair<std::string, EFI_STATUS>> calls;

  // The configured entry for a table index (nullptr when the slot is unused).
  const BbsEntryConfig *EntryConfig(uint16_t index) const;
};

// The real-mode address of segment:offset.
constexpr uint64_t RealModeAddress(uint16_t segment, uint16_t offset) { return (uint64_t)segment * 16 + offset; }

// Installs the service on a new handle and writes the table and its strings. Throws
// std::invalid_argument for two entries in one slot, a slot past the table, a string outside
// legacy memory, and std::runtime_error when legacy memory cannot be mapped.
LegacyBiosModel *AddLegacyBios(Machine &m, LegacyBiosConfig cfg);
// The machine's model, or nullptr.
LegacyBiosModel *FindLegacyBios(Machine &m);

}  // namespace emu

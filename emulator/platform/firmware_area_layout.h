// The firmware area layout of the platform: the GUID HOB earlier phases leave for the image
// verification driver, naming each area of the flash (a firmware volume) with its range and
// whether it belongs to the platform firmware.
#pragma once
#include <cstdint>
#include <vector>

#include "emulator/storage/firmware_volume_block.h"
#include "uefi/uefi.h"

namespace emu {

class Machine;

inline constexpr uint32_t kAreaTrusted = 0x200;

struct FirmwareArea {
  EFI_GUID name{};          // the volume name of the area
  uint64_t base = 0;
  uint32_t size = 0;
  uint32_t attributes = 0;  // kAreaTrusted marks an area of the platform firmware
};

// The layout data in its GUID HOB form: the HOB header (type, length, name), a revision, the
// record size (40) and the entry stride (48), then one entry per area: an 8-byte prefix (the
// entry index) and the record (name, base, size, attributes).
std::vector<uint8_t> FirmwareAreaLayoutHob(const std::vector<FirmwareArea> &areas);

// Adds the layout as a GUID extension HOB (the usual hand-over; the HOB list is published again)
// or, with asTable, installs it as the configuration table of that GUID, as a driver that found
// the HOB first does.
void AddFirmwareAreaLayout(Machine &m, const std::vector<FirmwareArea> &areas, bool asTable = false);

// The area record of a volume: its name and its memory range.
FirmwareArea AreaOf(const FvBlockDevice &d, uint32_t attributes);

}  // namespace emu

// The firmware area layout HOB and table (see firmware_area_layout.h).
#include "emulator/platform/firmware_area_layout.h"

#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "uefi/pi/hob.h"

namespace emu {

// Two areas take 40 + 2 * 48 = 136 bytes; the second entry starts at 88 and its record at 96.
std::vector<uint8_t> FirmwareAreaLayoutHob(const std::vector<FirmwareArea> &areas) {
  constexpr size_t kHeader = 40, kPrefix = 8, kRecord = 40;
  size_t total = kHeader + areas.size() * (kPrefix + kRecord);
  // The HOB length field has 16 bits and HOB lengths are multiples of 8, so 0xFFF8 is the largest
  // that fits. That allows 1364 areas.
  if (total > 0xFFF8) throw std::invalid_argument("too many firmware areas for one HOB");
  std::vector<uint8_t> b(total, 0);
  auto put16 = [&](size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); };
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
  auto put64 = [&](size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); };
  put16(0, EFI_HOB_TYPE_GUID_EXTENSION);
  put16(2, static_cast<uint16_t>(total));
  std::memcpy(&b[8], &gFirmwareAreaLayoutGuid, 16);
  put32(24, 1);  // layout revision
  put32(28, kRecord);
  put32(32, kPrefix + kRecord);
  for (size_t i = 0; i < areas.size(); i++) {
    size_t entry = kHeader + i * (kPrefix + kRecord);
    put32(entry, static_cast<uint32_t>(i));
    size_t rec = entry + kPrefix;
    std::memcpy(&b[rec], &areas[i].name, 16);
    put64(rec + 16, areas[i].base);
    // The four bytes before this field, and the four before the attributes, keep the zeros the
    // vector started with.
    put32(rec + 28, areas[i].size);
    put32(rec + 36, areas[i].attributes);
  }
  return b;
}

void AddFirmwareAreaLayout(Machine &m, const std::vector<FirmwareArea> &areas, bool asTable) {
  std::vector<uint8_t> hob = FirmwareAreaLayoutHob(areas);
  if (asTable) {
    // The table keeps the HOB header in front, and needs storage that outlives the local vector.
    m.SetConfigurationTable(gFirmwareAreaLayoutGuid, m.Keep(hob));
    return;
  }
  // AddGuid takes the GUID and the data separately, so the header built above is skipped.
  m.Hobs().AddGuid(gFirmwareAreaLayoutGuid, hob.data() + sizeof(EFI_HOB_GUID_TYPE),
                   hob.size() - sizeof(EFI_HOB_GUID_TYPE));
  m.PublishHobs();
}

FirmwareArea AreaOf(const FvBlockDevice &d, uint32_t attributes) {
  FirmwareArea a;
  // A volume without a name leaves the GUID all zero.
  if (d.Name()) a.name = *d.Name();
  a.base = d.Base();
  a.size = static_cast<uint32_t>(d.Length());
  a.attributes = attributes;
  return a;
}

}  // namespace emu

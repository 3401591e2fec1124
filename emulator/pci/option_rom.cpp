// Reading a PCI option ROM (see option_rom.h).
#include "emulator/pci/option_rom.h"

#include <cstring>

#include "uefi/pci_option_rom.h"

namespace emu {

std::vector<OptionRomImage> WalkOptionRom(const uint8_t *rom, size_t size) {
  std::vector<OptionRomImage> out;
  if (rom == nullptr) return out;
  for (size_t at = 0; at + sizeof(EFI_PCI_EXPANSION_ROM_HEADER) <= size;) {
    EFI_PCI_EXPANSION_ROM_HEADER h;
    std::memcpy(&h, rom + at, sizeof h);
    if (h.Signature != PCI_EXPANSION_ROM_HEADER_SIGNATURE || h.PcirOffset + sizeof(PCI_DATA_STRUCTURE) > size - at)
      break;
    PCI_DATA_STRUCTURE p;
    std::memcpy(&p, rom + at + h.PcirOffset, sizeof p);
    size_t length = static_cast<size_t>(p.ImageLength) * PCI_ROM_BLOCK_SIZE;
    if (p.Signature != PCI_DATA_STRUCTURE_SIGNATURE || length == 0 || length > size - at) break;
    OptionRomImage img;
    img.start = at;
    img.size = length;
    if (p.CodeType == PCI_CODE_TYPE_EFI_IMAGE && h.EfiSignature == EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE &&
        h.EfiImageHeaderOffset < length) {
      img.efi = true;
      img.subsystem = h.EfiSubsystem;
      img.machine = h.EfiMachineType;
      img.compression = h.CompressionType;
      img.peOffset = at + h.EfiImageHeaderOffset;
      size_t init = static_cast<size_t>(h.InitializationSize) * PCI_ROM_BLOCK_SIZE;
      img.peSize = init > h.EfiImageHeaderOffset ? init - h.EfiImageHeaderOffset : 0;
      if (img.peSize > size - img.peOffset) img.peSize = size - img.peOffset;
    }
    out.push_back(img);
    if (p.Indicator & PCI_ROM_INDICATOR_LAST_IMAGE) break;
    at += length;
  }
  return out;
}

DevicePath OptionRomImagePath(const DevicePath &function, const OptionRomImage &image) {
  uint8_t payload[20] = {};  // Reserved, StartingOffset, EndingOffset
  uint64_t start = image.start, end = image.start + image.size - 1;
  std::memcpy(payload + 4, &start, 8);
  std::memcpy(payload + 12, &end, 8);
  return Dp({function, DpNode(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, payload, sizeof payload)});
}

}  // namespace emu

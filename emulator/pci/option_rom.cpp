// Reading a PCI option ROM (see option_rom.h).
#include "emulator/pci/option_rom.h"

#include <algorithm>
#include <cstring>

#include "uefi/pci_option_rom.h"

namespace emu {

namespace {

// Splits a raw PCI option ROM into image records and names one of those images by a device path.
// The walk checks a ROM header and its PCI data structure against the bytes left before it uses
// their offsets, then fills the legacy or the EFI fields by code type. A record's start and
// peOffset count from the beginning of the ROM, while productOffset counts from the image.
constexpr uint32_t kPnpSignature = 0x506E5024;  // "$PnP"
constexpr size_t kPnpPointer = 0x1A;            // word in the legacy ROM header
constexpr size_t kPnpHeaderSize = 0x20;

uint16_t Word(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The legacy fields of a code type 0 image of `length` bytes at `image`.
void ReadLegacyImage(const uint8_t *image, size_t length, OptionRomImage &img) {
  img.legacy = true;
  // The cap keeps the checksum loop inside the image: a header byte of 3 asks for 1536 bytes, but
  // a 1024-byte image yields 1024.
  img.legacySize = std::min<size_t>(static_cast<size_t>(image[2]) * PCI_ROM_BLOCK_SIZE, length);
  uint8_t sum = 0;
  for (size_t i = 0; i < img.legacySize; i++) sum = static_cast<uint8_t>(sum + image[i]);
  img.checksumOk = img.legacySize != 0 && sum == 0;
  if (length < kPnpPointer + 2) return;
  const size_t pnp = Word(image + kPnpPointer);
  // The subtraction cannot wrap, because pnp > length has already returned.
  if (pnp == 0 || pnp > length || length - pnp < kPnpHeaderSize) return;
  const uint8_t *h = image + pnp;
  uint32_t signature = 0;
  std::memcpy(&signature, h, 4);
  const size_t headerBytes = static_cast<size_t>(h[5]) * 16;
  // Header byte 5 counts units of 16 bytes, so 2 is the smallest length accepted (32 bytes).
  if (signature != kPnpSignature || headerBytes < kPnpHeaderSize || headerBytes > length - pnp) return;
  uint8_t headerSum = 0;
  for (size_t i = 0; i < headerBytes; i++) headerSum = static_cast<uint8_t>(headerSum + h[i]);
  if (headerSum != 0) return;
  img.pnp = true;
  img.bcv = Word(h + 0x16);
  img.bev = Word(h + 0x1A);
  const size_t name = Word(h + 0x10);
  if (name == 0 || name >= length) return;
  img.productOffset = name;
  for (size_t i = name; i < length && image[i] != 0; i++) img.product += static_cast<char>(image[i]);
}

}  // namespace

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
    img.vendorId = p.VendorId;
    img.deviceId = p.DeviceId;
    img.baseClass = p.ClassCode[2];
    img.codeType = p.CodeType;
    if (p.CodeType == PCI_CODE_TYPE_PCAT_IMAGE) ReadLegacyImage(rom + at, length, img);
    if (p.CodeType == PCI_CODE_TYPE_EFI_IMAGE && h.EfiSignature == EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE &&
        h.EfiImageHeaderOffset < length) {
      img.efi = true;
      img.subsystem = h.EfiSubsystem;
      img.machine = h.EfiMachineType;
      img.compression = h.CompressionType;
      img.peOffset = at + h.EfiImageHeaderOffset;
      size_t init = static_cast<size_t>(h.InitializationSize) * PCI_ROM_BLOCK_SIZE;
      img.peSize = init > h.EfiImageHeaderOffset ? init - h.EfiImageHeaderOffset : 0;
      // peOffset lies inside the image, and the image inside the ROM, so this subtraction cannot
      // wrap.
      if (img.peSize > size - img.peOffset) img.peSize = size - img.peOffset;
    }
    out.push_back(img);
    if (p.Indicator & PCI_ROM_INDICATOR_LAST_IMAGE) break;
    // A length of 0 was refused above, so the walk moves forward on each pass.
    at += length;
  }
  return out;
}

DevicePath OptionRomImagePath(const DevicePath &function, const OptionRomImage &image) {
  uint8_t payload[20] = {};  // Reserved, StartingOffset, EndingOffset
  // The end offset is inclusive: an image at 0x400 of 0x200 bytes covers 0x400 to 0x5FF.
  uint64_t start = image.start, end = image.start + image.size - 1;
  std::memcpy(payload + 4, &start, 8);
  std::memcpy(payload + 12, &end, 8);
  return Dp({function, DpNode(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, payload, sizeof payload)});
}

}  // namespace emu

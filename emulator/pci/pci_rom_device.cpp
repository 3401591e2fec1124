// A PCI function with an option ROM (see pci_rom_device.h).
#include "emulator/pci/pci_rom_device.h"

#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "uefi/pci_option_rom.h"

namespace emu {

namespace {

// Copies v in host byte order, which is the little-endian order ROM fields use on x86. The caller
// must ensure that off + 2 stays within b.
void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }

// Rounds up to a multiple of unit: with unit 512, 65 gives 576 / 512 * 512 = 512, and 512 stays
// 512.
size_t RoundUp(size_t v, size_t unit) { return (v + unit - 1) / unit * unit; }

// One ROM image: header, PCI data structure, then the PE image or the legacy code.
std::vector<uint8_t> RomImageBytes(const PciRomDeviceConfig &cfg, const PciRomImageSpec &def,
                                   std::pair<uint16_t, uint16_t> ids, bool last) {
  // The PCI data structure has to fit between 0x1C and 0x40, where the payload begins; 0x1C also
  // leaves the 16-bit PnP pointer at 0x1A untouched.
  constexpr size_t kPcir = 0x1C, kPayload = 0x40, kPnpSize = 0x20;
  bool efi = !def.pe.empty();
  // A non-empty pe decides the image type, so legacyKind, legacy and product have no effect on an
  // EFI image.
  const bool pnp = !efi && def.legacyKind != LegacyRomKind::kPlain;
  // A PnP header leads the legacy payload: the header, the product name, then the code (which
  // starts with a far return, where the vectors point).
  std::vector<uint8_t> legacy;
  if (pnp) {
    legacy.assign(kPnpSize, 0);
    legacy.insert(legacy.end(), def.product.begin(), def.product.end());
    legacy.push_back(0);
    // Offsets in the PnP header count from the start of the ROM image, not from the header, hence
    // the added kPayload. It is taken before the far return is appended, so it points at that
    // byte: product "NET" gives 0x40 + 0x20 + 3 + 1 = 0x64.
    const size_t code = kPayload + legacy.size();
    legacy.push_back(0xCB);  // retf
    legacy.insert(legacy.end(), def.legacy.begin(), def.legacy.end());
    const uint8_t *sig = reinterpret_cast<const uint8_t *>("$PnP");
    std::memcpy(legacy.data(), sig, 4);
    legacy[4] = 1;                      // structure revision
    legacy[5] = kPnpSize / 16;          // length in 16-byte units
    Put16(legacy, 0x10, static_cast<uint16_t>(kPayload + kPnpSize));  // product name
    if (def.legacyKind == LegacyRomKind::kBcv) Put16(legacy, 0x16, static_cast<uint16_t>(code));
    if (def.legacyKind == LegacyRomKind::kBev) Put16(legacy, 0x1A, static_cast<uint16_t>(code));
    // This sum covers just the 32 header bytes, not the name or the code. It must come after the
    // other header fields are set and while byte 9 is still 0; a sum of 0x30 stores 0xD0.
    uint8_t sum = 0;
    for (size_t i = 0; i < kPnpSize; i++) sum = static_cast<uint8_t>(sum + legacy[i]);
    legacy[9] = static_cast<uint8_t>(0x100 - sum);
  } else if (!efi) {
    legacy = def.legacy;
  }
  const std::vector<uint8_t> &payload = efi ? def.pe : legacy;
  // A legacy image keeps its last byte for the checksum.
  size_t size = RoundUp(kPayload + payload.size() + (efi ? 0 : 1), PCI_ROM_BLOCK_SIZE);
  // Both the EFI header and the PCI data structure hold the size as a 16-bit block count.
  if (size / PCI_ROM_BLOCK_SIZE > 0xFFFF) throw std::invalid_argument("option ROM image too large");
  std::vector<uint8_t> b(size, 0);
  Put16(b, 0, PCI_EXPANSION_ROM_HEADER_SIGNATURE);
  if (efi) {
    EFI_PCI_EXPANSION_ROM_HEADER h{};
    h.Signature = PCI_EXPANSION_ROM_HEADER_SIGNATURE;
    h.InitializationSize = static_cast<uint16_t>(size / PCI_ROM_BLOCK_SIZE);
    h.EfiSignature = EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE;
    h.EfiSubsystem = def.subsystem;
    h.EfiMachineType = def.machine;
    h.EfiImageHeaderOffset = kPayload;
    h.PcirOffset = kPcir;
    std::memcpy(b.data(), &h, sizeof h);
  } else {
    // The legacy header has a single byte for its block count, so the limit is tighter than the
    // one above.
    if (size / PCI_ROM_BLOCK_SIZE > 0xFF) throw std::invalid_argument("legacy option ROM image too large");
    b[2] = static_cast<uint8_t>(size / PCI_ROM_BLOCK_SIZE);
    Put16(b, offsetof(PCI_EXPANSION_ROM_HEADER, PcirOffset), kPcir);
    if (pnp) Put16(b, 0x1A, kPayload);
  }
  PCI_DATA_STRUCTURE p{};
  p.Signature = PCI_DATA_STRUCTURE_SIGNATURE;
  p.VendorId = ids.first;
  p.DeviceId = ids.second;
  p.Length = sizeof(PCI_DATA_STRUCTURE);
  p.Revision = 3;
  p.ClassCode[0] = cfg.progIf;
  p.ClassCode[1] = cfg.subClass;
  p.ClassCode[2] = cfg.baseClass;
  p.ImageLength = static_cast<uint16_t>(size / PCI_ROM_BLOCK_SIZE);
  p.CodeType = efi ? PCI_CODE_TYPE_EFI_IMAGE : PCI_CODE_TYPE_PCAT_IMAGE;
  // A reader of the ROM goes on to the next image until it meets this flag.
  p.Indicator = last ? PCI_ROM_INDICATOR_LAST_IMAGE : 0;
  std::memcpy(&b[kPcir], &p, sizeof p);
  std::memcpy(&b[kPayload], payload.data(), payload.size());
  if (!efi) {
    // Has to run after the header, data structure and payload are in place, since a later change
    // to any byte would break the zero sum.
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < size; i++) sum = static_cast<uint8_t>(sum + b[i]);
    b[size - 1] = static_cast<uint8_t>(0x100 - sum);
  }
  return b;
}

// Walks the ROM afresh on each call, reading the bytes the child's PCI I/O publishes rather than
// the config they were built from.
std::vector<OptionRomImage> ImagesOf(const PciIoDevice &d) {
  return WalkOptionRom(static_cast<const uint8_t *>(d.pciIo.RomImage), d.pciIo.RomSize);
}

}  // namespace

std::vector<uint8_t> BuildOptionRom(const PciRomDeviceConfig &cfg) {
  std::vector<uint8_t> rom;
  // Each image is a whole number of blocks, so plain appending keeps the next one on a block
  // boundary. An otherDevice entry replaces the vendor and device but not the class, and an empty
  // image list gives an empty ROM.
  for (size_t i = 0; i < cfg.images.size(); i++) {
    auto other = cfg.otherDevice.find(i);
    const std::pair<uint16_t, uint16_t> ids =
        other != cfg.otherDevice.end() ? other->second : std::make_pair(cfg.vendorId, cfg.deviceId);
    std::vector<uint8_t> img = RomImageBytes(cfg, cfg.images[i], ids, i + 1 == cfg.images.size());
    rom.insert(rom.end(), img.begin(), img.end());
  }
  return rom;
}

const PciFunctionSpec *AddPciRomDevice(Machine &m, const PciRomDeviceConfig &cfg) {
  PciDeviceConfig pci = PciFunctionOf(cfg);
  pci.baseClass = cfg.baseClass;
  pci.subClass = cfg.subClass;
  pci.progIf = cfg.progIf;
  // An oversized image throws here, before the machine has been touched.
  pci.rom = BuildOptionRom(cfg);
  pci.embeddedRom = cfg.embeddedRom;
  pci.loadRomImages = cfg.loadRomImages;
  pci.attributesStatus = cfg.attributesStatus;
  return AddPciDevice(m, pci);
}

DevicePath RomImagePath(const PciIoDevice &d, size_t index) {
  // The index counts entries of the whole walk, legacy images included, so it can differ from a
  // position in the result of LoadRomImages, which skips those.
  return OptionRomImagePath(d.path, ImagesOf(d).at(index));
}

std::vector<EFI_STATUS> LoadRomImages(Machine &m, const PciIoDevice &d) {
  std::vector<EFI_STATUS> out;
  const std::vector<OptionRomImage> images = ImagesOf(d);
  for (const OptionRomImage &img : images) {
    // Skipped entries add no status, so the result can be shorter than the image list.
    if (!img.efi || img.peSize == 0) continue;
    DevicePath path = OptionRomImagePath(d.path, img);
    std::vector<uint8_t> buffer(static_cast<const uint8_t *>(d.pciIo.RomImage) + img.peOffset,
                                static_cast<const uint8_t *>(d.pciIo.RomImage) + img.peOffset + img.peSize);
    EFI_STATUS s = EFI_NOT_STARTED;
    EFI_HANDLE image = nullptr;
    m.RunOnFirmwareStack([&] {
      s = m.BootServices()->LoadImage(FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                      buffer.data(), buffer.size(), &image);
    });
    // LoadImage can hand back a handle together with EFI_SECURITY_VIOLATION: the image is loaded
    // but may not be started, so it needs unloading just like a successful one.
    if (image != nullptr && (s == EFI_SUCCESS || s == EFI_SECURITY_VIOLATION)) m.BootServices()->UnloadImage(image);
    out.push_back(s);
  }
  return out;
}

}  // namespace emu

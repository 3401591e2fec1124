// A PCI function with an option ROM (see pci_rom_device.h).
#include "emulator/devices/pci_rom_device.h"

#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/pci/pci_io_basics.h"
#include "uefi/pci_option_rom.h"

namespace emu {

namespace {

// The cast works because pciIo is the first member of PciRomDevice. Putting a member before it
// would break the protocol functions here that go through Self.
PciRomDevice &Self(EFI_PCI_IO_PROTOCOL *This) { return *reinterpret_cast<PciRomDevice *>(This); }

// Bytes per element, or 0 for the other widths (FIFO and fill), which the configuration functions
// refuse as an invalid parameter.
size_t WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH w) {
  switch (w) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default: return 0;
  }
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID *Buffer) {
  size_t w = WidthBytes(Width);
  // The zero width has to be refused before the alignment test below divides by it.
  if (This == nullptr || Buffer == nullptr || w == 0) return EFI_INVALID_PARAMETER;
  PciRomDevice &d = Self(This);
  // Limiting Count first keeps w * Count small, at most 8 * 256, so the sum cannot wrap. The
  // access must be aligned and end inside the 256 bytes: a 32-bit read at 0xFC fits with Count 1
  // and not with Count 2.
  if (Offset % w != 0 || Count > d.configSpace.size() || Offset + w * Count > d.configSpace.size())
    return EFI_UNSUPPORTED;
  std::memcpy(Buffer, d.configSpace.data() + Offset, w * Count);
  return EFI_SUCCESS;
}

// Configuration writes reach only the command register; the rest of the header is read-only.
EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              VOID *Buffer) {
  size_t w = WidthBytes(Width);
  if (This == nullptr || Buffer == nullptr || w == 0) return EFI_INVALID_PARAMETER;
  PciRomDevice &d = Self(This);
  if (Offset % w != 0 || Count > d.configSpace.size() || Offset + w * Count > d.configSpace.size())
    return EFI_UNSUPPORTED;
  const auto *src = static_cast<const uint8_t *>(Buffer);
  // Filtering goes byte by byte, so a wide write that covers the command register still changes
  // only its two bytes. A 32-bit write at offset 4 stores bytes 4 and 5, drops 6 and 7, and
  // reports success.
  for (size_t i = 0; i < w * Count; i++)
    if (Offset + i == PCI_COMMAND_OFFSET || Offset + i == PCI_COMMAND_OFFSET + 1) d.configSpace[Offset + i] = src[i];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  // The location comes from the configuration and is not derived from the device path, so whoever
  // fills in the configuration has to keep the two in agreement.
  PciRomDevice &d = Self(This);
  *Segment = d.config.segment;
  *Bus = d.config.bus;
  *Device = d.config.device;
  *Function = d.config.function;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Value, UINT64 *Result) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  PciRomDevice &d = Self(This);
  // A configured error answers every operation, before Operation and Result are looked at.
  if (EFI_ERROR(d.config.attributesStatus)) return d.config.attributesStatus;
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      // Result is needed only by the two queries; the changing operations below ignore it.
      if (Result == nullptr) return EFI_INVALID_PARAMETER;
      *Result = Operation == EfiPciIoAttributeOperationGet ? d.attributes : d.supports;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable: {
      // The embedded-ROM bit describes the device; it is not something a driver can change.
      UINT64 changeable = d.supports & ~static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
      // One bit that cannot be changed refuses the whole request and leaves the attributes as they
      // were.
      if ((Value & ~changeable) != 0) return EFI_UNSUPPORTED;
      // Set replaces all bits but this one. With embedded ROM and I/O on, setting MEMORY leaves
      // embedded ROM and MEMORY. Enable and Disable need no such care, because Value cannot
      // contain the bit here.
      UINT64 fixed = d.attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
      if (Operation == EfiPciIoAttributeOperationSet) d.attributes = fixed | Value;
      if (Operation == EfiPciIoAttributeOperationEnable) d.attributes |= Value;
      if (Operation == EfiPciIoAttributeOperationDisable) d.attributes &= ~Value;
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}


// Stores in host byte order, which on x86 is the little-endian order of a ROM. The caller makes
// sure that off + 2 lies within the buffer.
void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }

// Rounds up to a multiple of unit: 1064 with unit 512 gives 1536.
size_t RoundUp(size_t v, size_t unit) { return (v + unit - 1) / unit * unit; }

// One ROM image: header, PCI data structure, then the PE image or the legacy code.
std::vector<uint8_t> RomImageBytes(const PciRomDeviceConfig &cfg, const PciRomImageSpec &def, bool last) {
  // The PCI data structure has to fit in the 36 bytes between these offsets. The payload is copied
  // last and would overwrite whatever reaches past 0x40.
  constexpr size_t kPcir = 0x1C, kPayload = 0x40;
  // A PE image wins if both are given. With neither, the result is one block holding a legacy
  // header and no code.
  bool efi = !def.pe.empty();
  const std::vector<uint8_t> &payload = efi ? def.pe : def.legacy;
  size_t size = RoundUp(kPayload + payload.size(), PCI_ROM_BLOCK_SIZE);
  // The ROM structures count 512-byte blocks in 16 bits, so a larger image could not state its
  // length.
  if (size / PCI_ROM_BLOCK_SIZE > 0xFFFF) throw std::invalid_argument("option ROM image too large");
  std::vector<uint8_t> b(size, 0);
  Put16(b, 0, PCI_EXPANSION_ROM_HEADER_SIGNATURE);
  if (efi) {
    EFI_PCI_EXPANSION_ROM_HEADER h{};
    h.Signature = PCI_EXPANSION_ROM_HEADER_SIGNATURE;
    // The count covers the whole padded image, header included. WalkRom works the PE size out from
    // it.
    h.InitializationSize = static_cast<uint16_t>(size / PCI_ROM_BLOCK_SIZE);
    h.EfiSignature = EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE;
    h.EfiSubsystem = def.subsystem;
    h.EfiMachineType = def.machine;
    h.EfiImageHeaderOffset = kPayload;
    h.PcirOffset = kPcir;
    std::memcpy(b.data(), &h, sizeof h);
  } else {
    b[2] = static_cast<uint8_t>(size / PCI_ROM_BLOCK_SIZE);
    Put16(b, offsetof(PCI_EXPANSION_ROM_HEADER, PcirOffset), kPcir);
  }
  PCI_DATA_STRUCTURE p{};
  p.Signature = PCI_DATA_STRUCTURE_SIGNATURE;
  p.VendorId = cfg.vendorId;
  p.DeviceId = cfg.deviceId;
  p.Length = sizeof(PCI_DATA_STRUCTURE);
  p.Revision = 3;
  // The class code goes in from its low byte up, in the same order as in configuration space.
  p.ClassCode[0] = cfg.progIf;
  p.ClassCode[1] = cfg.subClass;
  p.ClassCode[2] = cfg.baseClass;
  p.ImageLength = static_cast<uint16_t>(size / PCI_ROM_BLOCK_SIZE);
  p.CodeType = efi ? PCI_CODE_TYPE_EFI_IMAGE : PCI_CODE_TYPE_PCAT_IMAGE;
  p.Indicator = last ? PCI_ROM_INDICATOR_LAST_IMAGE : 0;
  std::memcpy(&b[kPcir], &p, sizeof p);
  std::memcpy(&b[kPayload], payload.data(), payload.size());
  return b;
}

// Walks the ROM as a bus driver does: image after image while the signatures hold, until the
// last-image indicator or the end of the ROM.
std::vector<PciRomDevice::RomImage> WalkRom(const std::vector<uint8_t> &rom) {
  std::vector<PciRomDevice::RomImage> out;
  // Stops when no full header fits in what is left of the ROM. Malformed data ends the walk, and
  // the images found before it are kept.
  for (size_t at = 0; at + sizeof(EFI_PCI_EXPANSION_ROM_HEADER) <= rom.size();) {
    EFI_PCI_EXPANSION_ROM_HEADER h;
    std::memcpy(&h, &rom[at], sizeof h);
    // PcirOffset comes out of the ROM itself, so it is bounded before the data structure is read
    // through it.
    if (h.Signature != PCI_EXPANSION_ROM_HEADER_SIGNATURE || at + h.PcirOffset + sizeof(PCI_DATA_STRUCTURE) > rom.size())
      break;
    PCI_DATA_STRUCTURE p;
    std::memcpy(&p, &rom[at + h.PcirOffset], sizeof p);
    size_t size = static_cast<size_t>(p.ImageLength) * PCI_ROM_BLOCK_SIZE;
    // A zero length would keep the loop at the same offset forever.
    if (p.Signature != PCI_DATA_STRUCTURE_SIGNATURE || size == 0 || at + size > rom.size()) break;
    PciRomDevice::RomImage img;
    img.start = at;
    img.size = size;
    img.codeType = p.CodeType;
    // Other images keep a peSize of 0, which LoadRomImages uses to pass over them.
    if (p.CodeType == PCI_CODE_TYPE_EFI_IMAGE && h.EfiSignature == EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE &&
        h.EfiImageHeaderOffset < size) {
      img.peOffset = at + h.EfiImageHeaderOffset;
      // The size includes the padding. A PE image of 1000 bytes makes a ROM image of 1536, so
      // peSize is 1536 - 64 = 1472, with 472 zero bytes at the end.
      img.peSize = static_cast<size_t>(h.InitializationSize) * PCI_ROM_BLOCK_SIZE - h.EfiImageHeaderOffset;
      if (img.peOffset + img.peSize > rom.size()) img.peSize = rom.size() - img.peOffset;
    }
    out.push_back(img);
    if (p.Indicator & PCI_ROM_INDICATOR_LAST_IMAGE) break;
    at += size;
  }
  return out;
}

}  // namespace

PciRomDevice *AddPciRomDevice(Machine &m, PciRomDeviceConfig cfg) {
  auto *d = m.Make<PciRomDevice>();
  d->machine = &m;
  d->config = std::move(cfg);
  // From here on the configuration is read through the device, since cfg has been moved from.
  const PciRomDeviceConfig &c = d->config;
  std::memcpy(&d->configSpace[PCI_VENDOR_ID_OFFSET], &c.vendorId, 2);
  std::memcpy(&d->configSpace[PCI_DEVICE_ID_OFFSET], &c.deviceId, 2);
  d->configSpace[PCI_CLASSCODE_OFFSET] = c.progIf;
  d->configSpace[PCI_SUBCLASS_OFFSET] = c.subClass;
  d->configSpace[PCI_BASE_CLASS_OFFSET] = c.baseClass;
  // These can be enabled but start out off. Only the embedded-ROM bit, if configured, is on from
  // the beginning.
  d->supports = EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_IO;
  if (c.embeddedRom) {
    d->supports |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
    d->attributes |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
  }
  for (size_t i = 0; i < c.images.size(); i++) {
    std::vector<uint8_t> img = RomImageBytes(c, c.images[i], i + 1 == c.images.size());
    d->rom.insert(d->rom.end(), img.begin(), img.end());
  }
  // The image list is read back from the finished bytes, so its offsets are those a bus driver
  // would find.
  d->images = WalkRom(d->rom);

  // Goes first, so that the functions assigned below are the ones that stay.
  SetConfigOnlyPciIoMembers(d->pciIo);
  d->pciIo.Pci.Read = ConfigRead;
  d->pciIo.Pci.Write = ConfigWrite;
  d->pciIo.GetLocation = GetLocation;
  d->pciIo.Attributes = Attributes;
  d->pciIo.RomSize = d->rom.size();
  // Points into the storage of d->rom, so the vector must not be resized after this. A device
  // without images has a null pointer and size 0.
  d->pciIo.RomImage = d->rom.empty() ? nullptr : d->rom.data();

  d->handle = m.AddDevice(c.path);
  // Installing makes the interface visible to firmware, so everything it refers to is filled in
  // before.
  if (EFI_ERROR(m.Install(&d->handle, gEfiPciIoProtocolGuid, &d->pciIo)))
    throw std::runtime_error("installing the PCI I/O protocol failed");
  return d;
}

// An index past the images found throws std::out_of_range through at().
DevicePath RomImagePath(const PciRomDevice &d, size_t index) {
  const PciRomDevice::RomImage &img = d.images.at(index);
  // The node's data is 4 reserved bytes, then the start at 4 and the end at 12.
  uint8_t payload[20] = {};
  // The end is inclusive: a first image of 1536 bytes spans 0 to 1535. WalkRom keeps no image of
  // size 0, so the subtraction does not wrap.
  uint64_t start = img.start, end = img.start + img.size - 1;
  std::memcpy(payload + 4, &start, 8);
  std::memcpy(payload + 12, &end, 8);
  return Dp({d.config.path, DpNode(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, payload, sizeof payload)});
}

std::vector<EFI_STATUS> LoadRomImages(Machine &m, const PciRomDevice &d) {
  std::vector<EFI_STATUS> out;
  for (size_t i = 0; i < d.images.size(); i++) {
    const PciRomDevice::RomImage &img = d.images[i];
    // Skipped images add no status, so a position in the result is not an index into d.images.
    if (img.codeType != PCI_CODE_TYPE_EFI_IMAGE || img.peSize == 0) continue;
    DevicePath path = RomImagePath(d, i);
    // LoadImage takes a buffer that is not const, so it gets a copy and the ROM stays as built.
    std::vector<uint8_t> buffer(d.rom.begin() + static_cast<long>(img.peOffset),
                                d.rom.begin() + static_cast<long>(img.peOffset + img.peSize));
    EFI_STATUS s = EFI_NOT_STARTED;
    EFI_HANDLE image = nullptr;
    m.RunOnFirmwareStack([&] {
      s = m.BootServices()->LoadImage(FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                      buffer.data(), buffer.size(), &image);
    });
    // With EFI_SECURITY_VIOLATION the image is loaded too and has a handle, so it needs unloading
    // just as after success. After other errors the handle is not used.
    if (image != nullptr && (s == EFI_SUCCESS || s == EFI_SECURITY_VIOLATION)) m.BootServices()->UnloadImage(image);
    out.push_back(s);
  }
  return out;
}

}  // namespace emu

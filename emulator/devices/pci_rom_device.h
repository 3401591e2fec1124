// A PCI function with an option ROM, as the PCI bus driver publishes it: a handle with the
// function's device path and EFI_PCI_IO_PROTOCOL (configuration space, attributes with the
// embedded-ROM bit, the location, RomImage/RomSize), and the ROM's EFI images loaded the way the
// bus driver loads them: LoadImage with the image buffer and the device path of the function
// followed by a relative offset range node that gives the image's place in the ROM.
//
// The function has no BARs: memory and I/O access through the protocol answer EFI_UNSUPPORTED.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "emulator/dp.h"
#include "uefi/uefi.h"
#include "uefi/protocol/pci_io.h"

namespace emu {

class Machine;

struct PciRomImageSpec {
  std::vector<uint8_t> pe;        // an EFI image (PE32+); empty for a legacy image
  std::vector<uint8_t> legacy;    // a legacy (code type 0) image's code, placed after its header
  uint16_t subsystem = 11;        // the EFI header's subsystem (boot-service driver)
  uint16_t machine = 0x8664;
};

struct PciRomDeviceConfig {
  DevicePath path = Dp({DpPciRoot(0), DpPci(0x02, 0)});
  uint32_t segment = 0, bus = 0, device = 2, function = 0;  // GetLocation
  uint16_t vendorId = 0x8086, deviceId = 0x1234;
  uint8_t baseClass = PCI_CLASS_DISPLAY, subClass = 0, progIf = 0;
  bool embeddedRom = false;  // the ROM is part of the platform firmware (EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM)
  std::vector<PciRomImageSpec> images;
  EFI_STATUS attributesStatus = EFI_SUCCESS;  // what Attributes answers (fault knob)
};

struct PciRomDevice {
  EFI_PCI_IO_PROTOCOL pciIo{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  PciRomDeviceConfig config;
  std::array<uint8_t, 256> configSpace{};
  uint64_t attributes = 0;
  uint64_t supports = 0;
  std::vector<uint8_t> rom;  // the whole option ROM image
  struct RomImage {
    size_t start = 0;   // offset of the image in the ROM
    size_t size = 0;    // bytes of the image (a multiple of 512)
    uint8_t codeType = 0;
    size_t peOffset = 0;  // EFI images: offset of the PE32+ image in the ROM
    size_t peSize = 0;
  };
  std::vector<RomImage> images;  // as found by walking the ROM
};

// Adds the function and builds its option ROM from the images. Throws std::invalid_argument for
// an image too large for a ROM.
PciRomDevice *AddPciRomDevice(Machine &m, PciRomDeviceConfig cfg);

// The device path of the ROM's image `index`: the function's path and a relative offset range
// node (start, end of the image in the ROM).
DevicePath RomImagePath(const PciRomDevice &d, size_t index);

// Loads the EFI images of the ROM as the PCI bus driver does (LoadImage with boot policy FALSE,
// the image buffer and RomImagePath), on a firmware stack; one status per EFI image, in ROM order.
// Loaded images are unloaded again (only the security answer matters here).
std::vector<EFI_STATUS> LoadRomImages(Machine &m, const PciRomDevice &d);

}  // namespace emu

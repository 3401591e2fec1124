// A PCI function with an option ROM built from EFI and legacy images, on the PCI bus model: the
// function goes into the configuration space through AddPciDevice with the ROM as its `rom`,
// and the PCI bus driver publishes it when it enumerates the root bridge (RomImage/RomSize, the
// embedded-ROM attribute, and the ROM's drivers loaded and started unless the config says not).
//
// RomImagePath and LoadRomImages work on the child the bus driver made for the function.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/pci/option_rom.h"
#include "emulator/pci/pci_bus.h"
#include "uefi/uefi.h"

namespace emu {

class Machine;

// What a legacy image offers the CSM through its PnP expansion header.
enum class LegacyRomKind {
  kPlain,  // no PnP header
  kBev,    // a bootstrap entry vector: a boot device of its own (a network boot agent)
  kBcv,    // a boot connection vector: it serves the disks behind its controller
  kVideo,  // a video BIOS (PnP header without vectors; the class makes it one)
  kOther,  // a PnP header without vectors
};

struct PciRomImageSpec {
  std::vector<uint8_t> pe;        // an EFI image (PE32+); empty for a legacy image
  std::vector<uint8_t> legacy;    // a legacy (code type 0) image's code, placed after its headers
  uint16_t subsystem = 11;        // the EFI header's subsystem (boot-service driver)
  uint16_t machine = 0x8664;
  LegacyRomKind legacyKind = LegacyRomKind::kPlain;
  std::string product;            // the PnP product name (legacy images with a PnP header)
};

struct PciRomDeviceConfig {
  uint8_t bus = 0, device = 2, function = 0;
  uint16_t vendorId = 0x8086, deviceId = 0x1234;
  uint8_t baseClass = PCI_CLASS_DISPLAY, subClass = 0, progIf = 0;
  bool embeddedRom = false;    // the ROM is part of the platform firmware (EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM)
  bool loadRomImages = true;   // the bus driver runs the ROM's drivers when it creates the child
  std::vector<PciRomImageSpec> images;
  // Images (by index) whose PCI data structure names another vendor and device than the config's.
  std::map<size_t, std::pair<uint16_t, uint16_t>> otherDevice;
  EFI_STATUS attributesStatus = EFI_SUCCESS;  // what Attributes answers (fault knob)
};

// The option ROM of the images, in order, the last one marked as such; the PCI data structures
// name the config's vendor, device and class. A legacy image gets its initialization size, a PnP
// expansion header when its kind asks for one (vectors into its code, the product name after
// the header) and the checksum byte that makes its bytes sum to 0. Throws std::invalid_argument for an image too
// large for a ROM.
std::vector<uint8_t> BuildOptionRom(const PciRomDeviceConfig &cfg);

// Adds the function with the ROM built from cfg.images to the PCI bus model. Throws as
// AddPciDevice and BuildOptionRom do.
const PciFunctionSpec *AddPciRomDevice(Machine &m, const PciRomDeviceConfig &cfg);

// The device path of the ROM's image `index` (as WalkOptionRom numbers them) on the bus
// driver's child: the child's path and a relative offset range node. Throws std::out_of_range
// for an index the ROM does not have.
DevicePath RomImagePath(const PciIoDevice &d, size_t index);

// Loads the EFI images of the child's ROM as the PCI bus driver does (LoadImage with boot policy
// FALSE, the image buffer and RomImagePath), on a firmware stack, with the core's image as the
// parent; one status per EFI image, in ROM order. Loaded images are unloaded again (only the
// security answer matters here).
std::vector<EFI_STATUS> LoadRomImages(Machine &m, const PciIoDevice &d);

}  // namespace emu

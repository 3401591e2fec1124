// Reading a PCI option ROM (PCI Firmware 3.0 and UEFI 2.10 section 14.4.2): the images it holds,
// one after another, each a ROM header (55 AA) pointing at a PCI data structure, and the device
// path the PCI bus driver gives an EFI image of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulator/core/device_path.h"

namespace emu {

struct OptionRomImage {
  size_t start = 0;  // offset of the image in the ROM
  size_t size = 0;   // bytes of the image (ImageLength blocks)
  // EFI images (code type EFI with the EFI signature): the header's fields and the place of the
  // PE image (InitializationSize blocks less EfiImageHeaderOffset, cut at the end of the ROM).
  bool efi = false;
  uint16_t subsystem = 0, machine = 0, compression = 0;
  size_t peOffset = 0, peSize = 0;
};

// Walks the ROM as a bus driver does: image after image while the signatures hold and the image
// fits, until the last-image indicator or the end of the ROM.
std::vector<OptionRomImage> WalkOptionRom(const uint8_t *rom, size_t size);

// The device path of an image: the function's path and a RelativeOffsetRange node with the first
// and the last byte of the image in the ROM.
DevicePath OptionRomImagePath(const DevicePath &function, const OptionRomImage &image);

}  // namespace emu

// Reading a PCI option ROM (PCI Firmware 3.0 and UEFI 2.10 section 14.4.2): the images it holds,
// one after another, each a ROM header (55 AA) pointing at a PCI data structure, and the device
// path the PCI bus driver gives an EFI image of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"

namespace emu {

struct OptionRomImage {
  size_t start = 0;  // offset of the image in the ROM
  size_t size = 0;   // bytes of the image (ImageLength blocks)
  // The PCI data structure: the device the image is for and its code type.
  uint16_t vendorId = 0, deviceId = 0;
  uint8_t baseClass = 0;
  uint8_t codeType = 0;
  // Legacy images (code type 0): the initialization size (header byte 2, 512-byte blocks), whether
  // those bytes sum to 0, and the first PnP expansion header ("$PnP" at the word at 0x1A) when it
  // is there with a right checksum: its boot connection and bootstrap entry vectors and the
  // product name string it points at (NUL-terminated inside the image).
  bool legacy = false;
  size_t legacySize = 0;
  bool checksumOk = false;
  bool pnp = false;
  uint16_t bcv = 0, bev = 0;
  std::string product;
  size_t productOffset = 0;  // of the product string in the image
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

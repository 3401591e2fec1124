// Firmware management protocol instances of the platform (platform.firmware_management): each
// describes one image (type, index, identifier name, version, size) through GetImageInfo, and its
// own SetImage writes the image into the SPI flash's BIOS region through the controller's
// hardware sequencing cycles, 4 KiB erases and 64-byte writes, so that a BIOS region BIOS Guard
// protects refuses it (EFI_ABORTED with an abort reason). Every call is recorded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/protocol/firmware_management.h"

namespace emu {

class Machine;

struct FirmwareImageConfig {
  EFI_GUID imageType{};
  uint8_t index = 1;
  std::string idName = "System Firmware";
  uint32_t version = 1;
  std::string versionName = "1";
  uint64_t size = 0;  // 0: the BIOS region's size (0 without a flash part)
};

struct FirmwareManagementInstance {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL protocol{};  // first: This leads back to the instance
  FirmwareImageConfig config;
  std::u16string idName, versionName;
  EFI_HANDLE handle = nullptr;
  uint32_t lastAttemptVersion = 0, lastAttemptStatus = 0;
  size_t ownSetImageCalls = 0;
};

// Installs one instance per image, each on a handle of its own, in order.
std::vector<FirmwareManagementInstance *> AddFirmwareManagement(Machine &m, const std::vector<FirmwareImageConfig> &images);
// The instance whose protocol this is (nullptr for any other).
FirmwareManagementInstance *FirmwareManagementOf(Machine &m, const EFI_FIRMWARE_MANAGEMENT_PROTOCOL *protocol);

}  // namespace emu

// Device path text exactly as the firmware writes it: the foundation's DevPathToText, run on a
// small emulated machine so that its pool allocations have somewhere to go.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace bootsim {

// The UEFI text of one device path (its bytes up to and including End Entire). The bytes must
// have passed the validating check; anything else gives "<malformed device path>".
// True when the nodes lie inside the bytes and End Entire closes them exactly at their end.
bool DevicePathFitsExactly(const uint8_t *path, size_t size);

std::string FirmwareDevicePathText(const uint8_t *path, size_t size);

}  // namespace bootsim

// Where bootsim finds the two drivers: the shared objects of its own build, or the firmware
// images of the firmware preset. Both places can be overridden with environment variables
// (BOOTSIM_DRIVER_DIR, BOOTSIM_FIRMWARE_DIR) for installed copies.
#pragma once
#include <string>

namespace bootsim {

std::string DriverDirectory();
std::string FirmwareDirectory();
// The file of a driver ("BootSelectDriver", "ImageVerifyDriver") in the chosen form.
std::string DriverFile(const std::string &name, bool firmwareImage);

}  // namespace bootsim

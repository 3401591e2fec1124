// Where bootsim finds the two drivers: the shared objects and the firmware images. An installed
// bootsim (PREFIX/bin) uses PREFIX/lib/bootsim and PREFIX/share/bootsim/firmware; one in a build
// tree uses its own build's shared objects and the firmware preset's images. The environment
// variables BOOTSIM_DRIVER_DIR and BOOTSIM_FIRMWARE_DIR override both.
#pragma once
#include <string>

#include "emulator/machine.h"

namespace bootsim {

std::string DriverDirectory();
std::string FirmwareDirectory();
// The file of a driver ("BootSelectDriver", "ImageVerifyDriver") in the chosen form.
std::string DriverFile(const std::string &name, bool firmwareImage);

// Adds the driver to the machine's dispatch list in the chosen form: the firmware image (.efi)
// is read and loaded as a PE32+ image, the shared object is loaded by the host. False with *Error
// set (naming the file and how to build it or where to point) when it is missing or unreadable.
bool AddDriver(emu::Machine &m, const std::string &name, bool firmwareImage, std::string *error);

}  // namespace bootsim

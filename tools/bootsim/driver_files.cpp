#include "tools/bootsim/driver_files.h"

#include <cstdlib>

namespace bootsim {

std::string DriverDirectory() {
  const char *env = std::getenv("BOOTSIM_DRIVER_DIR");
  return env != nullptr && *env != 0 ? env : BOOTSIM_DRIVER_DIR;
}

std::string FirmwareDirectory() {
  const char *env = std::getenv("BOOTSIM_FIRMWARE_DIR");
  return env != nullptr && *env != 0 ? env : BOOTSIM_FIRMWARE_DIR;
}

std::string DriverFile(const std::string &name, bool firmwareImage) {
  return firmwareImage ? FirmwareDirectory() + "/" + name + ".efi" : DriverDirectory() + "/" + name + ".so";
}

}  // namespace bootsim

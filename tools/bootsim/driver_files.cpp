#include "tools/bootsim/driver_files.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "tools/bootsim/input_file.h"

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

bool AddDriver(emu::Machine &m, const std::string &name, bool firmwareImage, std::string *error) {
  const std::string file = DriverFile(name, firmwareImage);
  if (!std::filesystem::exists(file)) {
    *error = "driver not found: " + file +
             (firmwareImage ? " (build it with: make firmware, or set BOOTSIM_FIRMWARE_DIR)"
                            : " (build it with: make release, or set BOOTSIM_DRIVER_DIR)");
    return false;
  }
  if (!firmwareImage) {
    m.AddSharedObjectDriver(file, name);
    return true;
  }
  std::optional<std::vector<uint8_t>> bytes = ReadInputFile(file, error);
  if (!bytes) return false;
  if (bytes->empty()) {
    *error = "driver image is empty: " + file;
    return false;
  }
  m.AddPeDriver(name, std::move(*bytes));
  return true;
}

}  // namespace bootsim

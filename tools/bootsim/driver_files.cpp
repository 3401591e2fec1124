/*
 * Locates a driver's file and registers it with a machine. Directory picks the place in a fixed
 * order, and DriverFile builds the path from it without checking that it exists; AddDriver makes
 * that check and explains a failure. Nothing is cached, so a change of the environment takes
 * effect at the next call.
 */
#include "tools/bootsim/driver_files.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "tools/bootsim/input_file.h"

namespace bootsim {

namespace {

// The directory Relative names beside an installed bootsim (PREFIX/bin/bootsim finds
// PREFIX/<Relative>), or empty when there is none: a bootsim in a build tree has no such
// directory and uses the build tree's.
std::string InstalledDirectory(const char *relative) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return "";
  // /opt/x/bin/bootsim gives /opt/x after two parent steps, so "lib/bootsim" becomes
  // /opt/x/lib/bootsim.
  const std::filesystem::path dir = self.parent_path().parent_path() / relative;
  return std::filesystem::is_directory(dir, ec) ? dir.lexically_normal().string() : "";
}

// The variable when set, else the installed directory, else the build tree's.
std::string Directory(const char *variable, const char *installed, const char *buildTree) {
  const char *env = std::getenv(variable);
  // A variable set to the empty string counts as unset.
  if (env != nullptr && *env != 0) return env;
  const std::string dir = InstalledDirectory(installed);
  return dir.empty() ? buildTree : dir;
}

}  // namespace

// The quoted name is the environment variable; the bare one is a macro holding the build tree's
// directory.
std::string DriverDirectory() { return Directory("BOOTSIM_DRIVER_DIR", "lib/bootsim", BOOTSIM_DRIVER_DIR); }

std::string FirmwareDirectory() {
  return Directory("BOOTSIM_FIRMWARE_DIR", "share/bootsim/firmware", BOOTSIM_FIRMWARE_DIR);
}

std::string DriverFile(const std::string &name, bool firmwareImage) {
  return firmwareImage ? FirmwareDirectory() + "/" + name + ".efi" : DriverDirectory() + "/" + name + ".so";
}

bool AddDriver(emu::Machine &m, const std::string &name, bool firmwareImage, std::string *error) {
  const std::string file = DriverFile(name, firmwareImage);
  if (!std::filesystem::exists(file)) {
    const char *variable = firmwareImage ? "BOOTSIM_FIRMWARE_DIR" : "BOOTSIM_DRIVER_DIR";
    const char *env = std::getenv(variable);
    const std::string installedDir = InstalledDirectory(firmwareImage ? "share/bootsim/firmware" : "lib/bootsim");
    // This repeats the choice made in Directory, so that the advice fits the path that was tried:
    // "make install" only when the installed directory was used.
    const bool installed = (env == nullptr || *env == 0) && !installedDir.empty();
    const char *make = installed ? "make install" : firmwareImage ? "make firmware" : "make release";
    *error = "driver not found: " + file + " (" + (installed ? "install" : "build") + " it with: " + make +
             ", or set " + variable + ")";
    return false;
  }
  if (!firmwareImage) {
    m.AddSharedObjectDriver(file, name);
    return true;
  }
  std::optional<std::vector<uint8_t>> bytes = ReadInputFile(file, error);
  if (!bytes) return false;
  // An empty file can be read successfully, so it needs its own test before the bytes are handed
  // over.
  if (bytes->empty()) {
    *error = "driver image is empty: " + file;
    return false;
  }
  m.AddPeDriver(name, std::move(*bytes));
  return true;
}

}  // namespace bootsim

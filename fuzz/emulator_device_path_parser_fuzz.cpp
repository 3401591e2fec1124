// Device path text of machine descriptions on arbitrary input: the parser ends, stays inside the
// text, and either refuses at a position inside the text or gives a well-formed whole path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/description/device_path_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  emu::DevicePath path;
  emu::desc::DevicePathTextError error;
  if (!emu::desc::ParseDevicePathText(text, &path, &error)) {
    if (error.position > text.size() || error.reason.empty()) __builtin_trap();
    return 0;
  }
  if (emu::DpSize(emu::DpPtr(path), path.size()) != path.size()) __builtin_trap();
  return 0;
}

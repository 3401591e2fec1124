/*
 * Renders device path bytes as text through the foundation's own routines. The bytes are checked
 * first, then a small machine, built on first use and shared by later calls, provides the services
 * those routines run on.
 */
#include "tools/bootsim/firmware_text.h"

#include <memory>
#include <vector>

#include "emulator/machine.h"
#include "emulator/core/trace.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"

namespace bootsim {

namespace {
// The image must be added before ServicesBind, which takes its handle together with the system
// table.
struct TextMachine {
  TextMachine() : machine(Config()) {
    image = machine.AddTestImage("bootsim");
    ServicesBind(image, machine.SystemTable());
  }
  static emu::MachineConfig Config() {
    emu::MachineConfig cfg;
    cfg.trace = false;
    cfg.memory.arenaBytes = 16u << 20;
    return cfg;
  }
  emu::Machine machine;
  EFI_HANDLE image = nullptr;
};

TextMachine &Instance() {
  static std::unique_ptr<TextMachine> instance;
  if (!instance) instance = std::make_unique<TextMachine>();
  return *instance;
}
}  // namespace

bool DevicePathFitsExactly(const uint8_t *path, size_t size) {
  size_t at = 0;
  // at never passes size, because a node longer than the rest is refused; a length below 4 is
  // refused too, as 0 would loop forever. The bytes 7F FF 04 00 alone pass, but one byte more
  // after them fails.
  while (size - at >= 4) {
    size_t len = path[at + 2] | path[at + 3] << 8;
    if (len < 4 || len > size - at) return false;
    if (path[at] == 0x7F && path[at + 1] == 0xFF) return at + len == size;
    at += len;
  }
  return false;
}

std::string FirmwareDevicePathText(const uint8_t *path, size_t size) {
  // The firmware's walk trusts memory; only a path whose every node lies inside the bytes given,
  // closed by End Entire at their end, is handed to it.
  if (path == nullptr || !DevicePathFitsExactly(path, size)) return "<malformed device path>";
  std::vector<uint8_t> copy(path, path + size);
  auto *dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(copy.data());
  // The services must be bound before the first foundation call below.
  Instance();
  if (DevPathSize(dp) != size) return "<malformed device path>";
  CHAR16 *text = DevPathToText(dp, FALSE, FALSE);
  if (text == nullptr) return "<no text>";
  std::string out = emu::Utf16ToUtf8(text);
  PoolFree(text);
  return out;
}

}  // namespace bootsim

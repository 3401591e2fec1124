#include "emulator/platform/capsules.h"

#include <cstring>

#include "emulator/machine.h"

namespace emu {

uint64_t AddCapsuleHob(Machine &m, const CapsuleSpec &def) {
  EFI_CAPSULE_HEADER header{};
  header.CapsuleGuid = def.guid;
  header.HeaderSize = sizeof(header);
  header.Flags = def.flags;
  header.CapsuleImageSize = static_cast<uint32_t>(sizeof(header) + def.body.size());
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.insert(bytes.end(), def.body.begin(), def.body.end());
  void *at = m.Keep(std::move(bytes));
  uint64_t address = reinterpret_cast<uint64_t>(at);
  m.Hobs().AddCapsule(address, header.CapsuleImageSize);
  return address;
}

}  // namespace emu

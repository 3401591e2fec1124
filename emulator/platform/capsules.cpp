#include "emulator/platform/capsules.h"

#include <cstring>

#include "emulator/machine.h"

namespace emu {

uint64_t AddCapsuleHob(Machine &m, const CapsuleSpec &spec) {
  EFI_CAPSULE_HEADER header{};
  header.CapsuleGuid = spec.guid;
  header.HeaderSize = sizeof(header);
  header.Flags = spec.flags;
  header.CapsuleImageSize = static_cast<uint32_t>(sizeof(header) + spec.body.size());
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.insert(bytes.end(), spec.body.begin(), spec.body.end());
  void *at = m.Keep(std::move(bytes));
  uint64_t address = reinterpret_cast<uint64_t>(at);
  m.Hobs().AddCapsule(address, header.CapsuleImageSize);
  return address;
}

}  // namespace emu

#include "emulator/platform/capsules.h"

#include <cstring>

#include "emulator/machine.h"
#include "uefi/vendor_guids.h"

namespace emu {

std::vector<uint8_t> CapsuleBytes(const CapsuleSpec &def) {
  EFI_CAPSULE_HEADER header{};
  header.CapsuleGuid = def.guid;
  header.HeaderSize = sizeof(header);
  header.Flags = def.flags;
  header.CapsuleImageSize = static_cast<uint32_t>(sizeof(header) + def.body.size());
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.insert(bytes.end(), def.body.begin(), def.body.end());
  return bytes;
}

uint64_t AddCapsuleHob(Machine &m, const CapsuleSpec &def) { return AddCapsuleHob(m, CapsuleBytes(def)); }

uint64_t AddCapsuleHob(Machine &m, std::vector<uint8_t> bytes) {
  const uint64_t length = bytes.size();
  void *at = m.Keep(std::move(bytes));
  uint64_t address = reinterpret_cast<uint64_t>(at);
  m.Hobs().AddCapsule(address, length);
  return address;
}

std::string CapsuleProblem(const std::vector<uint8_t> &whole) {
  EFI_CAPSULE_HEADER header{};
  if (whole.size() < sizeof(header))
    return "is " + std::to_string(whole.size()) + " bytes, shorter than a capsule header (" +
           std::to_string(sizeof(header)) + ")";
  std::memcpy(&header, whole.data(), sizeof(header));
  if (header.CapsuleImageSize != whole.size())
    return "CapsuleImageSize " + std::to_string(header.CapsuleImageSize) + " disagrees with its " +
           std::to_string(whole.size()) + " bytes";
  if (header.HeaderSize < sizeof(header) || header.HeaderSize > header.CapsuleImageSize)
    return "HeaderSize " + std::to_string(header.HeaderSize) + " is outside the header and the capsule";
  return {};
}

void AddPendingCapsules(Machine &m, std::vector<std::vector<uint8_t>> capsules) {
  m.OnBeforeRun([&m, capsules = std::move(capsules)] {
    if (m.GetVariable(u"CapsuleUpdateData", gCapsuleVendorGuid)) {
      for (const auto &c : capsules) AddCapsuleHob(m, c);
      return;
    }
    if (m.Hobs().BootMode() == BOOT_ON_FLASH_UPDATE) m.Hobs().SetBootMode(BOOT_WITH_FULL_CONFIGURATION);
  });
}

}  // namespace emu

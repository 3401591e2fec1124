// Test-side builders of load option records and option variables, independent of the driver's
// own writer, and a machine bound for direct calls into the option code.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/machine.h"
#include "uefi/load_option.h"

namespace optiontest {

// Attributes, FilePathListLength, description with NUL, the paths as given, optional data.
inline std::vector<uint8_t> Record(uint32_t attributes, const std::u16string &description,
                                   const std::vector<emu::DevicePath> &paths, const std::vector<uint8_t> &optional = {}) {
  std::vector<uint8_t> pathBytes;
  for (const emu::DevicePath &p : paths) pathBytes.insert(pathBytes.end(), p.begin(), p.end());
  std::vector<uint8_t> r(6);
  std::memcpy(r.data(), &attributes, 4);
  const uint16_t length = static_cast<uint16_t>(pathBytes.size());
  std::memcpy(r.data() + 4, &length, 2);
  for (char16_t c : description) r.insert(r.end(), {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
  r.insert(r.end(), {0, 0});
  r.insert(r.end(), pathBytes.begin(), pathBytes.end());
  r.insert(r.end(), optional.begin(), optional.end());
  return r;
}

inline std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

inline constexpr uint32_t kFwOptionTag = 0x4F420000;
inline constexpr uint32_t kFwGroupTag = 0x4F470000;
inline constexpr uint32_t kFwNestedTag = 0x4F4E0000;

// Optional data of a firmware-maintained option: FwOptionTag, then its own data.
inline std::vector<uint8_t> OptionTag(const std::vector<uint8_t> &own = {}) {
  std::vector<uint8_t> b = Le32(kFwOptionTag);
  b.insert(b.end(), own.begin(), own.end());
  return b;
}

// One nested block of a group: FwNestedTag, its length, the member record (whose optional data
// already starts with its tag), as the firmware writes it.
inline std::vector<uint8_t> Nested(const std::vector<uint8_t> &member) {
  std::vector<uint8_t> b = Le32(kFwNestedTag);
  std::vector<uint8_t> length = Le32(static_cast<uint32_t>(member.size() + 8));
  b.insert(b.end(), length.begin(), length.end());
  b.insert(b.end(), member.begin(), member.end());
  return b;
}

// Optional data of a group header: FwGroupTag, the nested blocks, then the header's own data.
inline std::vector<uint8_t> GroupTag(const std::vector<std::vector<uint8_t>> &members, const std::vector<uint8_t> &own = {}) {
  std::vector<uint8_t> b = Le32(kFwGroupTag);
  for (const auto &m : members) {
    std::vector<uint8_t> n = Nested(m);
    b.insert(b.end(), n.begin(), n.end());
  }
  b.insert(b.end(), own.begin(), own.end());
  return b;
}

inline std::vector<uint8_t> Order(const std::vector<uint16_t> &numbers) {
  std::vector<uint8_t> b(numbers.size() * 2);
  if (!b.empty()) std::memcpy(b.data(), numbers.data(), b.size());
  return b;
}

inline constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS;

inline void SetGlobal(emu::Machine &m, const std::u16string &name, const std::vector<uint8_t> &data,
                      uint32_t attributes = kNvBsRt) {
  m.SetVariable(name, gEfiGlobalVariableGuid, attributes, data);
}

}  // namespace optiontest

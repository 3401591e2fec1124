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

inline std::vector<uint8_t> Order(const std::vector<uint16_t> &numbers) {
  std::vector<uint8_t> b(numbers.size() * 2);
  std::memcpy(b.data(), numbers.data(), b.size());
  return b;
}

inline constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS;

inline void SetGlobal(emu::Machine &m, const std::u16string &name, const std::vector<uint8_t> &data,
                      uint32_t attributes = kNvBsRt) {
  m.SetVariable(name, gEfiGlobalVariableGuid, attributes, data);
}

}  // namespace optiontest

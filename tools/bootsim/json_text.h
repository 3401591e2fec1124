// Text bootsim prints: JSON documents, and bytes in hexadecimal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bootsim {

// Indented JSON text. Strings made from firmware data (a load option's description, a variable
// name, a device path) can come from UTF-16 that has no UTF-8 form (a lone surrogate): such bytes
// are written as U+FFFD, where the library would throw and end the process.
template <class Json>
std::string JsonText(const Json &j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The bytes as lower-case hexadecimal digits, two per byte, nothing between.
inline std::string HexText(const uint8_t *bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 15]);
  }
  return s;
}
inline std::string HexText(const std::vector<uint8_t> &bytes) { return HexText(bytes.data(), bytes.size()); }

}  // namespace bootsim

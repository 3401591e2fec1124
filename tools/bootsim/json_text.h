// The JSON text bootsim prints.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace bootsim {

// Indented JSON text. Strings made from firmware data (a load option's description, a variable
// name, a device path) can come from UTF-16 that has no UTF-8 form (a lone surrogate): such bytes
// are written as U+FFFD, where the library would throw and end the process.
template <class Json>
std::string JsonText(const Json &j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace bootsim

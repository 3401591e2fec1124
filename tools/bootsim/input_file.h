// Files named on bootsim's command line: images, variable files, signature databases, driver
// images, machine descriptions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bootsim {

// Larger inputs are refused: no image, variable or database a firmware reads comes near it.
constexpr uint64_t kMaxInputFileBytes = 256ull << 20;

// The whole file, or nullopt with `error` set to "PATH: reason". A directory is refused; a pipe or
// a device is read up to the limit, so that an endless one (/dev/zero) is refused, not held.
std::optional<std::vector<uint8_t>> ReadInputFile(const std::string &path, std::string *error);

}  // namespace bootsim

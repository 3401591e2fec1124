// Files named on bootsim's command line: images, variable files, signature databases, driver
// images, machine descriptions.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bootsim {

// Larger inputs are refused: no image, variable or database a firmware reads comes near it.
constexpr uint64_t kMaxInputFileBytes = 256ull << 20;

// The whole file, or nullopt with `error` set to "PATH: reason". A directory is refused; a pipe or
// a device is read up to the limit, so that an endless one (/dev/zero) is refused, not held.
std::optional<std::vector<uint8_t>> ReadInputFile(const std::string &path, std::string *error);

// An image to hash or verify: a regular file of any size mapped read-only and private (never
// copied), or the bytes of anything else ReadInputFile accepts (a pipe), read within its limit.
class InputImage {
 public:
  // nullopt with `error` set to "PATH: reason" when the file cannot be had.
  static std::optional<InputImage> Open(const std::string &path, std::string *error);
  InputImage(InputImage &&other) noexcept;
  InputImage &operator=(InputImage &&) = delete;
  InputImage(const InputImage &) = delete;
  ~InputImage();

  const uint8_t *data() const { return map_ != nullptr ? static_cast<const uint8_t *>(map_) : bytes_.data(); }
  size_t size() const { return map_ != nullptr ? mapped_ : bytes_.size(); }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }
  // Lets the whole pages of a mapped file inside [piece, piece + size) go from memory: they are
  // read again from the file if touched again. Nothing for bytes that were read.
  void Release(const void *piece, size_t size) const;

 private:
  InputImage() = default;
  void *map_ = nullptr;
  size_t mapped_ = 0;
  std::vector<uint8_t> bytes_;
};

// While it lives, the pages of `image` go from memory once the signature service has hashed them,
// so hashing a file of any size keeps memory flat.
class ReleaseHashedPages {
 public:
  explicit ReleaseHashedPages(const InputImage &image);
  ~ReleaseHashedPages();
  ReleaseHashedPages(const ReleaseHashedPages &) = delete;
  ReleaseHashedPages &operator=(const ReleaseHashedPages &) = delete;
};

}  // namespace bootsim

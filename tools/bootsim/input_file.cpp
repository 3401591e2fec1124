/*
 * Brings a command-line file into memory, either as a copied byte vector with a size limit or as
 * an image that is mapped when it can be. InputImage::Open maps non-empty regular files and hands
 * everything else to ReadInputFile, so callers see one span in both cases. While an image is being
 * hashed, ReleaseHashedPages connects the signature service's hook to InputImage::Release, which
 * drops mapped pages already used. The image must therefore outlive the ReleaseHashedPages object
 * made for it.
 */
#include "tools/bootsim/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "emulator/platform/signature_crypto.h"

namespace bootsim {

std::optional<std::vector<uint8_t>> ReadInputFile(const std::string &path, std::string *error) {
  auto fail = [&](const std::string &reason) {
    *error = path + ": " + reason;
    return std::nullopt;
  };
  // Reads errno at the moment of the call, so it has to come directly after the call that failed.
  auto failErrno = [&] { return fail(std::string("cannot read (") + std::strerror(errno) + ")"); };
  const std::string tooLarge = "larger than " + std::to_string(kMaxInputFileBytes >> 20) + " MiB";
  // Closed on every way out, after the reason (and its errno) was taken.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) close(fd);
    }
  } file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return failErrno();
  struct stat st;
  if (fstat(file.fd, &st) != 0) return failErrno();
  if (S_ISDIR(st.st_mode)) return fail("is a directory, not a file");
  // Refuses a large regular file before reading it; the check in the loop covers pipes, devices
  // and files that grow meanwhile.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxInputFileBytes) return fail(tooLarge);
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno();
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxInputFileBytes) return fail(tooLarge);
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::optional<InputImage> InputImage::Open(const std::string &path, std::string *error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot read (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  struct stat st;
  // A failed fstat also counts as not regular, which leaves the error message to ReadInputFile.
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || st.st_size == 0) {
    close(fd);
    // Not a regular file (or an empty one, which has nothing to map): read as any input is.
    std::optional<std::vector<uint8_t>> bytes = ReadInputFile(path, error);
    if (!bytes) return std::nullopt;
    InputImage image;
    image.bytes_ = std::move(*bytes);
    return image;
  }
  if (static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    close(fd);
    *error = path + ": larger than this host can map";
    return std::nullopt;
  }
  void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved because close may overwrite errno before the message is made.
  const int mapErrno = errno;
  close(fd);  // the mapping stays valid without the descriptor
  if (map == MAP_FAILED) {
    *error = path + ": cannot map (" + std::strerror(mapErrno) + ")";
    return std::nullopt;
  }
  madvise(map, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);  // read front to back, once
  InputImage image;
  image.map_ = map;
  image.mapped_ = static_cast<size_t>(st.st_size);
  return image;
}

// The source gives up its mapping; otherwise both destructors would unmap it.
InputImage::InputImage(InputImage &&other) noexcept
    : map_(other.map_), mapped_(other.mapped_), bytes_(std::move(other.bytes_)) {
  other.map_ = nullptr;
  other.mapped_ = 0;
}

void InputImage::Release(const void *piece, size_t size) const {
  if (map_ == nullptr) return;
  const auto begin = reinterpret_cast<uintptr_t>(map_), end = begin + mapped_;
  uintptr_t from = reinterpret_cast<uintptr_t>(piece), to = from + size;
  if (from < begin || to > end) return;  // not the file's bytes
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds inward so that bytes outside the piece stay resident. With 4096-byte pages, a piece at
  // file offset 5000 of 10000 bytes releases only 8192 to 12288.
  from = (from + page - 1) / page * page;
  to = to == end ? to : to / page * page;  // the file's last page goes whole
  // A piece that covers no whole page leaves nothing between the bounds.
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

// The hook keeps a reference to `image` and is set on the class, not on one service, so one such
// object should live at a time.
ReleaseHashedPages::ReleaseHashedPages(const InputImage &image) {
  emu::SignatureCryptoService::setHashedHook([&image](const void *piece, size_t size) { image.Release(piece, size); });
}

ReleaseHashedPages::~ReleaseHashedPages() { emu::SignatureCryptoService::setHashedHook(nullptr); }

InputImage::~InputImage() {
  if (map_ != nullptr) munmap(map_, mapped_);
}

}  // namespace bootsim

#include "tools/bootsim/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bootsim {

std::optional<std::vector<uint8_t>> ReadInputFile(const std::string &path, std::string *error) {
  auto fail = [&](const std::string &reason) {
    *error = path + ": " + reason;
    return std::nullopt;
  };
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

}  // namespace bootsim

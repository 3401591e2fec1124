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
  const std::string tooLarge = "larger than " + std::to_string(kMaxInputFileBytes >> 20) + " MiB";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("cannot read (") + std::strerror(errno) + ")");
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const bool directory = S_ISDIR(st.st_mode);
    close(fd);
    return fail(directory ? "is a directory, not a file" : "cannot read (" + std::string(std::strerror(errno)) + ")");
  }
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxInputFileBytes) {
    close(fd);
    return fail(tooLarge);
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      return fail(std::string("cannot read (") + std::strerror(saved) + ")");
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxInputFileBytes) {
      close(fd);
      return fail(tooLarge);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  return bytes;
}

}  // namespace bootsim

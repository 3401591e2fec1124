#include "support/work_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace test_support {

namespace {
char gDir[4096];

void RemoveDir() {
  std::error_code ignored;
  std::filesystem::remove_all(gDir, ignored);
}
}  // namespace

const char *WorkDir() {
  if (gDir[0] == 0) {
    std::snprintf(gDir, sizeof gDir, "%s/p%d", TEST_WORK_BASE, (int)getpid());
    std::filesystem::create_directories(gDir);
    // The directory holds this process's scratch files only: it goes when the process ends.
    std::atexit(RemoveDir);
  }
  return gDir;
}

}  // namespace test_support

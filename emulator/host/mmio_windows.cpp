// Reservation of the MMIO windows (see mmio_windows.h).
#include "emulator/host/mmio_windows.h"

#include <sys/mman.h>

#include <atomic>
#include <mutex>

namespace emu::mmio {
namespace {

// Must cover every entry of FixedWindows: the loops stop at the smaller count, so a fifth window
// would stay unreserved until this is raised.
constexpr size_t kWindowCount = 4;
// Set once a window is reserved; read by the fault handler, so plain atomics, no locks.
std::atomic<bool> gMapped[kWindowCount];
std::once_flag gOnce;
// Written only inside the call_once body and read after it, so later callers get the first call's
// result without a lock.
EFI_STATUS gStatus = EFI_SUCCESS;

}  // namespace

const std::vector<Window> &FixedWindows() {
  static const std::vector<Window> windows = {
      {0x80000000ull, 0x40000000ull, "PCI memory"},
      {0xC0000000ull, 0x10000000ull, "PCI configuration"},
      {0xD0000000ull, 0x2E000000ull, "PCI memory"},
      {0xFE000000ull, 0x02000000ull, "platform devices and flash"},
  };
  return windows;
}

EFI_STATUS MapFixedWindows() {
  std::call_once(gOnce, [] {
    const std::vector<Window> &windows = FixedWindows();
    for (size_t i = 0; i < windows.size() && i < kWindowCount; i++) {
      void *want = reinterpret_cast<void *>(windows[i].base);
      // MAP_FIXED_NOREPLACE makes the call fail where something is already mapped; plain MAP_FIXED
      // would silently replace it.
      void *got = mmap(want, windows[i].size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                       -1, 0);
      if (got == want) {
        gMapped[i].store(true);
      } else {
        // Older kernels ignore MAP_FIXED_NOREPLACE and place the mapping elsewhere.
        if (got != MAP_FAILED) munmap(got, windows[i].size);
        // The loop goes on after a failure, so the remaining windows are still tried.
        gStatus = EFI_OUT_OF_RESOURCES;
      }
    }
  });
  return gStatus;
}

bool InWindow(uint64_t address, uint32_t width) {
  const std::vector<Window> &windows = FixedWindows();
  for (size_t i = 0; i < windows.size() && i < kWindowCount; i++) {
    if (!gMapped[i].load(std::memory_order_relaxed)) continue;
    // The whole access must fit in one window: 4 bytes at 0xCFFFFFFE have 2 left, so the answer is
    // false although another window follows.
    if (address >= windows[i].base && address - windows[i].base < windows[i].size &&
        windows[i].size - (address - windows[i].base) >= width)
      return true;
  }
  return false;
}

const Window *WindowAt(uint64_t address) {
  for (const Window &w : FixedWindows())
    if (address >= w.base && address - w.base < w.size) return &w;
  return nullptr;
}

}  // namespace emu::mmio

// Fuzzes the fast path's device path readers over arbitrary bytes: the tail match of a boot
// option's path against the recorded one (the first input byte splits the rest into the two),
// and the classification of the recorded path. Both stay within the sizes given; each path sits
// in an exactly sized heap buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "boot_select/fast_boot/decision_flow.h"
#include "boot_select/fast_boot/records.h"
#include "fuzz/heap_boot_services.h"

namespace {

uint8_t *Copy(const uint8_t *Data, size_t Size) {
  auto *p = static_cast<uint8_t *>(malloc(Size == 0 ? 1 : Size));
  if (p != nullptr && Size != 0) memcpy(p, Data, Size);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (fuzzheap::gSystem.BootServices == nullptr) fuzzheap::Bind();
  if (Size == 0) return 0;
  const size_t split = Data[0] < Size - 1 ? Data[0] : Size - 1;
  uint8_t *shortPath = Copy(Data + 1, split);
  uint8_t *longPath = Copy(Data + 1 + split, Size - 1 - split);
  if (shortPath != nullptr && longPath != nullptr) {
    DevPathTailMatch(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(shortPath), split,
                     reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(longPath), Size - 1 - split);
    BOOLEAN usb = FALSE, hardDriveFile = FALSE;
    ClassifyFastBootPath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(longPath), Size - 1 - split, &usb,
                         &hardDriveFile);
    if (hardDriveFile && Size - 1 - split < 8) __builtin_trap();
  }
  free(shortPath);
  free(longPath);
  return 0;
}

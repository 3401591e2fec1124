// Fuzzes both device path sets over arbitrary bytes.
//
// The bytes are followed by 0x10004 zero bytes: any node that starts inside the input has a
// length of at most 0xFFFF, so every node a walk can reach starts inside the input or inside the
// zeros, where a type 0 node of length 0 stops both the validating and the trusting checks. The
// validating set must then never read past that buffer, and must reject any path that runs out
// of the input. The trusting set is only given paths that DevPathIsWellFormed accepted.
//
// Pool memory comes from the C heap here, so the address sanitizer bounds every copy exactly.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "fuzz/heap_boot_services.h"

namespace {
constexpr size_t kPad = 0x10004;

EFI_STATUS EFIAPI NoHandleProtocol(EFI_HANDLE, const EFI_GUID *, VOID **) { return EFI_UNSUPPORTED; }


void Bind() {
  fuzzheap::gBoot.HandleProtocol = NoHandleProtocol;
  fuzzheap::Bind();
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void FuzzValidating(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t InputSize) {
  UINTN size = DevPathSize(Path);
  Check(DevPathIsValid(Path) == (size != 0));
  if (size == 0) {
    Check(DevPathDuplicate(Path) == nullptr);
    Check(DevPathAppend(Path, &gEmptyDevicePath) == nullptr);
    Check(DevPathAppend(&gEmptyDevicePath, Path) == nullptr);
    return;
  }
  // Every node of a valid path starts inside the input; the end node's header may straddle it.
  Check(size >= 4 && size <= InputSize + 3);

  EFI_DEVICE_PATH_PROTOCOL *copy = DevPathDuplicate(Path);
  Check(copy != nullptr && memcmp(copy, Path, size) == 0 && DevPathSize(copy) == size);

  EFI_DEVICE_PATH_PROTOCOL *twice = DevPathAppend(Path, copy);
  Check(twice != nullptr && DevPathSize(twice) == 2 * size - 4);
  PoolFree(twice);
  EFI_DEVICE_PATH_PROTOCOL *alone = DevPathAppend(nullptr, Path);
  Check(alone != nullptr && DevPathSize(alone) == size);
  PoolFree(alone);

  // The instances cover the path exactly, each a valid path of its own.
  const EFI_DEVICE_PATH_PROTOCOL *cursor = copy;
  UINTN covered = 0, instances = 0;
  while (cursor != nullptr) {
    Check(++instances <= size / 4);
    UINTN instanceSize = 0;
    EFI_DEVICE_PATH_PROTOCOL *instance = DevPathNextInstance(&cursor, &instanceSize);
    Check(instance != nullptr && DevPathIsValid(instance));
    covered += instanceSize;
    PoolFree(instance);
  }
  Check(covered == size);
  PoolFree(copy);
}

void FuzzTrusting(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (DevPathIsWellFormed(Path) != EFI_SUCCESS) return;
  UINTN size = DevPathSizeUnchecked(Path);
  Check(size >= 4 && size <= 0x10000 + 4);
  // A valid path that is also well formed has one size in both sets.
  UINTN validSize = DevPathSize(Path);
  Check(validSize == 0 || validSize == size);

  EFI_DEVICE_PATH_PROTOCOL *copy = DevPathDuplicateUnchecked(Path);
  Check(copy != nullptr && memcmp(copy, Path, size) == 0 && DevPathIsWellFormed(copy) == EFI_SUCCESS);

  const EFI_DEVICE_PATH_PROTOCOL *last = DevPathLastNode(copy);
  if (last != nullptr) {
    Check(!DevPathIsEndType(last) && DevPathIsEndType(DevPathNextNode(last)));
    UINTN nodeLength = DevPathNodeLength(last);
    EFI_DEVICE_PATH_PROTOCOL *longer = DevPathAppendNode(copy, last);
    Check(longer != nullptr && DevPathSizeUnchecked(longer) == size + nodeLength);
    PoolFree(longer);
  }
  EFI_DEVICE_PATH_PROTOCOL *both = DevPathAppendInstance(copy, copy);
  Check(both != nullptr && DevPathSizeUnchecked(both) == 2 * size);
  PoolFree(both);
  PoolFree(copy);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Bind();
  uint8_t *buffer = static_cast<uint8_t *>(calloc(Size + kPad, 1));
  if (buffer == nullptr) return 0;
  memcpy(buffer, Data, Size);
  auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(buffer);
  FuzzValidating(path, Size);
  FuzzTrusting(path);
  free(buffer);
  return 0;
}

// Fuzzes the load option record parser over arbitrary variable contents. Every part it locates
// must lie inside the record, the first device path must close inside the file path list, and a
// record it accepts must come back byte for byte from the writer (and parse again).
//
// The input is copied into an exactly sized heap buffer, so the address sanitizer bounds every
// read of the parser; pool memory comes from the C heap too.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "boot_select/context/load_option.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "fuzz/heap_boot_services.h"

namespace {


void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Inside(const void *p, size_t bytes, const uint8_t *base, size_t size) {
  const auto *b = static_cast<const uint8_t *>(p);
  return b >= base && bytes <= size && static_cast<size_t>(b - base) <= size - bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (fuzzheap::gSystem.BootServices == nullptr) fuzzheap::Bind();
  uint8_t *record = static_cast<uint8_t *>(malloc(Size == 0 ? 1 : Size));
  if (record == nullptr) return 0;
  if (Size != 0) memcpy(record, Data, Size);

  LOAD_OPTION_VIEW view;
  if (LoadOptionParse(record, Size, &view) != EFI_SUCCESS) {
    Check(view.FilePathList == nullptr && view.Description == nullptr && view.OptionalData == nullptr);
    free(record);
    return 0;
  }
  Check(reinterpret_cast<const uint8_t *>(view.Description) == record + 6);
  Check(view.DescriptionSize >= 2 && view.DescriptionSize % 2 == 0);
  Check(Inside(view.Description, view.DescriptionSize, record, Size));
  const uint8_t *nul = reinterpret_cast<const uint8_t *>(view.Description) + view.DescriptionSize - 2;
  Check(nul[0] == 0 && nul[1] == 0);
  Check(reinterpret_cast<const uint8_t *>(view.FilePathList) == record + 6 + view.DescriptionSize);
  Check(Inside(view.FilePathList, view.FilePathListLength, record, Size));
  Check(6 + view.DescriptionSize + view.FilePathListLength + view.OptionalDataSize == Size);
  Check((view.OptionalData == nullptr) == (view.OptionalDataSize == 0));
  if (view.OptionalData != nullptr) Check(view.OptionalData == record + Size - view.OptionalDataSize);

  // The first path's nodes stay inside the list up to its End Entire node.
  const uint8_t *list = reinterpret_cast<const uint8_t *>(view.FilePathList);
  size_t offset = 0;
  for (;;) {
    Check(offset + 4 <= view.FilePathListLength);
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(list + offset);
    size_t length = DevPathNodeLength(node);
    Check(length >= 4 && offset + length <= view.FilePathListLength);
    if (DevPathIsEnd(node)) break;
    offset += length;
  }

  VOID *built = nullptr;
  UINTN builtSize = 0;
  if (LoadOptionBuild(view.Attributes, view.Description, view.FilePathList, view.FilePathListLength, view.OptionalData,
                      view.OptionalDataSize, &built, &builtSize) == EFI_SUCCESS) {
    Check(builtSize == Size && memcmp(built, record, Size) == 0);
    LOAD_OPTION_VIEW again;
    Check(LoadOptionParse(built, builtSize, &again) == EFI_SUCCESS);
    Check(again.OptionalDataSize == view.OptionalDataSize && again.FilePathListLength == view.FilePathListLength);
    PoolFree(built);
  }
  free(record);
  return 0;
}

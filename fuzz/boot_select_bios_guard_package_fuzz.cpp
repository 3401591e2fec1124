// Fuzzes the BIOS Guard update package reader over arbitrary bytes, given in a heap buffer of
// their exact size so that a read past the image meets the address sanitizer's bounds. The first
// input byte is the base offset in MiB; the rest is the package.
//
// Checked: an accepted package has at most 50 regions and 100 blocks, every name is a copy of
// text in the header, every region's first block exists and each block found lies inside the
// readable bytes, and the selection decodes into 1 to 256 entries or none. A refused package
// leaves nothing allocated; an accepted one its names only, until released.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "boot_select/flash/bios_guard_package.h"
#include "foundation/module_state.h"
#include "heap_boot_services.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

size_t gLive;
EFI_STATUS EFIAPI CountedAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = fuzzheap::AllocatePool(Type, Size, Buffer);
  if (!EFI_ERROR(Status)) gLive++;
  return Status;
}
EFI_STATUS EFIAPI CountedFreePool(VOID *Buffer) {
  gLive--;
  return fuzzheap::FreePool(Buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  ModuleStateReset();
  fuzzheap::Bind();
  fuzzheap::gBoot.AllocatePool = CountedAllocatePool;
  fuzzheap::gBoot.FreePool = CountedFreePool;
  gLive = 0;
  const uint64_t base = uint64_t(Data[0]) << 20;
  const size_t bytes = Size - 1;
  auto *image = static_cast<uint8_t *>(malloc(bytes == 0 ? 1 : bytes));
  memcpy(image, Data + 1, bytes);

  BIOS_GUARD_PACKAGE package;
  EFI_STATUS status = BiosGuardPackageParse(image, bytes, base, &package);
  if (EFI_ERROR(status)) {
    Check(gLive == 0);
    free(image);
    return 0;
  }
  Check(package.Limit <= bytes && package.HeaderLength <= package.Limit);
  Check(package.RegionCount <= BIOS_GUARD_REGIONS_MAX && package.TotalBlocks <= BIOS_GUARD_BLOCKS_MAX);
  Check(gLive == package.RegionCount);
  uint32_t blocks = 0;
  for (uint32_t r = 0; r < package.RegionCount; r++) {
    const BIOS_GUARD_REGION &region = package.Regions[r];
    Check(region.Number <= 9);
    const size_t length = strlen(region.Name);
    Check(length < package.HeaderLength && memmem(image, package.HeaderLength, region.Name, length) != nullptr);
    Check(region.FirstBlockOffset >= package.HeaderLength);
    BIOS_GUARD_BLOCK block;
    Check(BiosGuardBlockAt(&package, region.FirstBlockOffset, &block) == EFI_SUCCESS);
    uint64_t at = region.FirstBlockOffset;
    for (uint32_t b = 0; b < region.BlockCount; b++) {
      if (EFI_ERROR(BiosGuardBlockAt(&package, at, &block))) break;
      Check(block.Offset + block.Size <= package.Limit);
      at += block.Size;
    }
    blocks += region.BlockCount;
  }
  Check(blocks == package.TotalBlocks);

  BIOS_GUARD_SELECTION selection;
  status = BiosGuardSelectionDecode(&package, &selection);
  Check(EFI_ERROR(status) ? selection.Count == 0 : selection.Count >= 1 && selection.Count <= 256);

  BiosGuardPackageRelease(&package);
  Check(gLive == 0);
  free(image);
  return 0;
}

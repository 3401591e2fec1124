// Heap-backed boot services for the fuzz targets: pool from the C heap, so that the address
// sanitizer bounds every buffer the code under test allocates exactly. Only pool exists; a target
// sets whatever other member its code calls before Bind().
#pragma once
#include <stdlib.h>

#include "foundation/services.h"
#include "uefi/uefi.h"

namespace fuzzheap {

inline EFI_BOOT_SERVICES gBoot;
inline EFI_SYSTEM_TABLE gSystem;

inline EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = malloc(Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

inline EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  free(Buffer);
  return EFI_SUCCESS;
}

// Binds the firmware's service pointers to the heap-backed tables; binding again is harmless.
inline void Bind() {
  gBoot.AllocatePool = AllocatePool;
  gBoot.FreePool = FreePool;
  gSystem.BootServices = &gBoot;
  ServicesBind(nullptr, &gSystem);
}

}  // namespace fuzzheap

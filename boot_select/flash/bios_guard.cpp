#include "boot_select/flash/bios_guard.h"

#include "foundation/module_state.h"
#include "foundation/services.h"

namespace {
MODULE_STATE VOID *gWorkBuffer;
}

EFI_STATUS BiosGuardWorkBufferAllocate(void) {
  VOID *Buffer = nullptr;
  EFI_STATUS Status = BootServices()->AllocatePool(EfiRuntimeServicesData, BIOS_GUARD_WORK_BUFFER_SIZE, &Buffer);
  if (!EFI_ERROR(Status)) gWorkBuffer = Buffer;
  return Status;
}

void BiosGuardWorkBufferRelease(void) {
  if (gWorkBuffer != nullptr) BootServices()->FreePool(gWorkBuffer);
  gWorkBuffer = nullptr;
}

VOID *BiosGuardWorkBuffer(void) { return gWorkBuffer; }

// The firmware management hook is not part of this driver yet.
EFI_STATUS BiosGuardFmpHookStep(void) { return EFI_UNSUPPORTED; }

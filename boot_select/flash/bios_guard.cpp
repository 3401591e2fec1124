#include "boot_select/flash/bios_guard.h"

#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"

namespace {
constexpr UINT32 kPlatformInfoMsr = 0xCE;
constexpr UINT64 kBiosGuardOffered = 1ULL << 35;
constexpr UINT32 kBiosGuardConfigMsr = 0x110;
constexpr UINT64 kBiosGuardEnabled = 1ULL << 1;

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

BOOLEAN BiosGuardActive(void) {
  if ((MsrRead(kPlatformInfoMsr) & kBiosGuardOffered) == 0) return FALSE;
  return (MsrRead(kBiosGuardConfigMsr) & kBiosGuardEnabled) != 0 ? TRUE : FALSE;
}

// The firmware management hook is not part of this driver yet.
EFI_STATUS BiosGuardFmpHookStep(void) { return EFI_UNSUPPORTED; }

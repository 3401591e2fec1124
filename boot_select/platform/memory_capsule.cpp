#include "boot_select/platform/memory_capsule.h"

#include "boot_select/context/device_load_policy.h"
#include "foundation/services.h"

VOID EFIAPI MemoryTypeInfoCheck(EFI_EVENT Event, VOID *) {
  BOOLEAN ResetNeeded = FALSE;
  MemoryTypeInfoUpdate(&ResetNeeded);
  if (ResetNeeded || ResetRequested()) RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  BootServices()->CloseEvent(Event);
}

// The memory type information update and the last platform steps are not part of this driver
// yet.
void MemoryTypeInfoUpdate(BOOLEAN *ResetNeeded) { *ResetNeeded = FALSE; }
void CapsuleUpdateDataCleanup(void) {}
EFI_STATUS BeforeBootPlatformCall(void) { return EFI_UNSUPPORTED; }
void ReservedMemoryRelease(void) {}
EFI_STATUS BootManagerPublish(void) { return EFI_UNSUPPORTED; }

// Capsules, OS indications and memory type information: the memory type information check that
// the boot flow arms for the legacy boot event, and the platform's last steps before boot.
#pragma once
#include "uefi/uefi.h"

// Notify function of the two events armed early in the boot flow: the memory type information
// update, a cold reset when it or a reset request asks for one, then the event that fired is
// closed.
VOID EFIAPI MemoryTypeInfoCheck(EFI_EVENT Event, VOID *Context);
// Sets *ResetNeeded when the next boot's memory bins changed in a way that needs a reset.
void MemoryTypeInfoUpdate(BOOLEAN *ResetNeeded);

// Boot flow steps.
void CapsuleUpdateDataCleanup(void);     // also run in the flash-update boot mode
EFI_STATUS BeforeBootPlatformCall(void);
void ReservedMemoryRelease(void);
EFI_STATUS BootManagerPublish(void);
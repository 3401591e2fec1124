// Capsules, OS indications and memory type information: the memory type information check that
// step 19 arms, and the platform's last steps before boot.
#pragma once
#include "uefi/uefi.h"

// Notify function of the two events armed by step 19: the memory type information update, a
// cold reset when it or a reset request asks for one, then the event that fired is closed.
VOID EFIAPI MemoryTypeInfoCheck(EFI_EVENT Event, VOID *Context);
// Sets *ResetNeeded when the next boot's memory bins changed in a way that needs a reset.
void MemoryTypeInfoUpdate(BOOLEAN *ResetNeeded);

// Boot flow steps.
void CapsuleUpdateDataCleanup(void);     // step 80 (and the flash-update boot mode of step 3)
EFI_STATUS BeforeBootPlatformCall(void); // step 81
void ReservedMemoryRelease(void);        // step 82
EFI_STATUS BootManagerPublish(void);     // step 83

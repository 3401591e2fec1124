// The BIOS Guard path of firmware updates: the SMM communication work buffer allocated at
// start-up, and the boot flow step that hooks the BIOS image's firmware management protocol.
#pragma once
#include "uefi/uefi.h"

#define BIOS_GUARD_WORK_BUFFER_SIZE 0x10048

// Allocates the work buffer from runtime services data pool; its status is the start-up's.
EFI_STATUS BiosGuardWorkBufferAllocate(void);
// Frees the buffer again when the driver fails to load.
void BiosGuardWorkBufferRelease(void);
// The buffer; NULL when the allocation failed.
VOID *BiosGuardWorkBuffer(void);

// BIOS Guard is active: the processor offers it (bit 35 of MSR 0xCE) and it is on (bit 1 of
// MSR 0x110). MSR 0x110 exists only where the processor offers it, so it is read only then.
BOOLEAN BiosGuardActive(void);

// Boot flow step: the flash protection hook of firmware updates.
EFI_STATUS BiosGuardFmpHookStep(void);

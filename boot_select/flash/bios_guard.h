// The BIOS Guard path of firmware updates: the SMM communication work buffer allocated at
// start-up, the boot flow step that hooks the BIOS image's firmware management protocol, and
// the SetImage that replaces the instance's own: the package is validated by the platform's SMM
// handler, then run block by block through the BIOS Guard module.
#pragma once
#include "boot_select/flash/bios_guard_package.h"
#include "uefi/protocol/firmware_management.h"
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

// Boot flow step: finds the firmware management instance whose first image descriptor is the
// BIOS image and replaces its SetImage by BiosGuardSetImage. Fails only when no instance exists.
EFI_STATUS BiosGuardFmpHookStep(void);

// SetImage of the BIOS image: index 1 only. On a failed validation or update *AbortReason (when
// given) receives a new pool string saying which stage failed.
EFI_STATUS EFIAPI BiosGuardSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const VOID *Image,
                                    UINTN ImageSize, const VOID *VendorCode,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason);

// Sends the package to the SMM handler in chunks and has it check the whole; the handler's
// result. The SMM communication protocol is looked up once: when that lookup failed, its status,
// and BIOS_GUARD_SMM_STATUS_UNANSWERED on every later call.
EFI_STATUS BiosGuardValidate(const VOID *Image, UINTN Size);

// Runs the package's selected regions block by block through the BIOS Guard module, reporting
// progress through Progress (may be NULL). Reads only the first min(Size, 0x2600000) bytes.
// EFI_UNSUPPORTED while BIOS Guard is off, EFI_NOT_READY for an unknown update type or a package
// without blocks, the parser's status for a malformed package, EFI_BAD_BUFFER_SIZE for a block
// the BIOS Guard memory cannot hold, EFI_ACCESS_DENIED at the first block the module refused.
EFI_STATUS BiosGuardUpdate(const VOID *Image, UINTN Size, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress);

// What the last update saw: the base offset and flash window of its type and its region table
// (names released). Read by tests.
struct BIOS_GUARD_UPDATE_STATE {
  UINT64 BaseOffset;
  UINT64 FlashWindowBase;
  BIOS_GUARD_PACKAGE Package;
  UINT32 BlocksRun;
};
const BIOS_GUARD_UPDATE_STATE *BiosGuardLastUpdate(void);

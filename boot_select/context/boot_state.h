// Boot-wide state that the boot flow engine takes before and during the first steps and the
// subsystems read later, and the install-and-uninstall signal the steps share.
#pragma once
#include "uefi/uefi.h"
#include "uefi/pi/hob.h"

// The PHIT boot mode; 0 without a HOB list.
EFI_BOOT_MODE BootFlowBootMode(void);
// All handles when Entry started (count 0, NULL when the lookup failed). Owned by the engine.
EFI_HANDLE *BootFlowEntryHandles(UINTN *Count);
// Entry's snapshot: the boot mode and the handle list (taken over, never freed).
void BootFlowStateSet(EFI_BOOT_MODE Mode, UINTN HandleCount, EFI_HANDLE *Handles);

// The all-handles list taken early in the boot for the fast-boot connection pass. The caller
// takes the buffer over (and frees it); later calls give count 0 and NULL.
EFI_HANDLE *FastBootHandleListTake(UINTN *Count);
void FastBootHandleListSet(UINTN Count, EFI_HANDLE *Handles);

// The firmware volume handles recorded at the end of DXE (count 0, NULL before or on failure).
EFI_HANDLE *FirmwareVolumeHandles(UINTN *Count);
void FirmwareVolumeHandlesSet(UINTN Count, EFI_HANDLE *Handles);

// Installs a NULL interface under Guid on a new handle and uninstalls it at once, which wakes
// every driver registered for Guid.
EFI_STATUS InstallUninstallSignal(const EFI_GUID *Guid);
// An empty notify function for events that are only signalled.
VOID EFIAPI EmptyNotify(EFI_EVENT Event, VOID *Context);

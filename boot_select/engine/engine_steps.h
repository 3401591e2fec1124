// The boot flow steps the engine itself owns, the shared install-and-uninstall signal, and the
// state the steps leave for later subsystems.
#pragma once
#include "uefi/uefi.h"

// Installs a NULL interface under Guid on a new handle and uninstalls it at once, which wakes
// every driver registered for Guid.
EFI_STATUS InstallUninstallSignal(const EFI_GUID *Guid);

// An empty step, and an empty notify function for events that are only signalled.
void EmptyStep(void);
VOID EFIAPI EmptyNotify(EFI_EVENT Event, VOID *Context);

void HandleListStep(void);            // step 1
void FastBootHandleListStep(void);    // step 2
void BdsStartedSignalStep(void);      // step 6
void RootBridgesConnectStep(void);    // steps 9 and 17
void EndOfDxeStep(void);              // step 15
void DeferredImagesStep(void);        // step 16
void MemoryTypeInfoArmStep(void);     // step 19
void LocalConsoleProgressStep(void);  // step 23
void KeyboardProgressStep(void);      // step 27
void DxeDispatchStep(void);           // step 47

// The all-handles list of step 2 for the fast-boot connection pass. The caller takes the
// buffer over (and frees it); later calls give count 0 and NULL.
EFI_HANDLE *FastBootHandleListTake(UINTN *Count);
// The firmware volume handles recorded at the end of DXE (count 0, NULL before or on failure).
// Owned by the engine.
EFI_HANDLE *FirmwareVolumeHandles(UINTN *Count);

// The loader start timestamp notification that Entry registers, exposed for its tests.
VOID EFIAPI LoaderStartTimestampNotify(EFI_EVENT Event, VOID *Context);

// The boot flow steps the engine itself owns, the shared install-and-uninstall signal, and the
// state the steps leave for later subsystems.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_state.h"

// An empty step.
void EmptyStep(void);

void HandleListStep(void);
void FastBootHandleListStep(void);
void BdsStartedSignalStep(void);
void RootBridgesConnectStep(void);
void EndOfDxeStep(void);
void DeferredImagesStep(void);
void MemoryTypeInfoArmStep(void);
void LocalConsoleProgressStep(void);
void KeyboardProgressStep(void);
void DxeDispatchStep(void);
// The loader start timestamp notification that Entry registers, exposed for its tests.
VOID EFIAPI LoaderStartTimestampNotify(EFI_EVENT Event, VOID *Context);

/*
 * Keeps a few boot-wide values in module state, where early steps store them and later ones read
 * them back, and adds a helper that turns a protocol install into a signal. The setters store only
 * the pointer, so a handle buffer must stay allocated for as long as it can be read here. Reading
 * the fast-boot list hands its buffer over; the other getters lend the same buffer again and
 * again.
 */
#include "boot_select/context/boot_state.h"

#include "foundation/module_state.h"
#include "foundation/services.h"

namespace {

MODULE_STATE EFI_BOOT_MODE gBootMode;
MODULE_STATE UINTN gEntryHandleCount;
MODULE_STATE EFI_HANDLE *gEntryHandles;
MODULE_STATE UINTN gFastBootHandleCount;
MODULE_STATE EFI_HANDLE *gFastBootHandles;
MODULE_STATE UINTN gFvHandleCount;
MODULE_STATE EFI_HANDLE *gFvHandles;

}  // namespace

EFI_BOOT_MODE BootFlowBootMode(void) { return gBootMode; }

EFI_HANDLE *BootFlowEntryHandles(UINTN *Count) {
  if (Count != nullptr) *Count = gEntryHandleCount;
  return gEntryHandles;
}

void BootFlowStateSet(EFI_BOOT_MODE Mode, UINTN HandleCount, EFI_HANDLE *Handles) {
  gBootMode = Mode;
  gEntryHandleCount = HandleCount;
  gEntryHandles = Handles;
}

EFI_HANDLE *FastBootHandleListTake(UINTN *Count) {
  EFI_HANDLE *Handles = gFastBootHandles;
  if (Count != nullptr) *Count = gFastBootHandleCount;
  // Forgetting the buffer here keeps a second caller from receiving, and freeing, the same memory.
  gFastBootHandles = nullptr;
  gFastBootHandleCount = 0;
  return Handles;
}

void FastBootHandleListSet(UINTN Count, EFI_HANDLE *Handles) {
  gFastBootHandleCount = Count;
  gFastBootHandles = Handles;
}

EFI_HANDLE *FirmwareVolumeHandles(UINTN *Count) {
  if (Count != nullptr) *Count = gFvHandleCount;
  return gFvHandles;
}

void FirmwareVolumeHandlesSet(UINTN Count, EFI_HANDLE *Handles) {
  gFvHandleCount = Count;
  gFvHandles = Handles;
}

EFI_STATUS InstallUninstallSignal(const EFI_GUID *Guid) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = BootServices()->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(Status)) return Status;
  return BootServices()->UninstallProtocolInterface(Handle, Guid, nullptr);
}

VOID EFIAPI EmptyNotify(EFI_EVENT, VOID *) {}

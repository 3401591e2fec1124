// The security handler list, the security and deferred image load protocols, and the deferral of
// images from outside the firmware until End of DXE.
#include "image_verify/security_frame.h"

#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/protocol/device_load_policy.h"
#include "uefi/protocol/status_code.h"

namespace {

// ---- Security handler list ------------------------------------------------------------------

struct SecurityHandlerEntry {
  UINT32 OperationMask;
  SECURITY_HANDLER Handler;
};

constexpr UINTN kHandlerGrowth = 16;

MODULE_STATE SecurityHandlerEntry *gHandlers;
MODULE_STATE UINTN gHandlerCount;
MODULE_STATE UINTN gHandlerCapacity;
MODULE_STATE UINTN gMeasureHandlerCount;

// ---- Deferred image list --------------------------------------------------------------------

struct DeferredImageEntry {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // pool copy owned by the list
  UINT8 BootPolicy;
  UINT8 Released;
};
static_assert(sizeof(DeferredImageEntry) == 16, "deferred image entry");

MODULE_STATE DeferredImageEntry *gDeferred;
MODULE_STATE UINTN gDeferredCount;

MODULE_STATE BOOLEAN gEndOfDxeReached;
MODULE_STATE BOOLEAN gLateImageSeen;

MODULE_STATE DEVICE_LOAD_POLICY_PROTOCOL *gDeviceLoadPolicy;

MODULE_STATE EFI_SECURITY_ARCH_PROTOCOL gSecurity;
MODULE_STATE EFI_SECURITY2_ARCH_PROTOCOL gSecurity2;
MODULE_STATE EFI_DEFERRED_IMAGE_LOAD_PROTOCOL gDeferredImageLoad;
MODULE_STATE EFI_HANDLE gSecurityHandle;
MODULE_STATE EFI_HANDLE gDeferredHandle;
MODULE_STATE EFI_EVENT gEndOfDxeEvent;
MODULE_STATE EFI_EVENT gReadyToLockEvent;
MODULE_STATE VOID *gReadyToLockRegistration;

// The recorded entry for DevicePath: the same pointer, or a copy whose first Size bytes (the
// size of DevicePath, End node included) are DevicePath's. A copy shorter than Size never
// matches, so the comparison stays inside both paths.
DeferredImageEntry *FindDeferred(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = DevPathSizeUnchecked(DevicePath);
  for (UINTN i = 0; i < gDeferredCount; i++) {
    DeferredImageEntry *Entry = &gDeferred[i];
    if (Entry->DevicePath == DevicePath) return Entry;
    if (Size != 0 && DevPathSizeUnchecked(Entry->DevicePath) >= Size &&
        MemCompare(Entry->DevicePath, DevicePath, Size) == 0)
      return Entry;
  }
  return nullptr;
}

// Appends a record holding a copy of DevicePath; nothing is recorded when the list cannot grow,
// the copy fails, or the path is not well formed (it could not be loaded again from the list).
void RecordDeferred(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN BootPolicy) {
  if (EFI_ERROR(DevPathIsWellFormed(DevicePath))) return;
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevPathDuplicateUnchecked(DevicePath);
  if (Copy == nullptr) return;
  auto *Grown = static_cast<DeferredImageEntry *>(PoolRealloc(gDeferredCount * sizeof(DeferredImageEntry),
                                                              gDeferredCount * sizeof(DeferredImageEntry) +
                                                                  sizeof(DeferredImageEntry),
                                                              gDeferred));
  if (Grown == nullptr) {
    PoolFree(Copy);
    return;
  }
  gDeferred = Grown;
  gDeferred[gDeferredCount].DevicePath = Copy;
  gDeferred[gDeferredCount].BootPolicy = BootPolicy ? 1 : 0;
  gDeferred[gDeferredCount].Released = 0;
  gDeferredCount++;
}

// Drops the released records (freeing their path copies); the others keep their order.
void CompactDeferred() {
  UINTN Kept = 0;
  for (UINTN i = 0; i < gDeferredCount; i++) {
    if (gDeferred[i].Released) {
      PoolFree(gDeferred[i].DevicePath);
      continue;
    }
    gDeferred[Kept++] = gDeferred[i];
  }
  gDeferredCount = Kept;
}

// Reports an error status code under this driver's caller id; nothing without the protocol.
void ReportErrorStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  EFI_STATUS_CODE_RUNTIME_PROTOCOL *StatusCode = nullptr;
  EFI_STATUS Status =
      BootServices()->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&StatusCode));
  if (EFI_ERROR(Status) || StatusCode == nullptr) return;
  StatusCode->ReportStatusCode(Type, Value, 0, &gImageVerifyDriverId, nullptr);
}

}  // namespace

// ---- Registration and dispatch --------------------------------------------------------------

EFI_STATUS RegisterSecurityHandler(SECURITY_HANDLER Handler, UINT32 OperationMask) {
  // A handler the dispatch could not call is refused rather than stored.
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (gHandlerCount == gHandlerCapacity) {
    UINTN OldBytes = gHandlerCapacity * sizeof(SecurityHandlerEntry);
    UINTN NewBytes = (gHandlerCapacity + kHandlerGrowth) * sizeof(SecurityHandlerEntry);
    auto *Grown = static_cast<SecurityHandlerEntry *>(PoolRealloc(OldBytes, NewBytes, gHandlers));
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    gHandlers = Grown;
    gHandlerCapacity += kHandlerGrowth;
  }
  UINTN Position = gHandlerCount;
  if ((OperationMask & AUTH_OP_MEASURE_IMAGE) != 0) {
    gMeasureHandlerCount++;
  } else {
    // In front of the block of measure handlers, which moves up by one.
    Position = gHandlerCount - gMeasureHandlerCount;
    for (UINTN i = gHandlerCount; i > Position; i--) gHandlers[i] = gHandlers[i - 1];
  }
  gHandlers[Position].OperationMask = OperationMask;
  gHandlers[Position].Handler = Handler;
  gHandlerCount++;
  return EFI_SUCCESS;
}

EFI_STATUS RunSecurityHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                               VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (DevicePath == nullptr && FileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Kinds = FileBuffer != nullptr ? AUTH_OP_WITH_BUFFER_MASK : AUTH_OP_WITHOUT_BUFFER_MASK;
  // Indexed on every pass: a handler may register another one, which can move the list.
  for (UINTN i = 0; i < gHandlerCount; i++) {
    UINT32 Mask = gHandlers[i].OperationMask;
    if ((Mask & Kinds) == 0 || (Mask & Operation) == 0) continue;
    EFI_STATUS Status = gHandlers[i].Handler(AuthenticationStatus, DevicePath, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DevicePathPolicyHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *, UINTN,
                                          BOOLEAN) {
  if (DevicePath == nullptr) return EFI_SUCCESS;
  if (gDeviceLoadPolicy == nullptr) {
    DEVICE_LOAD_POLICY_PROTOCOL *Found = nullptr;
    EFI_STATUS Status =
        BootServices()->LocateProtocol(&gDeviceLoadPolicyProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Found));
    if (EFI_ERROR(Status) || Found == nullptr) return EFI_SUCCESS;
    gDeviceLoadPolicy = Found;
  }
  UINT32 Policy = DEVICE_LOAD_POLICY_NONE;
  EFI_STATUS Status = gDeviceLoadPolicy->GetDevicePolicy(gDeviceLoadPolicy, DevicePath, &Policy);
  if (Status == EFI_SUCCESS && Policy == DEVICE_LOAD_POLICY_REFUSE) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

// ---- Deferral -------------------------------------------------------------------------------

EFI_STATUS DeferralCheck(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN BootPolicy) {
  if (DevicePath == nullptr) return EFI_SUCCESS;
  DeferredImageEntry *Entry = FindDeferred(DevicePath);
  if (gEndOfDxeReached) {
    gLateImageSeen = TRUE;
    if (Entry != nullptr) Entry->Released = 1;
    return EFI_SUCCESS;
  }
  if (Entry == nullptr) RecordDeferred(DevicePath, BootPolicy);
  return EFI_ACCESS_DENIED;
}

// ---- Protocol members -----------------------------------------------------------------------

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                     VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (FileBuffer != nullptr && (DevicePath == nullptr || ClassifyImageOrigin(DevicePath) != IMAGE_ORIGIN_FIRMWARE)) {
    EFI_STATUS Status = DeferralCheck(DevicePath, BootPolicy);
    if (EFI_ERROR(Status)) return Status;
  }
  return RunSecurityHandlers(AUTH_OP_VERIFY_IMAGE | AUTH_OP_DEFER_IMAGE_LOAD | AUTH_OP_MEASURE_IMAGE |
                                 AUTH_OP_CONNECT_POLICY,
                             0, DevicePath, FileBuffer, FileSize, BootPolicy);
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *File) {
  // No handler of the list serves this operation today; the run keeps the door open for one.
  RunSecurityHandlers(AUTH_OP_AUTHENTICATION_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
  // Without a file there is nothing to judge; otherwise this protocol never refuses a file.
  return File == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, VOID **Image, UINTN *ImageSize,
                               BOOLEAN *BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr)
    return EFI_INVALID_PARAMETER;
  if (ImageIndex == 0) CompactDeferred();
  if (ImageIndex >= gDeferredCount) return EFI_NOT_FOUND;
  *ImageDevicePath = gDeferred[ImageIndex].DevicePath;
  *BootOption = gDeferred[ImageIndex].BootPolicy ? TRUE : FALSE;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS InstallSecurityProtocols(void) {
  gSecurity.FileAuthenticationState = FileAuthenticationState;
  gSecurity2.FileAuthentication = FileAuthentication;
  gDeferredImageLoad.GetImageInfo = GetImageInfo;
  // The security protocols go last: once the core has seen them it keeps calling them, so
  // nothing after them may fail and be undone.
  EFI_STATUS Status = BootServices()->InstallMultipleProtocolInterfaces(&gDeferredHandle, &gEfiDeferredImageLoadProtocolGuid,
                                                                        &gDeferredImageLoad, nullptr);
  if (EFI_ERROR(Status)) {
    gDeferredHandle = nullptr;
    return Status;
  }
  Status = BootServices()->InstallMultipleProtocolInterfaces(&gSecurityHandle, &gEfiSecurity2ArchProtocolGuid, &gSecurity2,
                                                             &gEfiSecurityArchProtocolGuid, &gSecurity, nullptr);
  if (EFI_ERROR(Status)) gSecurityHandle = nullptr;
  return Status;
}

void SecurityFrameStop(void) {
  if (gSecurityHandle != nullptr)
    BootServices()->UninstallMultipleProtocolInterfaces(gSecurityHandle, &gEfiSecurity2ArchProtocolGuid, &gSecurity2,
                                                        &gEfiSecurityArchProtocolGuid, &gSecurity, nullptr);
  gSecurityHandle = nullptr;
  if (gDeferredHandle != nullptr)
    BootServices()->UninstallMultipleProtocolInterfaces(gDeferredHandle, &gEfiDeferredImageLoadProtocolGuid,
                                                        &gDeferredImageLoad, nullptr);
  gDeferredHandle = nullptr;
  if (gEndOfDxeEvent != nullptr) BootServices()->CloseEvent(gEndOfDxeEvent);
  gEndOfDxeEvent = nullptr;
  if (gReadyToLockEvent != nullptr) BootServices()->CloseEvent(gReadyToLockEvent);
  gReadyToLockEvent = nullptr;
  PoolFree(gHandlers);
  gHandlers = nullptr;
  gHandlerCount = gHandlerCapacity = gMeasureHandlerCount = 0;
  for (UINTN i = 0; i < gDeferredCount; i++) PoolFree(gDeferred[i].DevicePath);
  PoolFree(gDeferred);
  gDeferred = nullptr;
  gDeferredCount = 0;
}

// ---- End of DXE and DXE-SMM ready-to-lock ---------------------------------------------------

VOID EFIAPI EndOfDxeNotify(EFI_EVENT, VOID *) { gEndOfDxeReached = TRUE; }

VOID EFIAPI ReadyToLockNotify(EFI_EVENT Event, VOID *) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) return;
  BootServices()->CloseEvent(Event);
  if (Event == gReadyToLockEvent) gReadyToLockEvent = nullptr;
  if (!gLateImageSeen) return;
  // An image from outside the firmware ran between End of DXE and the SMM lock: the platform
  // does not go on.
  ReportErrorStatusCode(IMAGE_VERIFY_LATE_IMAGE_CODE_TYPE, IMAGE_VERIFY_LATE_IMAGE_CODE_VALUE);
  HaltLoop();
}

EFI_STATUS ArmLockdownWatch(void) {
  EFI_STATUS Status = BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxeNotify, nullptr,
                                                    &gEfiEndOfDxeEventGroupGuid, &gEndOfDxeEvent);
  EFI_STATUS LockStatus = CreateProtocolNotifyEvent(&gEfiDxeSmmReadyToLockProtocolGuid, ReadyToLockNotify,
                                                    &gReadyToLockEvent, &gReadyToLockRegistration);
  if (!EFI_ERROR(LockStatus)) BootServices()->SignalEvent(gReadyToLockEvent);
  return EFI_ERROR(Status) ? Status : LockStatus;
}

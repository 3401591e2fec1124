// Module entry of the image verification driver.
//
// The order fixes the order of the security handler list: the device path policy handler first,
// the Secure Boot handler (registered when boot device selection starts) in front of the
// measurement handler, which stays last. A start-up that cannot be completed is undone and its
// failure returned.
#include "foundation/module_state.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "image_verify/security_frame.h"

namespace {
MODULE_STATE EFI_EVENT gBdsStartedEvent;
MODULE_STATE VOID *gBdsStartedRegistration;
}  // namespace

extern "C" EFI_STATUS EFIAPI ImageVerifyDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  HwBind(SystemTable);
  ServicesBind(ImageHandle, SystemTable);
  // Every piece is needed: without the Secure Boot handler's arrival watch images would go
  // unverified, without the protocols nothing is checked at all. When one cannot be set up the
  // whole start-up is undone (nothing of this image stays reachable once the core unloads it)
  // and the entry says why.
  EFI_STATUS Status = ImageOriginStartup();
  if (!EFI_ERROR(Status))
    Status = RegisterSecurityHandler(DevicePathPolicyHandler, AUTH_OP_VERIFY_IMAGE | AUTH_OP_CONNECT_POLICY);
  if (!EFI_ERROR(Status))
    Status = CreateProtocolNotifyEvent(&gBdsStartedSignalGuid, BdsStartedNotify, &gBdsStartedEvent,
                                       &gBdsStartedRegistration);
  if (!EFI_ERROR(Status)) Status = RegisterSecurityHandler(MeasureImageHandler, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_MEASURE_IMAGE);
  if (!EFI_ERROR(Status)) Status = ArmLockdownWatch();
  if (!EFI_ERROR(Status)) Status = InstallSecurityProtocols();
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;

  SecurityFrameStop();
  if (gBdsStartedEvent != nullptr) BootServices()->CloseEvent(gBdsStartedEvent);
  gBdsStartedEvent = nullptr;
  gBdsStartedRegistration = nullptr;
  ImageOriginStop();
  return Status;
}

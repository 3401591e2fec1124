// Module entry of the image verification driver.
//
// The order fixes the order of the security handler list: the device path policy handler first,
// the Secure Boot handler (registered when boot device selection starts) in front of the
// measurement handler, which stays last.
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
  // Failures below leave the driver with less protection but never stop the platform's start.
  ImageOriginStartup();
  RegisterSecurityHandler(DevicePathPolicyHandler, AUTH_OP_VERIFY_IMAGE | AUTH_OP_CONNECT_POLICY);
  CreateProtocolNotifyEvent(&gBdsStartedSignalGuid, BdsStartedNotify, &gBdsStartedEvent, &gBdsStartedRegistration);
  RegisterSecurityHandler(MeasureImageHandler, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_MEASURE_IMAGE);
  InstallSecurityProtocols();
  ArmLockdownWatch();
  return EFI_SUCCESS;
}

// DeviceLoadPolicyProtocol: the per-device and per-class load policy that the boot device
// selection driver keeps and the image verification driver consults for every image and every
// connect. Policy 0 puts no restriction on a device, 1 refuses loading from it.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

#define DEVICE_LOAD_POLICY_PROTOCOL_REVISION 0x00010000ULL
#define DEVICE_LOAD_POLICY_NONE 0u
#define DEVICE_LOAD_POLICY_REFUSE 1u

struct DEVICE_LOAD_POLICY_PROTOCOL;

typedef EFI_STATUS(EFIAPI *DEVICE_LOAD_POLICY_GET_DEVICE_POLICY)(DEVICE_LOAD_POLICY_PROTOCOL *This,
                                                                  const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                  UINT32 *Policy);
typedef EFI_STATUS(EFIAPI *DEVICE_LOAD_POLICY_SET_DEVICE_POLICY)(DEVICE_LOAD_POLICY_PROTOCOL *This,
                                                                  const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                  INT32 Value);
typedef EFI_STATUS(EFIAPI *DEVICE_LOAD_POLICY_SET_CLASS_POLICY)(DEVICE_LOAD_POLICY_PROTOCOL *This,
                                                                 const EFI_GUID *Class, INT32 Value);

struct DEVICE_LOAD_POLICY_PROTOCOL {
  UINT64 Revision;
  DEVICE_LOAD_POLICY_GET_DEVICE_POLICY GetDevicePolicy;
  DEVICE_LOAD_POLICY_SET_DEVICE_POLICY SetDevicePolicy;
  DEVICE_LOAD_POLICY_SET_CLASS_POLICY SetClassPolicy;
};
static_assert(sizeof(DEVICE_LOAD_POLICY_PROTOCOL) == 32, "device load policy layout");

// DeviceLoadPolicyProtocol and ResetRequestProtocol: the two protocols the driver installs beside
// the boot device selection protocol. The device policy list, the class policies and the reset
// request flag live for the rest of boot services.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/device_load_policy.h"
#include "uefi/protocol/reset_request.h"

// The interfaces to install (filled on first use; one instance each).
DEVICE_LOAD_POLICY_PROTOCOL *DeviceLoadPolicyInterface(void);
RESET_REQUEST_PROTOCOL *ResetRequestInterface(void);

// The reset-request flag: set by RequestReset, read by the memory type information check.
BOOLEAN ResetRequested(void);

// The protocol members, also callable directly.
EFI_STATUS EFIAPI DeviceLoadPolicyGet(DEVICE_LOAD_POLICY_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      UINT32 *Policy);
EFI_STATUS EFIAPI DeviceLoadPolicySet(DEVICE_LOAD_POLICY_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      INT32 Value);
EFI_STATUS EFIAPI DeviceLoadClassPolicySet(DEVICE_LOAD_POLICY_PROTOCOL *This, const EFI_GUID *ClassGuid, INT32 Value);
EFI_STATUS EFIAPI ResetRequest(RESET_REQUEST_PROTOCOL *This);

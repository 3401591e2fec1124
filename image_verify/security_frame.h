// The frame of the image verification driver: the two security architectural protocols, the
// deferred image load protocol, the device path policy handler and the End-of-DXE / DXE-SMM
// ready-to-lock watch. The module entry wires them up in its fixed order.
#pragma once
#include "image_verify/security_handlers.h"
#include "uefi/pi/security_arch.h"
#include "uefi/protocol/deferred_image_load.h"

// The first handler of the list: refuses an image or a connect when DeviceLoadPolicyProtocol
// holds policy 1 for its device path.
EFI_STATUS EFIAPI DevicePathPolicyHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                          VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// The protocol members.
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                     VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *File);
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, VOID **Image, UINTN *ImageSize,
                               BOOLEAN *BootOption);

// Installs EFI_DEFERRED_IMAGE_LOAD_PROTOCOL on a new handle, then EFI_SECURITY2_ARCH_PROTOCOL and
// EFI_SECURITY_ARCH_PROTOCOL together on a second new handle (the last step of the start-up).
// Returns the first failure; a protocol that was installed stays for SecurityFrameStop.
EFI_STATUS InstallSecurityProtocols(void);

// Creates the End-of-DXE group event and the DXE-SMM ready-to-lock notification (signalled once
// at once, so an already installed protocol is seen). Returns the first failure.
EFI_STATUS ArmLockdownWatch(void);

// Undoes the frame when the driver cannot start: uninstalls whichever protocols it installed,
// closes the End-of-DXE and ready-to-lock events and frees the handler and deferred image lists.
void SecurityFrameStop(void);

// Deferral of non-firmware images until End of DXE: EFI_ACCESS_DENIED before it (the path is
// recorded once), EFI_SUCCESS after it (the record, if any, is marked released).
EFI_STATUS DeferralCheck(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN BootPolicy);

// Notification functions, exposed for the module entry and for tests.
VOID EFIAPI EndOfDxeNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ReadyToLockNotify(EFI_EVENT Event, VOID *Context);

// The status code reported (type, value) before the halt at ready-to-lock when an image from
// outside the firmware was approved after End of DXE.
#define IMAGE_VERIFY_LATE_IMAGE_CODE_TYPE 0x90000002u
#define IMAGE_VERIFY_LATE_IMAGE_CODE_VALUE 0x03050007u

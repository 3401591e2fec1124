// The security architectural protocols of PI 1.8 volume 2 (12.8, 12.9): the DXE core asks the
// first for a file's authentication state and the second for every image it loads with a buffer.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                                                    UINT32 AuthenticationStatus,
                                                                    const EFI_DEVICE_PATH_PROTOCOL *File);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};

// DevicePath may be NULL; FileBuffer NULL (FileSize 0) for the connect-policy query that
// ConnectController makes before it starts drivers for a device.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                               const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                               VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};

// Authentication status bits that firmware volume reads report (PI 1.8 volume 3, 3.2.3).
#define EFI_AUTH_STATUS_PLATFORM_OVERRIDE 0x01
#define EFI_AUTH_STATUS_IMAGE_SIGNED 0x02
#define EFI_AUTH_STATUS_NOT_TESTED 0x04
#define EFI_AUTH_STATUS_TEST_FAILED 0x08
#define EFI_AUTH_STATUS_ALL 0x0F

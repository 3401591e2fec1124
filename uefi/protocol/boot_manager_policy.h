// EFI_BOOT_MANAGER_POLICY_PROTOCOL (UEFI 2.10 section 3.6), members in published order. The
// class GUIDs (console, network, connect all) are in uefi/guids.h.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

// Lets an image ask the platform's boot manager to connect devices, either along one device path
// or for a whole class named by GUID, so that the platform's own policy picks the controllers.
struct EFI_BOOT_MANAGER_POLICY_PROTOCOL;

// Recursive set to TRUE also connects the controllers below the end of the path.
typedef EFI_STATUS(EFIAPI *EFI_BOOT_MANAGER_POLICY_CONNECT_DEVICE_PATH)(EFI_BOOT_MANAGER_POLICY_PROTOCOL *This,
                                                                        EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                        BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_BOOT_MANAGER_POLICY_CONNECT_DEVICE_CLASS)(EFI_BOOT_MANAGER_POLICY_PROTOCOL *This,
                                                                         EFI_GUID *Class);

struct EFI_BOOT_MANAGER_POLICY_PROTOCOL {
  UINT64 Revision;
  EFI_BOOT_MANAGER_POLICY_CONNECT_DEVICE_PATH ConnectDevicePath;
  EFI_BOOT_MANAGER_POLICY_CONNECT_DEVICE_CLASS ConnectDeviceClass;
};
static_assert(sizeof(EFI_BOOT_MANAGER_POLICY_PROTOCOL) == 24, "boot manager policy layout");

// Console variables and console device connection: the console variables "ConOut"/"ConIn"/
// "ErrOut" and their device lists, the two console-started signal protocols, the console-input
// hook held while consoles connect, and the UEFI boot manager policy protocol.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/boot_manager_policy.h"
#include "boot_select/connection/device_path_connect.h"

// Appends Path to Accumulated as one more instance and frees Accumulated. Accumulated NULL: a
// copy of Path; Path NULL: Accumulated unchanged. When the new path cannot be allocated,
// Accumulated is returned unchanged. The result is pool memory owned by the caller.
EFI_DEVICE_PATH_PROTOCOL *PathInstanceAppend(EFI_DEVICE_PATH_PROTOCOL *Accumulated,
                                             const EFI_DEVICE_PATH_PROTOCOL *Path);

// Reads the EFI_GLOBAL_VARIABLE Name and connects its device path; a missing variable or one
// whose content is not a well-formed device path within the variable's size does nothing.
void ConsoleVariableConnect(const CHAR16 *Name);

// Installs the signal protocol Signal (NULL interface) on this driver's image handle, unless it
// can already be located or, with a VariableName, that variable does not exist.
void ConsoleStartedSignal(const CHAR16 *VariableName, const EFI_GUID *Signal);

// The boot manager policy protocol interface (installed before boot); filled on first use.
EFI_BOOT_MANAGER_POLICY_PROTOCOL *BootManagerPolicyInterface(void);
EFI_STATUS EFIAPI BootManagerConnectDevicePath(EFI_BOOT_MANAGER_POLICY_PROTOCOL *This,
                                               EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN Recursive);
EFI_STATUS EFIAPI BootManagerConnectDeviceClass(EFI_BOOT_MANAGER_POLICY_PROTOCOL *This, EFI_GUID *Class);

// True while the console-input hook holds back ConInStartedProtocol installations.
BOOLEAN ConInHookActive(void);

// Boot flow steps.
void DisplayControllersConnectStep(void);
void ConOutConnectStep(void);
void ConOutStartedStep(void);
void UsbHostConnectStep(void);
void ConInConnectStep(void);
void ConInHookOnStep(void);
void ConInStartedStep(void);
void ConInHookOffStep(void);
void ConsolesPersistStep(void);
// Console variables and console device connection: the device path connection used throughout
// the driver, the console variables "ConOut"/"ConIn"/"ErrOut" and their device lists, the two
// console-started signal protocols, the console-input hook of steps 30 to 36, and the UEFI boot
// manager policy protocol.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/boot_manager_policy.h"

// Connects every instance of a possibly multi-instance device path, hop by hop: each pass
// connects the handle closest to the instance with the rest of the instance as the remaining
// path, until a handle carries the whole instance (then connected recursively), a pass makes no
// progress or a connection fails. An instance that names no present device is skipped. The
// buffer is modified while the routine runs and restored before it returns. NULL does nothing.
void DevicePathConnect(EFI_DEVICE_PATH_PROTOCOL *Path);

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

// The boot manager policy protocol interface (installed by step 83); filled on first use.
EFI_BOOT_MANAGER_POLICY_PROTOCOL *BootManagerPolicyInterface(void);
EFI_STATUS EFIAPI BootManagerConnectDevicePath(EFI_BOOT_MANAGER_POLICY_PROTOCOL *This,
                                               EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN Recursive);
EFI_STATUS EFIAPI BootManagerConnectDeviceClass(EFI_BOOT_MANAGER_POLICY_PROTOCOL *This, EFI_GUID *Class);

// True while the console-input hook holds back ConInStartedProtocol installations.
BOOLEAN ConInHookActive(void);

// Boot flow steps.
void DisplayControllersConnectStep(void);  // step 24
void ConOutConnectStep(void);              // step 25
void ConOutStartedStep(void);              // step 26
void UsbHostConnectStep(void);             // step 28
void ConInConnectStep(void);               // step 29
void ConInHookOnStep(void);                // step 30
void ConInStartedStep(void);               // step 31
void ConInHookOffStep(void);               // step 36
void ConsolesPersistStep(void);            // step 38

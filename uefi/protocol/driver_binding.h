// EFI_DRIVER_BINDING_PROTOCOL (UEFI 2.10, 11.1): the UEFI driver model's Supported, Start and
// Stop, called by ConnectController and DisconnectController.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

struct EFI_DRIVER_BINDING_PROTOCOL;

// ConnectController may probe many controllers through this call, so it has to leave the
// controller as it found it.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                         EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Zero NumberOfChildren stops the controller itself; a nonzero count stops just the children
// listed in ChildHandleBuffer.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // ConnectController tries higher versions first among otherwise equal candidates.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
// Three pointers take 24 bytes, Version and its padding reach 32, and ImageHandle ends at 40.
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40, "driver binding layout");

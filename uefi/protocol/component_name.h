// EFI_COMPONENT_NAME2_PROTOCOL and EFI_COMPONENT_NAME_PROTOCOL (UEFI 2.10, 11.5 and 11.6): the
// names a driver gives itself and the controllers it manages. The two share one layout; the
// older protocol takes ISO 639-2 language codes ("eng"), the newer RFC 4646 tags ("en-US").
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_COMPONENT_NAME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language,
                                                                CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                    EFI_HANDLE ControllerHandle,
                                                                    EFI_HANDLE ChildHandle, CHAR8 *Language,
                                                                    CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  CHAR8 *SupportedLanguages;  // ";"-separated list
};

// The same members; SupportedLanguages is a run of three-letter codes without separators.
typedef EFI_COMPONENT_NAME2_PROTOCOL EFI_COMPONENT_NAME_PROTOCOL;

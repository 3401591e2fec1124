// EFI_SIO_PROTOCOL (gEfiSioProtocolGuid): a Super I/O device's register access and ACPI resource
// lists. This firmware only looks for the handles that carry it; the members are declared for
// the producers.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_SIO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SIO_REGISTER_ACCESS)(const EFI_SIO_PROTOCOL *This, BOOLEAN Write, BOOLEAN ExitCfgMode,
                                                    UINT8 Register, UINT8 *Value);
// ResourceList points to an ACPI resource descriptor list.
typedef EFI_STATUS(EFIAPI *EFI_SIO_GET_RESOURCES)(const EFI_SIO_PROTOCOL *This, VOID **ResourceList);
typedef EFI_STATUS(EFIAPI *EFI_SIO_SET_RESOURCES)(const EFI_SIO_PROTOCOL *This, VOID *ResourceList);
typedef EFI_STATUS(EFIAPI *EFI_SIO_POSSIBLE_RESOURCES)(const EFI_SIO_PROTOCOL *This, VOID **ResourceCollection);
typedef EFI_STATUS(EFIAPI *EFI_SIO_MODIFY)(const EFI_SIO_PROTOCOL *This, const VOID *Command, UINTN NumberOfCommands);

struct EFI_SIO_PROTOCOL {
  EFI_SIO_REGISTER_ACCESS RegisterAccess;
  EFI_SIO_GET_RESOURCES GetResources;
  EFI_SIO_SET_RESOURCES SetResources;
  EFI_SIO_POSSIBLE_RESOURCES PossibleResources;
  EFI_SIO_MODIFY Modify;
};

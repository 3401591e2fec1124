// The SMM control protocol (PI 1.8 volume 4, section 5.3): the chipset service that raises a
// software SMI. Trigger writes the data value to the chipset's data port and then the command
// value to its command port, which interrupts into SMM.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_SMM_CONTROL2_PROTOCOL;

typedef UINTN EFI_SMM_PERIOD;

// CommandPort and DataPort point to the values to write (either may be NULL: the chipset's own
// default); Periodic asks for a repeating SMI every ActivationInterval.
typedef EFI_STATUS(EFIAPI *EFI_SMM_ACTIVATE2)(const EFI_SMM_CONTROL2_PROTOCOL *This, UINT8 *CommandPort,
                                              UINT8 *DataPort, BOOLEAN Periodic, UINTN ActivationInterval);
typedef EFI_STATUS(EFIAPI *EFI_SMM_DEACTIVATE2)(const EFI_SMM_CONTROL2_PROTOCOL *This, BOOLEAN Periodic);

struct EFI_SMM_CONTROL2_PROTOCOL {
  EFI_SMM_ACTIVATE2 Trigger;
  EFI_SMM_DEACTIVATE2 Clear;
  EFI_SMM_PERIOD MinimumTriggerPeriod;
};

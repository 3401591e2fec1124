// EFI_SMM_COMMUNICATION_PROTOCOL (PI 1.7 volume 4 section 2.5): hands a buffer that starts with
// EFI_SMM_COMMUNICATE_HEADER to the SMM handler registered for its HeaderGuid.
#pragma once
#include <stddef.h>

#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;  // bytes of Data
  UINT8 Data[1];
};
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24, "communicate header layout");

struct EFI_SMM_COMMUNICATION_PROTOCOL;

// CommSize: in, the bytes of the whole buffer (header included); out, the bytes the handler
// returned.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE Communicate;
};

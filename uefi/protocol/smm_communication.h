// EFI_MM_COMMUNICATION_PROTOCOL (PI 1.8 volume 4 section 5.7, also known by its SMM name): a
// message to the handler that the header's GUID names, passed through a buffer both sides see.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_MM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;  // bytes of Data
  UINT8 Data[1];
};
static_assert(offsetof(EFI_MM_COMMUNICATE_HEADER, Data) == 24, "communicate header layout");

struct EFI_MM_COMMUNICATION_PROTOCOL;
// CommSize (optional): the bytes of the buffer; on return the bytes of the reply.
typedef EFI_STATUS(EFIAPI *EFI_MM_COMMUNICATE)(const EFI_MM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                               UINTN *CommSize);

struct EFI_MM_COMMUNICATION_PROTOCOL {
  EFI_MM_COMMUNICATE Communicate;
};
using EFI_SMM_COMMUNICATION_PROTOCOL = EFI_MM_COMMUNICATION_PROTOCOL;

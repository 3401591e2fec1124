// ResetRequestProtocol (gResetRequestProtocolGuid): installed by the boot selection driver; a
// platform driver calls RequestReset to have the boot end in a cold reset at the memory type
// information check.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

#define RESET_REQUEST_PROTOCOL_REVISION 1ULL

struct RESET_REQUEST_PROTOCOL;
typedef EFI_STATUS(EFIAPI *RESET_REQUEST_REQUEST_RESET)(RESET_REQUEST_PROTOCOL *This);

struct RESET_REQUEST_PROTOCOL {
  UINT64 Revision;
  RESET_REQUEST_REQUEST_RESET RequestReset;
};
static_assert(sizeof(RESET_REQUEST_PROTOCOL) == 16, "reset request layout");

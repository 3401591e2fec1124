// Protocols of other platform drivers that the Setup-driven steps call, each by the members
// those steps use; the rest of each interface is the producer's.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

// PlatformSetupActionProtocol: the fourteenth member takes three integers (no interface).
typedef EFI_STATUS(EFIAPI *PLATFORM_SETUP_ACTION)(UINTN A, UINTN B, UINTN C);
struct PLATFORM_SETUP_ACTION_PROTOCOL {
  VOID *Members[13];
  PLATFORM_SETUP_ACTION Action;
};

// PreEnumerationHookProtocol: the second member takes no arguments.
struct PRE_ENUMERATION_HOOK_PROTOCOL {
  VOID *Member1;
  EFI_STATUS(EFIAPI *BeforeEnumeration)(void);
};

// UsbConnectionStateProtocol: the first member points to the USB stack's state block, whose
// byte 1 is 0 or 2 while USB devices may be booted.
struct USB_CONNECTION_STATE_PROTOCOL {
  UINT8 *State;
};

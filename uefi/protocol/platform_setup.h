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

// UsbConnectionStateProtocol: the first member points to the USB stack's state block.
#define USB_CONNECTION_STATE_MODE 1     // 0 or 2 while USB devices may be booted
#define USB_CONNECTION_STATE_ENABLE 47  // saved, cleared and restored by the fast path

struct USB_CONNECTION_STATE_PROTOCOL {
  UINT8 *State;
};

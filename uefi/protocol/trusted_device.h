// Protocols of the platform's trusted device drivers that the trusted console code calls, each by
// the members used here; the rest of each interface is the producer's. TdsGateProtocol and
// TdsConnectProtocol are used by their presence only; TrustedDeviceInfoProtocol's interface is a
// data block (its first TRUSTED_DEVICE_DATA_SIZE bytes are read).
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

// TdsSetupProtocol: the second member answers whether the trusted consoles are to be connected
// for a trusted device value; the third configures the trusted devices.
struct TDS_SETUP_PROTOCOL {
  VOID *Member1;
  BOOLEAN(EFIAPI *ConsolesWanted)(UINT8 TrustedDeviceValue);
  EFI_STATUS(EFIAPI *Configure)(UINT32 InputValue, UINT32 OutputValue, UINT8 TrustedDeviceValue, UINT8 SetupLevel);
};

// TdsNotifyProtocol: the fourth member takes the interface only.
struct TDS_NOTIFY_PROTOCOL {
  VOID *Member1[3];
  EFI_STATUS(EFIAPI *Notify)(TDS_NOTIFY_PROTOCOL *This);
};

// TdsToggleProtocol: the fourth member takes a pointer to the "TdsToggleState" byte.
struct TDS_TOGGLE_PROTOCOL {
  VOID *Member1[3];
  EFI_STATUS(EFIAPI *Toggle)(UINT8 *State);
};

// PlatformStateQueryProtocol as the trusted console code uses it is declared with the fast boot
// protocols (uefi/protocol/fast_boot.h).

// Trusted consoles and the trusted device setup: the trusted-device data taken at start-up and
// the trusted device passes of the boot flow.
#pragma once
#include "uefi/uefi.h"

#define TRUSTED_DEVICE_DATA_SIZE 13

// Start-up: copies the first TRUSTED_DEVICE_DATA_SIZE bytes of TrustedDeviceInfoProtocol's
// interface into a pool buffer, or, when the protocol is not there yet, registers for its
// installation and makes the copy then.
void TrustedDeviceDataStartup(void);
// Undoes the start-up when the driver fails to load: closes the notification, frees the copy.
void TrustedDeviceStartupUndo(void);
// The copy; NULL while the protocol has not appeared.
const UINT8 *TrustedDeviceData(void);

// The trusted console input condition: the trusted console HOB asks for it (data byte 28, bit
// 4) and the trusted-device data identifies the platform (byte 0 0x16, UINT32 at 2 0x57010000,
// byte 6 0xC1) with trusted console input (byte 11, bit 0). FALSE when either is absent.
BOOLEAN TrustedConsoleInputCondition(void);

// Whether one console instance (a well-formed single-instance path) is trusted: equal to the
// remote console (Remote, RemoteSize bytes including its end; may be NULL) or, failing that,
// beginning with the trusted device of its console (Console 0: PciRoot(0)/Pci(0x14,0) for
// "ConIn"; 1: PciRoot(0)/Pci(2,0) for "ConOut", whose instance is first cut at its output node).
// Nothing is read past the instance: a shorter instance is not trusted.
BOOLEAN TrustedConsoleInstanceTrusted(const EFI_DEVICE_PATH_PROTOCOL *Instance, UINTN Console,
                                      const EFI_DEVICE_PATH_PROTOCOL *Remote, UINTN RemoteSize);
// Connects the trusted instances of "ConIn", then "ConOut"; TRUE when both held one. A variable
// that is no well-formed path within its size is not read.
BOOLEAN TrustedConsoleConnect(void);

// Boot flow steps.
void TrustedDevicePass0Step(void);    // reads "PchSetup"
void TrustedDevicePass2Step(void);    // the platform told of the setup level, the phase signalled
void TrustedDeviceSupportStep(void);  // the trusted device setup, "TrustedDeviceSupported"
void TrustedConsoleDoneStep(void);    // the trusted consoles are done
void EnumerationHookOnStep(void);     // toggle handles enumerated last-first while the gate is there
void EnumerationHookOffStep(void);    // the enumeration back, "TdsToggleState" handed out
void TrustedDeviceConnectStep(void);  // connects the trusted device connect handles
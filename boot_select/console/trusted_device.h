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

// Boot flow steps.
void TrustedDevicePass0Step(void);
void TrustedDevicePass2Step(void);
void TrustedDeviceSupportStep(void);   // pass 4, "TrustedDeviceSupported"
void TrustedConsoleDoneStep(void);     // pass 6
void EnumerationHookOnStep(void);
void EnumerationHookOffStep(void);
void TrustedDeviceConnectStep(void);
// Boot device enumeration and the binding of devices to boot options.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void IsaBridgesConnectStep(void);        // step 12
void BootListsResetStep(void);           // step 48
void BootOptionsLoadStep(void);          // step 50
void AbsentMarkerStripStep(void);        // step 52
void BootDevicesCollectStep(void);       // step 55
void BootDevicesFilterStep(void);        // step 56
void BootDevicesMatchStep(void);         // step 59
void FixedDevicesDropStep(void);         // step 60
void NewDeviceOptionsStep(void);         // step 61
void OptionsRefreshStep(void);           // step 65
void ProtectedOptionsAsideStep(void);    // step 66
void AbsentOptionsDeleteStep(void);      // step 67
void ProtectedOptionsRestoreStep(void);  // step 68

// TRUE when steps 50 and 67 delete stored options in this build (see enumeration.cpp).
BOOLEAN StoredOptionDeletionOn(void);

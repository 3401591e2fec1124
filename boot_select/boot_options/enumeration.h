// Boot device enumeration and the binding of devices to boot options.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void IsaBridgesConnectStep(void);
void BootListsResetStep(void);
void BootOptionsLoadStep(void);
void AbsentMarkerStripStep(void);
void BootDevicesCollectStep(void);
void BootDevicesFilterStep(void);
void BootDevicesMatchStep(void);
void FixedDevicesDropStep(void);
void NewDeviceOptionsStep(void);
void OptionsRefreshStep(void);
void ProtectedOptionsAsideStep(void);
void AbsentOptionsDeleteStep(void);
void ProtectedOptionsRestoreStep(void);

// TRUE when stored options are deleted in this build (see enumeration.cpp).
BOOLEAN StoredOptionDeletionOn(void);

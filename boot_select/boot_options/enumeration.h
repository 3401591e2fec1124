// Boot device enumeration and the binding of devices to boot options.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_option_list.h"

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

// Runs the path builders of a firmware-maintained option for Record, which has no file path list
// yet: the legacy type, the bound handle's path, the legacy identity and the device name, each an
// element of its own. Record gets the list; FALSE (and no list) when nothing was built or pool ran
// out.
BOOLEAN BootOptionPathsBuild(BootOptionRecord *Record);

// TRUE when stored options are deleted in this build (see enumeration.cpp).
BOOLEAN StoredOptionDeletionOn(void);

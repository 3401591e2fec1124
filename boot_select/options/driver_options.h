// The Driver#### and SysPrep#### option passes.
#pragma once
#include "uefi/uefi.h"

// Loads and starts the active UEFI drivers of "DriverOrder" (the status of the order read).
// Images that are not drivers stay loaded and are not started. When a driver whose option has
// LOAD_OPTION_FORCE_RECONNECT started, every controller is disconnected and connected again.
EFI_STATUS DriverOptionPass(void);
// Loads and starts the active applications of "SysPrepOrder" (the status of the order read).
EFI_STATUS SysPrepOptionPass(void);

// Boot flow steps.
void DriverOptionsStep(void);   // runs DriverOptionPass when "Setup" enables load options
void SysPrepOptionsStep(void);  // runs SysPrepOptionPass when "Setup" enables load options

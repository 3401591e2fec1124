// Connect-all and the Driver#### and SysPrep#### option passes.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void ConnectAllStep(void);      // step 34
void DriverOptionsStep(void);   // step 37
void SysPrepOptionsStep(void);  // step 41

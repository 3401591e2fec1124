// Graphics output selection.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void GopPlatformNotifyStep(void);     // step 10
void IntegratedGraphicsStep(void);    // step 11
void GopOutputRestoreStep(void);      // step 20
void GopDriverHookStep(void);         // step 21
void BootStateConsoleHookStep(void);  // step 35

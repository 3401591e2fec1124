// Graphics output selection.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void GopPlatformNotifyStep(void);
void IntegratedGraphicsStep(void);
void GopOutputRestoreStep(void);
void GopDriverHookStep(void);
void BootStateConsoleHookStep(void);
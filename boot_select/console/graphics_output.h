// Graphics output selection.
#pragma once
#include "uefi/uefi.h"

// Registers the graphics platform setting notification (also done by the fast boot path); the
// status of creating or registering its event.
EFI_STATUS GopPlatformNotifyRegister(void);

// Boot flow steps.
void GopPlatformNotifyStep(void);
void IntegratedGraphicsStep(void);
void GopOutputRestoreStep(void);
void GopDriverHookStep(void);
void BootStateConsoleHookStep(void);
// Graphics output selection: the output the platform remembers in "KvtGopOutputDp" is the one
// the graphics drivers start; the integrated graphics come up early; the platform graphics
// setting is applied when its protocol arrives; the platform console hook runs before the
// consoles are made persistent.
#pragma once
#include "uefi/uefi.h"

// Registers the graphics platform setting notification (also done by the fast boot path); the
// status of creating or registering its event.
EFI_STATUS GopPlatformNotifyRegister(void);

// Boot flow steps.
void GopPlatformNotifyStep(void);     // the notification above
void IntegratedGraphicsStep(void);    // connects the integrated graphics, clears the screen when asked
void GopOutputRestoreStep(void);      // connects the saved output, forgets it when it is gone
void GopDriverHookStep(void);         // hooks graphics drivers to start only the saved output
void BootStateConsoleHookStep(void);  // "BootState", then the platform console hook

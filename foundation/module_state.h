// Module-level mutable state of a driver (cached service lookups, subsystem records).
//
// Every mutable variable at namespace scope in firmware code is declared with MODULE_STATE and
// starts as zero. In the host build the variables share one linker section, so that a test that
// links a driver statically can give each boot a freshly loaded driver, as a real DXE core does
// by loading the image anew, with ModuleStateReset(). The firmware image has no use for it.
#pragma once

#if defined(FIRMWARE_IMAGE)
#define MODULE_STATE
#else
#define MODULE_STATE __attribute__((section("module_state"), used))
#endif

// Zeroes every MODULE_STATE variable of this driver (host builds; a no-op in the firmware image).
void ModuleStateReset(void);

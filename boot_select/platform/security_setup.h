// Security setup and manufacturing mode: the one-time factory window that fixes the Secure Boot
// setup and closes for good, and the Secure Boot setup requests of the setup screens.
#pragma once
#include "uefi/uefi.h"

#include "boot_select_settings.h"

// PCD token (UCS-2 string) naming the manufacturing key variable; without it the build's
// default name applies.
constexpr UINTN kManufactureKeyNamePcd = MANUFACTURE_KEY_NAME_PCD;
// The longest key variable name the setting may give, in characters.
constexpr UINTN kManufactureKeyNameMax = 63;

// Writes "OemSecurebootStatus" = Value (attributes 7) and "SystemAccess" = 0 (attributes 2); the
// status of the first write.
EFI_STATUS SetSecureBootStatus(UINT8 Value);
// TRUE when "OemManufactureMode" can be read and is 1.
BOOLEAN IsManufactureMode(void);

// Boot flow steps: the manufacturing window, then the Secure Boot setup requests. Either may end
// in a cold reset.
EFI_STATUS ManufacturingWindowStep(void);
EFI_STATUS SecureBootRequestStep(void);

// The platform steps driven by the "Setup" variable.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_option_list.h"

// Boot flow steps.
EFI_STATUS StartOfBootPlatformStep(void);
EFI_STATUS BootDelayStep(void);
EFI_STATUS RaidReleaseStep(void);
EFI_STATUS PreEnumerationHookStep(void);
void BootGroupStep(void);
void NetworkDropStep(void);
// The device-class filter of the boot device list that "Setup" drives: TRUE removes Device.
BOOLEAN BootDeviceClassFilter(const BootDeviceRecord *Device);

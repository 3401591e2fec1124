// The platform steps driven by the "Setup" variable.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/boot_options/boot_option_list.h"

// Boot flow steps.
EFI_STATUS StartOfBootPlatformStep(void);  // step 3
EFI_STATUS BootDelayStep(void);            // step 33
EFI_STATUS RaidReleaseStep(void);          // step 39
EFI_STATUS PreEnumerationHookStep(void);   // step 54
void BootGroupStep(void);                  // step 64
void NetworkDropStep(void);                // step 70

// The device-class filter of the boot device list that "Setup" drives: TRUE removes Device.
BOOLEAN BootDeviceClassFilter(const BootDeviceRecord *Device);

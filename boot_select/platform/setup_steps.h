// The platform steps driven by the "Setup" variable: start-of-boot platform work (the jumper
// lock, the firmware version in SMBIOS, the platform setup actions), the boot delay, the release
// of RAID controllers, the platform's call before enumeration, the boot device groups and the
// Setup filter of boot devices.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_option_list.h"

// Boot flow steps.
EFI_STATUS StartOfBootPlatformStep(void);
EFI_STATUS BootDelayStep(void);
EFI_STATUS RaidReleaseStep(void);
EFI_STATUS PreEnumerationHookStep(void);
void BootGroupStep(void);    // GroupKey of every record: position in the group order, group
void NetworkDropStep(void);  // network options leave the order when "Setup" asks

// The boot device group (0 to 10) of a record.
UINT32 BootGroupOf(const BootOptionRecord *Record);
// The filter of the boot device list that "Setup" drives: TRUE removes Device. An unreadable
// "Setup" removes nothing.
BOOLEAN BootDeviceFilter(const BootDeviceRecord *Device);

// "BootState": TRUE when it can be read; created with one byte (attributes 3).
BOOLEAN BootStateExists(void);
void BootStateCreate(void);

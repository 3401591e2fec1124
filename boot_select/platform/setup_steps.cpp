#include "boot_select/platform/setup_steps.h"

// Not part of this driver yet: each step does nothing.
EFI_STATUS StartOfBootPlatformStep(void) { return EFI_UNSUPPORTED; }
EFI_STATUS BootDelayStep(void) { return EFI_UNSUPPORTED; }
EFI_STATUS RaidReleaseStep(void) { return EFI_UNSUPPORTED; }
EFI_STATUS PreEnumerationHookStep(void) { return EFI_UNSUPPORTED; }
void BootGroupStep(void) {}
void NetworkDropStep(void) {}
BOOLEAN BootDeviceClassFilter(const BootDeviceRecord *) { return FALSE; }

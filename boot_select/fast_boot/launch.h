// Booting the last boot device on the fast path: directly, or through the platform's boot front
// end, which calls back through the fast boot launch protocol this driver installs.
#pragma once
#include "uefi/uefi.h"

// Installs the fast boot launch protocol, sets "BootFlow" to 7 and runs the boot front end;
// when the front end returns, "BootFlow" goes back to 0 and the result is EFI_ABORTED. Without a
// front end its lookup status; a failed installation or write as is.
EFI_STATUS LaunchViaFrontEnd(void);

// Boots the recorded UEFI device: loads the recorded path (with the recorded optional data as
// load options) and starts it. Returns only when the image returns or the launch fails;
// EFI_UNSUPPORTED when called above TPL_APPLICATION.
EFI_STATUS EFIAPI LaunchUefi(void);
// Boots the recorded legacy disk through the legacy BIOS: its BBS entry becomes the first one
// (after the description check, when the policy asks) and the other priorities move one place
// down. EFI_SUCCESS without booting when no BBS entry carries the disk's handle.
EFI_STATUS EFIAPI LaunchLegacy(void);

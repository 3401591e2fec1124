// What other drivers say about a device: the controller name its managing driver (or the driver
// that made it as a child) reports, the whole disk behind a partition, and the network
// controller behind a network boot device.
#pragma once
#include "uefi/uefi.h"

// The name a driver reports for Handle through Component Name 2 ("en-US", then "en") or Component
// Name ("eng"): first the drivers that opened a protocol of Handle (other than disk I/O) by
// driver, then, walking up its device path, the drivers that opened the nearest ancestor for
// Handle as their child. The text belongs to the driver; NULL when none answers.
const CHAR16 *ControllerNameGet(EFI_HANDLE Handle);

// For a partition (block I/O of a logical partition), the handle of the whole disk it lies on;
// otherwise, or when none is found, Handle itself.
EFI_HANDLE WholeDiskHandle(EFI_HANDLE Handle);

// What a network boot path says after its MAC node.
struct NETWORK_BOOT_KIND {
  UINT8 IpVersion;  // 4, 6, or 0 when the path names neither
  BOOLEAN Http;     // a URI node follows the MAC node
};

// For a network boot device, the handle whose device path is exactly its path up to and
// including the first MAC node that has nodes after it (the network controller), with *Kind
// from the nodes after that MAC node; Handle itself (and *Kind zeroed) when any of it fails.
EFI_HANDLE NetworkParentHandle(EFI_HANDLE Handle, NETWORK_BOOT_KIND *Kind);

// The module entry of the boot selection driver and the pieces of its initialisation that the
// tests reach directly.
#pragma once
#include "uefi/uefi.h"

#define FIRMWARE_VENDOR_NAME u"Korvanthe"
#define FIRMWARE_REVISION 0x0005001BU
// The vendor string in the system table holds at most this many characters with its NUL.
#define FIRMWARE_VENDOR_MAX_CHARACTERS 200

extern "C" EFI_STATUS EFIAPI BootSelectDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Copies Vendor (cut to FIRMWARE_VENDOR_MAX_CHARACTERS - 1 characters) into runtime services
// data pool and points the system table's FirmwareVendor at it. On an allocation failure the
// field keeps its previous value.
EFI_STATUS FirmwareVendorPublish(const CHAR16 *Vendor);

// Boot option descriptions and device names, and the driver's own strings (its HII string
// package).
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/hii.h"
#include "boot_select/context/boot_option_list.h"

// Sets Record's Description; leaves it untouched when nothing is built.
void DescriptionBuild(BootOptionRecord *Record);
// Writes the device name of Record's device (a record, or a temporary one holding only a
// device's handle, BBS index and BBS entry) into Buffer of Capacity characters with its NUL; the
// characters written, 0 when there is no name.
UINTN DeviceNameBuild(const BootOptionRecord *Record, CHAR16 *Buffer, UINTN Capacity);
// String Id of the driver's string package in the best language; *Size in bytes in and out.
EFI_STATUS HiiStringGet(EFI_STRING_ID Id, UINTN *Size, CHAR16 *Buffer);
// Registers the driver's string package, keeping its handle in *Slot (the handle HiiStringGet uses).
void StringPackageRegister(EFI_HII_HANDLE *Slot);
// Removes the package registered through the fast boot path's slot.
void StringPackageUnregister(void);

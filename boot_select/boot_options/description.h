// Boot option descriptions (the text boot menus show) and device names (the identity stored in a
// firmware-maintained option's device name element), and the driver's own strings they use.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/hii.h"
#include "boot_select/context/boot_option_list.h"
#include "boot_select/boot_options/driver_strings.h"

// The longest description or device name, in characters (without the NUL).
#define DESCRIPTION_MAX_CHARACTERS 1023

// Sets Record's Description: "UEFI: " for a record that is not legacy, then the first text of
// the controller name, the legacy device's description string, the words of the bound device's
// path or of the option's path ("Unknown Device" when none gives any), then ", Partition N" for
// a bound partition; at most DESCRIPTION_MAX_CHARACTERS characters. The old description stays
// when the new one cannot be allocated.
void DescriptionBuild(BootOptionRecord *Record);

// Writes the device name of Record's device (a record, or a temporary one holding only a
// device's handle, BBS index and BBS entry) into Buffer of Capacity characters with its NUL; the
// characters written, 0 when there is no name. The first of: the ATA serial number of a SATA or
// IDE disk, the USB serial number string, the NVMe serial number, the controller name, the PCI
// ids and legacy instance of a legacy device, its description string.
UINTN DeviceNameBuild(const BootOptionRecord *Record, CHAR16 *Buffer, UINTN Capacity);

// The same with the legacy device's description string alone (the second try of a legacy
// device whose name did not match).
UINTN DeviceNameFromBbsString(const BootOptionRecord *Record, CHAR16 *Buffer, UINTN Capacity);

// The boot sequence over "BootOrder" and the "BootNext" redirection of class options.
#pragma once
#include "uefi/uefi.h"

// Device types of a BBS node that stand for a class of UEFI devices rather than a legacy device.
#define BOOT_CLASS_HARD_DRIVE 0x80
#define BOOT_CLASS_CD_DVD 0x81
#define BOOT_CLASS_USB_HARD_DRIVE 0x82
#define BOOT_CLASS_NETWORK 0x83
#define BOOT_CLASS_NONE 0xFFFF

// The DeviceType of the BBS node Path begins with, within Length bytes; FALSE when Path does not
// begin with a BBS node long enough to hold one.
BOOLEAN BootPathBbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Length, UINT16 *DeviceType);

// The class of a UEFI option's first device path (Length bytes at most), walked node by node: the
// first hard drive node gives BOOT_CLASS_HARD_DRIVE, or BOOT_CLASS_USB_HARD_DRIVE after a USB
// node; a CD-ROM node met first BOOT_CLASS_CD_DVD; a MAC address node met first
// BOOT_CLASS_NETWORK. A path that ends (or runs out, or holds a malformed node) without one, and a
// NULL path, give BOOT_CLASS_NONE.
UINT16 BootPathClass(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Length);

// Boot flow steps.
// Remembers the class of the BBS class option "BootNext" names, and marks every class option of
// the boot option list as the firmware's own.
void BootNextClassStep(void);
// Points "BootNext", when it named a class option, at the last UEFI option of that class.
void BootNextRedirectStep(void);
// Starts the options of "BootOrder" in order (legacy ones through the CSM) until one takes the
// machine over. Options that are not active are skipped, unless "BootNext" names them. The
// status of the last read or attempt.
EFI_STATUS BootStep(void);

// What the fast path connects and checks before it boots the last boot device: the filtered PCI
// connection, the storage controller of the last boot device, and the check that the recorded
// device is still the same device (a UEFI boot file that opens, or a legacy disk with the same
// serial number).
#pragma once
#include "uefi/uefi.h"

// The recorded last boot device path of the policy when it is well formed; NULL otherwise.
EFI_DEVICE_PATH_PROTOCOL *FastBootLastPath(void);
// True when Path begins with the media vendor node of the firmware's built-in images.
BOOLEAN PathNamesBuiltinImage(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Connects every PCI function except those the policy's skip table names (NVMe controllers
// behind the bus 0, device 1 bridge excepted when "PchSetup" asks), the function at 0:22.4, USB
// controllers in USB mode 0; network controllers without their children unless the policy asks.
void ConnectPciFiltered(void);
// Connects the storage controller by the policy's storage mode: the controller of the last boot
// device (mode 0), every IDE, SATA and RAID controller (mode 1), nothing (otherwise). The error of
// locating the last boot device's controller; otherwise EFI_SUCCESS.
EFI_STATUS ConnectStorageController(void);
// Connects, recursively, every PCI function of BaseClass and SubClass.
void ConnectPciClass(UINT8 BaseClass, UINT8 SubClass);

// EFI_SUCCESS when the recorded UEFI boot device is there and its boot file opens.
EFI_STATUS VerifyUefiBootDevice(void);
// EFI_SUCCESS when the recorded legacy boot disk is there, the legacy BIOS knows its BBS table
// and, unless the storage mode is 2, an IDE or AHCI disk still has the recorded serial number.
// Keeps the disk's handle for the legacy launch.
EFI_STATUS VerifyLegacyBootDevice(void);
// The block device the legacy verification found (NULL before).
EFI_HANDLE FastBootLegacyDevice(void);

// Opens (read-only) and closes the file that the first media file path node of Path names on
// the file system of Device. EFI_DEVICE_ERROR when Path has no file node; otherwise the status of
// the first failing call, or of the open.
EFI_STATUS FileOpensOnDevice(EFI_HANDLE Device, const EFI_DEVICE_PATH_PROTOCOL *Path);

// The serial number field of the ATA IDENTIFY data of an IDE or AHCI disk, in a new pool buffer
// of 20 bytes (*Serial). EFI_SUCCESS with *Serial NULL when the disk gives no such data (no disk
// information, or another interface); the failure of the allocation or of the identify.
EFI_STATUS DiskSerialRead(EFI_HANDLE Device, UINT8 **Serial);

// Launching one UEFI boot option (with the short-form hard drive expansion and the
// removable-media default file), the boot attempt announcement, and the load-file device of the
// firmware's built-in images.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/load_file.h"

// "BootCurrent" value meaning no option number.
#define BOOT_OPTION_NUMBER_NONE 0xFFFF

// The removable-media default file, as a media file path node would hold it.
#define REMOVABLE_MEDIA_FILE_NAME u"\\EFI\\BOOT\\BOOTX64.EFI"

// Loads the image of DevicePath (an option's first device path; boot policy TRUE, this driver
// as parent), retrying, when the path begins with a hard drive node, with the full path of the
// partition it names followed by the nodes after the hard drive node, and then with the
// removable-media default file appended to the option's path or to the partition's path. An image that is not an
// application stays loaded and gives EFI_UNSUPPORTED. Otherwise the image gets OptionalData as
// its load options (when OptionalDataSize is not 0) while it runs, the attempt is announced with
// OptionNumber, and the result is StartImage's; an image still loaded when StartImage returns
// is left without load options, since they lie in the caller's buffer. Any earlier failure is
// returned as is.
EFI_STATUS LaunchUefiOption(EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT16 OptionNumber, VOID *OptionalData,
                            UINT32 OptionalDataSize);

// Writes "BootCurrent" (unless OptionNumber is BOOT_OPTION_NUMBER_NONE), signals the
// ReadyToBoot event group and reports the ready-to-boot progress code, whose status it returns.
EFI_STATUS BootAttemptAnnounce(UINT16 OptionNumber);

// The device path of the first partition (a block I/O handle of a logical partition) whose last
// node is a hard drive node with the same partition number, signature type and signature as
// HardDrive. The path belongs to the partition's handle (not to be freed); NULL when none.
EFI_DEVICE_PATH_PROTOCOL *PartitionForHardDrive(const EFI_DEVICE_PATH_PROTOCOL *HardDrive);

// The full path of a short-form path that begins with a hard drive node: the partition's path
// (PartitionForHardDrive) followed by the nodes after the hard drive node, in a new pool buffer
// (*Expanded). *Partition (may be NULL) gets the partition's path when one matches. EFI_NOT_FOUND
// when DevicePath does not begin with a hard drive node or no partition carries it;
// EFI_OUT_OF_RESOURCES when the path cannot be built.
EFI_STATUS HardDrivePathExpand(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Partition,
                               EFI_DEVICE_PATH_PROTOCOL **Expanded);

// EFI_LOAD_FILE_PROTOCOL.LoadFile of the built-in images: the PE32 section of the file a PIWG
// firmware file node names (the built-in shell when FilePath is absent or an end node), read
// from the firmware volumes recorded at the end of DXE. A size query (*BufferSize 0, no Buffer)
// gives EFI_BUFFER_TOO_SMALL and the size.
EFI_STATUS EFIAPI BuiltinImageLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                       BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

// The device path of the built-in image device: a media vendor node (BuiltinImageMediaGuid, no
// data) and End Entire.
const EFI_DEVICE_PATH_PROTOCOL *BuiltinImageDevicePath(void);

// Boot flow steps.
void BuiltinLoadFileStep(void);
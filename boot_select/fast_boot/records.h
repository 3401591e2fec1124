// The records of the last boot that make the next boot fast: "LastBoot", "FastBootOption" and
// "FastBootHddSerial" (gFastBootVariableGuid), written at ready-to-boot, and their invalidation
// when a fast boot gives up or the user picked a device by hand.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/load_option.h"
#include "uefi/csm/legacy_bios.h"

#pragma pack(push, 1)
struct LAST_BOOT_RECORD {
  UINT16 BootOptionNumber;           // the Boot#### booted
  UINT8 Flags;                       // LAST_BOOT_FLAG_*
  UINT8 Reserved3[4];
  UINT32 BootCount;                  // 0 when created, one more at each later ready-to-boot
  UINT16 LegacyDescriptionChecksum;  // legacy records: checksum of the BBS description
  UINT8 Reserved13[25];
};
#pragma pack(pop)
static_assert(sizeof(LAST_BOOT_RECORD) == 38, "LastBoot record");
static_assert(offsetof(LAST_BOOT_RECORD, BootCount) == 7, "LastBoot layout");
static_assert(offsetof(LAST_BOOT_RECORD, LegacyDescriptionChecksum) == 11, "LastBoot layout");

#define LAST_BOOT_FLAG_UEFI 0x01      // a UEFI boot option; clear: a legacy (BBS) option
#define LAST_BOOT_FLAG_RESERVED 0x02  // always written as 0

// "BbsPopupCalled" when the boot selection popup ran in this boot.
#define BBS_POPUP_CALLED 0x55AA55AAu
// "FastBootHddSerial": the serial number field of the ATA IDENTIFY data (bytes 20 to 39).
#define FAST_BOOT_HDD_SERIAL_OFFSET 20
#define FAST_BOOT_HDD_SERIAL_SIZE 20
// Bytes of a BBS description the checksum covers at most.
#define BBS_DESCRIPTION_CHECKSUM_BYTES 50

// Persistent attributes of the records.
#define FAST_BOOT_RECORD_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// The first active option of "BootOrder": its number, and its bytes in *Option (the caller frees
// the buffer whatever the result). EFI_UNSUPPORTED when no option is active or an option is too
// short for its attributes; the error of a read (EFI_NOT_FOUND for a missing option).
EFI_STATUS FirstActiveBootOption(UINT16 *Number, OPTION_BUFFER *Option, UINTN *OptionSize);

// Ready-to-boot notification: counts an existing "LastBoot" or builds a new record from the
// first active option of "BootOrder"; throws the record away when the boot selection popup ran.
// Closes its own event.
VOID EFIAPI LastBootRecorder(EFI_EVENT Event, VOID *Context);

// Writes "FastBootOption" (and, unless the storage mode is 2, "FastBootHddSerial" of an IDE or
// AHCI disk) for the BBS entry that boots first, and sets Record's description checksum.
// EFI_NOT_FOUND without BBS entries, EFI_UNSUPPORTED when that entry is not a hard disk.
EFI_STATUS RecordLegacyBootDevice(LAST_BOOT_RECORD *Record);
// Writes "FastBootOption" for the UEFI load option Option of OptionSize bytes: its device path
// (a short-form hard drive path expanded, the removable-media file appended when the path names
// no file and the file opens), the u32 length of its optional data, the optional data.
// EFI_UNSUPPORTED for a malformed option or a path that cannot be fast-booted.
EFI_STATUS RecordUefiBootDevice(const VOID *Option, UINTN OptionSize);

// Whether the device path of Size bytes at most can be fast-booted: the first decisive node
// decides (end or hard drive: yes; BBS, MAC address, CD-ROM: no). *Usb notes a USB node before
// it, *HardDriveFile a hard drive node followed by a file path node. A node that is shorter than
// its header or runs past Size: no.
BOOLEAN ClassifyFastBootPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size, BOOLEAN *Usb,
                             BOOLEAN *HardDriveFile);

// The last-boot invalidation: clears the launching flag, resets "LastBootFailed" and, when the
// policy had a usable record, deletes "LastBoot" (whatever its size).
void InvalidateLastBoot(void);
// Writes 0 over an existing "LastBootFailed", keeping its attributes and size.
void ResetLastBootFailed(void);
// ResetLastBootFailed as an event notification (the legacy boot event).
VOID EFIAPI ResetLastBootFailedNotify(EFI_EVENT Event, VOID *Context);

// The BBS entry that boots first: the lowest priority below 0xFFFC (the first on ties), else
// entry 0; Count when there are no entries.
UINTN BbsFirstBootEntry(const BBS_TABLE *Table, UINTN Count);
// The 16-bit sum of the description text of Entry (real-mode address segment:offset), up to
// its first zero byte or 50 bytes; 0 for a description at address 0.
UINT16 BbsDescriptionChecksum(const BBS_TABLE *Entry);
// The EFI handle a BBS entry carries in IBV1 and IBV2.
inline EFI_HANDLE BbsEntryHandle(const BBS_TABLE *Entry) {
  return (EFI_HANDLE)(UINTN)((UINT64)Entry->IBV1 | ((UINT64)Entry->IBV2 << 32));
}

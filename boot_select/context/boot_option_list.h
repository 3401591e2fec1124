// The boot options of one boot in memory: the boot option list (one record per option, loaded
// from "BootOrder" and kept until the boot manager publishes its policy), the boot device list
// (the devices that could be booted, from enumeration until new options are made), and the record
// helpers every boot option subsystem shares.
#pragma once
#include "uefi/uefi.h"
#include "uefi/csm/legacy_bios.h"

// Firmware tags: 32-bit values right after the file path list of an option the firmware keeps.
constexpr UINT32 FwOptionTag = 0x4F420000;  // firmware-maintained option; own optional data follows
constexpr UINT32 FwGroupTag = 0x4F470000;   // legacy group header; nested options follow
constexpr UINT32 FwNestedTag = 0x4F4E0000;  // one nested option: tag, u32 length, EFI_LOAD_OPTION, FwOptionTag, data

// Values of a record nobody has placed yet.
constexpr UINT16 kOptionNumberNone = 0xFFFF;
constexpr UINT32 kPriorityNone = 0xFFFFFFFF;
constexpr UINT32 kGroupKeyNone = 0xFFFFFFFF;
constexpr UINT16 kBbsIndexNone = 0xFFFF;

// One boot option. A record owns Description, FilePathList and OptionalData (pool).
struct BootOptionRecord {
  BootOptionRecord *Next;
  BootOptionRecord *Previous;
  UINT32 Attributes;                      // LOAD_OPTION_*
  CHAR16 *Description;                    // NUL-terminated, or NULL
  EFI_DEVICE_PATH_PROTOCOL *FilePathList; // device paths back to back, each closed by End Entire
  UINT64 FilePathListLength;              // bytes
  UINT8 *OptionalData;                    // after the firmware tags, or NULL
  UINT64 OptionalDataSize;
  UINT16 OptionNumber;                    // the #### of Boot####; kOptionNumberNone when not numbered
  UINT32 Priority;                        // order key, smaller first
  UINT32 GroupKey;                        // boot group (low 16 bits) and its place in the group order (high 16)
  EFI_HANDLE DeviceHandle;                // the present device the option is bound to
  UINT16 BbsIndex;                        // index of the bound legacy device in the BBS table
  BBS_TABLE *BbsEntry;                    // the bound legacy device
  UINT8 FwTagged;                         // the option carries a firmware tag
  UINT8 GroupHeader;                      // the option heads a legacy group
};

struct BootOptionList {
  UINTN Count;
  BootOptionRecord *First;
  BootOptionRecord *Last;
};

// One device that could be booted.
struct BootDeviceRecord {
  BootDeviceRecord *Next;
  BootDeviceRecord *Previous;
  EFI_HANDLE Handle;    // may be NULL (a legacy device without an EFI handle)
  UINT16 BbsIndex;      // kBbsIndexNone for a device that is not legacy
  BBS_TABLE *BbsEntry;  // NULL for a device that is not legacy
};

struct BootDeviceList {
  UINTN Count;
  BootDeviceRecord *First;
  BootDeviceRecord *Last;
};

// The lists of this boot (module state).
BootOptionList *BootOptions(void);
BootDeviceList *BootDevices(void);

// Sets both lists empty without freeing anything (the start of the rebuild).
void BootListsEmpty(void);

// A new record with the fields of a fresh option (active, not numbered, no priority, no group,
// unbound), appended at the end of the option list; NULL when pool runs out.
BootOptionRecord *BootOptionCreate(void);
// Inserts an unlinked Record after Anchor, or at the start of the list when Anchor is NULL.
void BootOptionInsertAfter(BootOptionRecord *Anchor, BootOptionRecord *Record);
// Unlinks Record from the option list (its buffers stay).
void BootOptionUnlink(BootOptionRecord *Record);
// Frees an unlinked record and its buffers.
void BootOptionFree(BootOptionRecord *Record);
// Deletes Record: when numbered, its "Boot%04X" variable is deleted first; then it is unlinked
// and freed. Every subsystem that keeps pointers into records hears of it (the new-option path
// list forgets the record's path).
void BootOptionDelete(BootOptionRecord *Record);
// Unlinks and frees every record (the list is empty afterwards; no variable changes).
void BootOptionListFreeAll(void);

// A new device record appended to the device list; NULL when pool runs out.
BootDeviceRecord *BootDeviceAppend(EFI_HANDLE Handle, UINT16 BbsIndex, BBS_TABLE *BbsEntry);
// Unlinks and frees Record.
void BootDeviceRemove(BootDeviceRecord *Record);

// A record is legacy when its file path list starts with a BBS node, or, without a file path
// list, when it has a BBS entry; bound when it has a BBS entry or a device handle.
BOOLEAN BootOptionIsLegacy(const BootOptionRecord *Record);
BOOLEAN BootOptionIsBound(const BootOptionRecord *Record);

// Bytes of the device path element at Element (its nodes and an End Entire counted as four
// bytes), walking at most Limit bytes; 0 when no End Entire is reached inside them, or a node is
// shorter than 4 bytes, runs past the limit or has a type other than 1-5 and 0x7F.
UINTN BootOptionElementSize(const VOID *Element, UINTN Limit);
// TRUE when Size bytes are a well-formed stored boot option: description closed inside it, and a
// file path list of whole device paths, each closed by End Entire, filling its length exactly.
BOOLEAN BootOptionIsValid(const VOID *Bytes, UINTN Size);
// Parses a stored option into records appended to the list: the option itself and, for a group
// header, its nested options after it. Each record gets Number and the next value of *Counter
// (which grows by 256 per record). EFI_INVALID_PARAMETER when BootOptionIsValid refuses the
// bytes; EFI_OUT_OF_RESOURCES when pool runs out, and then nothing of the option stays in the
// list and *Counter is as it was.
EFI_STATUS BootOptionParse(const VOID *Bytes, UINTN Size, UINT16 Number, UINT32 *Counter);

// The paths of the options made for newly found OS loaders this boot, by buffer identity: the
// loader options add them, deleting or freeing a record forgets its path, the new-option policy
// reads and frees the list.
void NewOptionPathAdd(const BootOptionRecord *Record);
void NewOptionPathForget(const BootOptionRecord *Record);
UINTN NewOptionPathCount(void);
const EFI_DEVICE_PATH_PROTOCOL *NewOptionPathAt(UINTN Index);
void NewOptionPathsFree(void);

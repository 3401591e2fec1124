// Load option records (EFI_LOAD_OPTION) and the option variables: "Boot####", "Driver####",
// "SysPrep####" with their order variables, "SecureBoot" as a cached state, a variable write that
// replaces a variable stored with other attributes, and the reusable read buffer that serves a
// whole walk over an order list.
#pragma once
#include "uefi/uefi.h"
#include "uefi/load_option.h"

// ---- Option variable names -------------------------------------------------------------------

enum LOAD_OPTION_KIND {
  LoadOptionBoot,       // "Boot%04X"
  LoadOptionBootLower,  // "Boot" and four lower-case hexadecimal digits: the form some writers use,
                        // tried when "Boot%04X" can't be read
  LoadOptionDriver,     // "Driver%04X"
  LoadOptionSysPrep,    // "SysPrep%04X"
};

// Characters reserved for a name and its NUL; every four-digit name fits.
#define LOAD_OPTION_NAME_CHARS 16

// Formats the variable name of option Number (four hexadecimal digits).
void LoadOptionName(LOAD_OPTION_KIND Kind, UINT16 Number, CHAR16 Name[LOAD_OPTION_NAME_CHARS]);

// ---- Records ---------------------------------------------------------------------------------

// The parts of a record; every pointer points into the record.
struct LOAD_OPTION_VIEW {
  UINT32 Attributes;
  UINT16 FilePathListLength;
  const CHAR16 *Description;               // NUL-terminated
  UINTN DescriptionSize;                   // bytes, NUL included
  EFI_DEVICE_PATH_PROTOCOL *FilePathList;  // the first device path is the one loaded
  UINT8 *OptionalData;                     // NULL when there is none
  UINT32 OptionalDataSize;
};

// Locates the parts of a record of Size bytes. EFI_INVALID_PARAMETER (View zeroed) unless the
// description's NUL lies inside the record, the file path list fits in the record, and the first
// device path of the list is closed by an End Entire node inside the list with every node at
// least 4 bytes long. The full well-formedness check of stored boot options is stricter; this one
// makes the record safe to load from.
EFI_STATUS LoadOptionParse(VOID *Record, UINTN Size, LOAD_OPTION_VIEW *View);

// Builds a record in a new pool buffer (the caller frees it). Description may be NULL (an empty
// description); OptionalData may be NULL when OptionalDataSize is 0. EFI_INVALID_PARAMETER for a
// NULL FilePathList, a FilePathListLength below 4 or above 0xFFFF, or sizes that overflow;
// EFI_OUT_OF_RESOURCES when the buffer can't be allocated.
EFI_STATUS LoadOptionBuild(UINT32 Attributes, const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePathList,
                           UINTN FilePathListLength, const VOID *OptionalData, UINTN OptionalDataSize, VOID **Record,
                           UINTN *RecordSize);

// ---- Reading option and order variables -----------------------------------------------------

// One pool buffer reused across the reads of a walk (zero-initialise; free with
// OptionBufferFree). It grows when a variable does not fit.
struct OPTION_BUFFER {
  VOID *Data;
  UINTN Capacity;
};

// Reads a variable into Buffer with VarReadGrow; *DataSize gets the variable's size.
// EFI_OUT_OF_RESOURCES when a larger buffer can't be had; other GetVariable failures as is.
EFI_STATUS OptionBufferRead(OPTION_BUFFER *Buffer, const CHAR16 *Name, const EFI_GUID *Guid, UINTN *DataSize);
void OptionBufferFree(OPTION_BUFFER *Buffer);

// Reads option Number of Kind (EFI_GLOBAL_VARIABLE) into Buffer.
EFI_STATUS LoadOptionRead(LOAD_OPTION_KIND Kind, UINT16 Number, OPTION_BUFFER *Buffer, UINTN *DataSize);

// Reads "Boot%04X" of Number, and its lower-case form when the first read fails with EFI_NOT_FOUND
// (RetryOnAnyFailure FALSE) or fails at all (TRUE). The status of the last read.
EFI_STATUS BootOptionRead(UINT16 Number, BOOLEAN RetryOnAnyFailure, OPTION_BUFFER *Buffer, UINTN *DataSize);

// Entries of an order variable of Size bytes: an odd byte is ignored, fewer than 2 bytes give none.
constexpr UINTN OrderEntryCount(UINTN Size) { return Size / sizeof(UINT16); }

// ---- Other variables ------------------------------------------------------------------------

// TRUE when Secure Boot is enforced: "SecureBoot" (one byte) is 1. Read once per boot, on first
// use; a failed read counts as 0 for the rest of the boot.
BOOLEAN SecureBootEnforced(void);

// SetVariable; when it fails with EFI_INVALID_PARAMETER (a variable with other attributes
// exists), deletes the variable and, when that succeeds, writes it again. The status of the
// last call.
EFI_STATUS VarWriteReplacing(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                             const VOID *Data);

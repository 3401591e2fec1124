// Reading UEFI variables into a caller-owned buffer that grows on demand.
#pragma once
#include "uefi/uefi.h"

// GetVariable into *Buffer (*Size bytes; *Size is reset to 0 when *Buffer is NULL). On
// EFI_BUFFER_TOO_SMALL the old buffer is freed, one of the reported size is allocated into
// *Buffer and GetVariable is called again, until a read fits (a variable that grows between the
// calls gets a larger buffer; allocation failure: *Buffer NULL, *Size 0, EFI_OUT_OF_RESOURCES).
// On success *Size is the variable's size; after any other result it is the size of the buffer
// left in *Buffer, so *Size never exceeds the buffer. *Buffer is the caller's in every case,
// also after an error. Attributes may be NULL.
EFI_STATUS VarReadGrow(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID **Buffer);

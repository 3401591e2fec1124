// Reading UEFI variables into a caller-owned buffer that grows on demand.
#pragma once
#include "uefi/uefi.h"

// GetVariable into *Buffer (*Size bytes; *Size is reset to 0 when *Buffer is NULL). On
// EFI_BUFFER_TOO_SMALL the old buffer is freed, one of the reported size is allocated into
// *Buffer and GetVariable is called once more (allocation failure: *Buffer NULL,
// EFI_OUT_OF_RESOURCES). Any other result is returned as is. *Buffer is the caller's in every
// case, also after an error. Attributes may be NULL.
EFI_STATUS VarReadGrow(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID **Buffer);

// The UEFI image execution information table (configuration table EFI_IMAGE_SECURITY_DATABASE_GUID,
// runtime pool) that records refused images, and every checked image in audit mode; and the
// DbMatchLocationTable that tells which "db" entry verified the last accepted signed image.
#pragma once
#include "uefi/uefi.h"
#include "uefi/image_authentication.h"

// Appends one entry (Action, Name, DevicePath, SignatureList). Nothing happens without a
// DevicePath, or when the table already holds an entry with the same Name and, when a list is
// given, the same first signature. A device path that is not valid is recorded as the empty
// path. An allocation failure leaves the old table in place.
void AddImageExecutionInfo(EFI_IMAGE_EXECUTION_ACTION Action, const CHAR16 *Name,
                           const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_SIGNATURE_LIST *SignatureList,
                           UINTN SignatureListSize);

// Builds a one-entry signature list in pool memory: Type, a zero owner GUID and the Length bytes
// of Data. NULL on allocation failure or when the sizes do not fit 32 bits. *ListSize gets the
// list's size.
EFI_SIGNATURE_LIST *BuildSingleEntrySignatureList(const EFI_GUID *Type, const UINT8 *Data, UINTN Length,
                                                  UINTN *ListSize);

// The DbMatchLocationTable record: two u32.
struct DB_MATCH_LOCATION {
  UINT32 Offset;
  UINT32 SignatureSize;
};
static_assert(sizeof(DB_MATCH_LOCATION) == 8, "8-byte configuration table");

// Writes the location into DbMatchLocationTable, creating and installing the table first when
// there is none; nothing is written when that fails.
void DbMatchLocationWrite(UINT32 Offset, UINT32 SignatureSize);

// Walking the HOB list. A HOB whose length is below its generic header would stop a walk in
// place, so it ends the list; the End-of-HOB-list HOB ends it too.
#pragma once
#include "uefi/uefi.h"
#include "uefi/pi/hob.h"

// The first HOB of List; NULL for a NULL list or one that ends at once.
const EFI_HOB_GENERIC_HEADER *HobFirst(const VOID *List);
// The HOB after Hob; NULL when the list ends there.
const EFI_HOB_GENERIC_HEADER *HobNext(const EFI_HOB_GENERIC_HEADER *Hob);
// The first GUID extension HOB named Name from Hob on (Hob itself included); NULL when none.
// Its data starts sizeof(EFI_HOB_GUID_TYPE) bytes after the HOB.
const EFI_HOB_GUID_TYPE *GuidHobFrom(const EFI_HOB_GENERIC_HEADER *Hob, const EFI_GUID *Name);

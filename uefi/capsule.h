// Capsule flags and the capsule configuration table (UEFI 2.10 section 8.5.3). The capsule
// header itself is declared with the runtime services in uefi/system_table.h.
#pragma once
#include "uefi/base.h"

#define CAPSULE_FLAGS_PERSIST_ACROSS_RESET 0x00010000
#define CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE 0x00020000
#define CAPSULE_FLAGS_INITIATE_RESET 0x00040000

// Published under the capsule GUID: the capsules of that GUID that PEI handed over.
struct EFI_CAPSULE_TABLE {
  UINT32 CapsuleArrayNumber;
  VOID *CapsulePtr[1];
};
static_assert(offsetof(EFI_CAPSULE_TABLE, CapsulePtr) == 8, "capsule table layout");

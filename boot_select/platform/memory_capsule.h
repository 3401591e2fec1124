// Capsules, OS indications and memory type information: the memory type information check that
// the boot flow arms for the legacy boot event, and the platform's last steps before boot.
#pragma once
#include "uefi/uefi.h"

// ---- Memory type information ----------------------------------------------------------------

// Notify function of the two events armed early in the boot flow: the memory type information
// update, a cold reset when it or a reset request asks for one, then the event that fired is
// closed.
VOID EFIAPI MemoryTypeInfoCheck(EFI_EVENT Event, VOID *Context);

// Tunes the memory type information of the next boot once per boot: "PreviousMemoryTypeInformation"
// gets this boot's HOB array; when MemoryTypeInfoNext finds new values they go back into the HOB
// and into "MemoryTypeInformation". Sets *ResetNeeded (and leaves the update to run again) when
// this is the first boot with that information, the platform allows the reset, and a type whose
// change moves the memory map under the operating system changed.
void MemoryTypeInfoUpdate(BOOLEAN *ResetNeeded);

// One memory type of the update: pages the PEI phase gave it this boot (Previous), pages it used
// (Current) and pages for the next boot (Next).
struct MEMORY_TYPE_WORK_ENTRY {
  UINT32 Type;
  UINT32 Previous;
  UINT32 Current;
  UINT32 Next;
};
// At most this many types take part; the HOB array is read no further.
constexpr UINTN kMemoryTypeWorkEntriesMax = 15;

// Sets Next (and, for boot services data, Current) of each entry: boot services data follows
// its use rounded up to 1 MiB, other types grow by a quarter and never shrink, all within half
// the system memory (at most 2 GiB). TRUE when something changed and the new values fit.
BOOLEAN MemoryTypeInfoNext(MEMORY_TYPE_WORK_ENTRY *Entries, UINTN Count);

// Pages the memory type information may hold in all: half the system memory of the memory space
// map (persistent memory left out), at most 2 GiB, rounded up to whole pages.
UINT64 MemoryTypeInfoLimitPages(void);

// ---- The last steps before boot ---------------------------------------------------------------

// Deletes "CapsuleUpdateData", "CapsuleUpdateData1", ... up to the first that cannot be deleted,
// tells the capsule done protocol, and publishes the capsule tables. Runs once per boot, however
// often it is called (the flash-update boot mode calls it early as well).
void CapsuleUpdateDataCleanup(void);
// The before-boot hook's result; the locate status without the hook.
EFI_STATUS BeforeBootPlatformCall(void);
// Gives the reserved memory ranges that the platform tagged for release back as system memory.
void ReservedMemoryRelease(void);
// "BootOptionSupport", "OsIndicationsSupported", the boot manager policy protocol, the boot
// option list freed, then the front end (which may boot and not return).
EFI_STATUS BootManagerPublish(void);
// Calls the boot manager front end; its result, or the locate status without one.
EFI_STATUS BootFrontEndCall(void);

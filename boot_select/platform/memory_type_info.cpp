// The memory type information check: what the PEI phase gave each memory type this boot, what
// the DXE phase used, and the values the next boot starts from.
#include "boot_select/platform/memory_capsule.h"

#include "boot_select/context/device_load_policy.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/context/load_option.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"

namespace {

MODULE_STATE BOOLEAN gMemoryTypeInfoDone;

constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// The platform boolean that allows the reset after a first boot with new information.
constexpr UINTN kPcdMemoryTypeResetAllowed = 583;
// Types whose change moves memory the operating system keeps (reserved, runtime code and data,
// ACPI reclaim and NVS): bit n stands for type n.
constexpr UINT32 kResetTypes = 0x661;
constexpr UINT64 kLimitBytesMax = 0x80000000ULL;
constexpr UINT64 kPageBytes = 4096;
constexpr UINT32 kBootServicesDataRounding = 256;  // 1 MiB
// A configuration table array that lacks its terminator is read no further than one entry per
// memory type and the terminator's place.
constexpr UINTN kConfigTableEntriesMax = MEMORY_TYPE_INFORMATION_END + 1;
// The platform's variable GUID HOB: a GUID HOB whose only data is the GUID to use.
constexpr UINT16 kPlatformVariableGuidHobLength = sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_GUID);

const CHAR16 kCurrentName[] = u"MemoryTypeInformation";
const CHAR16 kPreviousName[] = u"PreviousMemoryTypeInformation";

// The memory type information HOB's array; NULL when the HOB is missing or shorter than its
// header and one entry.
EFI_MEMORY_TYPE_INFORMATION *HobArray(UINTN *Bytes) {
  const EFI_HOB_GUID_TYPE *Hob = GuidHobFirst(&gEfiMemoryTypeInformationGuid);
  if (Hob == nullptr || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_MEMORY_TYPE_INFORMATION))
    return nullptr;
  *Bytes = Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  return reinterpret_cast<EFI_MEMORY_TYPE_INFORMATION *>(const_cast<EFI_HOB_GUID_TYPE *>(Hob) + 1);
}

// The platform variable GUID when its HOB names the memory type information GUID.
const EFI_GUID *VariableGuid(void) {
  const EFI_HOB_GUID_TYPE *Hob = GuidHobFirst(&gPlatformVariableGuid);
  if (Hob != nullptr && Hob->Header.HobLength == kPlatformVariableGuidHobLength &&
      MemCompare(Hob + 1, &gEfiMemoryTypeInformationGuid, sizeof(EFI_GUID)) == 0)
    return &gPlatformVariableGuid;
  return &gEfiMemoryTypeInformationGuid;
}

UINT32 PagesUsed(const EFI_MEMORY_TYPE_INFORMATION *Table, UINT32 Type) {
  for (UINTN Index = 0; Index < kConfigTableEntriesMax && Table[Index].Type != MEMORY_TYPE_INFORMATION_END; Index++)
    if (Table[Index].Type == Type) return Table[Index].NumberOfPages;
  return 0;
}

BOOLEAN ResetType(UINT32 Type) { return Type < 32 && (kResetTypes & (1U << Type)) != 0; }

UINT64 SystemMemoryBytes(void) {
  EFI_DXE_SERVICES *Dxe = nullptr;
  if (EFI_ERROR(DxeServicesTableGet(&Dxe))) return ~0ULL;
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  if (EFI_ERROR(Dxe->GetMemorySpaceMap(&Count, &Map)) || Map == nullptr) return ~0ULL;
  UINT64 Total = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Map[Index].GcdMemoryType != EfiGcdMemoryTypeSystemMemory || (Map[Index].Capabilities & EFI_MEMORY_NV) != 0)
      continue;
    Total = Total + Map[Index].Length < Total ? ~0ULL : Total + Map[Index].Length;
  }
  PoolFree(Map);
  return Total;
}

}  // namespace

UINT64 MemoryTypeInfoLimitPages(void) {
  UINT64 Bytes = SystemMemoryBytes() / 2;
  if (Bytes > kLimitBytesMax) Bytes = kLimitBytesMax;
  return (Bytes + kPageBytes - 1) / kPageBytes;
}

BOOLEAN MemoryTypeInfoNext(MEMORY_TYPE_WORK_ENTRY *Entries, UINTN Count) {
  const UINT64 Limit = MemoryTypeInfoLimitPages();
  BOOLEAN Changed = FALSE;
  UINT64 Sum = 0;  // 64 bits: previous values from a damaged variable must not wrap below the limit
  for (UINTN Index = 0; Index < Count; Index++) {
    MEMORY_TYPE_WORK_ENTRY *Entry = &Entries[Index];
    if (Entry->Type == EfiBootServicesData) {
      UINT32 Pages = BootServicesDataPageCount();
      if (Pages == 0) {
        Entry->Next = Entry->Previous;
      } else {
        if (Pages > BootServicesDataPagesAtStart()) Pages -= BootServicesDataPagesAtStart();
        Entry->Current = Pages;
        const UINT64 Rounded =
            (static_cast<UINT64>(Pages) + kBootServicesDataRounding - 1) / kBootServicesDataRounding *
            kBootServicesDataRounding;
        if (Rounded == 0 || Rounded > Limit) {
          Entry->Next = Entry->Previous;
        } else {
          Entry->Next = static_cast<UINT32>(Rounded);
          if (Entry->Next != Entry->Previous) Changed = TRUE;
        }
      }
    } else if (Entry->Current > Limit) {
      Entry->Next = Entry->Previous;
    } else {
      UINT64 Grown = static_cast<UINT64>(Entry->Current) + Entry->Current / 4;
      if (Grown > Limit) Grown = Entry->Current;
      if (Grown > Entry->Previous) {
        Entry->Next = static_cast<UINT32>(Grown);
        Changed = TRUE;
      } else {
        Entry->Next = Entry->Previous;
      }
    }
    Sum += Entry->Next;
  }
  return Changed && Sum <= Limit;
}

void MemoryTypeInfoUpdate(BOOLEAN *ResetNeeded) {
  *ResetNeeded = FALSE;
  if (gMemoryTypeInfoDone) return;
  UINTN HobBytes = 0;
  EFI_MEMORY_TYPE_INFORMATION *Hob = HobArray(&HobBytes);
  if (Hob == nullptr) return;
  const EFI_GUID *Guid = VariableGuid();

  UINTN ProbeSize = 0;
  const BOOLEAN FirstTime =
      RuntimeServices()->GetVariable(const_cast<CHAR16 *>(kPreviousName), const_cast<EFI_GUID *>(Guid), nullptr,
                                     &ProbeSize, nullptr) == EFI_NOT_FOUND;
  VarWriteReplacing(kPreviousName, Guid, kVariableAttributes, HobBytes, Hob);

  const auto *Used = static_cast<const EFI_MEMORY_TYPE_INFORMATION *>(ConfigTableLookup(&gEfiMemoryTypeInformationGuid));
  if (Used == nullptr) return;  // a later event tries again

  // The HOB's array ends at its terminator, after the most entries taken, or at the HOB's end.
  MEMORY_TYPE_WORK_ENTRY Entries[kMemoryTypeWorkEntriesMax];
  UINTN Count = 0;
  const UINTN HobEntries = HobBytes / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  while (Count < kMemoryTypeWorkEntriesMax && Count < HobEntries && Hob[Count].Type != MEMORY_TYPE_INFORMATION_END) {
    Entries[Count].Type = Hob[Count].Type;
    Entries[Count].Previous = Entries[Count].Next = Hob[Count].NumberOfPages;
    Entries[Count].Current = PagesUsed(Used, Hob[Count].Type);
    Count++;
  }

  if (MemoryTypeInfoNext(Entries, Count)) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Hob[Index].Type = Entries[Index].Type;
      Hob[Index].NumberOfPages = Entries[Index].Next;
    }
    const EFI_STATUS Written = VarWriteReplacing(kCurrentName, Guid, kVariableAttributes, HobBytes, Hob);
    // A reset whose new values were not saved would meet the same HOB, and reset, every boot.
    if (!EFI_ERROR(Written) && FirstTime && PcdBoolGet(kPcdMemoryTypeResetAllowed)) {
      for (UINTN Index = 0; Index < Count; Index++) {
        if (Entries[Index].Next != Entries[Index].Previous && ResetType(Entries[Index].Type)) {
          *ResetNeeded = TRUE;
          return;
        }
      }
    }
  }
  gMemoryTypeInfoDone = TRUE;
}

VOID EFIAPI MemoryTypeInfoCheck(EFI_EVENT Event, VOID *) {
  BOOLEAN ResetNeeded = FALSE;
  MemoryTypeInfoUpdate(&ResetNeeded);
  if (ResetNeeded || ResetRequested()) RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  BootServices()->CloseEvent(Event);
}

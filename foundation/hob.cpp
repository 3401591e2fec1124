/*
 * Walks a chain of variable-length records, adding each HobLength to the current address to reach
 * the next. HobFirst and HobNext both test a HOB with EndsList before returning it, so callers are
 * never handed an end marker.
 */
#include "foundation/hob.h"

#include "foundation/pool.h"

namespace {

bool EndsList(const EFI_HOB_GENERIC_HEADER *Hob) {
  return Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER);
}

}  // namespace

const EFI_HOB_GENERIC_HEADER *HobFirst(const VOID *List) {
  const auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(List);
  return Hob == nullptr || EndsList(Hob) ? nullptr : Hob;
}

const EFI_HOB_GENERIC_HEADER *HobNext(const EFI_HOB_GENERIC_HEADER *Hob) {
  if (Hob == nullptr || EndsList(Hob)) return nullptr;
  const auto *Next =
      reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) + Hob->HobLength);
  return EndsList(Next) ? nullptr : Next;
}

const EFI_HOB_GUID_TYPE *GuidHobFrom(const EFI_HOB_GENERIC_HEADER *Hob, const EFI_GUID *Name) {
  for (; Hob != nullptr; Hob = HobNext(Hob)) {
    // A GUID HOB too short to hold its Name is skipped, and the search goes on.
    if (Hob->HobType != EFI_HOB_TYPE_GUID_EXTENSION || Hob->HobLength < sizeof(EFI_HOB_GUID_TYPE)) continue;
    const auto *Guided = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
    if (MemCompare(&Guided->Name, Name, sizeof(EFI_GUID)) == 0) return Guided;
  }
  return nullptr;
}

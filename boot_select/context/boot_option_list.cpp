#include "boot_select/context/boot_option_list.h"

#include "boot_select/boot_options/boot_order.h"
#include "boot_select/context/load_option.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"

namespace {

MODULE_STATE BootOptionList gOptions;
MODULE_STATE BootDeviceList gDevices;

}  // namespace

BootOptionList *BootOptions(void) { return &gOptions; }
BootDeviceList *BootDevices(void) { return &gDevices; }

void BootListsEmpty(void) {
  gOptions = {};
  gDevices = {};
}

BootOptionRecord *BootOptionCreate(void) {
  auto *Record = static_cast<BootOptionRecord *>(PoolAllocZero(sizeof(BootOptionRecord)));
  if (Record == nullptr) return nullptr;
  Record->Attributes = LOAD_OPTION_ACTIVE;
  Record->OptionNumber = kOptionNumberNone;
  Record->Priority = kPriorityNone;
  Record->GroupKey = kGroupKeyNone;
  Record->BbsIndex = kBbsIndexNone;
  BootOptionInsertAfter(gOptions.Last, Record);
  return Record;
}

void BootOptionInsertAfter(BootOptionRecord *Anchor, BootOptionRecord *Record) {
  Record->Previous = Anchor;
  Record->Next = Anchor != nullptr ? Anchor->Next : gOptions.First;
  if (Record->Next != nullptr) Record->Next->Previous = Record;
  else gOptions.Last = Record;
  if (Anchor != nullptr) Anchor->Next = Record;
  else gOptions.First = Record;
  gOptions.Count++;
}

void BootOptionUnlink(BootOptionRecord *Record) {
  if (Record->Previous != nullptr) Record->Previous->Next = Record->Next;
  else gOptions.First = Record->Next;
  if (Record->Next != nullptr) Record->Next->Previous = Record->Previous;
  else gOptions.Last = Record->Previous;
  Record->Next = Record->Previous = nullptr;
  gOptions.Count--;
}

void BootOptionFree(BootOptionRecord *Record) {
  PoolFree(Record->Description);
  PoolFree(Record->FilePathList);
  PoolFree(Record->OptionalData);
  PoolFree(Record);
}

void BootOptionDelete(BootOptionRecord *Record) {
  if (Record->OptionNumber != kOptionNumberNone) {
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    LoadOptionName(LoadOptionBoot, Record->OptionNumber, Name);
    RuntimeServices()->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
  }
  NewOptionPathForget(Record);
  BootOptionUnlink(Record);
  BootOptionFree(Record);
}

void BootOptionListFreeAll(void) {
  while (gOptions.First != nullptr) {
    BootOptionRecord *Record = gOptions.First;
    NewOptionPathForget(Record);
    BootOptionUnlink(Record);
    BootOptionFree(Record);
  }
}

BootDeviceRecord *BootDeviceAppend(EFI_HANDLE Handle, UINT16 BbsIndex, BBS_TABLE *BbsEntry) {
  auto *Record = static_cast<BootDeviceRecord *>(PoolAllocZero(sizeof(BootDeviceRecord)));
  if (Record == nullptr) return nullptr;
  Record->Handle = Handle;
  Record->BbsIndex = BbsIndex;
  Record->BbsEntry = BbsEntry;
  Record->Previous = gDevices.Last;
  if (gDevices.Last != nullptr) gDevices.Last->Next = Record;
  else gDevices.First = Record;
  gDevices.Last = Record;
  gDevices.Count++;
  return Record;
}

void BootDeviceRemove(BootDeviceRecord *Record) {
  if (Record->Previous != nullptr) Record->Previous->Next = Record->Next;
  else gDevices.First = Record->Next;
  if (Record->Next != nullptr) Record->Next->Previous = Record->Previous;
  else gDevices.Last = Record->Previous;
  gDevices.Count--;
  PoolFree(Record);
}

BOOLEAN BootOptionIsLegacy(const BootOptionRecord *Record) {
  if (Record->FilePathList == nullptr || Record->FilePathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL))
    return Record->FilePathList == nullptr && Record->BbsEntry != nullptr;
  return DevPathNodeType(Record->FilePathList) == BBS_DEVICE_PATH;
}

BOOLEAN BootOptionIsBound(const BootOptionRecord *Record) {
  return Record->BbsEntry != nullptr || Record->DeviceHandle != nullptr;
}

// Filled in with the option loading.
BOOLEAN BootOptionIsValid(const VOID *, UINTN) { return FALSE; }
EFI_STATUS BootOptionParse(const VOID *, UINTN, UINT16, UINT32 *) { return EFI_UNSUPPORTED; }

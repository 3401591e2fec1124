#include "foundation/service_lookup.h"

#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"

namespace {
MODULE_STATE EFI_DXE_SERVICES *gDxeServices;
MODULE_STATE PCD_PROTOCOL *gPcd;
MODULE_STATE EFI_PCD_PROTOCOL *gPiPcd;
MODULE_STATE EFI_STATUS_CODE_RUNTIME_PROTOCOL *gStatusCode;

// LocateProtocol once; a failed lookup is retried on the next call, a found one is kept.
template <typename T>
EFI_STATUS LocateCached(const EFI_GUID &Guid, T **Cache) {
  if (*Cache != nullptr) return EFI_SUCCESS;
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&Guid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  *Cache = static_cast<T *>(Interface);
  return EFI_SUCCESS;
}

const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) + Hob->HobLength);
}
}  // namespace

VOID *ConfigTableLookup(const EFI_GUID *Guid) {
  EFI_SYSTEM_TABLE *System = SystemTable();
  if (Guid == nullptr || System == nullptr || System->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < System->NumberOfTableEntries; i++)
    if (MemCompare(&System->ConfigurationTable[i].VendorGuid, Guid, sizeof(EFI_GUID)) == 0)
      return System->ConfigurationTable[i].VendorTable;
  return nullptr;
}

EFI_STATUS DxeServicesTableGet(EFI_DXE_SERVICES **Table) {
  if (gDxeServices == nullptr) gDxeServices = static_cast<EFI_DXE_SERVICES *>(ConfigTableLookup(&gEfiDxeServicesTableGuid));
  if (gDxeServices == nullptr) return EFI_OEM_DXE_SERVICES_ABSENT;
  if (Table != nullptr) *Table = gDxeServices;
  return EFI_SUCCESS;
}

PCD_PROTOCOL *PcdProtocolGet(void) {
  LocateCached(gPcdProtocolGuid, &gPcd);
  return gPcd;
}

BOOLEAN PcdBoolGet(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = PcdProtocolGet();
  return Pcd != nullptr ? Pcd->GetBool(TokenNumber) : FALSE;
}

EFI_STATUS PcdBoolSet(UINTN TokenNumber, BOOLEAN Value) {
  EFI_STATUS Status = LocateCached(gPcdProtocolGuid, &gPcd);
  if (EFI_ERROR(Status)) return Status;
  return gPcd->SetBool(TokenNumber, Value);
}

EFI_PCD_PROTOCOL *PiPcdProtocolGet(void) {
  LocateCached(gPiPcdProtocolGuid, &gPiPcd);
  return gPiPcd;
}

EFI_STATUS ReportProgressCode(UINT32 Value) {
  EFI_STATUS Status = LocateCached(gEfiStatusCodeRuntimeProtocolGuid, &gStatusCode);
  if (EFI_ERROR(Status)) return Status;
  return gStatusCode->ReportStatusCode(EFI_PROGRESS_CODE, Value, 0, nullptr, nullptr);
}

EFI_STATUS CreateProtocolNotifyEvent(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY Notify, EFI_EVENT *Event,
                                     VOID **Registration, VOID *Context) {
  if (Protocol == nullptr || Notify == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  EFI_EVENT Created = nullptr;
  EFI_STATUS Status = BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, Context, &Created);
  if (EFI_ERROR(Status)) return Status;
  VOID *Local = nullptr;
  Status = BootServices()->RegisterProtocolNotify(Protocol, Created, Registration != nullptr ? Registration : &Local);
  if (EFI_ERROR(Status)) {
    BootServices()->CloseEvent(Created);
    return Status;
  }
  *Event = Created;
  return EFI_SUCCESS;
}

EFI_STATUS NextGuidHob(const EFI_GUID *Name, VOID **Hob) {
  if (Name == nullptr || Hob == nullptr || *Hob == nullptr) return EFI_INVALID_PARAMETER;
  auto *Current = static_cast<const EFI_HOB_GENERIC_HEADER *>(*Hob);
  // A HOB shorter than its header would stop the walk in place: the list ends there.
  while (Current->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Current->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    Current = NextHob(Current);
    if (Current->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Current->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        MemCompare(&reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Current)->Name, Name, sizeof(EFI_GUID)) == 0) {
      *Hob = const_cast<EFI_HOB_GENERIC_HEADER *>(Current);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

/*
 * Finds platform services and keeps the pointers in module state. The PCD and status code
 * functions fill their caches through ProtocolLocateCached, while ConfigTableLookup searches the
 * table on every call and DxeServicesTableGet keeps what it finds. ServicesBind must run before a
 * protocol is located or an event created.
 */
#include "foundation/service_lookup.h"

#include "foundation/hob.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"

namespace {
MODULE_STATE EFI_DXE_SERVICES *gDxeServices;
MODULE_STATE PCD_PROTOCOL *gPcd;
MODULE_STATE EFI_PCD_PROTOCOL *gPiPcd;
MODULE_STATE EFI_STATUS_CODE_RUNTIME_PROTOCOL *gStatusCode;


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
  // The status can be ignored: a failed lookup leaves gPcd null, and that is the result.
  ProtocolLocateCached(gPcdProtocolGuid, &gPcd);
  return gPcd;
}

BOOLEAN PcdBoolGet(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = PcdProtocolGet();
  return Pcd != nullptr ? Pcd->GetBool(TokenNumber) : FALSE;
}

EFI_STATUS PcdBoolSet(UINTN TokenNumber, BOOLEAN Value) {
  EFI_STATUS Status = ProtocolLocateCached(gPcdProtocolGuid, &gPcd);
  if (EFI_ERROR(Status)) return Status;
  // Success from the lookup guarantees that gPcd is set.
  return gPcd->SetBool(TokenNumber, Value);
}

EFI_PCD_PROTOCOL *PiPcdProtocolGet(void) {
  ProtocolLocateCached(gPiPcdProtocolGuid, &gPiPcd);
  return gPiPcd;
}

EFI_STATUS ReportProgressCode(UINT32 Value) {
  EFI_STATUS Status = ProtocolLocateCached(gEfiStatusCodeRuntimeProtocolGuid, &gStatusCode);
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
  // RegisterProtocolNotify needs somewhere to store its registration key, so Local receives it
  // when the caller wants none.
  Status = BootServices()->RegisterProtocolNotify(Protocol, Created, Registration != nullptr ? Registration : &Local);
  if (EFI_ERROR(Status)) {
    // The caller has not been given the event yet, so nobody else could close it.
    BootServices()->CloseEvent(Created);
    return Status;
  }
  *Event = Created;
  return EFI_SUCCESS;
}

EFI_STATUS NextGuidHob(const EFI_GUID *Name, VOID **Hob) {
  if (Name == nullptr || Hob == nullptr || *Hob == nullptr) return EFI_INVALID_PARAMETER;
  // GuidHobFrom also tests the HOB it starts from, so the search begins one further on; otherwise
  // repeated calls would keep finding the same HOB. On failure *Hob is unchanged.
  const EFI_HOB_GUID_TYPE *Found = GuidHobFrom(HobNext(static_cast<const EFI_HOB_GENERIC_HEADER *>(*Hob)), Name);
  if (Found == nullptr) return EFI_NOT_FOUND;
  *Hob = const_cast<EFI_HOB_GUID_TYPE *>(Found);
  return EFI_SUCCESS;
}

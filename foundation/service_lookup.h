// Lookups of platform services: configuration tables, the DXE services table, the PCD
// protocols, status code reporting, protocol-notify events and GUID extension HOBs. The located
// pointers are cached after the first successful lookup.
#pragma once
#include "uefi/uefi.h"
#include "uefi/pi/dxe_services.h"
#include "uefi/pi/hob.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/status_code.h"
#include "foundation/services.h"

// LocateProtocol for Guid; NULL when the protocol is absent or installed with a NULL interface.
template <typename T = VOID>
T *ProtocolLocate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

// LocateProtocol once: a found interface is kept in *Cache, a failed lookup is tried again on the
// next call. EFI_NOT_FOUND for a NULL interface; other failures as LocateProtocol gives them.
template <typename T>
EFI_STATUS ProtocolLocateCached(const EFI_GUID &Guid, T **Cache) {
  if (*Cache != nullptr) return EFI_SUCCESS;
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&Guid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  *Cache = static_cast<T *>(Interface);
  return EFI_SUCCESS;
}

// The table of the first configuration table entry whose GUID is Guid; NULL when none.
VOID *ConfigTableLookup(const EFI_GUID *Guid);

// The DXE services table (looked up once). EFI_OEM_DXE_SERVICES_ABSENT when the system table has
// none. Table may be NULL to check only.
EFI_STATUS DxeServicesTableGet(EFI_DXE_SERVICES **Table);

// The platform PCD protocol (token-number accessors); NULL when not installed.
PCD_PROTOCOL *PcdProtocolGet(void);
// The boolean PCD of a token number (the protocol's GetBool); FALSE without the protocol.
BOOLEAN PcdBoolGet(UINTN TokenNumber);
// Sets a boolean PCD (the protocol's SetBool); the locate status without the protocol.
EFI_STATUS PcdBoolSet(UINTN TokenNumber, BOOLEAN Value);
// The PI EFI_PCD_PROTOCOL; NULL when not installed.
EFI_PCD_PROTOCOL *PiPcdProtocolGet(void);

// Reports a progress code (type EFI_PROGRESS_CODE, instance 0, no caller id, no data) through the
// status code runtime protocol; returns the lookup failure, or the protocol's status.
EFI_STATUS ReportProgressCode(UINT32 Value);

// Creates a signal event (TPL_CALLBACK) with Notify and Context and registers it for Protocol
// installations with RegisterProtocolNotify. The event is not signalled. On a registration
// failure the event is closed again; *Event is set only on success.
EFI_STATUS CreateProtocolNotifyEvent(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY Notify, EFI_EVENT *Event,
                                     VOID **Registration, VOID *Context = nullptr);

// Starting after the HOB at *Hob, finds the next GUID extension HOB named Name and stores it in
// *Hob. EFI_INVALID_PARAMETER for NULL pointers; EFI_NOT_FOUND at the end of the list.
EFI_STATUS NextGuidHob(const EFI_GUID *Name, VOID **Hob);

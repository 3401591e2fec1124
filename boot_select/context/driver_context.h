// The driver-wide context of the boot selection driver: what its start-up finds on the platform
// (HOB list, HII protocols, the boot services data page count) and the start-up helpers the
// other subsystems use (HOB lookups, variable reads into a new buffer, capsule tables).
#pragma once
#include "uefi/uefi.h"
#include "uefi/pi/hob.h"
#include "uefi/protocol/hii.h"

// ---- Start-up (called once by the module entry, in this order) -----------------------------

// Looks up the HOB list in the configuration table and caches it.
void HobListBind(void);
// Waits about 101 us on the ACPI power-management timer against the time-stamp counter, unless
// the HOB list carries a timer calibration HOB. Nothing reads the result.
void TimerCalibrate(void);
// Locates the five HII protocols; an absent one stays NULL.
void HiiProtocolsLocate(void);

// ---- Context --------------------------------------------------------------------------------

// The HOB list (looked up on first use); NULL without one.
const VOID *HobListGet(void);
// The first GUID extension HOB named Name from the start of the list; NULL when there is none.
// Its data starts sizeof(EFI_HOB_GUID_TYPE) bytes after the HOB.
const EFI_HOB_GUID_TYPE *GuidHobFirst(const EFI_GUID *Name);
// The boot mode of the phase hand-off table (the first HOB); 0 without a HOB list.
EFI_BOOT_MODE HobBootMode(void);

struct HII_PROTOCOLS {
  EFI_HII_STRING_PROTOCOL *String;
  EFI_HII_DATABASE_PROTOCOL *Database;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting;
  EFI_HII_FONT_PROTOCOL *Font;
  EFI_HII_IMAGE_PROTOCOL *Image;
};
const HII_PROTOCOLS *HiiProtocols(void);

// Pages of EfiBootServicesData in the current memory map; 0 when the map cannot be read or the
// sum does not fit in 32 bits.
UINT32 BootServicesDataPageCount(void);
// The count taken right after the driver installed its protocols.
UINT32 BootServicesDataPagesAtStart(void);
void BootServicesDataPagesAtStartSet(UINT32 Pages);

// ---- Variables ------------------------------------------------------------------------------

// Reads a variable into a new pool buffer (the caller frees it). The size probe's status is
// returned as is unless it is EFI_BUFFER_TOO_SMALL; EFI_OUT_OF_RESOURCES when the buffer cannot
// be allocated; on a failed second read the buffer is freed. *Buffer is NULL on every failure.
// Size is optional.
EFI_STATUS VarReadAlloc(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Buffer, UINTN *Size);
// The same for an EFI_GLOBAL_VARIABLE name.
EFI_STATUS GlobalVarReadAlloc(const CHAR16 *Name, VOID **Buffer, UINTN *Size);

// ---- Capsules -------------------------------------------------------------------------------

// Publishes one EFI_CAPSULE_TABLE (runtime services data pool) per capsule GUID of the capsule
// HOBs whose capsules ask to populate the system table, unless the configuration table already
// has an entry for that GUID. EFI_OUT_OF_RESOURCES at once when a table cannot be allocated;
// otherwise EFI_SUCCESS or the last InstallConfigurationTable failure.
EFI_STATUS CapsuleTablesPublish(void);

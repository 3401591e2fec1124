#include "boot_select/boot_options/enumeration.h"

#include "boot_select/boot_options/driver_strings.h"
#include "boot_select/context/boot_option_list.h"
#include "boot_select/context/load_option.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "uefi/csm/legacy_bios.h"
#include "uefi/protocol/pci_io.h"

namespace {

// Deleting stored options (a malformed one at load, one bound to no device after binding) stays
// off until the description and device-name builders and the write-back of the boot order are in
// this driver: without the name builders every stored option carrying a device name element
// would be unbound, and a group or protected option deleted here is only rewritten by the
// write-back. While off, a malformed option is skipped and an unbound one stays in the list (and
// so in "BootOrder") as it was.
constexpr BOOLEAN kStoredOptionDeletion = FALSE;

// Set when this boot's picture of the devices may be short of what is there (a lookup failed
// for another reason than absence, the BBS table could not be had, pool ran out): an option
// that found no device is then kept rather than deleted.
MODULE_STATE BOOLEAN gDevicesIncomplete;
// The pool failures counted when the option list was loaded (foundation/pool.h).
MODULE_STATE UINTN gPoolFailuresAtLoad;

BOOLEAN DeletionAllowed(void) {
  return kStoredOptionDeletion && !gDevicesIncomplete && PoolFailureCount() == gPoolFailuresAtLoad;
}

// The handles with Protocol; NULL and 0 when there are none. Any failure but absence marks the
// device picture incomplete.
EFI_HANDLE *HandlesWith(const EFI_GUID *Protocol, UINTN *Count) {
  *Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BootServices()->LocateHandleBuffer(ByProtocol, Protocol, nullptr, Count, &Handles);
  if (EFI_ERROR(Status) || Handles == nullptr) {
    if (Status != EFI_NOT_FOUND) gDevicesIncomplete = TRUE;
    *Count = 0;
    PoolFree(Handles);
    return nullptr;
  }
  return Handles;
}

void DeviceAdd(EFI_HANDLE Handle, UINT16 BbsIndex, BBS_TABLE *Entry) {
  if (BootDeviceAppend(Handle, BbsIndex, Entry) == nullptr) gDevicesIncomplete = TRUE;
}

void DevicesWith(const EFI_GUID *Protocol) {
  UINTN Count;
  EFI_HANDLE *Handles = HandlesWith(Protocol, &Count);
  for (UINTN Index = 0; Index < Count; Index++) DeviceAdd(Handles[Index], kBbsIndexNone, nullptr);
  PoolFree(Handles);
}

EFI_LEGACY_BIOS_PROTOCOL *LegacyBios(void) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(Interface);
}

// The EFI handle a BBS entry names in its IBV1 and IBV2 fields.
EFI_HANDLE BbsEntryHandle(const BBS_TABLE *Entry) {
  UINT64 Value = (UINT64)Entry->IBV1 | (UINT64)Entry->IBV2 << 32;
  return (EFI_HANDLE)(UINTN)Value;
}

void LegacyDevicesAdd(void) {
  EFI_LEGACY_BIOS_PROTOCOL *Bios = LegacyBios();
  if (Bios == nullptr) return;
  UINT16 HddCount = 0, BbsCount = 0;
  HDD_INFO *HddInfo = nullptr;
  BBS_TABLE *Table = nullptr;
  if (EFI_ERROR(Bios->GetBbsInfo(Bios, &HddCount, &HddInfo, &BbsCount, &Table))) {
    gDevicesIncomplete = TRUE;
    return;
  }
  if (Table == nullptr) return;
  for (UINT16 Index = 0; Index < BbsCount; Index++) {
    BBS_TABLE *Entry = &Table[Index];
    if (Entry->BootPriority == BBS_IGNORE_ENTRY) continue;
    DeviceAdd(BbsEntryHandle(Entry), Index, Entry);
  }
}

const EFI_DEVICE_PATH_PROTOCOL *RecordPath(const BootOptionRecord *Record) { return Record->FilePathList; }

// TRUE when Node is a hardware vendor node of at least Length bytes naming Guid.
BOOLEAN IsVendorNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Available, const EFI_GUID &Guid, UINTN Length) {
  if (Available < sizeof(VENDOR_DEVICE_PATH) || DevPathNodeType(Node) != HARDWARE_DEVICE_PATH ||
      DevPathNodeSubType(Node) != HW_VENDOR_DP || DevPathNodeLength(Node) < Length ||
      DevPathNodeLength(Node) > Available)
    return FALSE;
  EFI_GUID Found;
  MemCopy(&Found, reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(Found));
  return GuidEqual(Found, Guid);
}

}  // namespace

BOOLEAN StoredOptionDeletionOn(void) { return kStoredOptionDeletion; }

// ---- ISA bridges ---------------------------------------------------------------------------------

void IsaBridgesConnectStep(void) {
  UINTN Count;
  EFI_HANDLE *Handles = HandlesWith(&gEfiPciIoProtocolGuid, &Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, &Interface))) continue;
    auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
    UINT32 Dword = 0;
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PCI_REVISION_ID_OFFSET, 1, &Dword))) continue;
    // Base class 0x06 (bridge) at byte 0x0B, subclass 0x01 (ISA) at byte 0x0A.
    if ((Dword >> 24) == 0x06 && ((Dword >> 16) & 0xFF) == 0x01)
      BootServices()->ConnectController(Handles[Index], nullptr, nullptr, FALSE);
  }
  PoolFree(Handles);
}

// ---- The lists ---------------------------------------------------------------------------------

void BootListsResetStep(void) {
  // The driver's strings are registered first: descriptions built from here on use them.
  StringPackageRegister(BootStringPackageSlot());
  BootListsEmpty();
  gDevicesIncomplete = FALSE;
}

// ---- Loading "BootOrder" ---------------------------------------------------------------------------------

void BootOptionsLoadStep(void) {
  gPoolFailuresAtLoad = PoolFailureCount();
  OPTION_BUFFER Order = {};
  UINTN OrderSize = 0;
  if (EFI_ERROR(OptionBufferRead(&Order, u"BootOrder", &gEfiGlobalVariableGuid, &OrderSize))) {
    OptionBufferFree(&Order);
    return;
  }
  OPTION_BUFFER Option = {};
  UINT32 Counter = 256;
  const UINTN Entries = OrderEntryCount(OrderSize);
  for (UINTN Index = 0; Index < Entries; Index++) {
    UINT16 Number;
    MemCopy(&Number, static_cast<UINT8 *>(Order.Data) + Index * sizeof(UINT16), sizeof(Number));
    // The upper-case name first; the lower-case one only when that variable is not there.
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    LoadOptionName(LoadOptionBoot, Number, Name);
    UINTN Size = 0;
    EFI_STATUS Status = OptionBufferRead(&Option, Name, &gEfiGlobalVariableGuid, &Size);
    if (Status == EFI_NOT_FOUND) {
      LoadOptionName(LoadOptionBootLower, Number, Name);
      Status = OptionBufferRead(&Option, Name, &gEfiGlobalVariableGuid, &Size);
    }
    if (EFI_ERROR(Status)) continue;
    if (!BootOptionIsValid(Option.Data, Size)) {
      if (kStoredOptionDeletion) RuntimeServices()->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
      continue;
    }
    BootOptionParse(Option.Data, Size, Number, &Counter);
  }
  OptionBufferFree(&Option);
  OptionBufferFree(&Order);
}

// ---- The absent-device marker ---------------------------------------------------------------------------------

void AbsentMarkerStripStep(void) {
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
    const EFI_DEVICE_PATH_PROTOCOL *List = RecordPath(Record);
    if (List == nullptr || !IsVendorNode(List, Record->FilePathListLength, gAbsentDeviceMarkerGuid, sizeof(VENDOR_DEVICE_PATH)))
      continue;
    const UINTN Marker = BootOptionElementSize(List, Record->FilePathListLength);
    if (Marker != 0 && Record->FilePathListLength > Marker) {
      auto *Bytes = reinterpret_cast<UINT8 *>(Record->FilePathList);
      MemCopy(Bytes, Bytes + Marker, Record->FilePathListLength - Marker);
      Record->FilePathListLength -= Marker;
    }
    if (!BootOptionIsLegacy(Record)) Record->Attributes &= ~(UINT32)LOAD_OPTION_HIDDEN;
  }
}

// ---- Boot devices ---------------------------------------------------------------------------------

void BootDevicesCollectStep(void) {
  DevicesWith(&gEfiLoadFileProtocolGuid);
  DevicesWith(&gEfiSimpleFileSystemProtocolGuid);
  LegacyDevicesAdd();
}

// Not part of this driver yet: each step does nothing.
void BootDevicesFilterStep(void) {}
void BootDevicesMatchStep(void) {}
void FixedDevicesDropStep(void) {}
void NewDeviceOptionsStep(void) {
  while (BootDevices()->First != nullptr) BootDeviceRemove(BootDevices()->First);
}
void OptionsRefreshStep(void) {}
void ProtectedOptionsAsideStep(void) {}
void AbsentOptionsDeleteStep(void) { (void)DeletionAllowed(); }
void ProtectedOptionsRestoreStep(void) {}

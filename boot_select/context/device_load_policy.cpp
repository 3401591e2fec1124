/*
 * Keeps a policy of 0 or 1 for device paths and answers queries about them through a protocol,
 * beside a reset request flag that is only ever raised. Explicit entries sit in a doubly linked
 * list keyed by the exact bytes of the path. A query searches that list first and falls back to
 * two class-wide values, for which it asks the PCI device behind the path. Zero is not stored in
 * an entry: setting it removes the entry, and the class values then apply to that path again.
 */
#include "boot_select/context/device_load_policy.h"

#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "uefi/protocol/pci_io.h"

namespace {

// One explicit device policy: a private copy of the device path and its value.
struct POLICY_ENTRY {
  POLICY_ENTRY *Next;
  POLICY_ENTRY *Previous;
  UINT32 Policy;
  UINTN PathSize;
  EFI_DEVICE_PATH_PROTOCOL *Path;
};

MODULE_STATE POLICY_ENTRY *gFirst;
MODULE_STATE POLICY_ENTRY *gLast;
MODULE_STATE UINT32 gNetworkClassPolicy;
MODULE_STATE UINT32 gExternalRomClassPolicy;
MODULE_STATE UINT8 gResetRequested;
MODULE_STATE DEVICE_LOAD_POLICY_PROTOCOL gPolicyProtocol;
MODULE_STATE RESET_REQUEST_PROTOCOL gResetProtocol;

// Compares the total size first and then the bytes, so two different spellings of a path to one
// device count as two entries. The size is taken unchecked, which is why both callers run
// DevPathIsWellFormed before they come here.
POLICY_ENTRY *EntryFind(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = DevPathSizeUnchecked(Path);
  for (POLICY_ENTRY *Entry = gFirst; Entry != nullptr; Entry = Entry->Next)
    if (Entry->PathSize == Size && MemCompare(Entry->Path, Path, Size) == 0) return Entry;
  return nullptr;
}

// Also frees the entry and its path copy, so the pointer is dead on return. Removing the sole
// entry leaves both gFirst and gLast null.
void EntryUnlink(POLICY_ENTRY *Entry) {
  if (Entry->Previous != nullptr) Entry->Previous->Next = Entry->Next;
  else gFirst = Entry->Next;
  if (Entry->Next != nullptr) Entry->Next->Previous = Entry->Previous;
  else gLast = Entry->Previous;
  PoolFree(Entry->Path);
  PoolFree(Entry);
}

// Policy values are 0 and 1; anything else is refused rather than stored.
bool PolicyValueValid(INT32 Value) {
  return Value == static_cast<INT32>(DEVICE_LOAD_POLICY_NONE) || Value == static_cast<INT32>(DEVICE_LOAD_POLICY_REFUSE);
}

// The class policy that applies to a path naming a PCI device or an option ROM image of one.
UINT32 ClassPolicyOf(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // LocateDevicePath moves this pointer past the part of the path that leads to the nearest PCI
  // I/O device. What remains decides between the two cases below; the caller's path itself is not
  // changed.
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  EFI_HANDLE Device = nullptr;
  if (EFI_ERROR(BootServices()->LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &Device))) return 0;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Device, &gEfiPciIoProtocolGuid, &Interface)) || Interface == nullptr)
    return 0;
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);

  if (DevPathIsEnd(Remaining)) {
    // The path names the controller itself.
    UINT8 BaseClass = 0;
    if (!EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_BASE_CLASS_OFFSET, 1, &BaseClass)) &&
        BaseClass == PCI_CLASS_NETWORK)
      return gNetworkClassPolicy;
    return 0;
  }

  // One memory-mapped or relative-offset-range node below the controller: its option ROM.
  bool RomNode = (DevPathNodeType(Remaining) == HARDWARE_DEVICE_PATH && DevPathNodeSubType(Remaining) == HW_MEMMAP_DP) ||
                 (DevPathNodeType(Remaining) == MEDIA_DEVICE_PATH &&
                  DevPathNodeSubType(Remaining) == MEDIA_RELATIVE_OFFSET_RANGE_DP);
  // Exactly one ROM node may follow the controller. A longer rest, or another kind of node, names
  // something else and gets 0.
  if (!RomNode || !DevPathIsEnd(DevPathNextNode(Remaining))) return 0;
  UINT64 Attributes = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes))) return 0;
  // The attribute is set when the ROM image did not come from the card's own ROM BAR, and the
  // external ROM policy then does not apply.
  return (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) == 0 ? gExternalRomClassPolicy : 0;
}

}  // namespace

EFI_STATUS EFIAPI DeviceLoadPolicyGet(DEVICE_LOAD_POLICY_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      UINT32 *Policy) {
  if (Policy == nullptr || DevicePath == nullptr || EFI_ERROR(DevPathIsWellFormed(DevicePath)))
    return EFI_INVALID_PARAMETER;
  // An explicit entry wins over the class policies.
  if (const POLICY_ENTRY *Entry = EntryFind(DevicePath)) {
    *Policy = Entry->Policy;
    return EFI_SUCCESS;
  }
  *Policy = 0;
  // With both class values 0 the answer can only be 0, so the PCI lookup is spared.
  if (gNetworkClassPolicy == 0 && gExternalRomClassPolicy == 0) return EFI_SUCCESS;
  *Policy = ClassPolicyOf(DevicePath);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceLoadPolicySet(DEVICE_LOAD_POLICY_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      INT32 Value) {
  if (DevicePath == nullptr || !PolicyValueValid(Value) || EFI_ERROR(DevPathIsWellFormed(DevicePath)))
    return EFI_INVALID_PARAMETER;
  if (POLICY_ENTRY *Entry = EntryFind(DevicePath)) {
    if (Value != 0) Entry->Policy = static_cast<UINT32>(Value);
    else EntryUnlink(Entry);
    return EFI_SUCCESS;
  }
  // Clearing a path that has no entry succeeds without allocating anything.
  if (Value == 0) return EFI_SUCCESS;

  auto *Entry = static_cast<POLICY_ENTRY *>(PoolAllocZero(sizeof(POLICY_ENTRY)));
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  Entry->PathSize = DevPathSizeUnchecked(DevicePath);
  Entry->Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(Entry->PathSize, DevicePath));
  // The entry is not linked yet, so freeing it undoes everything done so far.
  if (Entry->Path == nullptr) {
    PoolFree(Entry);
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Policy = static_cast<UINT32>(Value);
  Entry->Previous = gLast;
  if (gLast != nullptr) gLast->Next = Entry;
  else gFirst = Entry;
  gLast = Entry;
  return EFI_SUCCESS;
}

// Each class has one value, which a new call overwrites. The value is checked before the GUID, so
// a bad value gives EFI_INVALID_PARAMETER even for an unknown class.
EFI_STATUS EFIAPI DeviceLoadClassPolicySet(DEVICE_LOAD_POLICY_PROTOCOL *, const EFI_GUID *ClassGuid, INT32 Value) {
  if (ClassGuid == nullptr || !PolicyValueValid(Value)) return EFI_INVALID_PARAMETER;
  if (MemCompare(ClassGuid, &gEfiBootManagerPolicyNetworkGuid, sizeof(EFI_GUID)) == 0) {
    gNetworkClassPolicy = static_cast<UINT32>(Value);
    return EFI_SUCCESS;
  }
  if (MemCompare(ClassGuid, &gExternalRomPolicyGuid, sizeof(EFI_GUID)) == 0) {
    gExternalRomClassPolicy = static_cast<UINT32>(Value);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ResetRequest(RESET_REQUEST_PROTOCOL *) {
  gResetRequested = 1;
  return EFI_SUCCESS;
}

BOOLEAN ResetRequested(void) { return gResetRequested != 0; }

// Every call writes the same values into the same static instance, so calling again leaves an
// interface that is already installed as it was.
DEVICE_LOAD_POLICY_PROTOCOL *DeviceLoadPolicyInterface(void) {
  gPolicyProtocol.Revision = DEVICE_LOAD_POLICY_PROTOCOL_REVISION;
  gPolicyProtocol.GetDevicePolicy = DeviceLoadPolicyGet;
  gPolicyProtocol.SetDevicePolicy = DeviceLoadPolicySet;
  gPolicyProtocol.SetClassPolicy = DeviceLoadClassPolicySet;
  return &gPolicyProtocol;
}

RESET_REQUEST_PROTOCOL *ResetRequestInterface(void) {
  gResetProtocol.Revision = RESET_REQUEST_PROTOCOL_REVISION;
  gResetProtocol.RequestReset = ResetRequest;
  return &gResetProtocol;
}

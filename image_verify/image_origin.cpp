// Image origin classification: where an image's device path says it comes from, and which
// firmware volumes belong to the platform firmware.
//
// Trust in a firmware volume comes from the firmware area layout handed over by earlier phases
// (areas marked trusted), from the volume it was extracted from (firmware volume block parent,
// FV3 and FV2 HOBs), and is collected as volumes appear, until Ready To Boot.
#include "foundation/device_path.h"
#include "foundation/hob.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "image_verify/security_handlers.h"
#include "uefi/pi/firmware_volume.h"
#include "uefi/pi/hob.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/firmware_volume_block.h"
#include "uefi/protocol/pci_io.h"

namespace {

// ---- Firmware area layout -------------------------------------------------------------------

// The layout data has the GUID HOB form: total length (u16) at byte 2, record size at 28, entry
// stride at 32, entries from byte 40, each an 8-byte prefix and then the record.
constexpr UINTN kLayoutLengthOffset = 2;
constexpr UINTN kLayoutRecordSizeOffset = 28;
constexpr UINTN kLayoutStrideOffset = 32;
constexpr UINTN kLayoutEntriesOffset = 40;
constexpr UINTN kLayoutEntryPrefix = 8;

// Fields of one area record.
constexpr UINTN kAreaNameOffset = 0;
constexpr UINTN kAreaBaseOffset = 16;
constexpr UINTN kAreaSizeOffset = 28;
constexpr UINTN kAreaAttributesOffset = 36;
constexpr UINTN kAreaMinimumRecord = 40;
constexpr UINT32 kAreaTrusted = 0x200;

MODULE_STATE UINT8 *gAreaRecords;  // records back to back, gAreaRecordSize bytes each
MODULE_STATE UINTN gAreaRecordSize;
MODULE_STATE UINTN gAreaCount;

// ---- Trusted firmware volumes ---------------------------------------------------------------

constexpr UINTN kTrustedFvGrowth = 10;
// Parent links (block protocol parents, HOB origins) are followed at most this deep: a cycle in
// what the platform installed must not recurse for ever.
constexpr UINTN kMaxTrustDepth = 16;

MODULE_STATE EFI_HANDLE *gTrustedFv;
MODULE_STATE UINTN gTrustedFvCount;
MODULE_STATE UINTN gTrustedFvCapacity;
MODULE_STATE EFI_EVENT gFvNotifyEvent;
MODULE_STATE VOID *gFvNotifyRegistration;
MODULE_STATE EFI_EVENT gReadyToBootEvent;
MODULE_STATE BOOLEAN gFvInitialScanDone;

UINT16 ReadU16(const UINT8 *p) { return (UINT16)(p[0] | (p[1] << 8)); }
UINT32 ReadU32(const UINT8 *p) {
  UINT32 v;
  MemCopy(&v, p, sizeof(v));
  return v;
}
UINT64 ReadU64(const UINT8 *p) {
  UINT64 v;
  MemCopy(&v, p, sizeof(v));
  return v;
}
bool GuidAt(const UINT8 *p, const EFI_GUID &Guid) {
  EFI_GUID g;
  MemCopy(&g, p, sizeof(g));
  return GuidEqual(g, Guid);
}

// Copies the records of the layout data into a pool list. A layout whose sizes do not describe
// whole records inside its length gives no records (nothing is trusted through it).
void LoadAreaRecords(const UINT8 *Data) {
  UINTN Total = ReadU16(Data + kLayoutLengthOffset);
  // The record size and stride are part of the header: read only inside the data's length.
  if (Total <= kLayoutEntriesOffset) return;
  UINTN RecordSize = ReadU32(Data + kLayoutRecordSizeOffset);
  UINTN Stride = ReadU32(Data + kLayoutStrideOffset);
  if (RecordSize < kAreaMinimumRecord || Stride < kLayoutEntryPrefix + RecordSize) return;
  UINTN Count = (Total - kLayoutEntriesOffset) / Stride;
  if (Count == 0) return;
  auto *Records = static_cast<UINT8 *>(PoolAlloc(Count * RecordSize));
  if (Records == nullptr) return;
  for (UINTN i = 0; i < Count; i++)
    MemCopy(Records + i * RecordSize, Data + kLayoutEntriesOffset + i * Stride + kLayoutEntryPrefix, RecordSize);
  gAreaRecords = Records;
  gAreaRecordSize = RecordSize;
  gAreaCount = Count;
}

// The layout comes from its configuration table or, for the first driver to look, from the GUID
// HOB, which is then published as that table (a runtime pool copy of the whole HOB).
void BuildFirmwareAreaLayout() {
  const auto *Data = static_cast<const UINT8 *>(ConfigTableLookup(&gFirmwareAreaLayoutGuid));
  if (Data == nullptr) {
    VOID *Hob = ConfigTableLookup(&gEfiHobListGuid);
    if (Hob == nullptr || EFI_ERROR(NextGuidHob(&gFirmwareAreaLayoutGuid, &Hob))) return;
    const auto *HobBytes = static_cast<const UINT8 *>(Hob);
    UINTN HobLength = ReadU16(HobBytes + kLayoutLengthOffset);
    VOID *Copy = nullptr;
    if (!EFI_ERROR(BootServices()->AllocatePool(EfiRuntimeServicesData, HobLength, &Copy))) {
      MemCopy(Copy, HobBytes, HobLength);
      if (EFI_ERROR(BootServices()->InstallConfigurationTable(&gFirmwareAreaLayoutGuid, Copy))) {
        BootServices()->FreePool(Copy);
        Copy = nullptr;
      }
    }
    Data = Copy != nullptr ? static_cast<const UINT8 *>(Copy) : HobBytes;
  }
  LoadAreaRecords(Data);
}

const UINT8 *AreaRecord(UINTN Index) { return gAreaRecords + Index * gAreaRecordSize; }

// The area record a device path node names: a firmware volume node by the area's name, a memory
// mapped node by the first area that holds its start address. NULL for any other node.
const UINT8 *AreaForNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Node);
  UINTN Length = DevPathNodeLength(Node);
  if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_VOL_DP) {
    if (Length < sizeof(MEDIA_FW_VOL_DEVICE_PATH)) return nullptr;
    EFI_GUID Name;
    MemCopy(&Name, Bytes + offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName), sizeof(Name));
    for (UINTN i = 0; i < gAreaCount; i++)
      if (GuidAt(AreaRecord(i) + kAreaNameOffset, Name)) return AreaRecord(i);
    return nullptr;
  }
  if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_MEMMAP_DP) {
    if (Length < offsetof(MEMMAP_DEVICE_PATH, EndingAddress)) return nullptr;
    UINT64 Start = ReadU64(Bytes + offsetof(MEMMAP_DEVICE_PATH, StartingAddress));
    for (UINTN i = 0; i < gAreaCount; i++) {
      UINT64 Base = ReadU64(AreaRecord(i) + kAreaBaseOffset);
      UINT64 Size = ReadU32(AreaRecord(i) + kAreaSizeOffset);
      // Base <= Start < Base + Size, without overflow: the address at Base + Size is the
      // start of whatever follows the area, not part of it.
      if (Start >= Base && Start - Base < Size) return AreaRecord(i);
    }
  }
  return nullptr;
}

bool InTrustedList(EFI_HANDLE Handle) {
  for (UINTN i = 0; i < gTrustedFvCount; i++)
    if (gTrustedFv[i] == Handle) return true;
  return false;
}

void AddTrusted(EFI_HANDLE Handle) {
  if (gTrustedFvCount == gTrustedFvCapacity) {
    auto *Grown = static_cast<EFI_HANDLE *>(PoolRealloc(gTrustedFvCapacity * sizeof(EFI_HANDLE),
                                                        (gTrustedFvCapacity + kTrustedFvGrowth) * sizeof(EFI_HANDLE),
                                                        gTrustedFv));
    if (Grown == nullptr) return;
    gTrustedFv = Grown;
    gTrustedFvCapacity += kTrustedFvGrowth;
  }
  gTrustedFv[gTrustedFvCount++] = Handle;
}

// The handle's device path when it is well formed; NULL otherwise.
const EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle) {
  VOID *Path = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path)) || Path == nullptr)
    return nullptr;
  const auto *DevicePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
  return EFI_ERROR(DevPathIsWellFormed(DevicePath)) ? nullptr : DevicePath;
}

// The firmware volume whose device path ends (before its End node) in a firmware volume node
// named Name; NULL when none.
EFI_HANDLE FindVolumeByName(const EFI_GUID &Name) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count,
                                                   &Handles)))
    return nullptr;
  EFI_HANDLE Found = nullptr;
  for (UINTN i = 0; i < Count && Found == nullptr; i++) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i]);
    const EFI_DEVICE_PATH_PROTOCOL *Last = Path != nullptr ? DevPathLastNode(Path) : nullptr;
    if (Last == nullptr || Last->Type != MEDIA_DEVICE_PATH || Last->SubType != MEDIA_PIWG_FW_VOL_DP ||
        DevPathNodeLength(Last) < sizeof(MEDIA_FW_VOL_DEVICE_PATH))
      continue;
    if (GuidAt(reinterpret_cast<const UINT8 *>(Last) + offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName), Name))
      Found = Handles[i];
  }
  PoolFree(Handles);
  return Found;
}

bool IsTrustedFvAt(EFI_HANDLE Handle, UINTN Depth);

// Trust through the HOB that reported the volume at Base with length Length: an FV3 HOB of an
// extracted volume names the volume it came from; an FV2 HOB names the volume of its file.
bool TrustedThroughHobs(UINT64 Base, UINT64 Length, UINTN Depth) {
  const EFI_HOB_GENERIC_HEADER *List = HobFirst(ConfigTableLookup(&gEfiHobListGuid));
  if (List == nullptr) return false;
  static constexpr UINT16 kHobTypes[] = {EFI_HOB_TYPE_FV3, EFI_HOB_TYPE_FV2};
  for (UINT16 Type : kHobTypes) {
    for (const EFI_HOB_GENERIC_HEADER *Hob = List; Hob != nullptr; Hob = HobNext(Hob)) {
      const UINT16 HobLength = Hob->HobLength;
      if (Hob->HobType != Type) continue;
      EFI_GUID FvName;
      if (Type == EFI_HOB_TYPE_FV3) {
        if (HobLength < sizeof(EFI_HOB_FIRMWARE_VOLUME3)) continue;
        EFI_HOB_FIRMWARE_VOLUME3 Fv3;
        MemCopy(&Fv3, Hob, sizeof(Fv3));
        if (Fv3.BaseAddress != Base || Fv3.Length != Length || !Fv3.ExtractedFv) continue;
        FvName = Fv3.FvName;
      } else {
        if (HobLength < sizeof(EFI_HOB_FIRMWARE_VOLUME2)) continue;
        EFI_HOB_FIRMWARE_VOLUME2 Fv2;
        MemCopy(&Fv2, Hob, sizeof(Fv2));
        if (Fv2.BaseAddress != Base || Fv2.Length != Length) continue;
        FvName = Fv2.FvName;
      }
      EFI_HANDLE Origin = FindVolumeByName(FvName);
      if (Origin != nullptr) return IsTrustedFvAt(Origin, Depth + 1);
    }
  }
  return false;
}

bool IsTrustedFvAt(EFI_HANDLE Handle, UINTN Depth) {
  if (Handle == nullptr || Depth > kMaxTrustDepth) return false;
  if (InTrustedList(Handle)) return true;

  // The areas the volume's device path names.
  const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handle);
  if (Path != nullptr && !DevPathIsEnd(Path)) {
    bool LastMatched = false;
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEnd(Node); Node = DevPathNextNode(Node)) {
      const UINT8 *Area = AreaForNode(Node);
      LastMatched = Area != nullptr;
      if (Area != nullptr && (ReadU32(Area + kAreaAttributesOffset) & kAreaTrusted) != 0) return true;
    }
    // The volume lies in a known area that is not trusted.
    if (LastMatched) return false;
  }

  // The volume it was extracted from.
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, &Interface)) ||
      Interface == nullptr)
    return false;
  auto *Block = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(Interface);
  if (Block->ParentHandle != nullptr) return IsTrustedFvAt(Block->ParentHandle, Depth + 1);
  EFI_PHYSICAL_ADDRESS Base = 0;
  if (EFI_ERROR(Block->GetPhysicalAddress(Block, &Base)) || Base == 0) return false;
  EFI_FIRMWARE_VOLUME_HEADER Header;
  MemCopy(&Header, reinterpret_cast<const VOID *>((UINTN)Base), sizeof(Header));
  if (Header.Signature != EFI_FVH_SIGNATURE) return false;
  return TrustedThroughHobs(Base, Header.FvLength, Depth);
}

// ---- Node rules -----------------------------------------------------------------------------

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType;
}

// LocateDevicePath on a const path: the handle and the remaining path.
EFI_HANDLE LocateOnPath(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path,
                        const EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  auto *Cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(BootServices()->LocateDevicePath(&Protocol, &Cursor, &Handle))) return nullptr;
  *Remaining = Cursor;
  return Handle;
}

UINT32 FirmwareVolumeRule(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Volume = LocateOnPath(gEfiFirmwareVolume2ProtocolGuid, Path, &Remaining);
  if (Volume == nullptr) return IMAGE_ORIGIN_UNKNOWN;
  const EFI_DEVICE_PATH_PROTOCOL *File = DevPathNextNode(Node);
  while (IsNode(File, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) File = DevPathNextNode(File);
  if (Remaining != File || !IsNode(File, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      !DevPathIsEnd(DevPathNextNode(File)))
    return IMAGE_ORIGIN_UNKNOWN;
  return InTrustedList(Volume) ? IMAGE_ORIGIN_FIRMWARE : IMAGE_ORIGIN_UNKNOWN;
}

UINT32 OptionRomRule(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Device = LocateOnPath(gEfiPciIoProtocolGuid, Path, &Remaining);
  if (Device == nullptr || Remaining != Node || !DevPathIsEnd(DevPathNextNode(Node))) return IMAGE_ORIGIN_UNKNOWN;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Device, &gEfiPciIoProtocolGuid, &Interface)) || Interface == nullptr)
    return IMAGE_ORIGIN_UNKNOWN;
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
  UINT64 Attributes = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes))) return IMAGE_ORIGIN_UNKNOWN;
  return (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? IMAGE_ORIGIN_FIRMWARE : IMAGE_ORIGIN_OPTION_ROM;
}

UINT32 MemoryMappedRule(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINT32 Origin = OptionRomRule(Path, Node);
  return Origin != IMAGE_ORIGIN_UNKNOWN ? Origin : FirmwareVolumeRule(Path, Node);
}

// EFI_BLOCK_IO2_PROTOCOL begins, like EFI_BLOCK_IO_PROTOCOL's second member, with the media
// pointer; only that member is read here.
struct BlockIo2Head {
  EFI_BLOCK_IO_MEDIA *Media;
};

UINT32 BlockDeviceRule(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  VOID *Interface = nullptr;
  EFI_HANDLE Device = LocateOnPath(gEfiBlockIoProtocolGuid, Path, &Remaining);
  if (Device != nullptr && !EFI_ERROR(BootServices()->HandleProtocol(Device, &gEfiBlockIoProtocolGuid, &Interface)) &&
      Interface != nullptr) {
    const EFI_BLOCK_IO_MEDIA *Media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface)->Media;
    if (Media != nullptr) return Media->RemovableMedia ? IMAGE_ORIGIN_REMOVABLE : IMAGE_ORIGIN_FIXED;
  }
  Interface = nullptr;
  Device = LocateOnPath(gEfiBlockIo2ProtocolGuid, Path, &Remaining);
  if (Device != nullptr && !EFI_ERROR(BootServices()->HandleProtocol(Device, &gEfiBlockIo2ProtocolGuid, &Interface)) &&
      Interface != nullptr) {
    const EFI_BLOCK_IO_MEDIA *Media = static_cast<BlockIo2Head *>(Interface)->Media;
    if (Media != nullptr) return Media->RemovableMedia ? IMAGE_ORIGIN_REMOVABLE : IMAGE_ORIGIN_FIXED;
  }
  return IMAGE_ORIGIN_UNKNOWN;
}

UINT32 FirmwareLoadFileRule(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node != Path || DevPathNodeLength(Node) != sizeof(VENDOR_DEVICE_PATH) ||
      !GuidAt(reinterpret_cast<const UINT8 *>(Node) + offsetof(VENDOR_DEVICE_PATH, Guid), gBuiltinImageMediaGuid))
    return IMAGE_ORIGIN_UNKNOWN;
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *After = DevPathNextNode(Node);
  if (LocateOnPath(gEfiLoadFileProtocolGuid, Path, &Remaining) == nullptr || Remaining != After)
    return IMAGE_ORIGIN_UNKNOWN;
  if (IsNode(After, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) After = DevPathNextNode(After);
  return DevPathIsEnd(After) ? IMAGE_ORIGIN_FIRMWARE : IMAGE_ORIGIN_UNKNOWN;
}

UINT32 NetworkRule(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
  return IMAGE_ORIGIN_REMOVABLE;
}

struct NodeRule {
  UINT8 Type;
  UINT8 SubType;
  UINT32 (*Rule)(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);
};

// Searched in this order; the first node of a path found here decides its origin.
constexpr NodeRule kNodeRules[] = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FirmwareVolumeRule},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedRule},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, OptionRomRule},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, BlockDeviceRule},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, FirmwareLoadFileRule},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, NetworkRule},
};

// ---- Notifications --------------------------------------------------------------------------

void ConsiderVolume(EFI_HANDLE Handle) {
  if (!InTrustedList(Handle) && IsTrustedFvAt(Handle, 0)) AddTrusted(Handle);
}

VOID EFIAPI FirmwareVolumeNotify(EFI_EVENT, VOID *) {
  // The first signal, given at start-up, also looks at the volumes installed before the
  // registration: a core may hand out only interfaces installed after it.
  if (!gFvInitialScanDone) {
    gFvInitialScanDone = TRUE;
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (!EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count,
                                                      &Handles))) {
      for (UINTN i = 0; i < Count; i++) ConsiderVolume(Handles[i]);
      PoolFree(Handles);
    }
  }
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(BootServices()->LocateHandle(ByRegisterNotify, nullptr, gFvNotifyRegistration, &Size, &Handle)))
      return;
    ConsiderVolume(Handle);
  }
}

// From Ready To Boot on, volumes that appear are never trusted.
VOID EFIAPI ReadyToBootNotify(EFI_EVENT, VOID *) {
  if (gFvNotifyEvent != nullptr) BootServices()->CloseEvent(gFvNotifyEvent);
  gFvNotifyEvent = nullptr;
  if (gReadyToBootEvent != nullptr) BootServices()->CloseEvent(gReadyToBootEvent);
  gReadyToBootEvent = nullptr;
}

}  // namespace

UINT32 ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // A path whose nodes cannot be walked safely is of no known origin.
  if (DevicePath == nullptr || EFI_ERROR(DevPathIsWellFormed(DevicePath))) return IMAGE_ORIGIN_UNKNOWN;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !DevPathIsEnd(Node); Node = DevPathNextNode(Node)) {
    for (const NodeRule &Rule : kNodeRules)
      if (IsNode(Node, Rule.Type, Rule.SubType)) return Rule.Rule(DevicePath, Node);
  }
  return IMAGE_ORIGIN_UNKNOWN;
}

BOOLEAN IsTrustedFv(EFI_HANDLE Handle) { return IsTrustedFvAt(Handle, 0) ? TRUE : FALSE; }

void ImageOriginStop(void) {
  ReadyToBootNotify(nullptr, nullptr);
  PoolFree(gTrustedFv);
  gTrustedFv = nullptr;
  gTrustedFvCount = 0;
  gTrustedFvCapacity = 0;
  PoolFree(gAreaRecords);
  gAreaRecords = nullptr;
  gAreaCount = 0;
}

EFI_STATUS ImageOriginStartup(void) {
  BuildFirmwareAreaLayout();
  EFI_STATUS Status = BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, nullptr,
                                                    &gEfiEventReadyToBootGuid, &gReadyToBootEvent);
  EFI_STATUS FvStatus = CreateProtocolNotifyEvent(&gEfiFirmwareVolume2ProtocolGuid, FirmwareVolumeNotify,
                                                  &gFvNotifyEvent, &gFvNotifyRegistration);
  if (!EFI_ERROR(FvStatus)) BootServices()->SignalEvent(gFvNotifyEvent);
  return EFI_ERROR(Status) ? Status : FvStatus;
}

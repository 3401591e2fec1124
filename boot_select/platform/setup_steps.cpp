#include "boot_select/platform/setup_steps.h"

#include "boot_select/connection/pci_devices.h"
#include "boot_select/connection/rom_policy.h"
#include "boot_select/context/boot_state.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/context/setup_variables.h"
#include "boot_select/platform/memory_capsule.h"
#include "boot_select_settings.h"
#include "foundation/device_path.h"
#include "foundation/format_compact.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/protocol/platform_setup.h"
#include "uefi/protocol/smbios.h"

namespace {

constexpr UINTN kJumperLockDownPcd = 394;
constexpr UINT32 kJumperLockDownAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBootStateAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINTN kVersionSize = 100;
constexpr EFI_SMBIOS_STRING_NUMBER kBiosVersionString = 2;
constexpr EFI_SMBIOS_TYPE kBiosInformation = 0;

// Boot device groups, and the two orders of the groups.
enum BOOT_GROUP : UINT32 {
  GroupUefiOpticalSata = 0,
  GroupUefiOpticalUsb = 1,
  GroupUefiDiskSata = 2,
  GroupUefiDiskUsb = 3,
  GroupNetwork = 4,
  GroupLegacyOpticalSata = 5,
  GroupLegacyOpticalUsb = 6,
  GroupLegacyDiskSata = 7,
  GroupLegacyDiskUsb = 8,
  GroupLegacyBev = 9,
  GroupBuiltinImage = 10,
};
constexpr UINT32 kDefaultGroupOrder[] = {1, 0, 4, 2, 3, 10, 6, 5, 9, 7, 8};
constexpr UINT32 kAlternativeGroupOrder[] = {1, 0, 2, 3, 10, 4, 6, 5, 7, 8, 9};
constexpr UINT32 kNoPosition = 0xFFFF;

// BBS device types named here.
constexpr UINT16 kBbsFloppy = 1;
constexpr UINT16 kBbsHardDisk = 2;
constexpr UINT16 kBbsCdRom = 3;
constexpr UINT16 kBbsBev = 6;
constexpr UINT16 kBbsNone = 0xFFFF;

constexpr UINT8 kPciClassNetwork = 0x02;
constexpr UINT8 kPciClassSerialBus = 0x0C;
constexpr UINT8 kPciSubClassUsb = 0x03;
constexpr UINT8 kPciClassStorage = 0x01;
constexpr UINT8 kPciSubClassRaid = 0x04;

// The media vendor node that names the built-in image in a file path list.
VENDOR_DEVICE_PATH BuiltinImageNode(void) {
  VENDOR_DEVICE_PATH Node = {};
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_VENDOR_DP;
  DevPathSetNodeLength(&Node.Header, sizeof(Node));
  Node.Guid = gBuiltinImageMediaGuid;
  return Node;
}

// TRUE when the path of Length bytes starts with the built-in image's node.
bool StartsWithBuiltinImage(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT64 Length) {
  const VENDOR_DEVICE_PATH Node = BuiltinImageNode();
  return Path != nullptr && Length >= sizeof(Node) && MemCompare(Path, &Node, sizeof(Node)) == 0;
}

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevPathNodeType(Node) == Type && DevPathNodeSubType(Node) == SubType;
}

// The first node of Type/SubType from Path on; NULL when there is none (Path is well formed).
const EFI_DEVICE_PATH_PROTOCOL *FindNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !DevPathIsEnd(Node);
       Node = DevPathNextNode(Node))
    if (IsNode(Node, Type, SubType)) return Node;
  return nullptr;
}

bool HasMacNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return FindNode(Path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP) != nullptr;
}

// The BBS device type of a legacy record: its bound entry's, else its BBS node's.
UINT16 LegacyDeviceType(const BootOptionRecord *Record) {
  if (Record->BbsEntry != nullptr) return Record->BbsEntry->DeviceType;
  const EFI_DEVICE_PATH_PROTOCOL *Path = Record->FilePathList;
  if (Path == nullptr || Record->FilePathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(UINT16) ||
      DevPathNodeType(Path) != BBS_DEVICE_PATH || DevPathNodeLength(Path) < sizeof(EFI_DEVICE_PATH_PROTOCOL) + 2)
    return kBbsNone;
  UINT16 Type = 0;
  MemCopy(&Type, reinterpret_cast<const UINT8 *>(Path) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(Type));
  return Type;
}

// The group a bus node (SATA or USB) at Bus gives, or none (FALSE): the media behind it, or the
// legacy device type.
bool BusGroup(const EFI_DEVICE_PATH_PROTOCOL *Bus, bool Legacy, UINT16 DeviceType, bool Usb, UINT32 *Group) {
  const bool HasCdRom = FindNode(Bus, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP) != nullptr;
  const bool HasDisk = FindNode(Bus, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) != nullptr;
  const bool DiskType = DeviceType == kBbsHardDisk || (Usb && DeviceType == kBbsFloppy);
  if (HasCdRom || (Legacy && DeviceType == kBbsCdRom)) {
    if (HasCdRom)
      *Group = Usb ? (Legacy ? GroupLegacyOpticalUsb : GroupUefiOpticalUsb)
                   : (Legacy ? GroupLegacyOpticalSata : GroupUefiOpticalSata);
    else
      *Group = Usb ? GroupLegacyOpticalUsb : GroupLegacyOpticalSata;
    return true;
  }
  if (HasDisk) {
    *Group = Usb ? (Legacy ? GroupLegacyDiskUsb : GroupUefiDiskUsb) : (Legacy ? GroupLegacyDiskSata : GroupUefiDiskSata);
    return true;
  }
  if (Legacy && DiskType) {
    *Group = Usb ? GroupLegacyDiskUsb : GroupLegacyDiskSata;
    return true;
  }
  return false;
}

// "Setup" for a step that reads the bytes through Last; NULL when unreadable.
SETUP_VARIABLE *SetupFor(UINTN BytesUsed) { return SetupVariableReadAlloc(BytesUsed); }

bool UsbStateGood(void) {
  auto *Usb = ProtocolLocate<USB_CONNECTION_STATE_PROTOCOL>(gUsbConnectionStateProtocolGuid);
  if (Usb == nullptr || Usb->State == nullptr) return true;
  return Usb->State[USB_CONNECTION_STATE_MODE] == 0 || Usb->State[USB_CONNECTION_STATE_MODE] == 2;
}

// The filter over a device without a BBS entry; TRUE removes it.
bool UefiDeviceFiltered(const SETUP_VARIABLE *Setup, EFI_HANDLE Handle) {
  if (Setup->UefiBootEnabled == 0) return true;
  const EFI_DEVICE_PATH_PROTOCOL *Path = Handle != nullptr ? HandleDevicePath(Handle) : nullptr;
  if (Path == nullptr) return true;
  if (HasMacNode(Path)) return Setup->NetworkBoot == 0;
  if (FindNode(Path, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) != nullptr ||
      FindNode(Path, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP) != nullptr)
    return Setup->UsbBoot == 0;
  const EFI_DEVICE_PATH_PROTOCOL *Usb = FindNode(Path, MESSAGING_DEVICE_PATH, MSG_USB_DP);
  if (Usb != nullptr && FindNode(Usb, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) != nullptr && Setup->UsbBoot == 0)
    return true;
  if (FindNode(Path, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP) != nullptr && Setup->OpticalBoot == 0) return true;
  if (StartsWithBuiltinImage(Path, DevPathSize(Path))) return Setup->BuiltinImageBoot == 0;
  return false;
}

bool LegacyDeviceFiltered(const SETUP_VARIABLE *Setup, const BBS_TABLE *Entry) {
  if (Setup->NetworkBoot == 0 && Entry->Class == kPciClassNetwork) return true;
  if (Entry->Class == kPciClassSerialBus && Entry->SubClass == kPciSubClassUsb &&
      (Setup->UsbBoot == 0 || !UsbStateGood()))
    return true;
  return Setup->OpticalBoot == 0 && Entry->DeviceType == kBbsCdRom;
}

}  // namespace

EFI_STATUS StartOfBootPlatformStep(void) {
  CHAR8 Version[kVersionSize];
  MemFill(Version, sizeof(Version), 0);
  if (PcdBoolGet(kJumperLockDownPcd)) {
    if (BootFlowBootMode() == BOOT_ON_FLASH_UPDATE) {
      CapsuleUpdateDataCleanup();
      RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    }
    UINT8 Zero = 0;
    RuntimeServices()->SetVariable(u"JumperLockDown", &gPlatformVariableGuid, kJumperLockDownAttributes, sizeof(Zero),
                                   &Zero);
  }
  FormatCompactArgs(Version, sizeof(Version), "%s.%02d%02d.%d.%02d%02d.%02d%02d", FIRMWARE_VERSION_PROJECT,
                    FIRMWARE_VERSION_NUMBERS);

  auto *Smbios = ProtocolLocate<EFI_SMBIOS_PROTOCOL>(gEfiSmbiosProtocolGuid);
  if (Smbios != nullptr && Smbios->GetNext != nullptr) {
    EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
    while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, nullptr, &Record, nullptr)) && Record != nullptr) {
      if (Record->Type != kBiosInformation) continue;
      EFI_SMBIOS_STRING_NUMBER String = kBiosVersionString;
      if (Smbios->UpdateString != nullptr) Smbios->UpdateString(Smbios, &Handle, &String, Version);
      break;
    }
  }

  SETUP_VARIABLE *Setup = SetupFor(SETUP_BYTES_THROUGH(PlatformActionB));
  if (Setup == nullptr) return EFI_NOT_FOUND;
  const UINT8 ActionA = Setup->PlatformActionA;
  const UINT8 ActionB = Setup->PlatformActionB;
  PoolFree(Setup);
  auto *Action = ProtocolLocate<PLATFORM_SETUP_ACTION_PROTOCOL>(gPlatformSetupActionProtocolGuid);
  if (Action == nullptr) return EFI_NOT_FOUND;
  if (Action->Action == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status = EFI_SUCCESS;
  if (ActionA != 0) Status = Action->Action(1, 1, 0);
  if (ActionB != 0) Status = Action->Action(1, 0, 0);
  return Status;
}

EFI_STATUS BootDelayStep(void) {
  SETUP_VARIABLE *Setup = SetupFor(SETUP_BYTES_THROUGH(BootDelaySeconds));
  if (Setup == nullptr) return EFI_NOT_FOUND;
  const UINT8 Seconds = Setup->BootDelaySeconds;
  PoolFree(Setup);
  if (Seconds != 0) BootServices()->Stall((UINTN)Seconds * 1000000);
  return EFI_SUCCESS;
}

EFI_STATUS RaidReleaseStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Controllers = nullptr;
  EFI_STATUS Status = PciClassSearch(kPciClassStorage, kPciSubClassRaid, &Count, &Controllers);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Blocking = 0;
  UINTN Size = sizeof(Blocking);
  Status = RuntimeServices()->GetVariable(u"RaidDriverBlockingStatus", &gPlatformVariableGuid, nullptr, &Size,
                                          &Blocking);
  if (EFI_ERROR(Status) || Size != sizeof(Blocking) || Blocking == 0) {
    PoolFree(Controllers);
    return Status;
  }
  EFI_BOOT_SERVICES *Bs = BootServices();
  for (UINTN i = 0; i < Count; i++) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Entry = 0;
    if (!EFI_ERROR(Bs->OpenProtocolInformation(Controllers[i], &gEfiDevicePathProtocolGuid, &Entries, &Entry))) {
      for (UINTN e = 0; e < Entry; e++)
        if (Entries[e].Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER)
          Bs->CloseProtocol(Controllers[i], &gEfiDevicePathProtocolGuid, Entries[e].AgentHandle,
                            Entries[e].ControllerHandle);
      PoolFree(Entries);
    }
    Bs->ConnectController(Controllers[i], nullptr, nullptr, TRUE);
  }
  PoolFree(Controllers);
  return EFI_SUCCESS;
}

EFI_STATUS PreEnumerationHookStep(void) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gPreEnumerationHookProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *Hook = static_cast<PRE_ENUMERATION_HOOK_PROTOCOL *>(Interface);
  if (Hook == nullptr || Hook->BeforeEnumeration == nullptr) return EFI_UNSUPPORTED;
  return Hook->BeforeEnumeration();
}

UINT32 BootGroupOf(const BootOptionRecord *Record) {
  const bool Legacy = BootOptionIsLegacy(Record);
  if (StartsWithBuiltinImage(Record->FilePathList, Record->FilePathListLength)) return GroupBuiltinImage;
  const UINT16 DeviceType = Legacy ? LegacyDeviceType(Record) : kBbsNone;
  const EFI_DEVICE_PATH_PROTOCOL *Path =
      Record->DeviceHandle != nullptr ? HandleDevicePath(Record->DeviceHandle) : nullptr;
  if (Path != nullptr) {
    UINT32 Group = 0;
    for (const EFI_DEVICE_PATH_PROTOCOL *Sata = FindNode(Path, MESSAGING_DEVICE_PATH, MSG_SATA_DP); Sata != nullptr;
         Sata = FindNode(DevPathNextNode(Sata), MESSAGING_DEVICE_PATH, MSG_SATA_DP))
      if (BusGroup(Sata, Legacy, DeviceType, false, &Group)) return Group;
    for (const EFI_DEVICE_PATH_PROTOCOL *Usb = FindNode(Path, MESSAGING_DEVICE_PATH, MSG_USB_DP); Usb != nullptr;
         Usb = FindNode(DevPathNextNode(Usb), MESSAGING_DEVICE_PATH, MSG_USB_DP))
      if (BusGroup(Usb, Legacy, DeviceType, true, &Group)) return Group;
    if (HasMacNode(Path)) return GroupNetwork;
  }
  if (Legacy) return DeviceType == kBbsBev ? GroupLegacyBev : GroupLegacyDiskSata;
  return GroupUefiDiskSata;
}

void BootGroupStep(void) {
  SETUP_VARIABLE *Setup = SetupFor(SETUP_BYTES_THROUGH(NetworkLast));
  const bool Alternative = Setup != nullptr && Setup->NetworkLast != 0;
  PoolFree(Setup);
  const UINT32 *Order = Alternative ? kAlternativeGroupOrder : kDefaultGroupOrder;
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
    const UINT32 Group = BootGroupOf(Record);
    UINT32 Position = kNoPosition;
    for (UINT32 i = 0; i < sizeof(kDefaultGroupOrder) / sizeof(kDefaultGroupOrder[0]); i++)
      if (Order[i] == Group) {
        Position = i;
        break;
      }
    Record->GroupKey = Position * 65536 + Group;
  }
}

void NetworkDropStep(void) {
  SETUP_VARIABLE *Setup = SetupFor(SETUP_BYTES_THROUGH(NetworkLast));
  const bool Drop = Setup != nullptr && Setup->NetworkLast != 0;
  PoolFree(Setup);
  if (!Drop) return;
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
    const EFI_DEVICE_PATH_PROTOCOL *Path =
        Record->DeviceHandle != nullptr ? HandleDevicePath(Record->DeviceHandle) : nullptr;
    if ((Path != nullptr && HasMacNode(Path)) ||
        (BootOptionIsLegacy(Record) && LegacyDeviceType(Record) == kBbsBev))
      Record->Priority = kPriorityNone;
  }
}

BOOLEAN BootDeviceFilter(const BootDeviceRecord *Device) {
  // An unreadable "Setup" offers every device: counting it as zeros would offer none.
  SETUP_VARIABLE *Setup = SetupFor(SETUP_BYTES_THROUGH(UsbBoot));
  if (Setup == nullptr) return FALSE;
  const bool Filtered =
      Device->BbsEntry == nullptr ? UefiDeviceFiltered(Setup, Device->Handle) : LegacyDeviceFiltered(Setup, Device->BbsEntry);
  PoolFree(Setup);
  return Filtered ? TRUE : FALSE;
}

BOOLEAN BootStateExists(void) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(VarReadAlloc(u"BootState", &gBootStateVariableGuid, &Buffer, nullptr))) return FALSE;
  PoolFree(Buffer);
  return TRUE;
}

void BootStateCreate(void) {
  UINT8 Value = 1;
  RuntimeServices()->SetVariable(u"BootState", &gBootStateVariableGuid, kBootStateAttributes, sizeof(Value), &Value);
}

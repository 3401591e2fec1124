#include "boot_select/boot/boot_sequence.h"

#include "boot_select/boot/legacy_boot.h"
#include "boot_select/context/boot_option_list.h"
#include "boot_select/options/launch.h"
#include "boot_select/context/load_option.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"

namespace {

// "BootNext" redirection: set by step 51 when "BootNext" names a class option, used by step 76.
MODULE_STATE BOOLEAN gRedirectBootNext;
MODULE_STATE UINT16 gBootNextClass;

constexpr UINT32 kBootNextAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr UINTN kBbsDeviceTypeEnd = offsetof(BBS_BBS_DEVICE_PATH, DeviceType) + sizeof(UINT16);
static_assert(offsetof(BBS_BBS_DEVICE_PATH, DeviceType) == 4, "BBS node layout");

bool IsClassOption(UINT16 DeviceType) {
  return DeviceType >= BOOT_CLASS_HARD_DRIVE && DeviceType <= BOOT_CLASS_NETWORK;
}

// "BootNext" when it holds exactly one option number.
bool BootNextRead(UINT16 *Number) {
  UINT16 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = RuntimeServices()->GetVariable(u"BootNext", &gEfiGlobalVariableGuid, nullptr, &Size, &Value);
  if (EFI_ERROR(Status) || Size != sizeof(Value)) return false;
  *Number = Value;
  return true;
}

// What decides a class, by node: a hard drive node decides by whether a USB node came first.
UINT16 NodeClass(const EFI_DEVICE_PATH_PROTOCOL *Node, bool AfterUsb) {
  UINT8 Type = DevPathNodeType(Node);
  UINT8 SubType = DevPathNodeSubType(Node);
  if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_HARDDRIVE_DP)
    return AfterUsb ? BOOT_CLASS_USB_HARD_DRIVE : BOOT_CLASS_HARD_DRIVE;
  if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_CDROM_DP) return BOOT_CLASS_CD_DVD;
  if (Type == MESSAGING_DEVICE_PATH && SubType == MSG_MAC_ADDR_DP) return BOOT_CLASS_NETWORK;
  return BOOT_CLASS_NONE;
}

// Option numbers already tried by this walk (a number repeated in "BootOrder" is tried once).
struct TRIED_SET {
  UINT8 *Bits;
};

bool TriedBefore(TRIED_SET *Tried, UINT16 Number) {
  if (Tried->Bits == nullptr) return false;
  UINT8 Mask = static_cast<UINT8>(1u << (Number & 7));
  bool Seen = (Tried->Bits[Number >> 3] & Mask) != 0;
  Tried->Bits[Number >> 3] |= Mask;
  return Seen;
}

// Starts one option read from its variable: legacy when its first node is a BBS node, else a UEFI
// launch with the bytes after the file path list as its load options.
EFI_STATUS BootOptionStart(VOID *Record, UINTN Size, UINT16 Number, bool IsBootNext) {
  LOAD_OPTION_VIEW View;
  EFI_STATUS Status = LoadOptionParse(Record, Size, &View);
  if (EFI_ERROR(Status)) return Status;
  // Operating systems deactivate an option to keep it from booting; "BootNext" still boots the
  // option it names.
  if ((View.Attributes & LOAD_OPTION_ACTIVE) == 0 && !IsBootNext) return EFI_NOT_STARTED;
  if (DevPathNodeType(View.FilePathList) == BBS_DEVICE_PATH) {
    UINT16 DeviceType = 0;
    if (!BootPathBbsDeviceType(View.FilePathList, View.FilePathListLength, &DeviceType)) return EFI_INVALID_PARAMETER;
    return LegacyBootOption(View.FilePathList, Number);
  }
  return LaunchUefiOption(View.FilePathList, Number, View.OptionalData, View.OptionalDataSize);
}

}  // namespace

BOOLEAN BootPathBbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Length, UINT16 *DeviceType) {
  if (Path == nullptr || Length < kBbsDeviceTypeEnd) return FALSE;
  if (DevPathNodeType(Path) != BBS_DEVICE_PATH) return FALSE;
  UINTN NodeLength = DevPathNodeLength(Path);
  if (NodeLength < kBbsDeviceTypeEnd || NodeLength > Length) return FALSE;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  *DeviceType = static_cast<UINT16>(Bytes[4] | (Bytes[5] << 8));
  return TRUE;
}

UINT16 BootPathClass(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Length) {
  if (Path == nullptr) return BOOT_CLASS_NONE;
  bool AfterUsb = false;
  UINTN Offset = 0;
  while (Length - Offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const auto *Node =
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Path) + Offset);
    UINTN NodeLength = DevPathNodeLength(Node);
    if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLength > Length - Offset) return BOOT_CLASS_NONE;
    if (DevPathIsEnd(Node)) return BOOT_CLASS_NONE;
    UINT16 Class = NodeClass(Node, AfterUsb);
    if (Class != BOOT_CLASS_NONE) return Class;
    if (DevPathNodeType(Node) == MESSAGING_DEVICE_PATH && DevPathNodeSubType(Node) == MSG_USB_DP) AfterUsb = true;
    Offset += NodeLength;
  }
  return BOOT_CLASS_NONE;
}

void BootNextClassStep(void) {
  UINT16 BootNext = 0;
  bool HaveBootNext = BootNextRead(&BootNext);
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
    UINT16 DeviceType = 0;
    if (!BootPathBbsDeviceType(Record->FilePathList, Record->FilePathListLength, &DeviceType)) continue;
    if (HaveBootNext && Record->OptionNumber == BootNext) {
      gBootNextClass = DeviceType;
      if (IsClassOption(DeviceType)) gRedirectBootNext = TRUE;
    }
    if (IsClassOption(DeviceType)) Record->FwTagged = 1;
  }
}

void BootNextRedirectStep(void) {
  if (!gRedirectBootNext) return;
  for (BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
    if (BootPathClass(Record->FilePathList, Record->FilePathListLength) != gBootNextClass) continue;
    UINT16 Number = Record->OptionNumber;
    // A "BootNext" stored with other attributes is replaced, not left pointing at the class option.
    VarWriteReplacing(u"BootNext", &gEfiGlobalVariableGuid, kBootNextAttributes, sizeof(Number), &Number);
  }
}

EFI_STATUS BootStep(void) {
  OPTION_BUFFER Order = {};
  UINTN OrderSize = 0;
  EFI_STATUS Status = OptionBufferRead(&Order, u"BootOrder", &gEfiGlobalVariableGuid, &OrderSize);
  if (EFI_ERROR(Status)) {
    OptionBufferFree(&Order);
    return Status;
  }
  UINT16 BootNext = 0;
  bool HaveBootNext = BootNextRead(&BootNext);
  TRIED_SET Tried = {static_cast<UINT8 *>(PoolAllocZero(0x10000 / 8))};
  OPTION_BUFFER Option = {};
  for (UINTN i = 0; i < OrderEntryCount(OrderSize); i++) {
    UINT16 Number = 0;
    MemCopy(&Number, static_cast<UINT8 *>(Order.Data) + i * sizeof(UINT16), sizeof(Number));
    if (TriedBefore(&Tried, Number)) continue;
    UINTN Size = 0;
    Status = BootOptionRead(Number, TRUE, &Option, &Size);
    if (EFI_ERROR(Status)) continue;
    Status = BootOptionStart(Option.Data, Size, Number, HaveBootNext && Number == BootNext);
  }
  PoolFree(Tried.Bits);
  OptionBufferFree(&Option);
  OptionBufferFree(&Order);
  return Status;
}

#include "boot_select/boot_options/legacy_order.h"

#include "boot_select/boot_options/boot_order.h"
#include "boot_select/context/load_option.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/variables.h"
#include "uefi/vendor_guids.h"

namespace {

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT16 kEntryDisabled = 0xFF00;

// The BBS device type of a legacy record: from the BBS node its file path list starts with, or,
// without a node long enough to hold it, from its bound BBS entry; 0 when neither says.
UINT32 LegacyDeviceType(const BootOptionRecord *Record) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Record->FilePathList;
  if (Node != nullptr && Record->FilePathListLength >= 6 && DevPathNodeType(Node) == BBS_DEVICE_PATH &&
      DevPathNodeLength(Node) >= 6) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node);
    return (UINT32)(Bytes[4] | (Bytes[5] << 8));
  }
  return Record->BbsEntry != nullptr ? Record->BbsEntry->DeviceType : 0;
}

void Put16(UINT8 *P, UINT16 Value) {
  P[0] = (UINT8)Value;
  P[1] = (UINT8)(Value >> 8);
}
UINT16 Get16(const UINT8 *P) { return (UINT16)(P[0] | (P[1] << 8)); }

// "LegacyDevOrder" takes the attributes of the platform's "Setup" variable (non-volatile and
// boot-service access when it cannot be read). Only the plain access bits are carried over.
UINT32 SetupAttributes(void) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = VarReadGrow(u"Setup", &gSetupVariableGuid, &Attributes, &Size, &Buffer);
  PoolFree(Buffer);
  if (EFI_ERROR(Status)) return kNvBs;
  Attributes &= kNvBsRt;
  return (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 ? Attributes : kNvBs;
}

// The 24-byte absent-device marker: a hardware vendor node with the marker GUID, End Entire.
struct ABSENT_MARKER_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};

}  // namespace

EFI_STATUS LegacyOrderBuild(UINT8 **Buffer, UINTN *Size) {
  *Buffer = nullptr;
  *Size = 0;
  BootOptionList *List = BootOptions();
  // A group of one takes 8 bytes (type, length, entry); every further entry 2.
  auto *Bytes = static_cast<UINT8 *>(PoolAlloc(List->Count != 0 ? List->Count * 8 : 8));
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Offset = 0;
  UINTN LengthAt = 0;
  BOOLEAN Open = FALSE;
  UINT16 Number = kOptionNumberNone;
  for (const BootOptionRecord *R = List->First; R != nullptr; R = R->Next) {
    if (R->GroupHeader || !BootOptionIsLegacy(R)) continue;
    if (!Open || R->OptionNumber != Number) {
      if (Open) Put16(Bytes + LengthAt, (UINT16)(Offset - LengthAt));
      UINT32 Type = LegacyDeviceType(R);
      MemCopy(Bytes + Offset, &Type, sizeof(Type));
      LengthAt = Offset + sizeof(Type);
      Offset = LengthAt + sizeof(UINT16);
      Open = TRUE;
      Number = R->OptionNumber;
    }
    UINT16 Entry = (R->Attributes & LOAD_OPTION_ACTIVE) != 0 ? R->BbsIndex : (UINT16)(R->BbsIndex | kEntryDisabled);
    Put16(Bytes + Offset, Entry);
    Offset += sizeof(UINT16);
  }
  if (Open) Put16(Bytes + LengthAt, (UINT16)(Offset - LengthAt));
  *Buffer = Bytes;
  *Size = Offset;
  return EFI_SUCCESS;
}

void AbsentMark(BootOptionRecord *Record) {
  ABSENT_MARKER_PATH Marker = {};
  Marker.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Marker.Vendor.Header.SubType = HW_VENDOR_DP;
  DevPathSetNodeLength(&Marker.Vendor.Header, sizeof(Marker.Vendor));
  Marker.Vendor.Guid = gAbsentDeviceMarkerGuid;
  DevPathSetEnd(&Marker.End);
  UINTN Length = sizeof(Marker) + (UINTN)Record->FilePathListLength;
  auto *Path = static_cast<UINT8 *>(PoolAlloc(Length));
  if (Path == nullptr) return;
  MemCopy(Path, &Marker, sizeof(Marker));
  if (Record->FilePathList != nullptr) MemCopy(Path + sizeof(Marker), Record->FilePathList, (UINTN)Record->FilePathListLength);
  PoolFree(Record->FilePathList);
  Record->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  Record->FilePathListLength = Length;
}

void LegacyAbsentMarkStep(void) {
  BootOptionSort(OrderByPriority);
  // A header stays pending until a present member of its group shows up.
  BootOptionRecord *Pending = nullptr;
  for (BootOptionRecord *R = BootOptions()->First; R != nullptr;) {
    BootOptionRecord *Next = R->Next;
    if (BootOptionIsLegacy(R)) {
      if (R->GroupHeader) {
        if (Pending != nullptr) AbsentMark(Pending);
        Pending = R;
      } else if (!BootOptionIsBound(R)) {
        AbsentMark(R);
      } else if (Pending != nullptr && Pending->OptionNumber == R->OptionNumber) {
        Pending = nullptr;
      }
    }
    R = Next;
  }
  if (Pending != nullptr) AbsentMark(Pending);
}

void LegacyDevOrderStep(void) {
  BootOptionSort(OrderByPriority);
  UINT8 *Order = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(LegacyOrderBuild(&Order, &Size))) return;
  VarWriteReplacing(u"LegacyDevOrder", &gLegacyDevOrderGuid, SetupAttributes(), Size, Order);
  VarWriteReplacing(u"OldLegacyDevOrder", &gLegacyDevOrderGuid, kNvBs, Size, Order);
  PoolFree(Order);
}

void DefaultOrdersWriteStep(void) {
  BootOptionList *List = BootOptions();
  if (List->First == nullptr) {
    RuntimeServices()->SetVariable(u"DefaultLegacyDevOrder", &gDefaultLegacyDevOrderGuid, 0, 0, nullptr);
    RuntimeServices()->SetVariable(u"DefaultBootOrder", &gDefaultBootOrderGuid, 0, 0, nullptr);
    return;
  }
  BootOptionSort(OrderByBbsIndex);
  UINT8 *Order = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(LegacyOrderBuild(&Order, &Size))) {
    // Every device enabled: the high byte of each entry cleared.
    for (UINTN Group = 0; Group + 6 <= Size;) {
      UINTN Length = Get16(Order + Group + 4);
      UINTN Entries = Length / 2 - 1;
      for (UINTN i = 0; i < Entries; i++) {
        UINT8 *Entry = Order + Group + 6 + 2 * i;
        Put16(Entry, (UINT16)(Get16(Entry) & 0x00FF));
      }
      Group += 4 + Length;
    }
    VarWriteReplacing(u"DefaultLegacyDevOrder", &gDefaultLegacyDevOrderGuid, kNvBsRt, Size, Order);
    PoolFree(Order);
  }

  // The visible options, then the hidden ones; each number once, and only numbers the write-back
  // stores.
  auto *Numbers = static_cast<UINT16 *>(PoolAlloc(List->Count * sizeof(UINT16)));
  if (Numbers == nullptr) return;
  UINTN Count = 0;
  const UINT32 Passes[] = {0, LOAD_OPTION_HIDDEN};
  for (UINT32 Hidden : Passes)
    for (const BootOptionRecord *R = List->First; R != nullptr; R = R->Next) {
      if ((R->Attributes & LOAD_OPTION_HIDDEN) != Hidden || !BootOptionIsWritable(R)) continue;
      BOOLEAN Listed = FALSE;
      for (UINTN i = 0; i < Count && !Listed; i++) Listed = Numbers[i] == R->OptionNumber;
      if (!Listed) Numbers[Count++] = R->OptionNumber;
    }
  VarWriteReplacing(u"DefaultBootOrder", &gDefaultBootOrderGuid, kNvBsRt, Count * sizeof(UINT16), Numbers);
  PoolFree(Numbers);
}

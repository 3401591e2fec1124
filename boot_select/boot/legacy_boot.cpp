/*
 * Boots a BBS option by editing priorities in the table that GetBbsInfo hands out, then calling
 * LegacyBoot. LegacyBootOption gets two indexes from LegacyBootChoose, which only reads the table,
 * and makes the changes itself. No state is kept here between calls, so the protocol is looked up
 * anew each time.
 */
#include "boot_select/boot/legacy_boot.h"

#include "boot_select/boot/boot_sequence.h"
#include "boot_select/context/boot_state.h"
#include "boot_select/options/launch.h"
#include "foundation/device_path.h"
#include "foundation/services.h"

namespace {

bool Usable(const BBS_TABLE &Entry) {
  return Entry.BootPriority != BBS_IGNORE_ENTRY && Entry.BootPriority != BBS_DO_NOT_BOOT_FROM;
}

EFI_STATUS LegacyBiosLocate(EFI_LEGACY_BIOS_PROTOCOL **LegacyBios) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  *LegacyBios = static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

}  // namespace

// Count doubles as "no entry" for both results, so compare with it before indexing. For type 1 and
// entries (type 2, priority 0), (type 1, priority 3), (type 1, priority 1), it returns 2 and sets
// *PriorityZero to 0.
UINTN LegacyBootChoose(const BBS_TABLE *Table, UINTN Count, UINT16 DeviceType, UINTN *PriorityZero) {
  UINTN Chosen = Count;
  *PriorityZero = Count;
  for (UINTN i = 0; i < Count; i++) {
    const BBS_TABLE &Entry = Table[i];
    if (!Usable(Entry)) continue;
    // Taken before the type check, because the entry to displace may be of another type.
    if (Entry.BootPriority == 0 && *PriorityZero == Count) *PriorityZero = i;
    if (Entry.DeviceType != DeviceType) continue;
    if (Chosen == Count || Entry.BootPriority < Table[Chosen].BootPriority) Chosen = i;
  }
  return Chosen;
}

EFI_STATUS LegacyBootOption(EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT16 OptionNumber) {
  UINT16 DeviceType = 0;
  // The node's own length is the bound here, so the caller must ensure the node lies within its
  // buffer.
  if (FilePath == nullptr || !BootPathBbsDeviceType(FilePath, DevPathNodeLength(FilePath), &DeviceType)) return EFI_INVALID_PARAMETER;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  EFI_STATUS Status = LegacyBiosLocate(&LegacyBios);
  if (EFI_ERROR(Status)) return Status;

  UINT16 HddCount = 0;
  HDD_INFO *HddInfo = nullptr;
  UINT16 BbsCount = 0;
  BBS_TABLE *Table = nullptr;
  // A table the legacy BIOS could not give is no table: nothing is changed or announced.
  Status = LegacyBios->GetBbsInfo(LegacyBios, &HddCount, &HddInfo, &BbsCount, &Table);
  if (EFI_ERROR(Status) || Table == nullptr || BbsCount == 0) return EFI_NOT_FOUND;

  UINTN PriorityZero = BbsCount;
  UINTN Chosen = LegacyBootChoose(Table, BbsCount, DeviceType, &PriorityZero);
  if (Chosen == BbsCount) return EFI_NOT_FOUND;
  // The chosen device becomes the first; the previous first takes its place.
  if (PriorityZero != BbsCount) Table[PriorityZero].BootPriority = Table[Chosen].BootPriority;
  // Must follow the line above, which still needs the old priority: 0, 3, 1 becomes 1, 3, 0.
  Table[Chosen].BootPriority = 0;

  BootAttemptAnnounce(OptionNumber);
  return LegacyBios->LegacyBoot(LegacyBios, reinterpret_cast<BBS_BBS_DEVICE_PATH *>(FilePath), 0, nullptr);
}

// Does nothing without the legacy BIOS protocol, and drops the shadowing status.
void LegacyOpromShadowStep(void) {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  if (EFI_ERROR(LegacyBiosLocate(&LegacyBios))) return;
  LegacyBios->ShadowAllLegacyOproms(LegacyBios);
}

void LegacyRomPhaseEndStep(void) { InstallUninstallSignal(&gLegacyRomPhaseEndGuid); }

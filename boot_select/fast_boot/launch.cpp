/*
 * Boots the recorded device, either straight through LaunchUefi or LaunchLegacy or by way of the
 * front end. LaunchViaFrontEnd publishes a table holding one of these two functions, marks the
 * boot flow and runs the front end, which can call back into the table. Both launch functions need
 * the policy record and refuse to run above TPL_APPLICATION. The launching flag is set only once
 * the image is loaded or the BBS entry is found and checked, just before the POST code and the
 * handover.
 */
#include "boot_select/fast_boot/launch.h"

#include "boot_select/console/console_connect.h"
#include "boot_select/console/fast_boot_console.h"
#include "boot_select/fast_boot/connection.h"
#include "boot_select/fast_boot/fast_boot_state.h"
#include "boot_select/fast_boot/post_code.h"
#include "boot_select/fast_boot/records.h"
#include "boot_select/options/launch.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/csm/legacy_bios.h"
#include "uefi/guids.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/platform_boot_hooks.h"
#include "uefi/vendor_guids.h"

namespace {

// Installing a protocol hands out a pointer to this table, so it lives at module level and stays
// valid after LaunchViaFrontEnd returns.
MODULE_STATE FAST_BOOT_LAUNCH_PROTOCOL gLaunchProtocol;
MODULE_STATE EFI_HANDLE gLaunchHandle;
MODULE_STATE EFI_EVENT gShellWatch[2];
MODULE_STATE VOID *gShellWatchRegistration[2];

constexpr UINT32 kLaunchProgressCode = 0x03090001;

VOID EFIAPI ConnectConInMember(VOID) { ConsoleVariableConnect(u"ConIn"); }
BOOLEAN EFIAPI IsLaunchingMember(VOID) { return FastBootLaunching(); }

// Raises to TPL_HIGH_LEVEL and back to the level the launch was called at; FALSE when that is
// above TPL_APPLICATION (a launch from a notification must not boot).
BOOLEAN LaunchLevelCheck(void) {
  // Boot services have no call that reads the current level, but RaiseTPL returns the old one, and
  // raising to the highest level is allowed from any level. A caller at TPL_CALLBACK (8) then
  // fails the comparison with TPL_APPLICATION (4).
  EFI_TPL Old = BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices()->RestoreTPL(Old);
  return Old <= TPL_APPLICATION;
}

VOID EFIAPI ShellArrived(EFI_EVENT Event, VOID *) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = SystemTable()->ConOut;
  if (ConOut != nullptr && ConOut->ClearScreen != nullptr) ConOut->ClearScreen(ConOut);
  // A watch fires once. Its slot is emptied before the event is closed, so that a later
  // ShellWatchRegister arms a fresh watch instead of skipping the slot.
  for (UINTN Index = 0; Index < 2; Index++)
    if (gShellWatch[Index] == Event) gShellWatch[Index] = nullptr;
  BootServices()->CloseEvent(Event);
  if (ConOut != nullptr && ConOut->EnableCursor != nullptr) ConOut->EnableCursor(ConOut, TRUE);
}

// A shell started by the launch gets a cleared screen and its cursor back.
void ShellWatchRegister(void) {
  static const EFI_GUID *const kShells[] = {&gShellInterfaceProtocolGuid, &gShellProtocolGuid};
  for (UINTN Index = 0; Index < 2; Index++) {
    if (gShellWatch[Index] != nullptr) continue;
    EFI_EVENT Event = nullptr;
    if (!EFI_ERROR(CreateProtocolNotifyEvent(kShells[Index], ShellArrived, &Event, &gShellWatchRegistration[Index])))
      gShellWatch[Index] = Event;
  }
}

void CursorEnable(BOOLEAN Visible) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = SystemTable()->ConOut;
  if (ConOut != nullptr && ConOut->EnableCursor != nullptr) ConOut->EnableCursor(ConOut, Visible);
}

void BbsPrioritiesShift(BBS_TABLE *Table, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    // Frees priority 0 for the chosen entry: 0 becomes 1, 1 becomes 2. Values from
    // BBS_DO_NOT_BOOT_FROM up are markers, not ranks, so they are not incremented; they collapse
    // to that value, except BBS_IGNORE_ENTRY, which stays.
    UINT16 Priority = Table[Index].BootPriority;
    if (Priority < BBS_DO_NOT_BOOT_FROM)
      Table[Index].BootPriority = (UINT16)(Priority + 1);
    else if (Priority != BBS_IGNORE_ENTRY)
      Table[Index].BootPriority = BBS_DO_NOT_BOOT_FROM;
  }
}

}  // namespace

EFI_STATUS LaunchViaFrontEnd(void) {
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  if (Policy == nullptr) return EFI_NOT_FOUND;
  BOOT_FRONT_END_PROTOCOL *FrontEnd = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gBootFrontEndProtocolGuid, nullptr, (VOID **)&FrontEnd);
  if (EFI_ERROR(Status)) return Status;
  if (FrontEnd == nullptr || FrontEnd->Run == nullptr) return EFI_NOT_FOUND;

  gLaunchProtocol.Launch = Policy->UefiBoot == 1 ? LaunchUefi : LaunchLegacy;
  gLaunchProtocol.ConnectConIn = ConnectConInMember;
  gLaunchProtocol.IsLaunching = IsLaunchingMember;
  // A repeated call finds the handle set and only refreshes the table in place; installing the
  // same protocol on the same handle again would fail.
  if (gLaunchHandle == nullptr) {
    Status = BootServices()->InstallMultipleProtocolInterfaces(&gLaunchHandle, &gFastBootLaunchProtocolGuid,
                                                               &gLaunchProtocol, nullptr);
    if (EFI_ERROR(Status)) {
      gLaunchHandle = nullptr;
      return Status;
    }
  }
  Status = BootFlowWrite(BOOT_FLOW_FRONT_END_LAUNCH);
  if (EFI_ERROR(Status)) return Status;
  FrontEnd->Run();
  BootFlowWrite(BOOT_FLOW_NORMAL);
  return EFI_ABORTED;
}

EFI_STATUS EFIAPI LaunchUefi(VOID) {
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  EFI_DEVICE_PATH_PROTOCOL *Path = FastBootLastPath();
  if (Policy == nullptr || Path == nullptr) return EFI_NOT_FOUND;
  // The recorded optional data follows the path: its u32 length, then the bytes.
  const UINT8 *After = reinterpret_cast<const UINT8 *>(Path) + DevPathSizeUnchecked(Path);
  UINT32 OptionalSize = 0;
  // A device path can end at any byte offset, so the length is copied out rather than read through
  // a UINT32 pointer.
  MemCopy(&OptionalSize, After, sizeof(OptionalSize));
  if (!LaunchLevelCheck()) return EFI_UNSUPPORTED;

  if (Policy->LaunchDirect != 0) BootAttemptAnnounce(Policy->BootOptionNumber);
  ReportProgressCode(kLaunchProgressCode);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = BootServices()->LoadImage(TRUE, DriverImageHandle(), Path, nullptr, 0, &Image);
  if (EFI_ERROR(Status)) return Status;
  if (OptionalSize != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    Status = BootServices()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
    if (EFI_ERROR(Status)) {
      BootServices()->UnloadImage(Image);
      return Status;
    }
    // The options point into the buffer of the recorded path, which must therefore stay allocated
    // while the image runs.
    Loaded->LoadOptionsSize = OptionalSize;
    Loaded->LoadOptions = const_cast<UINT8 *>(After + sizeof(OptionalSize));
  }
  if (Policy->LaunchDirect != 0) FastBootHookCall(&FAST_BOOT_HOOK_PROTOCOL::AtHandover);
  // Placed after the load, so a failed load leaves LastBootFailed, the USB state and the launching
  // flag as they were. It must all happen before StartImage, because a started operating system
  // normally does not return.
  ResetLastBootFailed();
  CursorEnable(FALSE);
  ShellWatchRegister();
  FastBootUsbStateSet(1);
  FastBootLaunchingSet(TRUE);
  FastBootPostCode();
  return BootServices()->StartImage(Image, nullptr, nullptr);
}

EFI_STATUS EFIAPI LaunchLegacy(VOID) {
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  if (Policy == nullptr) return EFI_NOT_FOUND;
  if (!LaunchLevelCheck()) return EFI_UNSUPPORTED;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, (VOID **)&LegacyBios);
  if (EFI_ERROR(Status)) return Status;
  if (LegacyBios == nullptr || LegacyBios->GetBbsInfo == nullptr || LegacyBios->LegacyBoot == nullptr)
    return EFI_NOT_FOUND;
  UINT16 HddCount = 0, BbsCount = 0;
  HDD_INFO *HddInfo = nullptr;
  BBS_TABLE *Table = nullptr;
  Status = LegacyBios->GetBbsInfo(LegacyBios, &HddCount, &HddInfo, &BbsCount, &Table);
  if (EFI_ERROR(Status)) return Status;
  if (Table == nullptr) BbsCount = 0;

  // Find and check the entry before anything in the table changes.
  EFI_HANDLE Device = FastBootLegacyDevice();
  UINTN Entry = BbsCount;
  // A null Device skips the search, so it cannot match an entry without a handle. Entry then keeps
  // the value BbsCount, which means not found.
  for (UINTN Index = 0; Index < BbsCount && Device != nullptr; Index++)
    if (BbsEntryHandle(&Table[Index]) == Device) {
      Entry = Index;
      break;
    }
  if (Entry == BbsCount) return EFI_SUCCESS;
  if (Policy->CheckLegacyDescription != 0 &&
      BbsDescriptionChecksum(&Table[Entry]) != Policy->LegacyDescriptionChecksum)
    return EFI_DEVICE_ERROR;

  BbsPrioritiesShift(Table, BbsCount);
  // With entries at 0, 1 and 2 and the second one chosen, the shift gives 1, 2, 3 and this line
  // makes it 1, 0, 3.
  Table[Entry].BootPriority = 0;
  EFI_EVENT LegacyBootEvent = nullptr;
  // A successful legacy boot does not return here, so clearing LastBootFailed is tied to the
  // legacy boot event group, which is signalled on the way to the handover.
  Status = BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ResetLastBootFailedNotify, nullptr,
                                         &gEfiEventLegacyBootGuid, &LegacyBootEvent);
  if (EFI_ERROR(Status)) return Status;
  BootAttemptAnnounce(BOOT_OPTION_NUMBER_NONE);
  FastBootHookCall(&FAST_BOOT_HOOK_PROTOCOL::AtHandover);
  FastBootLaunchingSet(TRUE);
  FastBootPostCode();
  return LegacyBios->LegacyBoot(LegacyBios, nullptr, 0, nullptr);
}

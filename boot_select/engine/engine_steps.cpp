/*
 * Implements the engine's own boot flow steps, which report progress, connect PCI root bridges,
 * signal the end of DXE, start deferred images and ask for another driver dispatch. The step table
 * calls them one after another, and handle searches share a helper that turns a failure into an
 * empty list, so the loops then do nothing. Apart from the steps, a notification writes the loader
 * start time into the firmware's boot performance table. It finds that table through a platform
 * record whose address comes from a variable and is cached.
 */
#include "boot_select/engine/engine_steps.h"

#include "boot_select/context/boot_state.h"
#include "boot_select/engine/boot_flow.h"
#include "boot_select/platform/memory_capsule.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/acpi/fpdt.h"
#include "uefi/protocol/acpi_s3_save.h"
#include "uefi/protocol/deferred_image_load.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/protocol/status_code.h"

namespace {

MODULE_STATE UINTN gStepHandleCount;
MODULE_STATE EFI_HANDLE *gStepHandles;
// Address of the platform performance record, 0 until PerformanceRecordGet has accepted one from
// the variable.
MODULE_STATE UINT64 gPerformanceRecord;

// The first constant fills the upper 16 bits (class and subclass) and the second the lower 16
// (operation): 0x03050000 | 0x1005 = 0x03051005.
constexpr UINT32 kBdsStartProgress = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_BEGIN_CONNECTING_DRIVERS;
constexpr UINT32 kLocalConsoleProgress = EFI_PERIPHERAL_LOCAL_CONSOLE | EFI_P_PC_INIT;
constexpr UINT32 kKeyboardProgress = EFI_PERIPHERAL_KEYBOARD | EFI_P_PC_INIT;
static_assert(kBdsStartProgress == 0x03051005, "progress code of the start of boot device selection");

// LocateHandleBuffer; count 0 and NULL on failure.
void HandlesLocate(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID *Protocol, UINTN *Count, EFI_HANDLE **Handles) {
  *Count = 0;
  *Handles = nullptr;
  // The call fills locals first, so values left by a failed search can't reach the caller.
  UINTN Found = 0;
  EFI_HANDLE *Buffer = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(Search, Protocol, nullptr, &Found, &Buffer)) || Buffer == nullptr)
    return;
  *Count = Found;
  *Handles = Buffer;
}

// Copies the platform performance record at Record (any alignment: it is named by a plain
// address); TRUE when it has a table and a multiplier.
bool PerformanceRecordRead(const PLATFORM_PERFORMANCE_RECORD *Record, PLATFORM_PERFORMANCE_RECORD *Copy) {
  // Also covers the cached address while it is still 0.
  if (Record == nullptr) return false;
  MemCopy(Copy, Record, sizeof(*Copy));
  // Without a table there is nowhere to write, and a multiplier of 0 would turn every timestamp
  // into 0.
  return Copy->BasicBootTable != 0 && Copy->TscMultiplier != 0;
}

const PLATFORM_PERFORMANCE_RECORD *AddressRecord(UINT64 Address) {
  return reinterpret_cast<const PLATFORM_PERFORMANCE_RECORD *>(static_cast<UINTN>(Address));
}

// A copy of the cached platform performance record; FALSE while "FPDT_Volatile" does not name a
// usable one. The variable must be volatile: a non-volatile one could have been planted before
// this boot, and the record it names is written to.
bool PerformanceRecordGet(PLATFORM_PERFORMANCE_RECORD *Copy) {
  // Only the address is cached and the record is copied afresh, so a record still without a table
  // at one call can be accepted at a later one.
  if (PerformanceRecordRead(AddressRecord(gPerformanceRecord), Copy)) return true;
  UINT64 Address = 0;
  UINTN Size = sizeof(Address);
  UINT32 Attributes = 0;
  EFI_STATUS Status = RuntimeServices()->GetVariable(u"FPDT_Volatile", &gPlatformVariableGuid, &Attributes, &Size,
                                                     &Address);
  // The size must match exactly, as a shorter variable would fill just part of Address.
  if (EFI_ERROR(Status) || Size != sizeof(Address) || (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) return false;
  gPerformanceRecord = Address;
  return PerformanceRecordRead(AddressRecord(Address), Copy);
}

}  // namespace

// Holds position 7 of the table, so the steps after it keep their numbers and the hook still gets
// its call there.
void EmptyStep(void) {}

VOID EFIAPI LoaderStartTimestampNotify(EFI_EVENT, VOID *) {
  PLATFORM_PERFORMANCE_RECORD Record;
  if (!PerformanceRecordGet(&Record)) return;
  auto *Table = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Record.BasicBootTable));
  UINT32 Signature = 0;
  UINT16 RecordType = 0;
  // Both fields are checked before anything is written, because the table is known just by a plain
  // address. MemCopy avoids relying on its alignment.
  MemCopy(&Signature, Table + offsetof(FPDT_FIRMWARE_BASIC_BOOT_TABLE, Signature), sizeof(Signature));
  MemCopy(&RecordType, Table + offsetof(FPDT_FIRMWARE_BASIC_BOOT_TABLE, BasicBoot.Header.Type), sizeof(RecordType));
  if (Signature != FBPT_SIGNATURE || RecordType != FPDT_RECORD_TYPE_FIRMWARE_BASIC_BOOT) return;
  // The multiplier acts as femtoseconds per tick: 3,000,000,000 ticks * 333,333 / 1,000,000 =
  // 999,999,000 ns, about one second at 3 GHz. Dividing last keeps the precision.
  UINT64 Nanoseconds = TimeStampCounter() * Record.TscMultiplier / 1000000ULL;
  // Each notification overwrites the field, so the latest loader start is the one that stays.
  MemCopy(Table + offsetof(FPDT_FIRMWARE_BASIC_BOOT_TABLE, BasicBoot.OsLoaderStartImageStart), &Nanoseconds,
          sizeof(Nanoseconds));
}

void HandleListStep(void) { HandlesLocate(AllHandles, nullptr, &gStepHandleCount, &gStepHandles); }

void FastBootHandleListStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  HandlesLocate(AllHandles, nullptr, &Count, &Handles);
  FastBootHandleListSet(Count, Handles);
}

void BdsStartedSignalStep(void) {
  ReportProgressCode(kBdsStartProgress);
  InstallUninstallSignal(&gBdsStartedSignalGuid);
}

// Runs as step 9 and again as step 17, so that drivers started in between, such as deferred
// images, can bind to the bridges. The last argument, FALSE, keeps the connection from recursing
// to child controllers.
void RootBridgesConnectStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  HandlesLocate(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, &Count, &Handles);
  for (UINTN i = 0; i < Count; i++) BootServices()->ConnectController(Handles[i], nullptr, nullptr, FALSE);
  PoolFree(Handles);
}

void EndOfDxeStep(void) {
  ReportProgressCode(kBdsStartProgress);

  auto *S3Save = ProtocolLocate<EFI_ACPI_S3_SAVE_PROTOCOL>(gAcpiS3SaveProtocolGuid);
  // Must come before ready-to-lock, after which SMM resources are expected to be locked.
  if (S3Save != nullptr) S3Save->S3Save(S3Save, nullptr);

  // End of DXE, then at once DXE-SMM ready-to-lock: nothing may run in between.
  EFI_EVENT EndOfDxe = nullptr;
  // The event exists only to reach its group: signalling one member notifies every event in the
  // group, so its own callback has nothing to do.
  if (!EFI_ERROR(BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr,
                                               &gEfiEndOfDxeEventGroupGuid, &EndOfDxe))) {
    BootServices()->SignalEvent(EndOfDxe);
    BootServices()->CloseEvent(EndOfDxe);
  }
  // Sent even when the event above couldn't be created, so the lock doesn't depend on it.
  InstallUninstallSignal(&gEfiDxeSmmReadyToLockProtocolGuid);

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Searched after both signals, so firmware volumes published by their callbacks are included.
  HandlesLocate(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, &Count, &Handles);
  FirmwareVolumeHandlesSet(Count, Handles);
}

// Belongs after EndOfDxeStep: these are images whose loading the firmware put off until the end of
// DXE.
void DeferredImagesStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  HandlesLocate(ByProtocol, &gEfiDeferredImageLoadProtocolGuid, &Count, &Handles);
  for (UINTN i = 0; i < Count; i++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[i], &gEfiDeferredImageLoadProtocolGuid, &Interface)) ||
        Interface == nullptr)
      continue;
    auto *Deferred = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *>(Interface);
    // The protocol gives no count, so the loop asks until GetImageInfo fails: with three images,
    // indexes 0 to 2 are loaded and index 3 ends it.
    for (UINTN Index = 0;; Index++) {
      EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
      VOID *Image = nullptr;
      UINTN ImageSize = 0;
      BOOLEAN BootOption = FALSE;
      if (EFI_ERROR(Deferred->GetImageInfo(Deferred, Index, &DevicePath, &Image, &ImageSize, &BootOption))) break;
      EFI_HANDLE ImageHandle = nullptr;
      // Loads by device path with no source buffer, so the image is read again and Image and
      // ImageSize go unused.
      EFI_STATUS Status =
          BootServices()->LoadImage(BootOption, DriverImageHandle(), DevicePath, nullptr, 0, &ImageHandle);
      if (!EFI_ERROR(Status)) {
        BootServices()->StartImage(ImageHandle, nullptr, nullptr);
      } else if (Status == EFI_SECURITY_VIOLATION && ImageHandle != nullptr) {
        // The image was loaded but may not run; its handle must go again.
        BootServices()->UnloadImage(ImageHandle);
      }
    }
  }
  PoolFree(Handles);
}

void MemoryTypeInfoArmStep(void) {
  EFI_BOOT_MODE Mode = BootFlowBootMode();
  // In these modes neither event below is created, so the check isn't armed at all.
  if (Mode == BOOT_ON_S4_RESUME || Mode == BOOT_ON_FLASH_UPDATE || Mode == BOOT_IN_RECOVERY_MODE) return;
  EFI_EVENT Event = nullptr;
  // One callback is armed for two moments, the ready marker and a legacy boot. Event is reused for
  // both because neither event is closed here.
  CreateProtocolNotifyEvent(&gMemoryInfoReadyProtocolGuid, MemoryTypeInfoCheck, &Event, nullptr);
  BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MemoryTypeInfoCheck, nullptr, &gEfiEventLegacyBootGuid,
                                &Event);
}

void LocalConsoleProgressStep(void) { ReportProgressCode(kLocalConsoleProgress); }

void KeyboardProgressStep(void) { ReportProgressCode(kKeyboardProgress); }

// Lets drivers run whose dependencies were met by earlier steps. It is step 47, ahead of loading
// the boot options in step 50; without the DXE services table it does nothing.
void DxeDispatchStep(void) {
  EFI_DXE_SERVICES *Dxe = nullptr;
  if (!EFI_ERROR(DxeServicesTableGet(&Dxe)) && Dxe != nullptr) Dxe->Dispatch();
}

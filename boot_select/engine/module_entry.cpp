// Module entry of the boot device selection driver: the start-up of its layers, the firmware
// vendor and revision, and the installation of its three protocols on one handle.
#include "boot_select/engine/module_entry.h"

#include "boot_select/connection/rom_policy.h"
#include "boot_select/console/trusted_device.h"
#include "boot_select/engine/boot_flow.h"
#include "boot_select/context/device_load_policy.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/flash/bios_guard.h"
#include "boot_select/flash/spi_flash.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "foundation/strings.h"
#include "hw/hw.h"

namespace {

// The start-up of the layers, in order. Each piece absorbs its own failures; the status is that
// of the BIOS Guard work buffer allocation, which nobody acts on.
EFI_STATUS LayersStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *System) {
  ServicesBind(ImageHandle, System);
  HobListBind();
  TimerCalibrate();
  FlashLayerStartup();
  HiiProtocolsLocate();
  DxeServicesTableGet(nullptr);
  TrustedDeviceDataStartup();
  ConnectionPolicyStartup();
  LegacyBiosBindingStartup();
  return BiosGuardWorkBufferAllocate();
}

// The system table changed: its CRC must cover the new contents.
void SystemTableCrcUpdate(EFI_SYSTEM_TABLE *System) {
  System->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  if (!EFI_ERROR(BootServices()->CalculateCrc32(System, System->Hdr.HeaderSize, &Crc))) System->Hdr.CRC32 = Crc;
}

// A driver that fails to load is unloaded: nothing may call back into it, and what only it
// used is given back. The vendor string stays; the system table points to it.
void StartupUndo(void) {
  ConnectionPolicyEventsClose();
  TrustedDeviceStartupUndo();
  BiosGuardWorkBufferRelease();
}

}  // namespace

EFI_STATUS FirmwareVendorPublish(const CHAR16 *Vendor) {
  if (Vendor == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Length = Ucs2LenBounded(Vendor, FIRMWARE_VENDOR_MAX_CHARACTERS);
  if (Length >= FIRMWARE_VENDOR_MAX_CHARACTERS) Length = FIRMWARE_VENDOR_MAX_CHARACTERS - 1;
  VOID *Copy = nullptr;
  EFI_STATUS Status = BootServices()->AllocatePool(EfiRuntimeServicesData, (Length + 1) * sizeof(CHAR16), &Copy);
  if (EFI_ERROR(Status) || Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Ucs2CopyBounded(static_cast<CHAR16 *>(Copy), Length + 1, Vendor, Length);
  if (EFI_ERROR(Status)) {
    BootServices()->FreePool(Copy);
    return Status;
  }
  SystemTable()->FirmwareVendor = static_cast<CHAR16 *>(Copy);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI BootSelectDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *System) {
  HwBind(System);
  LayersStartup(ImageHandle, System);

  FirmwareVendorPublish(FIRMWARE_VENDOR_NAME);
  System->FirmwareRevision = FIRMWARE_REVISION;
  SystemTableCrcUpdate(System);

  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = BootServices()->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiBdsArchProtocolGuid, BdsArchInterface(), &gDeviceLoadPolicyProtocolGuid,
      DeviceLoadPolicyInterface(), &gResetRequestProtocolGuid, ResetRequestInterface(), nullptr);

  // Taken whatever the installation returned.
  BootServicesDataPagesAtStartSet(BootServicesDataPageCount());

  if (EFI_ERROR(Status)) StartupUndo();
  return Status;
}

// Fuzzes the default boot order section of a first boot: arbitrary section data (after the
// section GUID) orders a fixed set of records, UEFI and legacy, bound to devices with known paths.
// Every code is read inside the section, no record is lost, and a record left out of "BootOrder"
// stays out.
//
// The firmware volume, the device paths and pool are this harness's; pool comes from the C heap,
// so the address sanitizer bounds every buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot_select/boot_options/boot_order.h"
#include "boot_select/context/boot_option_list.h"
#include "foundation/services.h"
#include "fuzz/heap_boot_services.h"
#include "uefi/pi/firmware_volume.h"

namespace {

std::vector<uint8_t> gSection;  // the section data ReadSection hands out
EFI_FIRMWARE_VOLUME2_PROTOCOL gFv;
uint8_t gVolumeHandle;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Device paths of the bound devices, by handle: a SATA disk on port 1, a USB device, a NIC.
const uint8_t kSataPort1[] = {2, 1, 12, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 0x17,
                              3, 0x12, 10, 0, 1, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 4, 0};
const uint8_t kUsb[] = {3, 5, 6, 0, 3, 0, 0x7F, 0xFF, 4, 0};
const uint8_t kHardDrive[] = {4, 1, 42, 0, 1, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                              1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 2, 2, 0x7F, 0xFF, 4, 0};
struct Device {
  uint8_t handle;
  const uint8_t *path;
} gDevices[] = {{0, kSataPort1}, {0, kUsb}, {0, kHardDrive}};

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *Count,
                                     EFI_HANDLE **Buffer) {
  *Buffer = static_cast<EFI_HANDLE *>(malloc(sizeof(EFI_HANDLE)));
  (*Buffer)[0] = &gVolumeHandle;
  *Count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *, VOID **Interface) {
  if (Handle == &gVolumeHandle) {
    *Interface = &gFv;
    return EFI_SUCCESS;
  }
  for (Device &d : gDevices)
    if (Handle == &d.handle) {
      *Interface = const_cast<uint8_t *>(d.path);
      return EFI_SUCCESS;
    }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, EFI_SECTION_TYPE,
                              UINTN Instance, VOID **Buffer, UINTN *Size, UINT32 *Authentication) {
  if (Instance != 0) return EFI_NOT_FOUND;
  *Buffer = malloc(gSection.size());
  memcpy(*Buffer, gSection.data(), gSection.size());
  *Size = gSection.size();
  *Authentication = 0;
  return EFI_SUCCESS;
}

BootOptionRecord *Add(const uint8_t *path, size_t length, BBS_TABLE *entry, EFI_HANDLE handle) {
  BootOptionRecord *r = BootOptionCreate();
  r->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(malloc(length));
  memcpy(r->FilePathList, path, length);
  r->FilePathListLength = length;
  r->BbsEntry = entry;
  r->DeviceHandle = handle;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (fuzzheap::gSystem.BootServices == nullptr) {
    fuzzheap::gBoot.LocateHandleBuffer = LocateHandleBuffer;
    fuzzheap::gBoot.HandleProtocol = HandleProtocol;
    gFv.ReadSection = ReadSection;
    fuzzheap::Bind();
  }
  gSection.assign(reinterpret_cast<const uint8_t *>(&gDefaultOrderSectionGuid),
                  reinterpret_cast<const uint8_t *>(&gDefaultOrderSectionGuid) + sizeof(EFI_GUID));
  gSection.insert(gSection.end(), Data, Data + Size);

  static BBS_TABLE bbs[2];
  bbs[0].DeviceType = 2;
  bbs[1].DeviceType = 5;
  const uint8_t bbsHd[] = {5, 1, 9, 0, 2, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  const uint8_t bbsUsb[] = {5, 1, 9, 0, 5, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  BootListsEmpty();
  Add(bbsHd, sizeof bbsHd, &bbs[0], &gDevices[0].handle);
  Add(bbsUsb, sizeof bbsUsb, &bbs[1], &gDevices[1].handle);
  Add(kHardDrive, sizeof kHardDrive, nullptr, &gDevices[2].handle);
  Add(kUsb, sizeof kUsb, nullptr, &gDevices[1].handle);
  BootOptionRecord *header = Add(bbsHd, sizeof bbsHd, nullptr, nullptr);
  header->GroupHeader = 1;
  BootOptionRecord *dropped = Add(kUsb, sizeof kUsb, nullptr, nullptr);
  NoPriorOrderStep();
  UINT32 key = 1;
  UINT16 number = 1;
  for (BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next) {
    r->Priority = key++;
    r->OptionNumber = number++;
  }
  dropped->Priority = kPriorityNone;

  DefaultOrderStep();
  Check(BootOptions()->Count == 6);
  Check(dropped->Priority == kPriorityNone);
  UINT32 previous = 0;
  for (BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next) {
    Check(r->Priority >= previous);
    previous = r->Priority;
  }
  BootOptionListFreeAll();
  return 0;
}

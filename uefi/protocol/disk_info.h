// EFI_DISK_INFO_PROTOCOL (PI 1.8 volume 5, 12.4 / UEFI disk information): the identify,
// inquiry and sense data of a disk, and the interface that reaches it.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

// The Interface member names the bus the data came from (values in uefi/guids.h):
// gEfiDiskInfoIdeInterfaceGuid, gEfiDiskInfoAhciInterfaceGuid, gEfiDiskInfoScsiInterfaceGuid,
// gEfiDiskInfoUsbInterfaceGuid, gEfiDiskInfoNvmeInterfaceGuid, gEfiDiskInfoUfsInterfaceGuid,
// gEfiDiskInfoSdMmcInterfaceGuid.

struct EFI_DISK_INFO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_INQUIRY)(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData,
                                                  UINT32 *InquiryDataSize);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_IDENTIFY)(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData,
                                                   UINT32 *IdentifyDataSize);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_SENSE_DATA)(EFI_DISK_INFO_PROTOCOL *This, VOID *SenseData,
                                                     UINT32 *SenseDataSize, UINT8 *SenseDataNumber);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_WHICH_IDE)(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel,
                                                    UINT32 *IdeDevice);

struct EFI_DISK_INFO_PROTOCOL {
  EFI_GUID Interface;
  EFI_DISK_INFO_INQUIRY Inquiry;
  EFI_DISK_INFO_IDENTIFY Identify;
  EFI_DISK_INFO_SENSE_DATA SenseData;
  EFI_DISK_INFO_WHICH_IDE WhichIde;
};
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, WhichIde) == 40, "disk info protocol layout");

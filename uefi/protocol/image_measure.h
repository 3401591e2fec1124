// ImageMeasureProtocol: the platform's measurement service. It extends the measurements of PE
// images and of disk partition tables into the TPM and logs the events; the image verification
// driver only hands it the facts.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"
#include "uefi/device_path.h"

// Measures one PE image. Flags and Reserved are 0; ImageAddress is the image's ImageBase,
// ImageType its Subsystem; DevicePath may be NULL.
typedef EFI_STATUS(EFIAPI *IMAGE_MEASURE_PE_IMAGE)(UINT32 Flags, const VOID *FileBuffer, UINTN FileSize,
                                                   EFI_PHYSICAL_ADDRESS ImageAddress, UINT16 ImageType,
                                                   UINTN Reserved, const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Measures the partition table of the disk DevicePath names; EFI_SUCCESS when it is taken care
// of (measured now or before).
typedef EFI_STATUS(EFIAPI *IMAGE_MEASURE_GPT)(const EFI_DEVICE_PATH_PROTOCOL *DiskDevicePath);

struct IMAGE_MEASURE_PROTOCOL {
  IMAGE_MEASURE_PE_IMAGE MeasurePeImage;
  VOID *Reserved;  // a member this system does not call
  IMAGE_MEASURE_GPT MeasureGpt;
};

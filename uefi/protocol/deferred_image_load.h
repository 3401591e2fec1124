// EFI_DEFERRED_IMAGE_LOAD_PROTOCOL (UEFI 2.10 section 35.8.1 / PI): the images a security
// handler held back until the end of DXE, handed out one index at a time.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;
// Image index 0, 1, 2, ...; EFI_NOT_FOUND past the last image. The device path and image stay
// owned by the producer.
typedef EFI_STATUS(EFIAPI *EFI_DEFERRED_IMAGE_LOAD_GET_IMAGE_INFO)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This,
                                                                   UINTN ImageIndex,
                                                                   EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath,
                                                                   VOID **Image, UINTN *ImageSize,
                                                                   BOOLEAN *BootOption);

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_DEFERRED_IMAGE_LOAD_GET_IMAGE_INFO GetImageInfo;
};

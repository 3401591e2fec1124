// EFI_LOAD_FILE_PROTOCOL and EFI_LOAD_FILE2_PROTOCOL (UEFI 2.10, 13.1 and 13.2): a device that
// hands out a file (a boot image from the network, a built-in image) into a caller's buffer.
// A NULL Buffer or a too-small *BufferSize gives EFI_BUFFER_TOO_SMALL with the needed size.
// Load File 2 serves no boot-policy requests (BootPolicy TRUE gives EFI_UNSUPPORTED).
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

struct EFI_LOAD_FILE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};

struct EFI_LOAD_FILE2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                           BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_LOAD_FILE2 LoadFile;
};

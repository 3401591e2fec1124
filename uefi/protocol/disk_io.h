// EFI_DISK_IO_PROTOCOL (UEFI 2.10, 13.7): byte-addressed access to a block device, produced on
// every handle with EFI_BLOCK_IO_PROTOCOL and consumed by partition and file system drivers.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

#define EFI_DISK_IO_PROTOCOL_REVISION 0x00010000

struct EFI_DISK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DISK_READ)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                          UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_DISK_WRITE)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                           UINTN BufferSize, VOID *Buffer);

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_DISK_READ ReadDisk;
  EFI_DISK_WRITE WriteDisk;
};

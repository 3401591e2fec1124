// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL (PI 1.8 volume 3, 3.4.2), installed under
// gEfiFirmwareVolumeBlockProtocolGuid: block access to the storage behind a firmware volume.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

typedef UINT32 EFI_FVB_ATTRIBUTES_2;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;
typedef EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                   EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                   EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_PHYSICAL_ADDRESS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                         EFI_PHYSICAL_ADDRESS *Address);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_BLOCK_SIZE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                                   UINTN *BlockSize, UINTN *NumberOfBlocks);
typedef EFI_STATUS(EFIAPI *EFI_FVB_READ)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                                         UINTN *NumBytes, UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FVB_WRITE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                                          UINTN *NumBytes, UINT8 *Buffer);
// Variadic: pairs of (starting LBA, block count) closed by EFI_LBA_LIST_TERMINATOR.
typedef EFI_STATUS(EFIAPI *EFI_FVB_ERASE_BLOCKS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...);

#define EFI_LBA_LIST_TERMINATOR 0xFFFFFFFFFFFFFFFFULL

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  // The handle of the firmware volume this one was extracted from (a file of that volume); NULL
  // for a volume on flash.
  EFI_HANDLE ParentHandle;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 56, "FVB layout");

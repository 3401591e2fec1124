// EFI_BLOCK_IO_PROTOCOL (UEFI 2.10, 13.9): block access to a disk or a partition.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

// Describes a block device through a media record and four calls that reset, read, write and flush
// it. Callers read Media for block size, alignment and current MediaId, then pass that id with
// each transfer so that a changed medium is detected. Revision must be checked before the later
// media fields are read.
#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 ((2 << 16) | 31)

// Members after LastBlock exist from revision 2 (LowestAlignedLba,
// LogicalBlocksPerPhysicalBlock) and revision 3 (OptimalTransferLengthGranularity) on.
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  // Address of the last block, not a count: 2047 with 512-byte blocks means 2048 * 512 bytes, or 1
  // MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12, "block I/O media layout");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24, "block I/O media layout");
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48, "block I/O media layout");

struct EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
// BufferSize is in bytes and must be a multiple of BlockSize; Buffer must satisfy IoAlign.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                            UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL *This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48, "block I/O protocol layout");

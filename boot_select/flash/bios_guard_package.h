// The BIOS Guard update package as this driver reads it: the header text (signature, update
// type, selection list, region lines) and the update blocks after it. Every read stays inside
// the image and its first BIOS_GUARD_PACKAGE_LIMIT bytes.
#pragma once
#include "uefi/uefi.h"

#define BIOS_GUARD_PACKAGE_LIMIT 0x2600000ULL
#define BIOS_GUARD_REGIONS_MAX 50
#define BIOS_GUARD_BLOCKS_MAX 100
#define BIOS_GUARD_SELECTION_MAX 1025
#define BIOS_GUARD_BLOCK_HEADER_SIZE 48
#define BIOS_GUARD_CERTIFICATE_SIZE 524
// Bytes up to the selection list: the length, signature, type and marker.
#define BIOS_GUARD_PACKAGE_HEADER_MIN 54

struct BIOS_GUARD_REGION {
  CHAR8 *Name;        // pool copy, NUL-terminated; NULL once released
  UINT8 Number;       // 0-9
  UINT32 BlockCount;
  UINT32 FirstBlock;  // number of its first block in the package
  UINT64 FirstBlockOffset;  // offset of that block in the image
  UINT64 FlashOffset;       // data bytes of the blocks before it, less the base offset
};

struct BIOS_GUARD_PACKAGE {
  const UINT8 *Image;
  UINT64 Limit;         // bytes that may be read: min(image size, BIOS_GUARD_PACKAGE_LIMIT)
  UINT64 HeaderLength;  // the first block's offset
  UINT8 Type;
  UINT32 RegionCount;
  UINT32 TotalBlocks;
  BIOS_GUARD_REGION Regions[BIOS_GUARD_REGIONS_MAX];
};

struct BIOS_GUARD_BLOCK {
  UINT64 Offset;  // in the image
  UINT32 ScriptSize;
  UINT32 DataSize;
  UINT64 CopySize;  // block header, script and data
  UINT64 Size;      // CopySize and the certificate
};

// The update type at offset 16 of an image of at least BIOS_GUARD_PACKAGE_HEADER_MIN bytes; 0
// otherwise.
UINT8 BiosGuardPackageType(const VOID *Image, UINTN Size);

// Reads the header and the region lines into Package and finds each region's first block.
// EFI_INVALID_PARAMETER for a short image, a wrong signature, a header length past the image, no
// CR LF, a malformed or 51st line, or more than 100 blocks; EFI_NOT_FOUND for a region whose
// first block is missing; EFI_OUT_OF_RESOURCES when a name cannot be copied. On failure nothing
// stays allocated.
EFI_STATUS BiosGuardPackageParse(const VOID *Image, UINTN Size, UINT64 BaseOffset, BIOS_GUARD_PACKAGE *Package);
// Frees the region names.
void BiosGuardPackageRelease(BIOS_GUARD_PACKAGE *Package);

// The block at Offset. EFI_NOT_FOUND when its header does not fit in the readable bytes;
// EFI_INVALID_PARAMETER when the block runs past them.
EFI_STATUS BiosGuardBlockAt(const BIOS_GUARD_PACKAGE *Package, UINT64 Offset, BIOS_GUARD_BLOCK *Block);

// The selection list decoded: Count entries in each of the even and odd lists, interleaved in
// Bytes (even list at 2i, odd list at 2i + 1).
struct BIOS_GUARD_SELECTION {
  UINT32 Count;
  UINT8 Bytes[BIOS_GUARD_SELECTION_MAX / 2];
};

// EFI_ABORTED when the list runs past the header length or past 1,025 characters; EFI_UNSUPPORTED
// when it is empty, of odd length or not hex (callers fall back to the BIOS regions).
EFI_STATUS BiosGuardSelectionDecode(const BIOS_GUARD_PACKAGE *Package, BIOS_GUARD_SELECTION *Selection);

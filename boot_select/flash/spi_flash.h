// SPI flash part identification, run once at start-up: the JEDEC identifier read through the
// SPI controller's hardware sequencing, and the part description of the identification routine
// that knows the identifier.
#pragma once
#include "uefi/uefi.h"

#define FLASH_PART_NAME_SIZE 26
#define FLASH_CONTROLLER_BASE 0xFE010000ULL
#define FLASH_WINDOW_BASE 0xFF000000ULL

// What a part description offers callers of the flash layer. Nothing in this driver reads or
// writes the flash through it; the members answer EFI_UNSUPPORTED, the block size query the
// erase block size.
struct FLASH_PART_OPERATIONS {
  EFI_STATUS (*Read)(UINT32 Offset, UINT32 Bytes, VOID *Buffer);
  EFI_STATUS (*Erase)(UINT32 Offset);
  EFI_STATUS (*Program)(UINT32 Offset, UINT32 Bytes, const VOID *Buffer);
  UINT32 (*BlockSize)(void);
};

struct FLASH_PART_DESCRIPTION {
  const FLASH_PART_OPERATIONS *Operations;
  UINT32 EraseBlockSize;
  UINT8 EraseCommand;
  CHAR8 *Name;            // FLASH_PART_NAME_SIZE bytes: the series name, NUL-terminated
  UINT64 ControllerBase;  // FLASH_CONTROLLER_BASE
  UINT64 WindowBase;      // the flash window the start-up gave
};

// Tries the identification routines in order until one knows the part (the BIOS Guard routine
// only when BIOS Guard is active).
void FlashLayerStartup(void);

// Reads the JEDEC identifier (manufacturer in bits 7:0, memory type 15:8, capacity 23:16).
// FALSE when the controller is absent (base 0 or all ones), the cycle fails or never ends; a
// cycle that never ended fails every later read at once (the controller stays busy).
BOOLEAN FlashJedecIdRead(UINT32 *Id);
// The same with at most MaxPolls status reads (FlashJedecIdRead allows 0x4000000).
BOOLEAN FlashJedecIdReadBounded(UINT32 *Id, UINT32 MaxPolls);

// The selected part description, NULL when no routine knew the part; the part's size in bytes.
const FLASH_PART_DESCRIPTION *FlashPartSelected(void);
UINT32 FlashPartSize(void);

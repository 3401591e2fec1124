/*
 * Identifies the SPI flash part by its JEDEC identifier and keeps a description of it in module
 * state. FlashLayerStartup tries the BIOS Guard routine first, then table routines 2 to 5. Each
 * table routine reads the identifier from the controller again and searches its own rows of
 * kSeries; a match with a known size fills that routine's description and gPartSize. The first
 * description found becomes gSelected, which the accessors and the block size query answer from. A
 * read cycle that never ends sets gControllerStuck, which makes the remaining routines fail
 * without waiting.
 */
#include "boot_select/flash/spi_flash.h"

#include "boot_select/flash/bios_guard.h"
#include "foundation/module_state.h"
#include "hw/hw.h"

namespace {

// SPI controller: base address register 0 of 0:31:5 through the configuration window, and its
// hardware sequencing registers.
constexpr UINT64 kControllerBarAddress = 0xC00FD010;
// Status and control are neighbouring 16-bit registers, so they need 16-bit accesses: a 32-bit
// write at 0x04 would also reach the control register.
constexpr UINT32 kStatus = 0x04, kControl = 0x06, kAddress = 0x08, kData = 0x10;
constexpr UINT16 kStatusEnded = 0x07;      // done, cycle error, access error (write 1 to clear)
constexpr UINT16 kStatusFailed = 0x06;
// Built as 0x0001 (go) | 6 << 1 (cycle) | (3 - 1) << 8 (the byte count is stored less one) =
// 0x020D.
constexpr UINT16 kControlJedecId = 0x020D;  // go, cycle 6 (read JEDEC ID), 3 bytes
constexpr UINT32 kMaxPolls = 0x4000000;

// 10 µs on the ACPI power-management timer (3,579,545 Hz, 24 bits).
constexpr UINT16 kPmTimerPort = 0x1808;
constexpr UINT32 kPmTimerMask = 0x00FFFFFF, kPmTimerSignBit = 0x00800000;
// 10 µs at 3,579,545 Hz is 35.8 ticks, rounded up so that the wait is not short.
constexpr UINT32 kTenMicrosecondTicks = 36;
// Ends the wait even if the timer does not advance.
constexpr UINT32 kMaxTimerPolls = 0x10000;

constexpr UINT32 kDefaultEraseBlock = 4096;
constexpr UINT8 kDefaultEraseCommand = 0x20;

enum SizeRule : UINT8 {
  kSizeFixed,     // Size
  kSizeCapacity,  // from the capacity byte (a power of two)
  kSizeList,      // the capacity byte's entry of List, else Size (0: not a known part)
};

struct CapacitySize {
  UINT8 Code;
  UINT32 Bytes;
};

// One row per identifier: routine 2 (SST 25VF, ESMT 25L), 3 (the main series), 4 (ATMEL and
// ADESTO), 5 (SST 25LF). Identifier = manufacturer | memory type << 8.
struct FlashSeriesRow {
  // Low byte first, as the controller returns it: manufacturer 0xEF with memory type 0x40 is
  // 0x40EF.
  UINT16 Id;
  UINT8 Routine;
  UINT8 Rule;
  const char *Name;
  // The size itself for kSizeFixed, the fallback for kSizeList; kSizeCapacity does not read it.
  UINT32 Size;
  const CapacitySize *List;
  UINT8 ListCount;
  UINT32 EraseBlock;  // 0: 4 KiB
  UINT8 EraseCommand;  // 0: 0x20
};

constexpr UINT32 KiB = 1024, MiB = 1024 * 1024;

constexpr CapacitySize kSst25VfSizes[] = {{0x8D, 512 * KiB}, {0x8E, 1 * MiB}, {0x41, 2 * MiB}, {0x4A, 4 * MiB},
                                          {0x4B, 8 * MiB}};
constexpr CapacitySize kSst26VfSizes[] = {{0x41, 2 * MiB}, {0x42, 4 * MiB}, {0x43, 8 * MiB}};
// Two code ranges give the same sizes: 0x11 and 0x15 are both 2 MiB. Any other code takes the
// row's 16 MiB.
constexpr CapacitySize kIntel25FSizes[] = {{0x11, 2 * MiB}, {0x15, 2 * MiB}, {0x12, 4 * MiB},
                                           {0x16, 4 * MiB}, {0x13, 8 * MiB}, {0x17, 8 * MiB}};

// Fills two fields, List and ListCount, so a row using it shows eight initialisers instead of
// nine. The argument must be an array, not a pointer, for the count to be right.
#define LIST(table) table, UINT8(sizeof(table) / sizeof(table[0]))

// The search takes the first row whose routine and identifier both match, so an identifier should
// appear once per routine. A row's routine number also decides how early it is tried, and which
// description slot it fills.
constexpr FlashSeriesRow kSeries[] = {
    {0x25BF, 2, kSizeList, "SST 25VF Series", 0, LIST(kSst25VfSizes), 0, 0},
    {0x208C, 2, kSizeCapacity, "ESMT 25L B Series", 0, nullptr, 0, 0, 0},
    {0x308C, 2, kSizeCapacity, "ESMT 25L T Series", 0, nullptr, 0, 0, 0},

    {0x26BF, 3, kSizeList, "SST 26VF Series", 0, LIST(kSst26VfSizes), 0, 0},
    {0x9D7F, 3, kSizeCapacity, "PMC 25LV/LQ Series", 0, nullptr, 0, 4 * KiB, 0xD7},
    {0x3037, 3, kSizeCapacity, "AMIC 25L Series", 0, nullptr, 0, 0, 0},
    {0x4037, 3, kSizeCapacity, "AMIC 25L/LQ Series", 0, nullptr, 0, 0, 0},
    {0x301C, 3, kSizeCapacity, "EON 25F/Q/S/QH/SX Series", 0, nullptr, 0, 0, 0},
    {0x311C, 3, kSizeCapacity, "EON 25F/Q/S/QH/SX Series", 0, nullptr, 0, 0, 0},
    {0x381C, 3, kSizeCapacity, "EON 25F/Q/S/QH/SX Series", 0, nullptr, 0, 0, 0},
    {0x701C, 3, kSizeCapacity, "EON 25F/Q/S/QH/SX Series", 0, nullptr, 0, 0, 0},
    {0x201C, 3, kSizeCapacity, "EON 25P Series", 0, nullptr, 0, 64 * KiB, 0xD8},
    {0x7120, 3, kSizeCapacity, "STM/Micron/Numonyx 25PF/PX Series", 0, nullptr, 0, 0, 0},
    {0x2020, 3, kSizeCapacity, "STM/Micron/Numonyx 25P Series", 0, nullptr, 0, 64 * KiB, 0xD8},
    {0x8020, 3, kSizeCapacity, "STM/Numonyx 25PE Series", 0, nullptr, 0, 256, 0xDB},
    {0xBA20, 3, kSizeCapacity, "Micron/Numonyx 25Q Series", 0, nullptr, 0, 0, 0},
    {0xBB20, 3, kSizeCapacity, "Micron/Numonyx 25Q Series", 0, nullptr, 0, 0, 0},
    {0x8989, 3, kSizeList, "Intel/Numonyx 25F160/320", 16 * MiB, LIST(kIntel25FSizes), 64 * KiB, 0xD8},
    {0x4120, 3, kSizeCapacity, "XMC 25QU Series", 0, nullptr, 0, 0, 0},
    {0x4020, 3, kSizeCapacity, "XMC 25QH Series", 0, nullptr, 0, 0, 0},
    {0x6020, 3, kSizeCapacity, "XMC 25RH Series", 0, nullptr, 0, 0, 0},
    {0x6120, 3, kSizeCapacity, "XMC 25RU Series", 0, nullptr, 0, 0, 0},
    {0x20C2, 3, kSizeCapacity, "MXIC 25L/U Series", 0, nullptr, 0, 0, 0},
    {0x25C2, 3, kSizeCapacity, "MXIC 25L/U Series", 0, nullptr, 0, 0, 0},
    {0x28C2, 3, kSizeCapacity, "MXIC 25R Series", 0, nullptr, 0, 0, 0},
    {0x75C2, 3, kSizeCapacity, "MXIC 77L/77U Series", 0, nullptr, 0, 0, 0},
    {0x30EF, 3, kSizeCapacity, "Winbond 25X/Q Series", 0, nullptr, 0, 0, 0},
    {0x40EF, 3, kSizeCapacity, "Winbond 25X/Q Series", 0, nullptr, 0, 0, 0},
    {0x60EF, 3, kSizeCapacity, "Winbond 25X/Q Series", 0, nullptr, 0, 0, 0},
    {0x70EF, 3, kSizeCapacity, "Winbond 25X/Q Series", 0, nullptr, 0, 0, 0},
    {0x71EF, 3, kSizeCapacity, "Winbond 77Q Series", 0, nullptr, 0, 0, 0},
    {0x40C8, 3, kSizeCapacity, "GigaDevice 25Q Series", 0, nullptr, 0, 0, 0},
    {0x60C8, 3, kSizeCapacity, "GigaDevice 25LB Series", 0, nullptr, 0, 0, 0},
    {0x47C8, 3, kSizeCapacity, "GigaDevice 25B Series", 0, nullptr, 0, 0, 0},
    {0x65C8, 3, kSizeCapacity, "GigaDevice 55WR Series", 0, nullptr, 0, 0, 0},
    {0x2001, 3, kSizeCapacity, "Spansion 25FL Series", 0, nullptr, 0, 64 * KiB, 0xD8},
    {0x0201, 3, kSizeCapacity, "Spansion 25FL(P) Series", 0, nullptr, 0, 64 * KiB, 0xD8},
    {0x4001, 3, kSizeCapacity, "Spansion 25FL(K) Series", 0, nullptr, 0, 0, 0},
    {0x6001, 3, kSizeCapacity, "Spansion 25FL(L) Series", 0, nullptr, 0, 0, 0},
    {0x2501, 3, kSizeCapacity, "Cypress 25FS-S Series", 0, nullptr, 0, 0, 0},
    {0x32F8, 3, kSizeCapacity, "FIDELIX 25Q Series", 0, nullptr, 0, 0, 0},
    {0x42F8, 3, kSizeCapacity, "FIDELIX 25M Series", 0, nullptr, 0, 0, 0},
    {0x40A1, 3, kSizeCapacity, "Fudan FM25Q Series", 0, nullptr, 0, 0, 0},
    {0x28A1, 3, kSizeCapacity, "Fudan FM25W Series", 0, nullptr, 0, 0, 0},
    {0x418C, 3, kSizeCapacity, "ESMT 25L QA/PA Series", 0, nullptr, 0, 0, 0},
    {0x609D, 3, kSizeCapacity, "ISSI 25LP Series", 0, nullptr, 0, 0, 0},
    {0x709D, 3, kSizeCapacity, "ISSI 25WP Series", 0, nullptr, 0, 0, 0},
    {0x600B, 3, kSizeCapacity, "XTX 25Q Series", 0, nullptr, 0, 0, 0},
    {0x400B, 3, kSizeCapacity, "XTX 25F Series", 0, nullptr, 0, 0, 0},

    {0x441F, 4, kSizeFixed, "ATMEL 26DF041/25DF041", 512 * KiB, nullptr, 0, 0, 0},
    {0x451F, 4, kSizeFixed, "ATMEL 26DF081/25DF081", 1 * MiB, nullptr, 0, 0, 0},
    {0x461F, 4, kSizeFixed, "ATMEL 26DF161/25DQ161", 2 * MiB, nullptr, 0, 0, 0},
    {0x471F, 4, kSizeFixed, "ATMEL 26DF321/25DF321", 4 * MiB, nullptr, 0, 0, 0},
    {0x481F, 4, kSizeFixed, "ATMEL 26DF641/25DF641", 8 * MiB, nullptr, 0, 0, 0},
    {0x321F, 4, kSizeFixed, "ADESTO AT25SF641", 8 * MiB, nullptr, 0, 0, 0},
    {0x431F, 4, kSizeFixed, "ADESTO AT25SL641", 8 * MiB, nullptr, 0, 0, 0},
    {0x421F, 4, kSizeFixed, "ADESTO AT25SL128A", 16 * MiB, nullptr, 0, 0, 0},

    {0x44BF, 5, kSizeFixed, "SST 25LF040", 512 * KiB, nullptr, 0, 0, 0},
    {0x80BF, 5, kSizeFixed, "SST 25LF080", 1 * MiB, nullptr, 0, 0, 0},
};

#undef LIST

constexpr UINT8 kFirstTableRoutine = 2, kLastRoutine = 5;
// The arrays below are indexed by the routine number itself, hence one slot more than the last
// number.
constexpr UINT8 kRoutines = kLastRoutine + 1;  // slot 1 is the BIOS Guard routine's

MODULE_STATE FLASH_PART_DESCRIPTION gParts[kRoutines];
// Each description's Name points into its own routine's slot here, so the text lives as long as
// the description does.
MODULE_STATE CHAR8 gNames[kRoutines][FLASH_PART_NAME_SIZE];
MODULE_STATE const FLASH_PART_DESCRIPTION *gSelected;
// Written by IdentifyByRoutine at a match, not when the part is selected. The BIOS Guard path
// therefore gets it from the table routine it calls.
MODULE_STATE UINT32 gPartSize;
// A cycle that never ended leaves the controller busy; later reads would only wait again.
MODULE_STATE BOOLEAN gControllerStuck;

EFI_STATUS FlashReadUnsupported(UINT32, UINT32, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS FlashEraseUnsupported(UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS FlashProgramUnsupported(UINT32, UINT32, const VOID *) { return EFI_UNSUPPORTED; }
// All parts share one operations table and the query takes no argument, so the answer is for the
// selected part, whichever description it is called through.
UINT32 SeriesBlockSize(void) { return gSelected != nullptr ? gSelected->EraseBlockSize : 0; }

constexpr FLASH_PART_OPERATIONS kPartOperations = {FlashReadUnsupported, FlashEraseUnsupported,
                                                   FlashProgramUnsupported, SeriesBlockSize};

// The target is kept to 24 bits because the timer wraps. From 0xFFFFF0 the target is 0x000014; the
// difference 0x14 - 0xFFFFF0 has bit 23 clear, so the wait goes on across the wrap. At 0x000015
// the difference is -1, bit 23 is set and the wait ends.
void WaitTenMicroseconds(void) {
  UINT32 Target = (IoRead32(kPmTimerPort) + kTenMicrosecondTicks) & kPmTimerMask;
  // Target - now turns negative in 24-bit arithmetic once the timer has passed the target.
  for (UINT32 Polls = 0; Polls < kMaxTimerPolls; Polls++)
    if (((Target - (IoRead32(kPmTimerPort) & kPmTimerMask)) & kPmTimerSignBit) != 0) return;
}

// The size of a part by its capacity byte: 2^code for codes 0x10-0x1C, 2^(code-6) for 0x20-0x22
// (64 to 256 MiB), 2^(code-0x20) for 0x30-0x3C; 0 for any other code.
UINT32 CapacityBytes(UINT8 Code) {
  // The three ranges do not overlap, and each keeps the shift at 28 or less, so the result fits in
  // 32 bits. Code 0x18 gives 16 MiB, 0x21 gives 1 << 27 = 128 MiB, and 0x38 gives 16 MiB again.
  if (Code >= 0x10 && Code <= 0x1C) return UINT32(1) << Code;
  if (Code >= 0x20 && Code <= 0x22) return UINT32(1) << (Code - 6);
  if (Code >= 0x30 && Code <= 0x3C) return UINT32(1) << (Code - 0x20);
  return 0;
}

// A result of 0 means the part is not known, and the caller then rejects it. For SST 25VF, code
// 0x4A gives 4 MiB, while an unlisted code falls through to the row's size of 0.
UINT32 SeriesSize(const FlashSeriesRow &Row, UINT8 Capacity) {
  if (Row.Rule == kSizeFixed) return Row.Size;
  if (Row.Rule == kSizeCapacity) return CapacityBytes(Capacity);
  for (UINT8 i = 0; i < Row.ListCount; i++)
    if (Row.List[i].Code == Capacity) return Row.List[i].Bytes;
  return Row.Size;
}

// Cuts a long name to 25 characters and always terminates it: "STM/Micron/Numonyx 25PF/PX Series"
// becomes "STM/Micron/Numonyx 25PF/P".
void NameCopy(CHAR8 *Buffer, const char *Name) {
  UINTN i = 0;
  for (; i + 1 < FLASH_PART_NAME_SIZE && Name[i] != '\0'; i++) Buffer[i] = Name[i];
  Buffer[i] = '\0';
}

// One table routine: reads the identifier and fills its own description for a series it knows.
const FLASH_PART_DESCRIPTION *IdentifyByRoutine(UINT8 Routine, UINT64 WindowBase) {
  UINT32 Jedec = 0;
  if (!FlashJedecIdRead(&Jedec)) return nullptr;
  // An identifier of 0x1840EF splits into Id 0x40EF and capacity 0x18: Winbond 25X/Q, 16 MiB.
  const UINT16 Id = UINT16(Jedec & 0xFFFF);
  const UINT8 Capacity = UINT8(Jedec >> 16);
  for (const FlashSeriesRow &Row : kSeries) {
    if (Row.Routine != Routine || Row.Id != Id) continue;
    const UINT32 Size = SeriesSize(Row, Capacity);
    // Checked before anything is stored, so a part of unknown size leaves the description and
    // gPartSize as they were.
    if (Size == 0) return nullptr;
    FLASH_PART_DESCRIPTION &Part = gParts[Routine];
    NameCopy(gNames[Routine], Row.Name);
    Part.Operations = &kPartOperations;
    // Zero in the row stands for the common geometry, 4 KiB blocks erased with command 0x20.
    Part.EraseBlockSize = Row.EraseBlock != 0 ? Row.EraseBlock : kDefaultEraseBlock;
    Part.EraseCommand = Row.EraseCommand != 0 ? Row.EraseCommand : kDefaultEraseCommand;
    Part.Name = gNames[Routine];
    Part.ControllerBase = FLASH_CONTROLLER_BASE;
    Part.WindowBase = WindowBase;
    gPartSize = Size;
    return &Part;
  }
  return nullptr;
}

// The BIOS Guard routine: the table routines identify the part; its description carries the
// identified part's name and erase geometry.
const FLASH_PART_DESCRIPTION *IdentifyUnderBiosGuard(UINT64 WindowBase) {
  if (!BiosGuardActive()) return nullptr;
  for (UINT8 Routine = kFirstTableRoutine; Routine <= kLastRoutine; Routine++) {
    const FLASH_PART_DESCRIPTION *Found = IdentifyByRoutine(Routine, WindowBase);
    if (Found == nullptr) continue;
    FLASH_PART_DESCRIPTION &Part = gParts[1];
    // The copy also takes over the Name pointer into the table routine's slot, so the name is
    // copied and the pointer set again below.
    Part = *Found;
    NameCopy(gNames[1], Found->Name);
    Part.Name = gNames[1];
    return &Part;
  }
  return nullptr;
}

}  // namespace

BOOLEAN FlashJedecIdRead(UINT32 *Id) { return FlashJedecIdReadBounded(Id, kMaxPolls); }

BOOLEAN FlashJedecIdReadBounded(UINT32 *Id, UINT32 MaxPolls) {
  // Nothing in this file clears the flag, so one unfinished cycle ends all later reads, bounded or
  // not.
  if (gControllerStuck) return FALSE;
  // The low 12 bits of the base address register are not part of the address.
  const UINT64 Base = MmioRead32(kControllerBarAddress) & ~UINT64(0xFFF);
  if (Base == 0 || Base == 0xFFFFF000) return FALSE;  // no controller behind the BAR
  MmioWrite32(Base + kAddress, 0);
  MmioWrite16(Base + kControl, kControlJedecId);
  // The cycle has ended once done or an error is set; in progress alone, or nothing yet (the
  // cycle may start after the first reads), is still waiting.
  UINT16 Status = 0;
  // A MaxPolls too small for a slow cycle counts as a cycle that never ended and marks the
  // controller stuck; 0 does so without reading the status once.
  for (UINT32 Polls = 0; Polls < MaxPolls; Polls++) {
    Status = MmioRead16(Base + kStatus);
    if ((Status & kStatusEnded) != 0) break;
  }
  // Writing ones clears the end and error bits, so the next read does not see them as its own. The
  // tests below use the status saved from the loop.
  MmioWrite16(Base + kStatus, kStatusEnded);
  WaitTenMicroseconds();
  if ((Status & kStatusEnded) == 0) {
    gControllerStuck = TRUE;
    return FALSE;
  }
  // An error bit also ends the polling, so an ended cycle is not yet a good one. *Id is written
  // only on success.
  if ((Status & kStatusFailed) != 0) return FALSE;
  *Id = MmioRead32(Base + kData) & 0xFFFFFF;
  return TRUE;
}

void FlashLayerStartup(void) {
  const FLASH_PART_DESCRIPTION *Found = IdentifyUnderBiosGuard(FLASH_WINDOW_BASE);
  // Also runs when BIOS Guard is active but its routine found nothing. The Found test comes first,
  // so a part already found skips the loop.
  for (UINT8 Routine = kFirstTableRoutine; Found == nullptr && Routine <= kLastRoutine; Routine++)
    Found = IdentifyByRoutine(Routine, FLASH_WINDOW_BASE);
  gSelected = Found;
  // Keeps the size in step with gSelected: no part, no size.
  if (Found == nullptr) gPartSize = 0;
}

const FLASH_PART_DESCRIPTION *FlashPartSelected(void) { return gSelected; }
UINT32 FlashPartSize(void) { return gPartSize; }

// The one hardware access API of the firmware. In the firmware image these are the real
// instructions; in the host build they go to the emulator's hardware bus.
#pragma once
#include "uefi/uefi.h"

// Binds the hardware layer to the platform. The host build finds the emulator's bus in the
// system table; the firmware build has nothing to bind. Called first by each module entry.
void HwBind(EFI_SYSTEM_TABLE *SystemTable);

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
void IoWrite16(UINT16 Port, UINT16 Value);
void IoWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
UINT64 MmioRead64(UINT64 Address);
void MmioWrite8(UINT64 Address, UINT8 Value);
void MmioWrite16(UINT64 Address, UINT16 Value);
void MmioWrite32(UINT64 Address, UINT32 Value);
void MmioWrite64(UINT64 Address, UINT64 Value);

UINT64 MsrRead(UINT32 Index);
void MsrWrite(UINT32 Index, UINT64 Value);

UINT64 TimeStampCounter(void);
void CpuPause(void);

// Saves the interrupt flag and disables interrupts; returns whether they were enabled.
BOOLEAN InterruptsSaveAndDisable(void);
void InterruptsRestore(BOOLEAN WereEnabled);

void CacheWriteBackInvalidate(void);
// Stops the processor for good: interrupts off, halt in a loop. Never returns.
[[noreturn]] void HaltLoop(void);

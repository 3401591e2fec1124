// Hardware access with the real x86-64 instructions, for the firmware image.
#include "hw/hw.h"

// Performs port, memory-mapped, MSR, time stamp, interrupt and cache operations directly on the
// processor, each through a short piece of inline assembly or a volatile access. No state is kept
// here, so binding has nothing to do and needs no system table. Calls may come in any order,
// except that the result of InterruptsSaveAndDisable is meant to be handed to InterruptsRestore.
void HwBind(EFI_SYSTEM_TABLE *) {}

UINT8 IoRead8(UINT16 Port) {
  UINT8 v;
  // The Nd constraint lets a constant port from 0 to 255 be encoded in the instruction; any other
  // port travels in DX.
  __asm__ volatile("inb %w1, %b0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT16 IoRead16(UINT16 Port) {
  UINT16 v;
  __asm__ volatile("inw %w1, %w0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT32 IoRead32(UINT16 Port) {
  UINT32 v;
  __asm__ volatile("inl %w1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
void IoWrite8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
void IoWrite16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
void IoWrite32(UINT16 Port, UINT32 Value) { __asm__ volatile("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

// volatile makes the compiler emit each access once and in program order relative to other
// volatile accesses, which matters where a device register reacts to being read.
UINT8 MmioRead8(UINT64 Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRead16(UINT64 Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRead32(UINT64 Address) { return *(volatile UINT32 *)Address; }
UINT64 MmioRead64(UINT64 Address) { return *(volatile UINT64 *)Address; }
void MmioWrite8(UINT64 Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
void MmioWrite16(UINT64 Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
void MmioWrite32(UINT64 Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }
void MmioWrite64(UINT64 Address, UINT64 Value) { *(volatile UINT64 *)Address = Value; }

UINT64 MsrRead(UINT32 Index) {
  UINT32 lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(Index));
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return ((UINT64)hi << 32) | lo;
}
void MsrWrite(UINT32 Index, UINT64 Value) {
  __asm__ volatile("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
}

UINT64 TimeStampCounter(void) {
  UINT32 lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((UINT64)hi << 32) | lo;
}
void CpuPause(void) { __asm__ volatile("pause"); }

BOOLEAN InterruptsSaveAndDisable(void) {
  UINT64 flags;
  // The flags are captured before cli, so bit 0x200, the interrupt flag, still shows the caller's
  // state: 0x246 gives TRUE, 0x046 gives FALSE.
  __asm__ volatile("pushfq; popq %0; cli" : "=r"(flags) : : "memory");
  return (flags & 0x200) ? TRUE : FALSE;
}
void InterruptsRestore(BOOLEAN WereEnabled) {
  // Doing nothing for FALSE lets pairs nest: an inner restore leaves interrupts off until the
  // outer one.
  if (WereEnabled) __asm__ volatile("sti" : : : "memory");
}

void CacheWriteBackInvalidate(void) { __asm__ volatile("wbinvd" : : : "memory"); }

void HaltLoop(void) {
  // A non-maskable interrupt can still wake hlt, so the loop halts again.
  for (;;) __asm__ volatile("cli; hlt" : : : "memory");
}

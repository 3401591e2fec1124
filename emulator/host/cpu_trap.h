// Hardware access from firmware images running natively in the emulator process.
//
// A firmware image executes its privileged instructions for real. In user mode they fault: port
// I/O (in, out), rdmsr, wrmsr, cli, sti, hlt and wbinvd raise #GP (SIGSEGV); rdtsc and rdtscp
// fault too once the thread's time-stamp counter is switched to trapping (PR_SET_TSC); an access
// to an MMIO window (mmio_windows.h) is a page fault on a PROT_NONE page. The handler decodes the
// instruction at the faulting RIP, carries it out on the emulator's hardware bus (the same
// HOST_HARDWARE_BUS table the host build of the drivers calls, so both builds drive the same
// device models through the same calls), writes the result into the saved registers and resumes
// after the instruction.
//
// Only faults whose RIP lies in a registered image are handled; anything else goes to the handler
// that was installed before (or the default action), so a real crash still crashes. A trapped
// rdtsc outside any image (the C library's clock) is executed natively with the counter
// re-enabled for one single-stepped instruction.
//
// The processor pause is not privileged. The loader replaces the pause of each pause function it
// finds in an image's code by ud2 (see FindPauseSites); its SIGILL is carried out as a bus Pause.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hw/host_bus.h"

namespace emu::cpu {

// The bus an image's instructions go to: the one attached to the image when it was started (by
// its entry thunk, see pe_loader.h), or else the one bound to the calling thread.
//
// AttachImageBus: gives the image containing `address` its bus, installs the signal handlers
// (once per process) and switches the calling thread's time-stamp counter to trapping. False when
// no registered image contains `address`.
bool AttachImageBus(const void *address, const HOST_HARDWARE_BUS *bus);
const HOST_HARDWARE_BUS *ImageBus(const void *address);
// BindBus: the bus for images without one of their own (tests that call image code directly);
// also switches the counter to trapping. nullptr unbinds; the counter is native again once no
// image is registered either.
void BindBus(const HOST_HARDWARE_BUS *bus);
const HOST_HARDWARE_BUS *BoundBus();

// Code of a mapped image whose faults are handled; pauseSites are offsets from `begin` of ud2
// instructions that stand for a pause. Unregister before the memory is unmapped.
void RegisterImage(const void *begin, size_t size, const std::vector<uint32_t> &pauseSites);
void UnregisterImage(const void *begin);
// True when `address` lies in a registered image.
bool InRegisteredImage(const void *address);

// What a fault in image code that cannot be carried out does (an unknown instruction, an access
// outside every MMIO window, a trap with no bus bound): the default prints the reason, RIP and the
// instruction bytes to stderr and aborts, as a machine check would stop a real platform.
using FatalFaultHandler = void (*)(const char *reason, uint64_t rip, uint64_t address);
void SetFatalFaultHandler(FatalFaultHandler handler);

// Counters of the instructions carried out on this thread, for tests and diagnostics.
struct TrapCounters {
  uint64_t portIo = 0;
  uint64_t msr = 0;
  uint64_t mmio = 0;
  uint64_t timeStamp = 0;
  uint64_t pause = 0;
  uint64_t interruptFlag = 0;
  uint64_t cacheFlush = 0;
  uint64_t halt = 0;
};
TrapCounters Counters();

// ---- Decoding (pure functions; the handler uses them and tests call them directly) ----------

// A memory-operand move the handler can carry out against MMIO.
struct MemoryMove {
  enum Kind : uint8_t { Load, LoadZeroExtend, LoadSignExtend, Store, StoreImmediate } kind = Load;
  uint8_t length = 0;      // bytes of the instruction
  uint8_t width = 0;       // bytes of the memory access: 1, 2, 4, 8
  uint8_t destWidth = 0;   // bytes written to the register (loads)
  uint8_t reg = 0;         // register number 0..15 (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15)
  bool highByte = false;   // ah, ch, dh, bh (8-bit register 4..7 without REX)
  uint64_t immediate = 0;  // StoreImmediate (already sign-extended to the access width)
};
// Decodes a mov/movzx/movsx/movsxd with a memory operand at code[0..avail); false when the bytes
// are not such an instruction (or are cut short).
bool DecodeMemoryMove(const uint8_t *code, size_t avail, MemoryMove &out);

// A privileged or port-I/O instruction.
struct Privileged {
  enum Kind : uint8_t { In, Out, ReadMsr, WriteMsr, ReadTsc, ReadTscp, Cli, Sti, Hlt, Wbinvd } kind = In;
  uint8_t length = 0;
  uint8_t width = 0;          // In/Out: 1, 2, 4
  bool portInDx = false;      // In/Out: port from DX, else the immediate
  uint8_t portImmediate = 0;  // In/Out with an 8-bit port number
};
bool DecodePrivileged(const uint8_t *code, size_t avail, Privileged &out);

// Offsets (from `code`) of the pause functions of a code section: a `pause; ret` that is the exact
// target of at least one direct call or jump (E8/E9 rel32) in the same code. Matching only
// call targets keeps bytes that happen to look like a pause inside other instructions untouched.
std::vector<uint32_t> FindPauseSites(const uint8_t *code, size_t size);

}  // namespace emu::cpu

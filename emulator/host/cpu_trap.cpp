// Trapping and carrying out the hardware access of firmware images (see cpu_trap.h).
#include "emulator/host/cpu_trap.h"

#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "emulator/host/mmio_windows.h"

namespace emu::cpu {
namespace {

// ---- Registered images ------------------------------------------------------------------------

struct ImageRange {
  // Zero marks a free slot. It is stored last when a slot is filled, so a reader that sees it also
  // sees the end and the pause sites.
  std::atomic<uintptr_t> begin{0};
  uintptr_t end = 0;
  std::vector<uint32_t> pauseSites;  // sorted
  std::atomic<const HOST_HARDWARE_BUS *> bus{nullptr};  // the bus of the system table it started with
};
constexpr size_t kMaxImages = 128;
// A fixed array, because the signal handler searches it without taking a lock or allocating.
std::array<ImageRange, kMaxImages> gImages;
std::mutex gImagesLock;  // serialises registration; the handler only reads

// Finds the image whose range [begin, end) holds the address, or null. It runs inside the signal
// handler, so it must stay free of locks.
ImageRange *ImageAt(uintptr_t address) {
  for (ImageRange &r : gImages) {
    const uintptr_t b = r.begin.load(std::memory_order_acquire);
    if (b != 0 && address >= b && address < r.end) return &r;
  }
  return nullptr;
}

// ---- Per-thread binding ------------------------------------------------------------------------

thread_local const HOST_HARDWARE_BUS *tBus = nullptr;
// Mirrors the time-stamp setting made through prctl, which belongs to the calling thread, as this
// flag does.
thread_local bool tTscTrapping = false;
// Set from the moment a native rdtsc of host code is let through until the single-step trap after
// it.
thread_local bool tSteppingNativeTsc = false;
thread_local TrapCounters tCounters;

void DefaultFatal(const char *reason, uint64_t rip, uint64_t address) {
  std::fprintf(stderr, "firmware image fault: %s at rip 0x%llx", reason, (unsigned long long)rip);
  if (address) std::fprintf(stderr, " (address 0x%llx)", (unsigned long long)address);
  // Instruction bytes are printed only for an address inside a registered image, and no further
  // than its end, since reading elsewhere could fault again.
  const ImageRange *img = ImageAt(rip);
  if (img) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(rip);
    std::fprintf(stderr, ", image offset 0x%llx, bytes", (unsigned long long)(rip - img->begin.load()));
    for (int i = 0; i < 8 && rip + i < img->end; i++) std::fprintf(stderr, " %02x", p[i]);
  }
  std::fprintf(stderr, "\n");
  std::abort();
}
std::atomic<FatalFaultHandler> gFatal{DefaultFatal};

// ---- Registers in the saved context ------------------------------------------------------------

constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
// TF, bit 8 of RFLAGS: the processor traps after one instruction.
constexpr uint64_t kTrapFlag = 0x100;
// IF, bit 9 of RFLAGS.
constexpr uint64_t kInterruptFlag = 0x200;

// The index is the register number used in instruction encodings (0 rax, 1 rcx, 2 rdx, 3 rbx, 4
// rsp), which kGreg maps to the order of the saved context. Changes made through the reference
// take effect when the handler returns.
unsigned long long &Greg(ucontext_t *uc, int reg) { return reinterpret_cast<unsigned long long &>(uc->uc_mcontext.gregs[kGreg[reg]]); }

uint64_t ReadReg(ucontext_t *uc, int reg, int width, bool highByte) {
  const uint64_t v = Greg(uc, reg);
  switch (width) {
    // highByte selects bits 8 to 15, which are ah, ch, dh and bh for registers 0 to 3.
    case 1: return highByte ? (v >> 8) & 0xff : v & 0xff;
    case 2: return v & 0xffff;
    case 4: return v & 0xffffffffull;
    default: return v;
  }
}

// Writes as the processor does: 8-bit and 16-bit writes keep the other bits. Putting 0x12 into ah
// when rax is 0x11223344 gives 0x11221244.
void WriteReg(ucontext_t *uc, int reg, int width, bool highByte, uint64_t value) {
  unsigned long long &r = Greg(uc, reg);
  switch (width) {
    case 1:
      if (highByte)
        r = (r & ~0xff00ull) | ((value & 0xff) << 8);
      else
        r = (r & ~0xffull) | (value & 0xff);
      break;
    case 2: r = (r & ~0xffffull) | (value & 0xffff); break;
    case 4: r = value & 0xffffffffull; break;  // a 32-bit write clears the upper half
    default: r = value; break;
  }
}

// Extends to 64 bits: 0x80 from width 1 becomes 0xFFFFFFFFFFFFFF80. WriteReg later cuts this to
// the destination width.
uint64_t SignExtend(uint64_t v, int fromWidth) {
  switch (fromWidth) {
    case 1: return uint64_t(int64_t(int8_t(v)));
    case 2: return uint64_t(int64_t(int16_t(v)));
    case 4: return uint64_t(int64_t(int32_t(v)));
    default: return v;
  }
}

// Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
uint64_t Truncate(uint64_t v, int width) { return width >= 8 ? v : v & ((1ull << (8 * width)) - 1); }

// ---- Carrying out ------------------------------------------------------------------------------

[[noreturn]] void Fatal(const char *reason, uint64_t rip, uint64_t address) {
  // A handler may leave by a jump or an exception. If it returns, the abort keeps the promise of
  // noreturn.
  gFatal.load()(reason, rip, address);
  std::abort();
}

bool IsNativeTimeStamp(const uint8_t *p) {
  // rdtsc is 0f 31 and rdtscp is 0f 01 f9. The third byte is read only after the first two match.
  return (p[0] == 0x0f && p[1] == 0x31) || (p[0] == 0x0f && p[1] == 0x01 && p[2] == 0xf9);
}

// cli of an interrupt-state save: `pushfq; pop reg; cli`. The flags were read natively (IF is
// always set in user mode); give the popped register the emulated interrupt flag instead.
int SavedFlagsRegister(const uint8_t *cli, const ImageRange &img) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(cli);
  // Bytes 9c 58 before the cli are pushfq and pop rax, giving register 0. The distance from the
  // start of the image is tested first, so nothing before it is read.
  if (at >= img.begin.load() + 2 && cli[-2] == 0x9c && cli[-1] >= 0x58 && cli[-1] <= 0x5f) return cli[-1] - 0x58;
  // r8 to r15 need the prefix 41: 9c 41 5f ends in pop r15 and gives 8 + 7 = 15.
  if (at >= img.begin.load() + 3 && cli[-3] == 0x9c && cli[-2] == 0x41 && cli[-1] >= 0x58 && cli[-1] <= 0x5f)
    return 8 + cli[-1] - 0x58;
  return -1;
}

void CarryOutPrivileged(ucontext_t *uc, const HOST_HARDWARE_BUS *bus, const ImageRange &img, const uint8_t *code,
                        const Privileged &ins) {
  unsigned long long &rip = reinterpret_cast<unsigned long long &>(uc->uc_mcontext.gregs[REG_RIP]);
  switch (ins.kind) {
    case Privileged::In: {
      const uint16_t port = ins.portInDx ? uint16_t(Greg(uc, 2)) : ins.portImmediate;
      // A 32-bit result clears the upper half of rax, while 8 and 16 bits leave the rest of it
      // alone.
      WriteReg(uc, 0, ins.width, false, Truncate(bus->IoRead(port, ins.width), ins.width));
      tCounters.portIo++;
      break;
    }
    case Privileged::Out: {
      const uint16_t port = ins.portInDx ? uint16_t(Greg(uc, 2)) : ins.portImmediate;
      bus->IoWrite(port, ins.width, ReadReg(uc, 0, ins.width, false));
      tCounters.portIo++;
      break;
    }
    case Privileged::ReadMsr: {
      // The register index is in ecx. The result is split over edx and eax, and both assignments
      // clear the upper halves as the instruction does.
      const uint64_t v = bus->MsrRead(uint32_t(Greg(uc, 1)));
      Greg(uc, 0) = v & 0xffffffffull;
      Greg(uc, 2) = v >> 32;
      tCounters.msr++;
      break;
    }
    case Privileged::WriteMsr:
      // The shift drops the upper half of rdx and the mask that of rax, so stale high bits do not
      // reach the bus.
      bus->MsrWrite(uint32_t(Greg(uc, 1)), (Greg(uc, 2) << 32) | (Greg(uc, 0) & 0xffffffffull));
      tCounters.msr++;
      break;
    case Privileged::ReadTsc:
    case Privileged::ReadTscp: {
      const uint64_t v = bus->TimeStampCounter();
      Greg(uc, 0) = v & 0xffffffffull;
      Greg(uc, 2) = v >> 32;
      if (ins.kind == Privileged::ReadTscp) Greg(uc, 1) = 0;  // processor id (TSC_AUX)
      tCounters.timeStamp++;
      break;
    }
    case Privileged::Cli: {
      // The next byte is looked at only if it still lies in the image.
      if (static_cast<size_t>(rip + 1 - img.begin.load()) < img.end - img.begin.load() && code[1] == 0xf4) {
        // cli; hlt: the processor stops for good.
        tCounters.halt++;
        // Halt is expected to leave by ending the run, so coming back from it is fatal.
        bus->Halt();
        Fatal("the hardware bus returned from Halt", rip, 0);
      }
      const BOOLEAN wereEnabled = bus->InterruptsSaveAndDisable();
      const int reg = SavedFlagsRegister(code, img);
      // Code that later tests the saved flags must see the emulated state. Saved flags of 0x246
      // become 0x046 if interrupts were off on the bus.
      if (reg >= 0) Greg(uc, reg) = wereEnabled ? (Greg(uc, reg) | kInterruptFlag) : (Greg(uc, reg) & ~kInterruptFlag);
      tCounters.interruptFlag++;
      break;
    }
    case Privileged::Sti:
      bus->InterruptsRestore(TRUE);
      tCounters.interruptFlag++;
      break;
    case Privileged::Hlt:
      tCounters.halt++;
      bus->Halt();
      Fatal("the hardware bus returned from Halt", rip, 0);
    case Privileged::Wbinvd:
      bus->CacheWriteBackInvalidate();
      tCounters.cacheFlush++;
      break;
  }
  // Steps past the instruction. Without this, returning from the handler would run it and trap
  // again.
  rip += ins.length;
}

void CarryOutMemoryMove(ucontext_t *uc, const HOST_HARDWARE_BUS *bus, uint64_t address, const MemoryMove &mv) {
  switch (mv.kind) {
    case MemoryMove::Load:
    case MemoryMove::LoadZeroExtend:
    case MemoryMove::LoadSignExtend: {
      // Cut to the access width first, so that high bits from the bus reach neither the sign
      // extension nor the register.
      uint64_t v = Truncate(bus->MmioRead(address, mv.width), mv.width);
      if (mv.kind == MemoryMove::LoadSignExtend) v = SignExtend(v, mv.width);
      // A sign-extended byte 0x80 going to a 32-bit register leaves 0xFFFFFF80 there with the
      // upper half clear, since destWidth and not the access width decides.
      WriteReg(uc, mv.reg, mv.destWidth, mv.highByte, v);
      break;
    }
    case MemoryMove::Store:
      bus->MmioWrite(address, mv.width, ReadReg(uc, mv.reg, mv.width, mv.highByte));
      break;
    case MemoryMove::StoreImmediate:
      // The decoder may have extended the immediate to 64 bits, so it is cut back to what the
      // store writes.
      bus->MmioWrite(address, mv.width, Truncate(mv.immediate, mv.width));
      break;
  }
  tCounters.mmio++;
  reinterpret_cast<unsigned long long &>(uc->uc_mcontext.gregs[REG_RIP]) += mv.length;
}

// ---- Signal handling ---------------------------------------------------------------------------

struct sigaction gPrevious[3];
// The order matches gPrevious: both are indexed with the same i when installing and when passing
// on.
constexpr int kSignals[3] = {SIGSEGV, SIGILL, SIGTRAP};
std::once_flag gInstallOnce;

// Gives a signal that is not ours to the handler that was installed before, called in the form its
// flags ask for.
void PassOn(int sig, siginfo_t *info, void *context) {
  for (int i = 0; i < 3; i++) {
    if (kSignals[i] != sig) continue;
    const struct sigaction &prev = gPrevious[i];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
    // An ignored trap can simply be dropped, since execution goes on after it. Ignoring a fault
    // would repeat it forever, so the other two signals fall through to the default action.
    if (prev.sa_handler == SIG_IGN && sig == SIGTRAP) return;
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);
      return;
    }
  }
  // Default action: restore it. A fault re-executes the instruction and faults again (with its
  // own details); a trap is reported after its instruction, so it is raised again here.
  signal(sig, SIG_DFL);
  if (sig == SIGTRAP) raise(sig);
}

void OnSignal(int sig, siginfo_t *info, void *context) {
  ucontext_t *uc = static_cast<ucontext_t *>(context);
  const uintptr_t rip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  // The bus and prctl may change errno, and the interrupted code must not notice, so each path
  // that resumes it puts the value back.
  const int savedErrno = errno;

  if (sig == SIGTRAP) {
    if (tSteppingNativeTsc) {
      // The native rdtsc of host code has run: trap the counter again.
      tSteppingNativeTsc = false;
      prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
      // The saved flags still carry the trap flag; left set, it would trap after each further
      // instruction.
      uc->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(kTrapFlag);
      errno = savedErrno;
      return;
    }
    PassOn(sig, info, context);
    return;
  }

  const ImageRange *img = ImageAt(rip);
  if (img == nullptr) {
    // Host code: only its rdtsc is ours to fix, by running it natively for one instruction.
    if (sig == SIGSEGV && tTscTrapping && uc->uc_mcontext.gregs[REG_TRAPNO] == 13 &&
        IsNativeTimeStamp(reinterpret_cast<const uint8_t *>(rip))) {
      prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
      tSteppingNativeTsc = true;
      uc->uc_mcontext.gregs[REG_EFL] |= static_cast<greg_t>(kTrapFlag);
      errno = savedErrno;
      return;
    }
    PassOn(sig, info, context);
    return;
  }

  const uint8_t *code = reinterpret_cast<const uint8_t *>(rip);
  // ImageAt guarantees rip < end, so at least one byte is available. The decoders must not read
  // beyond this count.
  const size_t avail = img->end - rip;
  // The image's own bus (bound when it was started); else the one bound to this thread.
  const HOST_HARDWARE_BUS *bus = img->bus.load(std::memory_order_relaxed);
  if (bus == nullptr) bus = tBus;
  // For a page fault this is the address accessed, so the decoder never has to compute an
  // effective address from registers; it needs only the length, the width and the register.
  const uint64_t faultAddress = reinterpret_cast<uint64_t>(info->si_addr);
  if (sig == SIGILL) {
    const uint32_t offset = static_cast<uint32_t>(rip - img->begin.load());
    // Matches ud2 (0f 0b) only at a listed offset; any other ud2 is a real undefined instruction.
    // The search needs the sorted order that RegisterImage sets up.
    if (avail >= 2 && code[0] == 0x0f && code[1] == 0x0b &&
        std::binary_search(img->pauseSites.begin(), img->pauseSites.end(), offset)) {
      if (bus == nullptr) Fatal("pause with no hardware bus bound", rip, 0);
      bus->Pause();
      tCounters.pause++;
      // Skips the two bytes of ud2. At a site found by FindPauseSites the next byte is the ret of
      // the function.
      uc->uc_mcontext.gregs[REG_RIP] += 2;
      errno = savedErrno;
      return;
    }
    Fatal("undefined instruction", rip, 0);
  }
  if (sig != SIGSEGV) {
    PassOn(sig, info, context);
    return;
  }
  if (bus == nullptr) Fatal("hardware access with no hardware bus bound", rip, faultAddress);
  const greg_t trapno = uc->uc_mcontext.gregs[REG_TRAPNO];
  // Trap 14 is a page fault, so this is a memory access; the other faults are tried as privileged
  // instructions further down.
  if (trapno == 14) {
    MemoryMove mv;
    // Decoding comes before the window test, which needs the width of the access.
    if (!DecodeMemoryMove(code, avail, mv)) Fatal("memory access by an instruction the MMIO trap cannot carry out", rip, faultAddress);
    if (!emu::mmio::InWindow(faultAddress, mv.width)) {
      const emu::mmio::Window *w = emu::mmio::WindowAt(faultAddress);
      Fatal(w ? "access to an MMIO window that could not be reserved in this process"
              : "access to unmapped or protected memory",
            rip, faultAddress);
    }
    CarryOutMemoryMove(uc, bus, faultAddress, mv);
    errno = savedErrno;
    return;
  }
  Privileged ins;
  if (!DecodePrivileged(code, avail, ins)) Fatal("general protection fault", rip, faultAddress);
  CarryOutPrivileged(uc, bus, *img, code, ins);
  errno = savedErrno;
}

void InstallHandlers() {
  // Signal handlers belong to the whole process, so they are installed once. A second pass would
  // store OnSignal as its own predecessor, and PassOn would call it without end.
  std::call_once(gInstallOnce, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnSignal;
    // SA_NODEFER: the bus may end the run (halt, reset, hand-off) by jumping out of the handler;
    // the signals must stay unblocked for the next run.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; i++) sigaction(kSignals[i], &sa, &gPrevious[i]);
  });
}

// ---- Decoding helpers --------------------------------------------------------------------------

struct Prefixes {
  // Bytes consumed, which is also the offset of the opcode.
  size_t count = 0;
  bool operandSize = false;  // 66
  bool addressSize = false;  // 67
  uint8_t rex = 0;           // 0 when absent
};

// Reads legacy prefixes then an optional REX byte.
bool ReadPrefixes(const uint8_t *code, size_t avail, Prefixes &p) {
  size_t i = 0;
  // An instruction has at most 15 bytes, so 14 prefixes leave one for the opcode. Segment
  // overrides are skipped without effect, since the address comes from the fault. Lock and rep
  // prefixes are not taken, so the decoders see them as opcodes and refuse them.
  for (; i < avail && i < 14; i++) {
    const uint8_t b = code[i];
    if (b == 0x66)
      p.operandSize = true;
    else if (b == 0x67)
      p.addressSize = true;
    else if (b == 0x2e || b == 0x36 || b == 0x3e || b == 0x26 || b == 0x64 || b == 0x65)
      continue;
    else
      break;
  }
  // A REX byte counts only directly before the opcode, so it is looked for after the loop.
  if (i < avail && (code[i] & 0xf0) == 0x40) {
    p.rex = code[i];
    i++;
  }
  p.count = i;
  return i < avail;
}

// Length of a ModRM memory operand (ModRM, SIB, displacement) at code[0..avail); 0 when it is a
// register operand or cut short.
size_t MemoryOperandLength(const uint8_t *code, size_t avail) {
  if (avail < 1) return 0;
  const uint8_t modrm = code[0];
  const uint8_t mod = modrm >> 6, rm = modrm & 7;
  // Mode 3 names a register, which cannot cause an MMIO access.
  if (mod == 3) return 0;
  size_t len = 1;
  // rm 4 means that a SIB byte follows. ModRM 0x44 has mode 1 and rm 4, so it takes a SIB byte and
  // an 8-bit displacement, 3 bytes in all.
  if (rm == 4) {
    if (avail < 2) return 0;
    const uint8_t sib = code[1];
    len++;
    // Mode 0 with SIB base 5 has no base register and carries a 32-bit displacement instead.
    if (mod == 0 && (sib & 7) == 5) len += 4;
  } else if (mod == 0 && rm == 5) {
    len += 4;  // RIP-relative
  }
  if (mod == 1) len += 1;
  if (mod == 2) len += 4;
  return len <= avail ? len : 0;
}

}  // namespace

// ---- Public interface --------------------------------------------------------------------------

namespace {
void SetTscTrapping(bool trap) {
  // Saves a system call when nothing changes. The setting applies to the calling thread only.
  if (trap == tTscTrapping) return;
  prctl(PR_SET_TSC, trap ? PR_TSC_SIGSEGV : PR_TSC_ENABLE, 0, 0, 0);
  tTscTrapping = trap;
}

bool AnyImageRegistered() {
  for (const ImageRange &r : gImages)
    if (r.begin.load() != 0) return true;
  return false;
}
}  // namespace

void BindBus(const HOST_HARDWARE_BUS *bus) {
  InstallHandlers();
  tBus = bus;
  // Unbinding keeps the trap on while an image is registered, because images can carry a bus of
  // their own.
  SetTscTrapping(bus != nullptr || AnyImageRegistered());
}

// Any address inside the image will do. Returns false if no registered image holds it.
bool AttachImageBus(const void *address, const HOST_HARDWARE_BUS *bus) {
  InstallHandlers();
  ImageRange *img = ImageAt(reinterpret_cast<uintptr_t>(address));
  if (img == nullptr) return false;
  img->bus.store(bus);
  // Turns trapping on for the calling thread only. Attaching null leaves the setting as it is.
  if (bus != nullptr) SetTscTrapping(true);
  return true;
}

const HOST_HARDWARE_BUS *ImageBus(const void *address) {
  const ImageRange *img = ImageAt(reinterpret_cast<uintptr_t>(address));
  return img ? img->bus.load() : nullptr;
}

const HOST_HARDWARE_BUS *BoundBus() { return tBus; }

void RegisterImage(const void *begin, size_t size, const std::vector<uint32_t> &pauseSites) {
  InstallHandlers();
  // Keeps two threads from claiming the same free slot.
  std::lock_guard<std::mutex> lock(gImagesLock);
  for (ImageRange &r : gImages) {
    if (r.begin.load() != 0) continue;
    r.end = reinterpret_cast<uintptr_t>(begin) + size;
    r.pauseSites = pauseSites;
    // OnSignal looks the offsets up by binary search, and the caller may give them in any order.
    std::sort(r.pauseSites.begin(), r.pauseSites.end());
    // Stored last with release order. A handler that sees this address is then sure to see the end
    // and the sites written above. Registering does not turn on time-stamp trapping; BindBus and
    // AttachImageBus do.
    r.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
    return;
  }
  // More live images than slots: their hardware access would not be carried out.
  Fatal("too many firmware images registered", 0, reinterpret_cast<uint64_t>(begin));
}

void UnregisterImage(const void *begin) {
  std::lock_guard<std::mutex> lock(gImagesLock);
  for (ImageRange &r : gImages) {
    if (r.begin.load() != reinterpret_cast<uintptr_t>(begin)) continue;
    // Cleared before the other fields, so that new lookups stop matching the slot before its
    // contents are reset.
    r.begin.store(0, std::memory_order_release);
    r.end = 0;
    r.pauseSites.clear();
    r.bus.store(nullptr);
  }
  // With no image left and no bus bound, this thread's counter reads are native again.
  if (tBus == nullptr && !AnyImageRegistered()) SetTscTrapping(false);
}

bool InRegisteredImage(const void *address) { return ImageAt(reinterpret_cast<uintptr_t>(address)) != nullptr; }

// Null puts the default handler back.
void SetFatalFaultHandler(FatalFaultHandler handler) { gFatal.store(handler ? handler : DefaultFatal); }

// A copy of the calling thread's counts; traps taken on other threads are not in it.
TrapCounters Counters() { return tCounters; }

// Decodes a mov between memory and a register or immediate. On failure it returns false and leaves
// `out` untouched, since the result is built in a local first.
bool DecodeMemoryMove(const uint8_t *code, size_t avail, MemoryMove &out) {
  Prefixes p;
  if (code == nullptr || !ReadPrefixes(code, avail, p)) return false;
  const bool rexW = p.rex & 0x8, rexR = p.rex & 0x4;
  // REX.W wins over the 66 prefix when both are present.
  const uint8_t opWidth = rexW ? 8 : (p.operandSize ? 2 : 4);
  size_t i = p.count;
  MemoryMove mv;
  uint8_t op = code[i++];
  bool twoByte = false;
  if (op == 0x0f) {
    if (i >= avail) return false;
    op = code[i++];
    twoByte = true;
  }
  if (!twoByte && op >= 0xa0 && op <= 0xa3) {
    // mov al/eax/rax <-> [moffs]: a 64-bit absolute address (32-bit with 67).
    const size_t offBytes = p.addressSize ? 4 : 8;
    if (i + offBytes > avail) return false;
    // a0 and a1 load, a2 and a3 store. The lowest opcode bit chooses between one byte and the full
    // operand width.
    mv.kind = (op <= 0xa1) ? MemoryMove::Load : MemoryMove::Store;
    mv.width = (op & 1) ? opWidth : 1;
    mv.destWidth = mv.width;
    mv.reg = 0;
    mv.length = static_cast<uint8_t>(i + offBytes);
    out = mv;
    return true;
  }
  if (i >= avail) return false;
  const uint8_t modrm = code[i];
  // REX.R supplies the fourth bit of the register number: 44 8b 00 loads r8d, where the field
  // alone would say eax.
  const uint8_t regField = static_cast<uint8_t>(((modrm >> 3) & 7) | (rexR ? 8 : 0));
  const size_t memLen = MemoryOperandLength(code + i, avail - i);
  if (memLen == 0) return false;
  size_t end = i + memLen;
  mv.reg = regField;
  // Without REX, byte registers 4 to 7 are ah, ch, dh and bh, the high bytes of registers 0 to 3;
  // with any REX byte they are spl, bpl, sil and dil. So 88 20 stores ah: field 4 becomes register
  // 0 with highByte set.
  auto byteReg = [&] { mv.highByte = p.rex == 0 && regField >= 4 && regField <= 7; if (mv.highByte) mv.reg = regField - 4; };
  if (!twoByte) {
    switch (op) {
      case 0x88: mv.kind = MemoryMove::Store; mv.width = 1; byteReg(); break;
      case 0x89: mv.kind = MemoryMove::Store; mv.width = opWidth; break;
      case 0x8a: mv.kind = MemoryMove::Load; mv.width = 1; mv.destWidth = 1; byteReg(); break;
      case 0x8b: mv.kind = MemoryMove::Load; mv.width = opWidth; mv.destWidth = opWidth; break;
      case 0x63:  // movsxd
        // Only with REX.W does this opcode widen 32 bits to 64. Otherwise it is a plain load.
        mv.kind = rexW ? MemoryMove::LoadSignExtend : MemoryMove::Load;
        mv.width = rexW ? 4 : opWidth;
        mv.destWidth = opWidth;
        break;
      case 0xc6:
      case 0xc7: {
        // In these opcodes the register field extends the opcode, and only 0 means mov.
        if (((modrm >> 3) & 7) != 0) return false;
        mv.kind = MemoryMove::StoreImmediate;
        mv.width = op == 0xc6 ? 1 : opWidth;
        // A 64-bit store still carries a 4-byte immediate, which is sign-extended: 48 c7 00 ff ff
        // ff ff stores eight bytes of ff.
        const size_t immBytes = op == 0xc6 ? 1 : (opWidth == 2 ? 2 : 4);
        if (end + immBytes > avail) return false;
        uint64_t imm = 0;
        std::memcpy(&imm, code + end, immBytes);
        mv.immediate = immBytes == 4 ? SignExtend(imm, 4) : imm;
        mv.reg = 0;
        end += immBytes;
        break;
      }
      default: return false;
    }
  } else {
    switch (op) {
      // For the extending loads, width is what is read from the bus. The destination width is set
      // after the switch, so 0f b6 01 reads one byte and writes all of eax.
      case 0xb6: mv.kind = MemoryMove::LoadZeroExtend; mv.width = 1; break;
      case 0xb7: mv.kind = MemoryMove::LoadZeroExtend; mv.width = 2; break;
      case 0xbe: mv.kind = MemoryMove::LoadSignExtend; mv.width = 1; break;
      case 0xbf: mv.kind = MemoryMove::LoadSignExtend; mv.width = 2; break;
      default: return false;
    }
    mv.destWidth = opWidth;
  }
  mv.length = static_cast<uint8_t>(end);
  out = mv;
  return true;
}

// Decodes the instructions that CarryOutPrivileged knows. As in DecodeMemoryMove, `out` is written
// only on success.
bool DecodePrivileged(const uint8_t *code, size_t avail, Privileged &out) {
  Prefixes p;
  if (code == nullptr || !ReadPrefixes(code, avail, p)) return false;
  size_t i = p.count;
  Privileged ins;
  const uint8_t op = code[i++];
  // Port access has no 64-bit form, so REX.W plays no part here.
  const uint8_t ioWidth = p.operandSize ? 2 : 4;
  switch (op) {
    case 0xe4: case 0xe5: case 0xe6: case 0xe7:
      if (i >= avail) return false;
      ins.kind = op <= 0xe5 ? Privileged::In : Privileged::Out;
      // The lowest opcode bit picks the width: e4 80 reads one byte from port 0x80, and e5 80
      // reads four, or two after a 66 prefix.
      ins.width = (op & 1) ? ioWidth : 1;
      ins.portImmediate = code[i++];
      break;
    case 0xec: case 0xed: case 0xee: case 0xef:
      ins.kind = op <= 0xed ? Privileged::In : Privileged::Out;
      ins.width = (op & 1) ? ioWidth : 1;
      // These forms have no port byte. The port is taken from dx when the access is carried out.
      ins.portInDx = true;
      break;
    case 0xfa: ins.kind = Privileged::Cli; break;
    case 0xfb: ins.kind = Privileged::Sti; break;
    case 0xf4: ins.kind = Privileged::Hlt; break;
    case 0x0f: {
      if (i >= avail) return false;
      const uint8_t op2 = code[i++];
      if (op2 == 0x30) ins.kind = Privileged::WriteMsr;
      else if (op2 == 0x32) ins.kind = Privileged::ReadMsr;
      else if (op2 == 0x31) ins.kind = Privileged::ReadTsc;
      else if (op2 == 0x09) ins.kind = Privileged::Wbinvd;
      else if (op2 == 0x01 && i < avail && code[i] == 0xf9) { ins.kind = Privileged::ReadTscp; i++; }
      else return false;
      break;
    }
    default: return false;
  }
  ins.length = static_cast<uint8_t>(i);
  out = ins;
  return true;
}

// Finds functions made of just pause and ret (f3 90 c3) that a direct call or jump leads to, and
// returns their offsets sorted and without duplicates.
std::vector<uint32_t> FindPauseSites(const uint8_t *code, size_t size) {
  std::vector<uint32_t> sites;
  if (code == nullptr || size < 3) return sites;
  auto isPauseFunction = [&](int64_t t) {
    // The bounds come before the reads. They also turn away the -1 that stands for no branch at
    // this offset.
    return t >= 0 && static_cast<uint64_t>(t) + 3 <= size && code[t] == 0xf3 && code[t + 1] == 0x90 && code[t + 2] == 0xc3;
  };
  // Tries every byte offset, not only instruction boundaries, so a byte inside other code or data
  // can look like a branch. Such a hit counts only if its target holds the full three-byte
  // pattern.
  for (size_t i = 0; i + 2 <= size; i++) {
    int64_t target = -1;
    if ((code[i] == 0xe8 || code[i] == 0xe9) && i + 5 <= size) {
      int32_t rel;
      std::memcpy(&rel, code + i + 1, 4);
      // Displacements count from the end of the instruction: e8 at 0x10 with displacement 0x0B
      // leads to 0x10 + 5 + 0x0B = 0x20.
      target = static_cast<int64_t>(i) + 5 + rel;
    } else if (code[i] == 0xeb) {
      target = static_cast<int64_t>(i) + 2 + static_cast<int8_t>(code[i + 1]);
    }
    if (isPauseFunction(target)) sites.push_back(static_cast<uint32_t>(target));
  }
  std::sort(sites.begin(), sites.end());
  // A function with several callers is found once for each, and unique removes only neighbours,
  // hence the sort before it.
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return sites;
}

}  // namespace emu::cpu

#include "emulator/host/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EMU_ASAN 1
#endif
#endif

#if defined(EMU_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace emu {

struct FiberStack::Frame {
  ucontext_t caller;
  ucontext_t self;
  void *stack = nullptr;
  size_t stackSize = 0;
  Body body = nullptr;
  void *arg = nullptr;
  bool returned = false;
  FiberStack *owner = nullptr;
  // Sanitizer bookkeeping: the stack of the code that called Run.
  void *callerFakeStack = nullptr;
  const void *callerBottom = nullptr;
  size_t callerSize = 0;
};

namespace {
void StartSwitch(void **fakeStackSave, const void *bottom, size_t size) {
#if defined(EMU_ASAN)
  __sanitizer_start_switch_fiber(fakeStackSave, bottom, size);
#else
  (void)fakeStackSave, (void)bottom, (void)size;
#endif
}
void FinishSwitch(void *fakeStackSave, const void **bottomOld, size_t *sizeOld) {
#if defined(EMU_ASAN)
  __sanitizer_finish_switch_fiber(fakeStackSave, bottomOld, sizeOld);
#else
  (void)fakeStackSave, (void)bottomOld, (void)sizeOld;
#endif
}
void ReleaseStack(void *stack, size_t size) {
#if defined(EMU_ASAN)
  // Abandoned frames leave their red zones poisoned; clear them before the memory goes back.
  __asan_unpoison_memory_region(stack, size);
#endif
  munmap(stack, size);
}
}  // namespace

FiberStack::~FiberStack() {
  // Only reachable with frames left when a stack was abandoned and never resumed (not possible
  // through Leave, which always resumes a Run); release whatever remains.
  for (Frame *f : frames_) {
    if (f->stack) ReleaseStack(f->stack, f->stackSize);
  }
}

void FiberStack::Trampoline(unsigned hi, unsigned lo) {
  Frame *f = reinterpret_cast<Frame *>((static_cast<uintptr_t>(hi) << 32) | lo);
  FinishSwitch(nullptr, &f->callerBottom, &f->callerSize);
  f->body(f->arg);
  f->returned = true;
  f->owner->Leave(f->owner->frames_.size() - 1);
}

bool FiberStack::Run(Body body, void *arg, size_t stackSize, size_t *level) {
  Frame frame;
  frame.body = body;
  frame.arg = arg;
  frame.owner = this;
  frame.stackSize = (stackSize + 0xFFFF) & ~size_t{0xFFFF};
  frame.stack = mmap(nullptr, frame.stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (frame.stack == MAP_FAILED) {
    std::fprintf(stderr, "emulator: cannot map a firmware stack of %zu bytes\n", frame.stackSize);
    std::abort();
  }
  getcontext(&frame.self);
  frame.self.uc_stack.ss_sp = frame.stack;
  frame.self.uc_stack.ss_size = frame.stackSize;
  frame.self.uc_link = nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(&frame);
  makecontext(&frame.self, reinterpret_cast<void (*)()>(&Trampoline), 2, static_cast<unsigned>(p >> 32),
              static_cast<unsigned>(p & 0xFFFFFFFFu));
  size_t myLevel = frames_.size();
  if (level) *level = myLevel;
  frames_.push_back(&frame);

  StartSwitch(&frame.callerFakeStack, frame.stack, frame.stackSize);
  swapcontext(&frame.caller, &frame.self);
  // Back here through Leave(myLevel): the frames above were abandoned with their stacks.
  FinishSwitch(frame.callerFakeStack, nullptr, nullptr);
  while (frames_.size() > myLevel) {
    Frame *f = frames_.back();
    frames_.pop_back();
    ReleaseStack(f->stack, f->stackSize);
    f->stack = nullptr;
  }
  return frame.returned;
}

std::vector<FiberStack::Range> FiberStack::LiveRanges(uintptr_t innermostSp) const {
  std::vector<Range> out;
  for (size_t i = 0; i < frames_.size(); i++) {
    const auto bottom = reinterpret_cast<uintptr_t>(frames_[i]->stack), top = bottom + frames_[i]->stackSize;
    // A stack that entered another saved its stack pointer in the inner frame's caller context.
    uintptr_t sp = i + 1 < frames_.size() ? static_cast<uintptr_t>(frames_[i + 1]->caller.uc_mcontext.gregs[REG_RSP])
                                          : innermostSp;
    if (sp < bottom || sp > top) sp = bottom;  // not on this stack: take all of it
    out.push_back({sp, top});
  }
  return out;
}

void FiberStack::Leave(size_t level) {
  if (level >= frames_.size()) {
    std::fprintf(stderr, "emulator: Leave(%zu) with %zu firmware stacks active\n", level, frames_.size());
    std::abort();
  }
  Frame *target = frames_[level];
  // The stack we are on dies here; its fake frames (if any) go with it.
  StartSwitch(nullptr, target->callerBottom, target->callerSize);
  setcontext(&target->caller);
  std::abort();  // setcontext does not return
}

}  // namespace emu

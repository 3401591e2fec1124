// Firmware code runs on stacks of its own. A run, and every started image, gets a fresh stack;
// ending the run (reset, halt, OS hand-off) or Exit() from an image switches straight back to
// the code that entered that stack and abandons everything above it, without unwinding through
// firmware frames (which carry no unwind data). The address sanitizer is told of every switch.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

class FiberStack {
 public:
  FiberStack() = default;
  FiberStack(const FiberStack &) = delete;
  FiberStack &operator=(const FiberStack &) = delete;
  ~FiberStack();

  using Body = void (*)(void *arg);

  // Runs body(arg) on a new stack. Returns true when body returned normally, false when code on
  // that stack (or on a stack entered from it) called Leave() with the returned level.
  // `level` receives the nesting level of the new stack (0 for the outermost).
  bool Run(Body body, void *arg, size_t stackSize, size_t *level = nullptr);

  // Switches back to the caller of Run() of the stack at `level`, abandoning that stack and every
  // stack entered from it. Does not return. Only valid while that level is active.
  [[noreturn]] void Leave(size_t level);

  // The part of every active stack that holds live frames, from its stack pointer to its top; the
  // innermost from `innermostSp` (an address in the caller's own frame). Valid until the next
  // switch.
  struct Range {
    uintptr_t start, end;
  };
  std::vector<Range> LiveRanges(uintptr_t innermostSp) const;

  // Nesting depth: 0 when no firmware stack is active.
  size_t Depth() const { return frames_.size(); }
  // True when the calling code runs on one of this object's stacks.
  bool Active() const { return !frames_.empty(); }

 private:
  struct Frame;
  static void Trampoline(unsigned hi, unsigned lo);
  std::vector<Frame *> frames_;
};

}  // namespace emu

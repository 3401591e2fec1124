// The record of a run: every boot service, runtime service and DXE service call made by firmware
// (service, arguments, result), every variable change, the dispatcher's actions and the
// emulator's own diagnostics. Handles, events and buffers are written symbolically (H<n> by
// creation order, E<n>, pool#<n>), never as raw addresses, so that a run with shared objects and
// a run with firmware images give the same text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class TraceKind {
  kBootService,
  kRuntimeService,
  kDxeService,
  kProtocol,   // calls into the emulator's own protocols (status code, PCD, hardware bus)
  kVariable,   // a variable change (set, append, delete)
  kDispatch,   // the dispatcher loading and starting drivers, the BDS entry, the end of the run
  kDiagnostic  // misuse the emulator noticed (a TPL raised downwards, a stale handle...)
};

const char *TraceKindName(TraceKind kind);

struct TraceEntry {
  uint64_t seq = 0;
  TraceKind kind = TraceKind::kBootService;
  std::string service;  // "AllocatePool", "SetVariable", "Dispatch", ...
  std::string args;     // formatted arguments, symbolic
  std::string result;   // status name and outputs; empty while the call is still running
  uint32_t depth = 0;   // nesting of service calls (a notify function's calls are deeper)
  bool done = false;
  // The virtual clock when the call was made and when it returned (equal for an entry recorded
  // in one step), in ns; 0 without a clock.
  uint64_t startNs = 0;
  uint64_t endNs = 0;
};

class Trace {
 public:
  // Opens an entry and returns its index; Close() completes it.
  size_t Open(TraceKind kind, std::string service, std::string args);
  void Close(size_t index, std::string result);
  // A complete entry in one step.
  size_t Add(TraceKind kind, std::string service, std::string args, std::string result = {});

  const std::vector<TraceEntry> &Entries() const { return entries_; }
  size_t Count(const std::string &service) const;
  // Entries of one service in order.
  std::vector<const TraceEntry *> Calls(const std::string &service) const;
  // "<kind> <service>(<args>) = <result>" per call, indented by depth; a call that made calls
  // opens with "<kind> <service>(<args>) ..." before them and closes with its result after them.
  std::string Text() const;
  // The same lines, restricted to the kinds given (for comparing runs).
  std::string Text(const std::vector<TraceKind> &kinds) const;

  // The virtual clock the entries are timed by (the machine's; none in a bare trace).
  void SetClock(const uint64_t *nowNs) { clock_ = nowNs; }

  // Switches recording of service calls on or off (variable changes and diagnostics are always
  // recorded).
  void SetEnabled(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }
  // Forgets every entry (a harness that reuses one machine for many inputs keeps memory flat).
  void Clear() {
    entries_.clear();
    depth_ = 0;
  }

 private:
  std::vector<TraceEntry> entries_;
  uint32_t depth_ = 0;
  bool enabled_ = true;
  const uint64_t *clock_ = nullptr;
  uint64_t Now() const { return clock_ != nullptr ? *clock_ : 0; }
};

// Formatting helpers shared by the services.
std::string Hex(uint64_t v);
std::string StatusName(uint64_t status);
std::string GuidText(const void *guid);          // lower-case registry form
std::string GuidName(const void *guid);          // the declared name (gEfi...Guid) or GuidText
std::string Utf16ToUtf8(const char16_t *s, size_t maxChars = 4096);
std::string Utf16ToUtf8(const std::u16string &s);
std::u16string Utf8ToUtf16(const std::string &s);
std::string QuoteName(const char16_t *s);        // "Name" (or NULL)

}  // namespace emu

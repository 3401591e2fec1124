// Events, task priority levels, timers and the virtual clock (UEFI 2.10, 7.1).
//
// Signalled notify functions wait in one FIFO queue per TPL and run when the TPL drops below
// their level, highest level first. The virtual clock advances only when firmware spends time:
// Stall, WaitForEvent with nothing ready, and the small cost of each clock or port read.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

struct EventRec {
  static constexpr uint64_t kMagic = 0x544e455645554d45ull;  // "EMUEVENT"
  uint64_t magic = kMagic;
  size_t index = 0;  // creation order, from 1
  bool live = true;
  uint32_t type = 0;
  EFI_TPL notifyTpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void *context = nullptr;
  bool hasGroup = false;
  EFI_GUID group{};
  uint32_t signalCount = 0;
  bool queued = false;
  // Timer state, in 100 ns units of the virtual clock.
  bool timerArmed = false;
  uint64_t trigger = 0;
  uint64_t period = 0;
};

class Machine;

class Events {
 public:
  explicit Events(Machine &m) : m_(m) {}

  // Services.
  EFI_STATUS Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void *ctx, const EFI_GUID *group,
                    EFI_EVENT *out);
  EFI_STATUS Signal(EFI_EVENT e);
  EFI_STATUS Close(EFI_EVENT e);
  EFI_STATUS Check(EFI_EVENT e);
  EFI_STATUS Wait(UINTN n, EFI_EVENT *events, UINTN *index);
  EFI_STATUS SetTimer(EFI_EVENT e, EFI_TIMER_DELAY type, uint64_t trigger100ns);
  EFI_TPL Raise(EFI_TPL tpl);
  void Restore(EFI_TPL tpl);

  // Signals every live event of a group (End of DXE, Ready to Boot, ...), as SignalEvent on a
  // member would; usable from the machine API with no event of the group at hand.
  void SignalGroup(const EFI_GUID &group);

  EFI_TPL CurrentTpl() const { return tpl_; }
  bool InterruptsEnabled() const { return interrupts_; }
  void SetInterrupts(bool on);

  EventRec *Lookup(EFI_EVENT e) const;
  size_t IndexOf(const void *p) const;
  size_t LiveCount() const;

  // The virtual clock, in nanoseconds since the machine was built.
  uint64_t Now() const { return nowNs_; }
  const uint64_t *Clock() const { return &nowNs_; }  // the same, for readers that keep it
  // Spends virtual time; timers due by then fire (when interrupts are enabled and the TPL is
  // below TPL_HIGH_LEVEL), and their notify functions run if the TPL allows.
  void Advance(uint64_t ns);
  // The earliest armed timer, in ns of the clock (none when no timer is armed).
  std::optional<uint64_t> NextTimerNs() const;

  // The internal lock of the core's services: raises to `tpl` (never lowers) and, on release,
  // restores the caller's TPL, which runs whatever became pending.
  class Lock {
   public:
    Lock(Events &ev, EFI_TPL tpl) : ev_(ev), old_(ev.RaiseQuiet(tpl)) {}
    ~Lock() { ev_.RestoreQuiet(old_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    Events &ev_;
    EFI_TPL old_;
  };
  EFI_TPL RaiseQuiet(EFI_TPL tpl);
  void RestoreQuiet(EFI_TPL tpl);

 private:
  void Queue(EventRec *e);     // under the lock
  void SignalOne(EventRec *e);  // under the lock
  void DispatchAbove(EFI_TPL tpl);
  void FireTimers();

  Machine &m_;
  std::vector<std::unique_ptr<EventRec>> events_;
  std::unordered_map<const void *, EventRec *> byAddress_;
  std::array<std::deque<EventRec *>, 32> queues_;
  uint32_t pending_ = 0;  // bit n: queue n is not empty
  EFI_TPL tpl_ = TPL_APPLICATION;
  bool interrupts_ = true;
  uint64_t nowNs_ = 0;
};

}  // namespace emu

/*
 * Emulates UEFI events, timers and task priority levels on a virtual clock. Signalling an event
 * only marks it and puts its notify function in the queue of its level; DispatchAbove runs the
 * queued functions when the level drops. Time moves only in Advance, which Stall and Wait call and
 * which steps through timer expiries, fires them and ends the run when the watchdog expires. The
 * level, the interrupt flag, the pending bits and the clock are shared by all of this, and a
 * notify function may re-enter nearly any of it, so state is settled before one is called. The Bs
 * functions wrap these methods as boot services.
 */
#include "emulator/core/events.h"

#include <algorithm>

#include "emulator/core/services_internal.h"

namespace emu {

namespace {
// Create compares the type with this list as a whole, so a combination of individually valid bits
// is refused unless it is listed, such as wait and signal notification together.
constexpr uint32_t kValidTypes[] = {
    0,
    EVT_TIMER,
    EVT_NOTIFY_WAIT,
    EVT_NOTIFY_SIGNAL,
    EVT_TIMER | EVT_NOTIFY_WAIT,
    EVT_TIMER | EVT_NOTIFY_SIGNAL,
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
    EVT_RUNTIME,
    EVT_RUNTIME | EVT_NOTIFY_SIGNAL,
    EVT_RUNTIME | EVT_TIMER | EVT_NOTIFY_SIGNAL,
};

UEFI_GUID(gVirtualAddressChangeGroup, 0x13fa7698, 0xc831, 0x49c7, 0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96);

// v must not be 0, for which __builtin_clz is undefined. For 0x10100 it gives 16, the higher of
// the two set bits.
int HighBit(uint32_t v) { return 31 - __builtin_clz(v); }
}  // namespace

// Checks a handle by looking its address up and never dereferences an unknown one. Close keeps the
// record and clears `live`, so a closed event is still found in the map but yields null here.
EventRec *Events::Lookup(EFI_EVENT e) const {
  auto it = byAddress_.find(e);
  if (it == byAddress_.end()) return nullptr;
  return it->second->live ? it->second : nullptr;
}

size_t Events::IndexOf(const void *p) const {
  auto it = byAddress_.find(p);
  // Indexes start at 1, which leaves 0 free to mean that the address is no event. Closed events
  // still have theirs.
  return it == byAddress_.end() ? 0 : it->second->index;
}

size_t Events::LiveCount() const {
  size_t n = 0;
  for (const auto &e : events_) n += e->live;
  return n;
}

EFI_STATUS Events::Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void *ctx, const EFI_GUID *group,
                          EFI_EVENT *out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  bool ok = false;
  for (uint32_t t : kValidTypes) ok |= t == type;
  if (!ok) return EFI_INVALID_PARAMETER;
  // These two types imply a group of their own, so a caller may not name another.
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  // The two SIGNAL types contain the notify-signal bit, so they need a function and a level as
  // well. Events without a notify bit have both ignored.
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (fn == nullptr) return EFI_INVALID_PARAMETER;
    // The upper bound of 31 also keeps the shift by notifyTpl in Queue within 32 bits.
    if (tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  auto e = std::make_unique<EventRec>();
  e->index = events_.size() + 1;
  e->type = type;
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    e->notifyTpl = tpl;
    e->notify = fn;
    e->context = const_cast<void *>(ctx);
  }
  // With the group filled in, SignalGroup reaches these events by GUID like any other member.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    e->hasGroup = true;
    e->group = gEfiEventExitBootServicesGuid;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    e->hasGroup = true;
    e->group = gVirtualAddressChangeGroup;
  } else if (group != nullptr) {
    e->hasGroup = true;
    e->group = *group;
  }
  // The record's address is the handle firmware receives. It stays the same when events_ grows,
  // since only the owning pointer moves, and it is entered before the move empties e.
  byAddress_[e.get()] = e.get();
  events_.push_back(std::move(e));
  *out = events_.back().get();
  return EFI_SUCCESS;
}

// Adds the event to the queue of its level and sets that level's bit in pending_, which
// DispatchAbove reads to find work. `queued` ensures that an event is in a queue at most once.
void Events::Queue(EventRec *e) {
  if (e->queued) {
    // Already waiting: it keeps its place.
    return;
  }
  queues_[e->notifyTpl].push_back(e);
  e->queued = true;
  pending_ |= 1u << e->notifyTpl;
}

void Events::SignalOne(EventRec *e) {
  // The count acts as a flag: signalling an event that is already signalled does nothing.
  // DispatchAbove clears it for notify-signal events, Check for the others.
  if (e->signalCount == 0) {
    e->signalCount++;
    if (e->type & EVT_NOTIFY_SIGNAL) Queue(e);
  }
}

EFI_STATUS Events::Signal(EFI_EVENT ev) {
  EventRec *e = Lookup(ev);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  Lock lock(*this, TPL_HIGH_LEVEL);
  if (e->hasGroup) {
    EFI_GUID g = e->group;
    // Signals each live member, the event itself included, in order of creation. SignalOne only
    // queues, so no notify function can add to events_ during the loop.
    for (auto &o : events_)
      if (o->live && o->hasGroup && GuidEqual(o->group, g)) SignalOne(o.get());
  } else {
    SignalOne(e);
  }
  return EFI_SUCCESS;
}

void Events::SignalGroup(const EFI_GUID &group) {
  Lock lock(*this, TPL_HIGH_LEVEL);
  for (auto &o : events_)
    if (o->live && o->hasGroup && GuidEqual(o->group, group)) SignalOne(o.get());
}

EFI_STATUS Events::Close(EFI_EVENT ev) {
  EventRec *e = Lookup(ev);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  Lock lock(*this, TPL_HIGH_LEVEL);
  if (e->queued) {
    auto &q = queues_[e->notifyTpl];
    for (auto it = q.begin(); it != q.end(); ++it)
      if (*it == e) {
        q.erase(it);
        break;
      }
    // The bit must go with the last queued event, since DispatchAbove takes a set bit as a sign of
    // waiting work.
    if (q.empty()) pending_ &= ~(1u << e->notifyTpl);
    e->queued = false;
  }
  e->timerArmed = false;
  e->live = false;
  m_.Handles().RemoveRegistrationsOf(ev);
  return EFI_SUCCESS;
}

EFI_STATUS Events::Check(EFI_EVENT ev) {
  EventRec *e = Lookup(ev);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // Notify-signal events are reset when their function is dispatched, so they cannot be polled or
  // waited for.
  if (e->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (e->signalCount == 0 && (e->type & EVT_NOTIFY_WAIT)) {
    // The wait notify function gets its chance to signal the event.
    Lock lock(*this, TPL_HIGH_LEVEL);
    if (e->signalCount == 0) Queue(e);
  }
  if (!Lookup(ev)) return EFI_INVALID_PARAMETER;  // the notify function closed it
  Lock lock(*this, TPL_HIGH_LEVEL);
  if (e->signalCount) {
    // A successful check consumes the signal; a second one returns EFI_NOT_READY until the event
    // is signalled again.
    e->signalCount = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Events::Wait(UINTN n, EFI_EVENT *events, UINTN *index) {
  if (n == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  // Waiting is allowed only at the lowest level, where no queued notify function is held back.
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (;;) {
    for (UINTN i = 0; i < n; i++) {
      EFI_STATUS s = Check(events[i]);
      // The lowest ready index wins. An invalid event ends the wait as well, with its index stored
      // next to the error.
      if (s != EFI_NOT_READY) {
        *index = i;
        return s;
      }
    }
    // Nothing ready: let time pass up to the next timer, or let a device model act.
    std::optional<uint64_t> next = NextTimerNs();
    std::optional<uint64_t> dog = m_.WatchdogAt();
    // A timer due no later than the watchdog is taken first. With the clock at 2 ms and a timer at
    // 5 ms, time advances by 3 ms; an overdue timer advances it by 0, which still fires it.
    if (next && (!dog || *next <= *dog)) {
      Advance(*next > nowNs_ ? *next - nowNs_ : 0);
      continue;
    }
    // A true result means a hook did something, so the events are checked again before time jumps
    // to the watchdog.
    if (m_.RunIdleHooks()) continue;
    if (dog) {
      Advance(*dog > nowNs_ ? *dog - nowNs_ : 0);
      continue;
    }
    Outcome o;
    o.kind = OutcomeKind::kHang;
    o.detail = "WaitForEvent on " + std::to_string(n) + " event(s) that nothing can signal";
    m_.EndRun(std::move(o));
    return EFI_NOT_READY;  // only when no run is active
  }
}

EFI_STATUS Events::SetTimer(EFI_EVENT ev, EFI_TIMER_DELAY type, uint64_t trigger) {
  EventRec *e = Lookup(ev);
  if (e == nullptr || !(e->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  if (type > TimerRelative) return EFI_INVALID_PARAMETER;
  Lock lock(*this, TPL_HIGH_LEVEL);
  uint64_t now100 = nowNs_ / 100;
  // Setting a timer replaces its earlier setting, so it is disarmed first; cancelling needs
  // nothing more.
  e->timerArmed = false;
  if (type == TimerCancel) return EFI_SUCCESS;
  e->timerArmed = true;
  // A periodic timer of 0 is signalled on every timer tick: the emulated timer ticks every
  // 10 ms, as a typical timer architectural protocol does.
  constexpr uint64_t kTimerTick100ns = 100000;
  e->period = type == TimerPeriodic ? (trigger ? trigger : kTimerTick100ns) : 0;
  // A relative time of 0 fires at the next timer tick; the clock's smallest step stands in for it.
  e->trigger = now100 + (type == TimerPeriodic ? e->period : trigger ? trigger : 1);
  return EFI_SUCCESS;
}

// Gives the earliest expiry in nanoseconds, or nothing when no timer is armed. The value can lie
// in the past if interrupts were off, so callers compare it with the clock.
std::optional<uint64_t> Events::NextTimerNs() const {
  std::optional<uint64_t> best;
  for (const auto &e : events_)
    if (e->live && e->timerArmed && (!best || e->trigger * 100 < *best)) best = e->trigger * 100;
  return best;
}

void Events::FireTimers() {
  // Timers do not fire while interrupts are off or at the highest level. They stay armed and are
  // picked up by a later call.
  if (!interrupts_ || tpl_ >= TPL_HIGH_LEVEL) return;
  uint64_t now100 = nowNs_ / 100;
  bool due = false;
  for (const auto &e : events_) due |= e->live && e->timerArmed && e->trigger <= now100;
  // Returning before the lock is taken also lets the call that RestoreQuiet makes back into here
  // end at once when nothing is due.
  if (!due) return;
  Lock lock(*this, TPL_HIGH_LEVEL);
  for (auto &e : events_) {
    if (!e->live || !e->timerArmed || e->trigger > now100) continue;
    if (e->period) {
      // Skips the periods already over and signals once for them. With trigger 100, period 50 and
      // now 230, missed is 130 / 50 + 1 = 3, and the next trigger is 250.
      uint64_t missed = (now100 - e->trigger) / e->period + 1;
      e->trigger += missed * e->period;
    } else {
      e->timerArmed = false;
    }
    SignalOne(e.get());
  }
}

void Events::Advance(uint64_t ns) {
  uint64_t target = nowNs_ + ns;
  // A watchdog that expires on the way ends the run at its expiry.
  std::optional<uint64_t> dog = m_.WatchdogAt();
  // With interrupts off the watchdog cannot expire either, and time simply passes it.
  bool dogFires = dog && *dog <= target && interrupts_;
  if (dogFires) target = std::max(*dog, nowNs_);
  // Time passes through every timer expiry on the way, as timer interrupts would come, so a
  // periodic timer fires once per period during a long stall (unless interrupts are off).
  while (interrupts_ && tpl_ < TPL_HIGH_LEVEL) {
    // Looked up afresh in each round, because a notify function may have set, cancelled or closed
    // timers.
    std::optional<uint64_t> next = NextTimerNs();
    if (!next || *next > target) break;
    // The clock never runs backwards: a notify function that stalls may already have moved it
    // beyond this expiry, or beyond the target.
    if (*next > nowNs_) nowNs_ = *next;
    FireTimers();
    if (nowNs_ >= target) break;
  }
  if (target > nowNs_) nowNs_ = target;
  // A notify function on the way may have moved or cancelled the watchdog; it fires only if its
  // deadline is still the one read at the start. Clearing it first stops it from firing twice.
  if (dogFires && m_.WatchdogAt() == dog) {
    m_.SetWatchdog(std::nullopt);
    Outcome o;
    o.kind = OutcomeKind::kWatchdog;
    o.resetType = EfiResetCold;
    o.detail = "the watchdog timer expired";
    m_.EndRun(std::move(o));
  }
  FireTimers();
}

void Events::SetInterrupts(bool on) {
  bool was = interrupts_;
  interrupts_ = on;
  // Only the change from off to on needs this: timers that fell due in between fire now.
  if (on && !was) FireTimers();
}

// Raises without the diagnostics of Raise, and ignores a level below the current one instead of
// applying it.
EFI_TPL Events::RaiseQuiet(EFI_TPL tpl) {
  EFI_TPL old = tpl_;
  if (tpl > old) {
    if (tpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) interrupts_ = false;
    tpl_ = tpl;
  }
  return old;
}

void Events::RestoreQuiet(EFI_TPL tpl) {
  if (tpl >= tpl_) {
    tpl_ = tpl;
    return;
  }
  // Functions queued above the target level have to run before that level is entered, so this
  // comes before tpl_ is set.
  DispatchAbove(tpl);
  tpl_ = tpl;
  if (tpl < TPL_HIGH_LEVEL && !interrupts_) {
    interrupts_ = true;
    FireTimers();
  }
}

// Runs the queued notify functions above `tpl`, highest level first and in signal order within
// a level, each at its own level.
void Events::DispatchAbove(EFI_TPL tpl) {
  if (tpl_ >= TPL_HIGH_LEVEL && tpl < TPL_HIGH_LEVEL) tpl_ = TPL_HIGH_LEVEL;
  for (;;) {
    // Masks out the bits 0 to tpl. For tpl 8 the mask is 0x1FF, so pending bits 8 and 16 leave
    // only 16. For tpl 31 the shift wraps to 0, the mask covers everything and nothing is run.
    uint32_t above = pending_ & ~((2u << tpl) - 1);
    if (above == 0) break;
    EFI_TPL level = static_cast<EFI_TPL>(HighBit(above));
    tpl_ = level;
    // Below the highest level a notify function runs with interrupts on, so timers can fire while
    // it works.
    if (level < TPL_HIGH_LEVEL) interrupts_ = true;
    auto &q = queues_[level];
    while (!q.empty()) {
      EventRec *e = q.front();
      // The event leaves the queue and its flags are reset before the call, so the function can
      // signal its own event and have it queued again, and a nested dispatch does not run it
      // twice.
      q.pop_front();
      e->queued = false;
      if (q.empty()) pending_ &= ~(1u << level);
      // Wait-type events keep their count, since it is their notify function that may signal them.
      if (e->type & EVT_NOTIFY_SIGNAL) e->signalCount = 0;
      if (!e->live) continue;
      size_t t = m_.GetTrace().Open(TraceKind::kDispatch, "Notify", Args({m_.Sym(e), TplName(level)}));
      e->notify(e, e->context);
      m_.GetTrace().Close(t, "done");
      tpl_ = level;  // a notify function must leave the TPL as it found it
    }
    pending_ &= ~(1u << level);
  }
}

EFI_TPL Events::Raise(EFI_TPL tpl) {
  EFI_TPL old = tpl_;
  // A wrong level is reported but still applied, after being capped at the highest one.
  if (tpl < old) m_.Diagnose("RaiseTPL(" + TplName(tpl) + ") below the current " + TplName(old));
  if (tpl > TPL_HIGH_LEVEL) m_.Diagnose("RaiseTPL(" + std::to_string(tpl) + ") above TPL_HIGH_LEVEL");
  if (tpl > TPL_HIGH_LEVEL) tpl = TPL_HIGH_LEVEL;
  if (tpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) interrupts_ = false;
  tpl_ = tpl;
  return old;
}

void Events::Restore(EFI_TPL tpl) {
  if (tpl > tpl_) m_.Diagnose("RestoreTPL(" + TplName(tpl) + ") above the current " + TplName(tpl_));
  if (tpl > TPL_HIGH_LEVEL) tpl = TPL_HIGH_LEVEL;
  if (tpl >= tpl_) {
    tpl_ = tpl;
    return;
  }
  // Only a real drop gets here, and that is what releases the queued notify functions.
  RestoreQuiet(tpl);
}

// ---- The boot services -------------------------------------------------------------------

namespace {

std::string EventTypeName(uint32_t t) {
  std::string s;
  if (t & EVT_TIMER) s += "TIMER|";
  if (t & EVT_RUNTIME) s += "RUNTIME|";
  // Compared as whole values before the notify bits are spelled out, because both types contain
  // the notify-signal bit.
  if (t == EVT_SIGNAL_EXIT_BOOT_SERVICES) return "SIGNAL_EXIT_BOOT_SERVICES";
  if (t == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return "SIGNAL_VIRTUAL_ADDRESS_CHANGE";
  if (t & EVT_NOTIFY_WAIT) s += "NOTIFY_WAIT|";
  if (t & EVT_NOTIFY_SIGNAL) s += "NOTIFY_SIGNAL|";
  if (s.empty()) return "0";
  // Removes the last separator: a timer with signal notification reads TIMER|NOTIFY_SIGNAL.
  s.pop_back();
  return s;
}

EFI_TPL EFIAPI BsRaiseTPL(EFI_TPL tpl) {
  Call c(TraceKind::kBootService, "RaiseTPL", TplName(tpl));
  EFI_TPL old = M().Ev().Raise(tpl);
  c.RetVoid(TplName(old));
  return old;
}

VOID EFIAPI BsRestoreTPL(EFI_TPL tpl) {
  Call c(TraceKind::kBootService, "RestoreTPL", TplName(tpl));
  M().Ev().Restore(tpl);
  c.RetVoid();
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx, EFI_EVENT *event) {
  Call c(TraceKind::kBootService, "CreateEvent", Args({EventTypeName(type), TplName(tpl)}));
  EFI_STATUS s = M().Ev().Create(type, tpl, fn, ctx, nullptr, event);
  // *event is read only after success, when Create has checked the pointer and stored the new
  // handle.
  return c.Ret(s, s == EFI_SUCCESS ? M().Sym(*event) : std::string());
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                                  const EFI_GUID *group, EFI_EVENT *event) {
  Call c(TraceKind::kBootService, "CreateEventEx", Args({EventTypeName(type), TplName(tpl), GuidName(group)}));
  EFI_STATUS s = M().Ev().Create(type, tpl, fn, ctx, group, event);
  return c.Ret(s, s == EFI_SUCCESS ? M().Sym(*event) : std::string());
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  static const char *kNames[] = {"TimerCancel", "TimerPeriodic", "TimerRelative"};
  Call c(TraceKind::kBootService, "SetTimer",
         Args({M().Sym(event), type <= TimerRelative ? kNames[type] : "TimerType?", std::to_string(trigger)}));
  return c.Ret(M().Ev().SetTimer(event, type, trigger));
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN n, EFI_EVENT *events, UINTN *index) {
  Call c(TraceKind::kBootService, "WaitForEvent", std::to_string(n));
  EFI_STATUS s = M().Ev().Wait(n, events, index);
  return c.Ret(s, index && s == EFI_SUCCESS ? "index " + std::to_string(*index) : std::string());
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT event) {
  Call c(TraceKind::kBootService, "SignalEvent", M().Sym(event));
  return c.Ret(M().Ev().Signal(event));
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT event) {
  Call c(TraceKind::kBootService, "CloseEvent", M().Sym(event));
  return c.Ret(M().Ev().Close(event));
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT event) {
  Call c(TraceKind::kBootService, "CheckEvent", M().Sym(event));
  return c.Ret(M().Ev().Check(event));
}

EFI_STATUS EFIAPI BsStall(UINTN us) {
  Call c(TraceKind::kBootService, "Stall", std::to_string(us));
  // Microseconds become nanoseconds. Timers that expire during the stall fire within this call, so
  // their notify functions may run before it returns.
  M().Ev().Advance(static_cast<uint64_t>(us) * 1000);
  return c.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16 *data) {
  Call c(TraceKind::kBootService, "SetWatchdogTimer", Args({std::to_string(timeout), Hex(code)}));
  (void)dataSize, (void)data;
  Machine &m = M();
  if (timeout == 0) {
    m.SetWatchdog(std::nullopt);
  } else {
    // The timeout is in seconds and is stored as an absolute time on the virtual clock: 300 means
    // 300000000000 ns from now. A new call replaces the old deadline, and 0 removes it.
    m.SetWatchdog(m.Ev().Now() + static_cast<uint64_t>(timeout) * 1000000000ull);
  }
  return c.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *count) {
  Call c(TraceKind::kBootService, "GetNextMonotonicCount", "");
  if (count == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  *count = M().NextMonotonic();
  return c.Ret(EFI_SUCCESS);
}

}  // namespace

namespace core {
// Sets only the event, timer and level entries of the table and leaves its other members
// untouched.
void FillEventServices(EFI_BOOT_SERVICES &bs) {
  bs.RaiseTPL = BsRaiseTPL;
  bs.RestoreTPL = BsRestoreTPL;
  bs.CreateEvent = BsCreateEvent;
  bs.CreateEventEx = BsCreateEventEx;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = BsWaitForEvent;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
  bs.Stall = BsStall;
  bs.SetWatchdogTimer = BsSetWatchdogTimer;
  bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
}
}  // namespace core

}  // namespace emu

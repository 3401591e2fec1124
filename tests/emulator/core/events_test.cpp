// Events and TPL: notify order when the TPL drops, signal coalescing, event groups, timers on
// the virtual clock, WaitForEvent and CheckEvent rules.
#include <gtest/gtest.h>

#include "emulator/emu_test_util.h"

namespace {

using emu::Machine;
using emutest::NotifyProbe;

// Runs the event, timer and priority services of a fresh Machine and compares the notifications
// they cause with an expected sequence or count. NotifyProbe is the usual notify function: it
// counts calls, records the level it ran at and can append its name to a vector that several
// probes share, so the vector shows their relative order. Time is moved with Stall and
// WaitForEvent on the machine's own clock, which lets tests expect exact tick counts. CreateEvent
// receives the probe's address as context, so a probe must stay in place while its event can still
// be notified.
struct Ev {
  NotifyProbe probe;
  EFI_EVENT event = nullptr;
};

// The probe is filled in before the event exists, and &e.probe becomes the notify context, so e
// must not be copied or moved afterwards. EXPECT_EQ is used because the fatal ASSERT form needs a
// function returning void; after a failed creation the test therefore runs on.
EFI_EVENT Make(Machine &m, Ev &e, const char *name, EFI_TPL tpl, std::vector<std::string> *order,
               uint32_t type = EVT_NOTIFY_SIGNAL) {
  e.probe.name = name;
  e.probe.order = order;
  EXPECT_EQ(m.BootServices()->CreateEvent(type, tpl, NotifyProbe::Fn, &e.probe, &e.event), EFI_SUCCESS);
  return e.event;
}

TEST(Tpl, NotifyFunctionsRunWhenTheLevelDropsHighestFirstFifoWithinALevel) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  std::vector<std::string> order;
  Ev cb1, cb2, n1, n2;
  Make(m, cb1, "cb1", TPL_CALLBACK, &order);
  Make(m, cb2, "cb2", TPL_CALLBACK, &order);
  Make(m, n1, "n1", TPL_NOTIFY, &order);
  Make(m, n2, "n2", TPL_NOTIFY, &order);
  EXPECT_EQ(bs->RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION);
  // The levels are interleaved on purpose: the result n1, n2, cb1, cb2 can only come from sorting
  // by level first and by signal order second. The last signal finds cb1 still pending, so it
  // neither adds a call nor moves cb1 behind cb2.
  for (EFI_EVENT e : {cb1.event, n1.event, cb2.event, n2.event, cb1.event}) bs->SignalEvent(e);
  EXPECT_TRUE(order.empty());
  // Down to TPL_NOTIFY: nothing above it is pending.
  bs->RestoreTPL(TPL_NOTIFY);
  EXPECT_TRUE(order.empty());
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(order, (std::vector<std::string>{"n1", "n2", "cb1", "cb2"}));
  EXPECT_EQ(n1.probe.ranAt, TPL_NOTIFY);
  EXPECT_EQ(cb1.probe.ranAt, TPL_CALLBACK);
  EXPECT_EQ(cb1.probe.calls, 1);  // signalled twice while pending: one notification
  EXPECT_EQ(m.Ev().CurrentTpl(), TPL_APPLICATION);
}

TEST(Tpl, NotifySignalledFromANotifyFunction) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  std::vector<std::string> order;
  Ev cb, cbLater, n;
  Make(m, cb, "cb", TPL_CALLBACK, &order);
  Make(m, cbLater, "cbLater", TPL_CALLBACK, &order);
  Make(m, n, "n", TPL_NOTIFY, &order);
  // From a TPL_CALLBACK notify: a TPL_NOTIFY event runs at once, a TPL_CALLBACK one after it.
  cb.probe.then = [&] {
    // cbLater is signalled first but runs last, because its level equals the running one and it
    // must wait for cb to return. n is above that level and interrupts, which puts "n" between
    // "cb" and "cb-end".
    bs->SignalEvent(cbLater.event);
    bs->SignalEvent(n.event);
    order.push_back("cb-end");
  };
  bs->SignalEvent(cb.event);  // at TPL_APPLICATION: runs before SignalEvent returns
  EXPECT_EQ(order, (std::vector<std::string>{"cb", "n", "cb-end", "cbLater"}));
  // Signalled at TPL_CALLBACK, a callback-level event waits for the restore.
  order.clear();
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  bs->SignalEvent(cbLater.event);
  EXPECT_TRUE(order.empty());
  bs->RestoreTPL(old);
  EXPECT_EQ(order, (std::vector<std::string>{"cbLater"}));
}

TEST(Tpl, MisuseIsReported) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  bs->RaiseTPL(TPL_NOTIFY);
  // Raising from TPL_NOTIFY (16) to TPL_CALLBACK (8) goes down, which gives the first report. The
  // restore to TPL_HIGH_LEVEL (31) goes up and gives the second; reports accumulate, so the later
  // check expects the total.
  bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(m.Diagnostics().size(), 1u);
  bs->RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(m.Diagnostics().size(), 2u);
  bs->RestoreTPL(TPL_APPLICATION);
}

// A service called above the highest TPL it allows is reported (and still carried out).
const EFI_GUID kVar = emutest::TestGuid(0x51);
// FreePool is reached only if the allocation succeeded, so the two reports expected at
// TPL_HIGH_LEVEL also prove that AllocatePool still did its work.
void CallAllocatePool(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *) {
  void *p = nullptr;
  if (bs->AllocatePool(EfiBootServicesData, 8, &p) == EFI_SUCCESS) bs->FreePool(p);
}
void CallConnect(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *) {
  bs->ConnectController(nullptr, nullptr, nullptr, FALSE);
}
// The status is dropped here as in the other Call functions: the table counts level reports, not
// results.
void CallGetVariable(EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *rt) {
  UINTN n = 0;
  rt->GetVariable(u"X", &kVar, nullptr, &n, nullptr);
}
void CallLoadImage(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *) {
  EFI_HANDLE h = nullptr;
  bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, &h);
}
void CallStall(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *) { bs->Stall(1); }

TEST(Tpl, ServicesCalledAboveTheirLevelAreReported) {
  struct Case {
    const char *name;
    EFI_TPL tpl;
    void (*call)(EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *);
    size_t reports;
  };
  const Case cases[] = {
      {"pool at notify", TPL_NOTIFY, CallAllocatePool, 0},
      {"pool at high level", TPL_HIGH_LEVEL, CallAllocatePool, 2},  // AllocatePool and FreePool
      {"connect at callback", TPL_CALLBACK, CallConnect, 0},
      {"connect at notify", TPL_NOTIFY, CallConnect, 1},
      {"variable at callback", TPL_CALLBACK, CallGetVariable, 0},
      {"variable at notify", TPL_NOTIFY, CallGetVariable, 1},
      {"load image at callback", TPL_CALLBACK, CallLoadImage, 1},
      {"stall at high level", TPL_HIGH_LEVEL, CallStall, 0},
  };
  for (const auto &c : cases) {
    // Reports accumulate in a machine, so a shared one would carry the count of one row into the
    // next.
    Machine m;
    EFI_TPL old = m.BootServices()->RaiseTPL(c.tpl);
    c.call(m.BootServices(), m.RuntimeServices());
    m.BootServices()->RestoreTPL(old);
    EXPECT_EQ(m.Diagnostics().size(), c.reports) << c.name;
  }
}

TEST(Events, CreateParameterRules) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  NotifyProbe p;
  EFI_EVENT e = nullptr;
  struct Case {
    uint32_t type;
    EFI_TPL tpl;
    bool fn;
    EFI_STATUS expect;
  };
  // Types without a notify bit accept level 0 and no function. The notify types need a function
  // and a level above TPL_APPLICATION (4) but not beyond TPL_HIGH_LEVEL (31), hence the refusal of
  // 40, and the wait and signal bits exclude each other.
  const Case cases[] = {
      {0, 0, false, EFI_SUCCESS},
      {EVT_TIMER, 0, false, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, 40, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x00000400, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, EFI_SUCCESS},
  };
  for (const auto &c : cases)
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.fn ? NotifyProbe::Fn : nullptr, &p, &e), c.expect) << emu::Hex(c.type);
  EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  const EFI_GUID g = emutest::TestGuid(9);
  // The same type succeeds through CreateEvent in the table above; what is refused here is
  // combining it with an explicit group GUID.
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, NotifyProbe::Fn, &p, &g, &e),
            EFI_INVALID_PARAMETER);
}

TEST(Events, GroupsSignalEveryMember) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  std::vector<std::string> order;
  NotifyProbe a, b, other;
  a.name = "a", b.name = "b", other.name = "other";
  a.order = b.order = other.order = &order;
  EFI_EVENT ea, eb, eo;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyProbe::Fn, &a, &gEfiEndOfDxeEventGroupGuid, &ea),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NotifyProbe::Fn, &b, &gEfiEndOfDxeEventGroupGuid, &eb),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyProbe::Fn, &other, &gEfiEventReadyToBootGuid, &eo),
            EFI_SUCCESS);
  bs->SignalEvent(ea);
  // Signalling ea alone also reaches eb, and b comes first because its level is TPL_NOTIFY while a
  // waits at TPL_CALLBACK.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
  m.Ev().SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_EQ(order.back(), "other");
  // A closed member is no longer signalled.
  bs->CloseEvent(eb);
  order.clear();
  bs->SignalEvent(ea);
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  EXPECT_EQ(bs->SignalEvent(eb), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(eb), EFI_INVALID_PARAMETER);
}

TEST(Events, InstallConfigurationTableSignalsItsGroup) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  NotifyProbe p;
  EFI_EVENT e;
  const EFI_GUID g = emutest::TestGuid(7);
  // The event's group GUID is the same g that later names the configuration table; that match is
  // what connects the two.
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyProbe::Fn, &p, &g, &e);
  int table = 0;
  EXPECT_EQ(bs->InstallConfigurationTable(&g, &table), EFI_SUCCESS);
  EXPECT_EQ(p.calls, 1);
  // A null table removes the entry and signals the group again. The second removal finds nothing
  // and must not signal, so the count ends at 2.
  EXPECT_EQ(bs->InstallConfigurationTable(&g, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&g, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(p.calls, 2);
}

TEST(Timers, FollowTheVirtualClock) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  NotifyProbe tick;
  EFI_EVENT once = nullptr, periodic = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &once), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyProbe::Fn, &tick, &periodic),
            EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(once, TimerRelative, 10'000'000), EFI_SUCCESS);  // 1 s
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 1'000'000), EFI_SUCCESS);  // 100 ms
  // Stall takes microseconds and SetTimer units of 100 ns: 500,000 us is half a second, which
  // holds five periods of 1,000,000 units and leaves the one-second timer unexpired.
  bs->Stall(500'000);
  EXPECT_EQ(bs->CheckEvent(once), EFI_NOT_READY);
  EXPECT_EQ(tick.calls, 5);
  bs->Stall(500'000);
  EXPECT_EQ(bs->CheckEvent(once), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(once), EFI_NOT_READY);  // CheckEvent clears the signal
  EXPECT_EQ(tick.calls, 10);
  // With the TPL raised the periods pass unnoticed; on the drop the timer fires once.
  EFI_TPL raised = bs->RaiseTPL(TPL_NOTIFY);
  // Ten seconds contain 100 periods of 100 ms, yet the count only goes from 10 to 11, since a
  // pending notification is not queued twice.
  bs->Stall(10'000'000);
  EXPECT_EQ(tick.calls, 10);
  bs->RestoreTPL(raised);
  EXPECT_EQ(tick.calls, 11);
  EXPECT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  bs->Stall(1'000'000);
  EXPECT_EQ(tick.calls, 11);
  // Now counts nanoseconds: the stalls of 0.5, 0.5, 10 and 1 seconds add up to 12 s.
  EXPECT_EQ(m.Ev().Now(), 12'000'000'000ull);
  // At TPL_HIGH_LEVEL no timer fires; it does once the level drops.
  bs->SetTimer(once, TimerRelative, 10);
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->Stall(10);
  bs->RestoreTPL(old);
  EXPECT_EQ(bs->CheckEvent(once), EFI_SUCCESS);
  EFI_EVENT plain;
  bs->CreateEvent(0, 0, nullptr, nullptr, &plain);
  // An event created without EVT_TIMER cannot be given a timer.
  EXPECT_EQ(bs->SetTimer(plain, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

// A periodic timer of 0 is signalled on every timer tick (10 ms here), not once.
TEST(Timers, PeriodicZeroFiresOnEveryTick) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  NotifyProbe tick;
  EFI_EVENT periodic = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyProbe::Fn, &tick, &periodic),
            EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 0), EFI_SUCCESS);
  // 50,000 us are 50 ms, or five ticks of 10 ms.
  bs->Stall(50'000);
  EXPECT_EQ(tick.calls, 5);
  bs->Stall(50'000);
  EXPECT_EQ(tick.calls, 10);
}

TEST(Events, WaitForEventSpendsVirtualTimeOnly) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  EFI_EVENT t1, t2;
  bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &t1);
  bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &t2);
  bs->SetTimer(t1, TimerRelative, 50'000'000);  // 5 s
  bs->SetTimer(t2, TimerRelative, 20'000'000);  // 2 s
  EFI_EVENT both[2] = {t1, t2};
  // 9 is no valid index for two events, so reading 1 afterwards proves that the call stored it.
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // The clock stops at the earlier deadline, 2 s, and does not run on to the 5 s of t1.
  EXPECT_EQ(m.Ev().Now(), 2'000'000'000ull);
  // Rules: a signal-type event cannot be waited on; only at TPL_APPLICATION.
  NotifyProbe p;
  EFI_EVENT sig;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyProbe::Fn, &p, &sig);
  EXPECT_EQ(bs->WaitForEvent(1, &sig, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CheckEvent(sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->WaitForEvent(0, both, &index), EFI_INVALID_PARAMETER);
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  // t1 is a waitable event, so the raised level alone causes this refusal.
  EXPECT_EQ(bs->WaitForEvent(1, both, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
}

TEST(Events, WaitNotifyFunctionGetsToSignal) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  struct Key {
    int polls = 0;
    EFI_EVENT self = nullptr;
    // A static member can serve as a plain notify function pointer. It has no access to the test's
    // locals, so the counter comes in through ctx and the boot services through
    // Machine::Current().
    static VOID EFIAPI Poll(EFI_EVENT e, VOID *ctx) {
      auto *k = static_cast<Key *>(ctx);
      // CheckEvent calls the notify function when the event is not signalled and then looks again.
      // The signal sent in the third poll is therefore seen by the same CheckEvent call that
      // caused the poll.
      if (++k->polls == 3) Machine::Current()->BootServices()->SignalEvent(e);
    }
  } key;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, Key::Poll, &key, &key.self), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(key.self), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(key.self), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(key.self), EFI_SUCCESS);
  EXPECT_EQ(key.polls, 3);
}

TEST(Clock, PmTimerAndTimeStampCounterFollowIt) {
  Machine m;
  uint64_t t0 = m.Hw().IoRead(0x1808, 4);
  m.BootServices()->Stall(1000);  // 1 ms: 3579.545 ticks
  uint64_t t1 = m.Hw().IoRead(0x1808, 4);
  // The mask keeps the low 24 bits of the difference, so the result stays right if the counter
  // wraps between the two reads.
  EXPECT_NEAR(static_cast<double>((t1 - t0) & 0xFFFFFF), 3580.0, 5.0);
  uint64_t a = m.Hw().ReadTsc();
  m.BootServices()->Stall(1);
  uint64_t b = m.Hw().ReadTsc();
  EXPECT_NEAR(static_cast<double>(b - a), 2000.0 + 40.0, 5.0);  // 2 GHz, and the read's own cost
}

}  // namespace

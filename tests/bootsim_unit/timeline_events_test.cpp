// The timeline's events read from a trace: outermost connections, loads with the security
// answer, starts that never returned, stalls and variable writes, each with its virtual time.
#include <gtest/gtest.h>

#include "tools/bootsim/timeline_events.h"

namespace {

using bootsim::TimelineEvent;
using bootsim::TimelineEvents;
using emu::TraceKind;

// The test moves the clock by hand through the pointer given to SetClock, so entries opened
// between two assignments share one time. Eight trace entries give five events: the nested
// connect, the authentication and the pool allocation get none of their own.
TEST(TimelineEvents, SpansAndPointsFromTheTrace) {
  emu::Trace t;
  uint64_t now = 0;
  t.SetClock(&now);
  const size_t outer = t.Open(TraceKind::kBootService, "ConnectController", "H5, NULL, NULL, TRUE");
  const size_t inner = t.Open(TraceKind::kBootService, "ConnectController", "H9, NULL, NULL, TRUE");
  now = 2000;
  t.Close(inner, "EFI_SUCCESS");
  t.Close(outer, "EFI_SUCCESS");
  const size_t load = t.Open(TraceKind::kBootService, "LoadImage", "FALSE, H1, path");
  const size_t auth = t.Open(TraceKind::kDispatch, "FileAuthentication", "path, buffer, FALSE");
  t.Close(auth, "EFI_SECURITY_VIOLATION");
  t.Close(load, "EFI_SECURITY_VIOLATION");
  // Stall takes microseconds and the trace counts nanoseconds, so 1000 moves the clock by 1000000,
  // from 2000 to 1002000.
  const size_t stall = t.Open(TraceKind::kBootService, "Stall", "1000");
  now = 1002000;
  t.Close(stall, "EFI_SUCCESS");
  t.Add(TraceKind::kVariable, "set", "\"BootOrder\", global");
  t.Add(TraceKind::kBootService, "AllocatePool", "EfiBootServicesData, 8", "EFI_SUCCESS pool#1");
  t.Open(TraceKind::kBootService, "StartImage", "H12");  // the hand-off: never returns

  const std::vector<TimelineEvent> events = TimelineEvents(t);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, TimelineEvent::Kind::kConnect);  // the nested connect is part of it
  EXPECT_EQ(events[0].startNs, 0u);
  EXPECT_EQ(events[0].endNs, 2000u);
  EXPECT_EQ(events[0].label, "ConnectController(H5, NULL, NULL, TRUE) = EFI_SUCCESS");
  EXPECT_EQ(events[1].kind, TimelineEvent::Kind::kLoad);
  // The answer of the FileAuthentication entry opened inside the load is appended to the load's
  // own result.
  EXPECT_EQ(events[1].label,
            "LoadImage(FALSE, H1, path) = EFI_SECURITY_VIOLATION, authentication: EFI_SECURITY_VIOLATION");
  EXPECT_EQ(events[2].kind, TimelineEvent::Kind::kStall);
  EXPECT_EQ(events[2].endNs - events[2].startNs, 1000000u);
  EXPECT_EQ(events[3].kind, TimelineEvent::Kind::kVariable);
  EXPECT_EQ(events[3].startNs, 1002000u);
  EXPECT_EQ(events[4].kind, TimelineEvent::Kind::kStart);
  EXPECT_FALSE(events[4].returned);
  // The index counts trace entries from zero, not events. StartImage is the eighth entry and so
  // has index 7, although it is the fifth event.
  EXPECT_EQ(events[4].traceIndex, 7u);
}

}  // namespace

// What the timeline picture draws besides the steps, read from the trace: device connections,
// image loads (with the security protocols' answer) and starts, stalls and waits as spans of the
// virtual clock, variable writes as points.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/core/trace.h"

namespace bootsim {

struct TimelineEvent {
  enum class Kind { kConnect, kLoad, kStart, kStall, kWait, kVariable };
  Kind kind = Kind::kConnect;
  std::string label;  // the call and its result, as the trace has them
  uint64_t startNs = 0, endNs = 0;
  bool returned = true;   // false for a call that never returned (the hand-off's StartImage)
  size_t traceIndex = 0;  // of its entry: the step it belongs to is the last one begun before
};

const char *TimelineKindName(TimelineEvent::Kind kind);  // "connect", "load", ...

// The events of a trace in order. A connection made inside another one is part of that span and
// not listed on its own.
std::vector<TimelineEvent> TimelineEvents(const emu::Trace &trace);

}  // namespace bootsim

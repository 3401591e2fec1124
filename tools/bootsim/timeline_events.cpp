// The timeline's events from the trace (see timeline_events.h).
#include "tools/bootsim/timeline_events.h"

#include <string_view>

namespace bootsim {
namespace {

constexpr size_t kMaxLabel = 200;

// The cut applies to the service and its arguments only, so even a very long call still shows its
// result.
std::string Call(const emu::TraceEntry &e) {
  std::string text = e.service + "(" + e.args + ")";
  if (text.size() > kMaxLabel) text = text.substr(0, kMaxLabel) + "...";
  return text + " = " + (e.done ? e.result : std::string("<did not return>"));
}

// The index one past the last entry inside the call at Index (the calls it made).
size_t CallEnd(const std::vector<emu::TraceEntry> &entries, size_t index) {
  // Relies on the entries standing in call order: a deeper entry belongs to the call before it.
  // With depths 1, 2, 3, 2, 1 and index 0, end stops at 4.
  size_t end = index + 1;
  while (end < entries.size() && entries[end].depth > entries[index].depth) end++;
  return end;
}

}  // namespace

const char *TimelineKindName(TimelineEvent::Kind kind) {
  switch (kind) {
    case TimelineEvent::Kind::kConnect: return "connect";
    case TimelineEvent::Kind::kLoad: return "load";
    case TimelineEvent::Kind::kStart: return "start";
    case TimelineEvent::Kind::kStall: return "stall";
    case TimelineEvent::Kind::kWait: return "wait";
    case TimelineEvent::Kind::kVariable: return "variable";
  }
  return "?";
}

std::vector<TimelineEvent> TimelineEvents(const emu::Trace &trace) {
  using Kind = TimelineEvent::Kind;
  const std::vector<emu::TraceEntry> &entries = trace.Entries();
  std::vector<TimelineEvent> out;
  size_t connectEnd = 0;  // inside this connection's calls until this index
  for (size_t i = 0; i < entries.size(); i++) {
    const emu::TraceEntry &e = entries[i];
    TimelineEvent ev;
    ev.startNs = e.startNs;
    ev.endNs = e.endNs;
    ev.returned = e.done;
    ev.traceIndex = i;
    if (e.kind == emu::TraceKind::kVariable) {
      ev.kind = Kind::kVariable;
      ev.label = e.service + " " + e.args;
      if (ev.label.size() > kMaxLabel) ev.label = ev.label.substr(0, kMaxLabel) + "...";
      out.push_back(std::move(ev));
      continue;
    }
    // Skipped entries still count in CallEnd, which walks the whole trace, so traceIndex and
    // connectEnd are indexes into the trace and not into the result.
    if (e.kind != emu::TraceKind::kBootService) continue;
    const std::string_view s = e.service;
    if (s == "ConnectController") {
      // Only connections are tested against connectEnd, so a load, start, stall or wait inside a
      // connection still gets its own event. The nested connection leaves connectEnd as it is; the
      // outermost one sets it.
      if (i < connectEnd) continue;
      connectEnd = CallEnd(entries, i);
      ev.kind = Kind::kConnect;
    } else if (s == "LoadImage") {
      ev.kind = Kind::kLoad;
      // The security protocols' answer, from the authentication the load asked for.
      const size_t end = CallEnd(entries, i);
      // Stays when the load made no authentication call; with several inside the call, the last
      // one's result wins.
      std::string answer = "not asked";
      for (size_t j = i + 1; j < end; j++)
        if (entries[j].service == "FileAuthentication" || entries[j].service == "FileAuthenticationState")
          answer = entries[j].done ? entries[j].result : "<did not return>";
      // A load adds the answer to its label, so it is stored here and skips the common label
      // below.
      ev.label = Call(e) + ", authentication: " + answer;
      out.push_back(std::move(ev));
      continue;
    } else if (s == "StartImage") {
      ev.kind = Kind::kStart;
    } else if (s == "Stall") {
      ev.kind = Kind::kStall;
    } else if (s == "WaitForEvent") {
      ev.kind = Kind::kWait;
    } else {
      continue;
    }
    ev.label = Call(e);
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace bootsim

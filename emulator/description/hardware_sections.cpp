// The top-level hardware of a machine description that has no PCI function: "cmos" (bytes of
// the standard and the extended bank, by index) and "trace_hub" (its configuration byte).
#include "emulator/description/machine_description.h"
#include "emulator/machine.h"

namespace emu::desc {

namespace {

// Each key is the byte's index as text, since JSON keys are strings. Errors about a key are raised
// on the value's node, whose path ends in that key.
std::vector<std::pair<uint8_t, uint8_t>> ReadCmosBank(const Node &n, uint64_t size) {
  if (!n.IsObject()) n.Fail("a CMOS bank is an object of index: byte");
  std::vector<std::pair<uint8_t, uint8_t>> bytes;
  for (auto it = n.Json().begin(); it != n.Json().end(); ++it) {
    const Node value(it.value(), n.File(), n.Path() + "." + it.key());
    uint64_t index = 0;
    try {
      size_t used = 0;
      // Base 0 takes the base from the prefix, so "0x32" and "50" both give 50. stoull stops
      // quietly at the first character it cannot use, so `used` is what refuses "50h".
      index = std::stoull(it.key(), &used, 0);
      if (used != it.key().size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception &) {
      value.Fail("a CMOS index is a number (decimal or 0x hexadecimal)");
    }
    // This must come before the cast below: with at most 256 indexes per bank, narrowing to
    // uint8_t then loses nothing.
    if (index >= size) value.Fail("the bank has " + std::to_string(size) + " bytes");
    bytes.push_back({(uint8_t)index, (uint8_t)value.Uint(0xFF)});
  }
  return bytes;
}

}  // namespace

void ReadHardwareSections(const Node &root, MachineDescription &d) {
  if (root.Has("cmos")) {
    const Node cmos = root.Field("cmos");
    if (!cmos.IsObject()) cmos.Fail("\"cmos\" is an object with the banks \"standard\" and \"extended\"");
    cmos.OnlyFields({"standard", "extended"});
    if (cmos.Has("standard")) d.cmosStandard = ReadCmosBank(cmos.Field("standard"), 128);
    if (cmos.Has("extended")) d.cmosExtended = ReadCmosBank(cmos.Field("extended"), 256);
  }
  if (root.Has("trace_hub")) {
    const Node hub = root.Field("trace_hub");
    if (!hub.IsObject()) hub.Fail("\"trace_hub\" is an object");
    hub.OnlyFields({"config"});
    // An absent "config" keeps the default of TraceHubConfig, so "trace_hub": {} still gives the
    // machine a hub.
    TraceHubConfig c;
    c.config = (uint8_t)hub.UintOr("config", c.config, 0xFF);
    d.traceHub = c;
  }
}

void ApplyHardwareSections(const MachineDescription &d, Machine &m) {
  // Bank 0 takes the standard bytes, bank 1 the extended ones.
  for (const auto &b : d.cmosStandard) m.Hw().SetCmos(0, b.first, b.second);
  for (const auto &b : d.cmosExtended) m.Hw().SetCmos(1, b.first, b.second);
  if (d.traceHub) AddTraceHub(m, *d.traceHub);
}

}  // namespace emu::desc

// Description section "msrs": model-specific registers of the processor, by index. The platform
// information MSR (0xCE) is always present; an entry replaces its value.
#include <string>
#include <utility>
#include <vector>

#include "emulator/description/section.h"
#include "emulator/host/hw_bus.h"
#include "emulator/machine.h"

namespace emu::desc {
namespace {

using MsrValues = std::vector<std::pair<uint32_t, uint64_t>>;

MsrValues ReadMsrSection(const Node &n, const MachineDescription &) {
  MsrValues out;
  for (const Node &r : n.Items()) {
    r.OnlyFields({"index", "value"});
    const uint32_t index = uint32_t(r.Field("index").Uint(0xFFFFFFFF));
    for (const auto &o : out)
      if (o.first == index) r.Field("index").Fail("MSR " + std::to_string(index) + " is given twice");
    out.push_back({index, r.Field("value").Uint()});
  }
  return out;
}

void ApplyMsrSection(const MsrValues &v, Machine &m, const MachineDescription &) {
  for (const auto &e : v) m.Hw().SetMsr(e.first, e.second);
}

[[maybe_unused]] const bool kMsrSection =
    RegisterModelSection<MsrValues>("msrs", SectionOrder::kMachine, ReadMsrSection, ApplyMsrSection);

}  // namespace
}  // namespace emu::desc

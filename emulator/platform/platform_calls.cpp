#include "emulator/platform/platform_calls.h"

#include "emulator/machine.h"

namespace emu {

PlatformCallLog &PlatformCalls(Machine &m) { return m.Ext<PlatformCallLog>(); }

size_t PlatformCallBegin(Machine &m, std::string service, std::string member, std::string arguments) {
  PlatformCallLog &log = PlatformCalls(m);
  log.calls.push_back({std::move(service), std::move(member), std::move(arguments), {}, m.GetTrace().Entries().size()});
  return log.calls.size() - 1;
}

void PlatformCallEnd(Machine &m, size_t index, std::string result) {
  PlatformCallLog &log = PlatformCalls(m);
  if (index < log.calls.size()) log.calls[index].result = std::move(result);
}

}  // namespace emu

// What the platform services of other drivers were asked: one record per call, in call order,
// kept by the machine for tests and reports.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace emu {

class Machine;

struct PlatformCall {
  std::string service;    // the description's name of the service ("front_end", "capsule_done")
  std::string member;     // the member called
  std::string arguments;  // in words
  std::string result;     // a status name, or what the call did
  size_t traceIndex = 0;  // the length of the trace when the call came
};

struct PlatformCallLog {
  std::vector<PlatformCall> calls;
};

PlatformCallLog &PlatformCalls(Machine &m);
// Records a call and returns its index, for the result to be filled in when the call ends.
size_t PlatformCallBegin(Machine &m, std::string service, std::string member, std::string arguments = {});
void PlatformCallEnd(Machine &m, size_t index, std::string result);

}  // namespace emu

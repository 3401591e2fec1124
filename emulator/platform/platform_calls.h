// What the platform models were asked: one record per call of a platform service's member, with
// the boot flow step it came from, for reports and tests.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace emu {

class Machine;

struct PlatformCall {
  std::string service;    // the model's description name ("platform_setup_action")
  std::string member;     // the member called
  std::string arguments;  // "1, 1, 0"
  std::string result;     // a status name, or "" for a member without one
  size_t step = 0;        // the boot flow step running (0 before the first or without a step hook)
};

void RecordPlatformCall(Machine &m, std::string service, std::string member, std::string arguments,
                        std::string result);
const std::vector<PlatformCall> &PlatformCalls(Machine &m);
// The boot flow step running now: the step hook's call count (0 before the first step or without
// a step hook).
size_t CurrentStep(Machine &m);

}  // namespace emu

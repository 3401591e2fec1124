// Outstanding allocations split as a leak checker splits them: the ones something still points at
// (retained) and the ones nothing does (leaks, lost memory). The scan is conservative: every
// aligned 64-bit word of a root region or of a retained allocation whose value lies inside an
// outstanding allocation keeps that allocation.
//
// Roots: the images' memory (a PE image as mapped, a shared object's writable segments, and each
// image's loaded image protocol), the system table, every installed protocol interface pointer, every configuration
// table, every live event's notify context, the HOB list, and the firmware stacks as they stood
// when the run ended inside firmware (a hand-off, a reset: the frames that never returned).
#pragma once
#include <string>
#include <vector>

#include "emulator/core/memory.h"

namespace emu {

class Machine;

struct RetainedAllocation {
  AllocationRecord allocation;
  std::string by;  // what holds it: "BootSelectDriver data", "protocol gEfi...Guid on H29", "pool#12", ...
};

struct OutstandingSplit {
  std::vector<RetainedAllocation> retained;  // in request order
  std::vector<AllocationRecord> leaks;       // in request order
};

OutstandingSplit SplitOutstanding(Machine &m);

}  // namespace emu

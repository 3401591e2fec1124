// The boot flow steps by the name of the function each runs, in the step table's order.
#pragma once
#include <cstddef>
#include <string>

namespace bootsim {

// "ConnectAllStep" for its number (1-based); "" for a number past the table.
std::string StepName(unsigned number);
size_t StepCount();

}  // namespace bootsim

// The end of DXE as a platform raises it: the End-of-DXE event group signalled (through a
// member event of the group, as a boot manager does it), and the DXE-SMM ready-to-lock protocol
// installed on a new handle right after, with nothing in between. Each step runs on a firmware
// stack, so a driver that halts or resets in its notification ends the run there.
#pragma once
#include "emulator/machine.h"

namespace emu {

Outcome SignalEndOfDxe(Machine &m);
Outcome InstallDxeSmmReadyToLock(Machine &m);
// Both, back to back; stops after the first when that one ended the run.
Outcome EndDxePhase(Machine &m);

}  // namespace emu

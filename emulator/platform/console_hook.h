// The platform console hook (ConsoleHookProtocol): its second member records the task priority
// level it was called at.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/graphics_platform.h"

namespace emu {

class Machine;

void AddConsoleHook(Machine &m);

}  // namespace emu

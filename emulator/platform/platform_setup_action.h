// The platform setup action driver (PlatformSetupActionProtocol): its fourteenth member takes
// three integers and answers a configured status; every call is recorded.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/platform_setup.h"

namespace emu {

class Machine;

struct PlatformSetupActionConfig {
  EFI_STATUS status = EFI_SUCCESS;
};

void AddPlatformSetupAction(Machine &m, const PlatformSetupActionConfig &c);

}  // namespace emu

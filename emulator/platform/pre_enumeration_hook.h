// The platform driver called before boot devices are enumerated (PreEnumerationHookProtocol):
// its second member answers a configured status; every call is recorded.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/platform_setup.h"

namespace emu {

class Machine;

struct PreEnumerationHookConfig {
  EFI_STATUS status = EFI_SUCCESS;
};

void AddPreEnumerationHook(Machine &m, const PreEnumerationHookConfig &c);

}  // namespace emu

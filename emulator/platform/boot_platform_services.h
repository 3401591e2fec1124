// Services of other platform drivers that the last part of the boot flow meets, each added when
// the machine description names it and each recording its calls (platform_calls.h):
// - the memory information ready protocol {3677770F-...}, installed at the end of DXE, at
//   ReadyToBoot, or never;
// - CapsuleDoneProtocol and BeforeBootHookProtocol, which answer with a chosen status;
// - a platform driver with a pending change of its own: when ResetRequestProtocol arrives and its
//   variable exists, it deletes the variable and calls RequestReset;
// - the boot manager front end (BootFrontEndProtocol), which launches the fast path's boot device
//   through the fast boot launch protocol when "BootFlow" is 7, honours "BootNext" as the UEFI boot
//   manager does, enters its firmware UI when "OsIndications" asks, or answers with a status.
#pragma once
#include <string>

#include "uefi/uefi.h"

namespace emu {

class Machine;

enum class MemoryInfoReadyAt { kReadyToBoot, kEndOfDxe, kNever };
void AddMemoryInfoReady(Machine &m, MemoryInfoReadyAt at);

void AddCapsuleDone(Machine &m, EFI_STATUS status = EFI_SUCCESS);
void AddBeforeBootHook(Machine &m, EFI_STATUS status = EFI_SUCCESS);

// The pending-change variable: Name under Guid.
struct ResetRequestDriverConfig {
  std::u16string variable = u"PlatformPendingChange";
  EFI_GUID guid{};
};
// The GUID of the driver's own variables unless the description names another.
extern const EFI_GUID kPendingChangeVariableGuid;
void AddResetRequestDriver(Machine &m, const ResetRequestDriverConfig &cfg);

struct BootFrontEndConfig {
  EFI_STATUS status = EFI_SUCCESS;  // its answer when it has nothing to boot
  bool hotkey = false;              // a hotkey is pressed: the fast path's launch returns at once
};
void AddBootFrontEnd(Machine &m, const BootFrontEndConfig &cfg = {});

}  // namespace emu

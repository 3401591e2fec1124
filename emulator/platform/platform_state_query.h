// The platform's state queries (PlatformStateQueryProtocol). Member 4 answers whether the
// machine changed in a way a fast boot must not skip: the last boot failed ("LastBootFailed"
// nonzero when the run started) or the hardware differs from the previous boot's (the PCI
// functions, and each disk's path, identity and size, kept in a signature variable of the
// platform). Member 10 answers whether a remote console session is active (configured, or a
// remote console given); member 1 gives that console's device path (FALSE without one).
#pragma once
#include <cstdint>
#include <string>

#include "emulator/core/device_path.h"
#include "uefi/protocol/fast_boot.h"
#include "uefi/uefi.h"

namespace emu {

class Machine;

struct PlatformStateQueryConfig {
  bool member10 = false;
  DevicePath remoteConsole;  // empty: none
};

struct PlatformStateQueryModel {
  PLATFORM_STATE_QUERY_PROTOCOL protocol{};  // the interface firmware sees
  Machine *machine = nullptr;
  PlatformStateQueryConfig config;
  bool lastBootFailed = false;   // at the start of the run
  bool hardwareChanged = false;  // since the signature the previous boot left
  bool stateTaken = false;       // the state was taken (a machine runs once)
  std::string hardware;          // the hardware as this boot sees it (readable)
};

// Installs the service; the state is taken at the start of each run. One per machine.
PlatformStateQueryModel *AddPlatformStateQuery(Machine &m, PlatformStateQueryConfig cfg = {});
PlatformStateQueryModel *FindPlatformStateQuery(Machine &m);
// Takes the run's state now (once: a machine runs once), when the machine has the service (the policy driver
// does so before it arms "LastBootFailed").
void PlatformStateQueryTakeState(Machine &m);

// The variable (vendor gPlatformStateSignatureGuid) holding the hardware signature.
extern const EFI_GUID gPlatformStateSignatureGuid;

}  // namespace emu

// The SMM side of the platform at the end of DXE: it watches the End-of-DXE event group and locks
// SMRAM when the DXE-SMM ready-to-lock protocol is installed.
#pragma once
#include <cstddef>

#include "uefi/uefi.h"

namespace emu {

class Machine;

// What the SMM side saw, in trace positions (the trace length when each thing happened).
struct SmmLockModel {
  Machine *machine = nullptr;
  EFI_EVENT endOfDxeEvent = nullptr;
  EFI_EVENT lockEvent = nullptr;
  void *lockRegistration = nullptr;
  size_t endOfDxeCount = 0;
  size_t lockCount = 0;
  size_t endOfDxeTrace = 0;
  size_t lockTrace = 0;
  bool locked = false;
};

// Registers the SMM side's End-of-DXE group member and ready-to-lock notification.
SmmLockModel *AddSmmLockWatcher(Machine &m);

}  // namespace emu

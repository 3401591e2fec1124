// The SMM side watching the end of DXE (see smm_lock.h).
#include "emulator/platform/smm_lock.h"

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

// Repeated signals raise the count, while endOfDxeTrace keeps the trace position of the latest
// one.
VOID EFIAPI EndOfDxeSeen(EFI_EVENT, VOID *Context) {
  auto &w = *static_cast<SmmLockModel *>(Context);
  w.endOfDxeCount++;
  w.endOfDxeTrace = w.machine->GetTrace().Entries().size();
}

VOID EFIAPI ReadyToLockSeen(EFI_EVENT, VOID *Context) {
  auto &w = *static_cast<SmmLockModel *>(Context);
  // One notification per installation of the protocol.
  for (;;) {
    VOID *iface = nullptr;
    // Passing lockRegistration asks for an installation this registration has not reported yet;
    // the error once none remain ends the loop.
    if (EFI_ERROR(w.machine->BootServices()->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, w.lockRegistration,
                                                            &iface)))
      break;
    w.lockCount++;
    w.lockTrace = w.machine->GetTrace().Entries().size();
    w.locked = true;
  }
}

}  // namespace

SmmLockModel *AddSmmLockWatcher(Machine &m) {
  auto *w = m.Make<SmmLockModel>();
  // Both callbacks get this model as context and go through its machine pointer, so it is set
  // before the events exist. A second AddSmmLockWatcher call makes a separate watcher with its own
  // counts.
  w->machine = &m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxeSeen, w, &gEfiEndOfDxeEventGroupGuid,
                    &w->endOfDxeEvent);
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToLockSeen, w, &w->lockEvent);
  bs->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, w->lockEvent, &w->lockRegistration);
  return w;
}

}  // namespace emu

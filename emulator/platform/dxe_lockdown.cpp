// The end of DXE as a platform raises it (see dxe_lockdown.h).
#include "emulator/platform/dxe_lockdown.h"

namespace emu {

namespace {
// CreateEventEx refuses a notify-signal event without a notification function, so the group member
// needs this empty one.
VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}
}  // namespace

Outcome SignalEndOfDxe(Machine &m) {
  return m.RunOnFirmwareStack([&] {
    EFI_BOOT_SERVICES *bs = m.BootServices();
    EFI_EVENT e = nullptr;
    if (bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &gEfiEndOfDxeEventGroupGuid, &e) !=
        EFI_SUCCESS)
      return;
    // Signalling one member of an event group notifies every member, so the watchers need no call
    // of their own.
    bs->SignalEvent(e);
    bs->CloseEvent(e);
  });
}

Outcome InstallDxeSmmReadyToLock(Machine &m) {
  return m.RunOnFirmwareStack([&] {
    EFI_HANDLE h = nullptr;
    m.BootServices()->InstallProtocolInterface(&h, &gEfiDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  });
}

Outcome EndDxePhase(Machine &m) {
  Outcome o = SignalEndOfDxe(m);
  // Any kind but kNone means the run ended inside a notification.
  if (o.kind != OutcomeKind::kNone) return o;
  return InstallDxeSmmReadyToLock(m);
}

}  // namespace emu

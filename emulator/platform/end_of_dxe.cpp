/*
 * Plays two parties to the end of DXE: an S3 save service that answers from its config, and a
 * watcher that notes End-of-DXE and ready-to-lock. Both stamp what they see with the current trace
 * length, so the order of events can be compared afterwards. The watcher must be added before the
 * events are raised, since it learns of them through boot service notifications.
 */
#include "emulator/platform/end_of_dxe.h"

#include "emulator/machine.h"
#include "emulator/services_internal.h"

namespace emu {
namespace {

// The cast holds because protocol is the first member of S3SaveModel.
S3SaveModel *S3Of(EFI_ACPI_S3_SAVE_PROTOCOL *This) { return reinterpret_cast<S3SaveModel *>(This); }

EFI_STATUS EFIAPI GetLegacyMemorySize(EFI_ACPI_S3_SAVE_PROTOCOL *This, UINTN *Size) {
  Call call(TraceKind::kProtocol, "AcpiS3Save.GetLegacyMemorySize", "");
  if (Size == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  *Size = S3Of(This)->config.legacyMemorySize;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI S3Save(EFI_ACPI_S3_SAVE_PROTOCOL *This, VOID *LegacyMemoryAddress) {
  S3SaveModel &s = *S3Of(This);
  Call call(TraceKind::kProtocol, "AcpiS3Save.S3Save", s.machine->Sym(LegacyMemoryAddress));
  s.saves.push_back(LegacyMemoryAddress);
  // Pushed together with saves, so index i in both vectors describes the same call.
  s.saveTrace.push_back(s.machine->GetTrace().Entries().size());
  return call.Ret(s.config.saveStatus);
}

VOID EFIAPI EndOfDxeSeen(EFI_EVENT, VOID *Context) {
  auto &w = *static_cast<SmmLockModel *>(Context);
  w.endOfDxeCount++;
  w.endOfDxeTrace = w.machine->GetTrace().Entries().size();
}

VOID EFIAPI ReadyToLockSeen(EFI_EVENT, VOID *Context) {
  auto &w = *static_cast<SmmLockModel *>(Context);
  // One notification per installation of the protocol.
  for (;;) {
    // Each lookup with the registration key yields the next new installation, and fails once none
    // is left. Two installations behind one notification therefore count as two.
    VOID *iface = nullptr;
    if (EFI_ERROR(w.machine->BootServices()->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, w.lockRegistration,
                                                            &iface)))
      break;
    w.lockCount++;
    w.lockTrace = w.machine->GetTrace().Entries().size();
    w.locked = true;
  }
}

}  // namespace

S3SaveModel *AddS3Save(Machine &m, const S3SaveConfig &cfg) {
  auto *s = m.Make<S3SaveModel>();
  s->machine = &m;
  s->config = cfg;
  s->protocol.GetLegacyMemorySize = GetLegacyMemorySize;
  s->protocol.S3Save = S3Save;
  m.Install(&s->handle, gAcpiS3SaveProtocolGuid, &s->protocol);
  return s;
}

SmmLockModel *AddSmmLockWatcher(Machine &m) {
  auto *w = m.Make<SmmLockModel>();
  w->machine = &m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxeSeen, w, &gEfiEndOfDxeEventGroupGuid,
                    &w->endOfDxeEvent);
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToLockSeen, w, &w->lockEvent);
  // The event has to exist first; the key stored here is what ReadyToLockSeen passes to
  // LocateProtocol.
  bs->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, w->lockEvent, &w->lockRegistration);
  return w;
}

}  // namespace emu

// The platform driver that announces that the memory information of this boot is complete, by
// installing the protocol {3677770F-EFB2-43B2-B8AE-B302E9604882} when its event comes.
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/boot_platform_services.h"
#include "emulator/platform/platform_calls.h"
#include "uefi/vendor_guids.h"

namespace emu {

namespace {

struct MemoryInfoReadyModel {
  Machine *machine = nullptr;
  EFI_EVENT event = nullptr;
  EFI_HANDLE handle = nullptr;
  uint64_t marker = 0;  // the interface: nobody reads it
  std::string at;
};

VOID EFIAPI Announce(EFI_EVENT Event, VOID *Context) {
  auto &r = *static_cast<MemoryInfoReadyModel *>(Context);
  Machine &m = *r.machine;
  m.BootServices()->CloseEvent(Event);
  // Recorded first: the notification it sets off may reset the machine before the install returns.
  RecordPlatformCall(m, "memory_info_ready", "install", "at " + r.at, "");
  m.BootServices()->InstallProtocolInterface(&r.handle, const_cast<EFI_GUID *>(&gMemoryInfoReadyProtocolGuid),
                                             EFI_NATIVE_INTERFACE, &r.marker);
}

}  // namespace

void AddMemoryInfoReady(Machine &m, MemoryInfoReadyAt at) {
  if (at == MemoryInfoReadyAt::kNever) return;
  auto *r = m.Make<MemoryInfoReadyModel>();
  r->machine = &m;
  r->at = at == MemoryInfoReadyAt::kEndOfDxe ? "end-of-dxe" : "ready-to-boot";
  const EFI_GUID &group = at == MemoryInfoReadyAt::kEndOfDxe ? gEfiEndOfDxeEventGroupGuid : gEfiEventReadyToBootGuid;
  m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Announce, r, &group, &r->event);
}

// ---- Description section "platform.memory_info_ready" ------------------------------------------

namespace {

MemoryInfoReadyAt ReadMemoryInfoReadySection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"at"});
  if (!n.Has("at")) return MemoryInfoReadyAt::kReadyToBoot;
  const desc::Node at = n.Field("at");
  const std::string s = at.String();
  if (s == "ready-to-boot") return MemoryInfoReadyAt::kReadyToBoot;
  if (s == "end-of-dxe") return MemoryInfoReadyAt::kEndOfDxe;
  if (s == "never") return MemoryInfoReadyAt::kNever;
  at.Fail("unknown moment \"" + s + "\" (one of ready-to-boot, end-of-dxe, never)");
}

void ApplyMemoryInfoReadySection(const MemoryInfoReadyAt &at, Machine &m, const desc::MachineDescription &) {
  AddMemoryInfoReady(m, at);
}

[[maybe_unused]] const bool kMemoryInfoReadySection = desc::RegisterModelSection<MemoryInfoReadyAt>(
    "platform.memory_info_ready", desc::SectionOrder::kPlatform, ReadMemoryInfoReadySection,
    ApplyMemoryInfoReadySection);

}  // namespace

}  // namespace emu

// Fuzzes one stored boot option through loading, enumeration and binding: the input is the
// contents of "Boot0001" (named by "BootOrder") on a machine built once, with a network card, a
// removable FAT volume and a CSM whose BBS table holds a disk and a floppy. The steps from the
// list reset to the protected options run on it; every record made is freed afterwards, so the
// address sanitizer sees any read past the variable or any record left behind.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "boot_select/boot_options/enumeration.h"
#include "boot_select/context/boot_option_list.h"
#include "emulator/machine.h"
#include "emulator/platform/legacy_bios.h"
#include "emulator/platform/network_boot.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"

namespace {

emu::Machine *Build() {
  auto *m = new emu::Machine();
  emu::NetworkBootConfig net;
  emu::AddNetworkBoot(*m, net);
  net.kind = emu::NetworkBootKind::kHttpIpv4;
  net.emptyUri = true;
  emu::AddNetworkBoot(*m, net);
  emu::LegacyBiosConfig bios;
  emu::BbsEntryConfig disk, floppy;
  disk.index = 0;
  disk.devicePath = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)});
  disk.description = std::vector<uint8_t>{'S', 'A', 'T', 'A', 0};
  floppy.index = 1;
  floppy.deviceType = BBS_FLOPPY;
  bios.bbs = {disk, floppy};
  emu::AddLegacyBios(*m, bios);
  m->AddDevice(emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)}));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static emu::Machine *m = Build();
  static EFI_HANDLE image = m->AddTestImage("BootSelectDriver");
  ModuleStateReset();
  HwBind(m->SystemTable());
  ServicesBind(image, m->SystemTable());
  if (Size > 0x10000) return 0;
  const uint16_t order[] = {1};
  m->SetVariable(u"BootOrder", gEfiGlobalVariableGuid, 7, std::vector<uint8_t>((const uint8_t *)order, (const uint8_t *)order + 2));
  m->SetVariable(u"Boot0001", gEfiGlobalVariableGuid, 7, std::vector<uint8_t>(Data, Data + Size));
  BootListsResetStep();
  BootOptionsLoadStep();
  AbsentMarkerStripStep();
  BootDevicesCollectStep();
  BootDevicesFilterStep();
  BootDevicesMatchStep();
  FixedDevicesDropStep();
  NewDeviceOptionsStep();
  OptionsRefreshStep();
  ProtectedOptionsAsideStep();
  AbsentOptionsDeleteStep();
  ProtectedOptionsRestoreStep();
  if (BootDevices()->Count != 0) __builtin_trap();
  BootOptionListFreeAll();
  return 0;
}

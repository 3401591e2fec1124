// Fuzzes the boot walk and the "BootNext" class redirection over arbitrary option bytes: the input
// is "BootNext" (its first two bytes) and the contents of "Boot0001" (the rest), which "BootOrder"
// names, on a machine with a CSM whose BBS table holds a disk no device answers for. The record
// goes through the option list's loading, the class lookup and the redirection (which walk the
// option's first path node by node), and then through the boot step, which classifies it as a
// legacy or a UEFI option and tries it. Nothing may read past the variable; every record made
// is freed afterwards.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "boot_select/boot/boot_sequence.h"
#include "boot_select/boot_options/enumeration.h"
#include "boot_select/context/boot_option_list.h"
#include "emulator/machine.h"
#include "emulator/platform/legacy_bios.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"

namespace {

emu::LegacyBiosModel *gBios = nullptr;

emu::Machine *Build() {
  auto *m = new emu::Machine();
  // Nothing of one input is kept for the next: no trace, no call records.
  m->GetTrace().SetEnabled(false);
  emu::LegacyBiosConfig bios;
  emu::BbsEntryConfig disk;
  disk.index = 0;
  disk.bootPriority = 0;
  bios.bbs = {disk};
  gBios = emu::AddLegacyBios(*m, bios);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static emu::Machine *m = Build();
  static EFI_HANDLE image = m->AddTestImage("BootSelectDriver");
  if (Size < 2 || Size > 0x10000) return 0;
  ModuleStateReset();
  HwBind(m->SystemTable());
  ServicesBind(image, m->SystemTable());
  const uint8_t order[] = {1, 0};
  m->SetVariable(u"BootOrder", gEfiGlobalVariableGuid, 7, std::vector<uint8_t>(order, order + 2));
  m->SetVariable(u"BootNext", gEfiGlobalVariableGuid, 7, std::vector<uint8_t>(Data, Data + 2));
  m->SetVariable(u"Boot0001", gEfiGlobalVariableGuid, 7, std::vector<uint8_t>(Data + 2, Data + Size));
  BootListsResetStep();
  BootOptionsLoadStep();
  BootNextClassStep();
  BootNextRedirectStep();
  BootOptionListFreeAll();
  m->RunOnFirmwareStack([] { BootStep(); });
  gBios->calls.clear();
  gBios->table[0].BootPriority = 0;
  return 0;
}

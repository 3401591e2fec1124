// Fuzzes the CSM's BBS table as enumeration and new options read it: the input is the table's
// entries (69 bytes each, up to 16) followed by the bytes of legacy memory where description
// strings live. Description addresses are kept inside the mapped legacy range (the real-mode
// memory below 0x10000 is not mapped on the host), and handles in IBV1/IBV2 are whatever the
// input says: the firmware must treat them as the untrusted values they are.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "boot_select/boot_options/enumeration.h"
#include "boot_select/context/boot_option_list.h"
#include "emulator/machine.h"
#include "emulator/platform/legacy_bios.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"

namespace {

constexpr size_t kEntries = 16;
constexpr uint64_t kStrings = 0x20000;       // where the input's string bytes go
constexpr size_t kStringBytes = 0x1000;

emu::Machine *Build(emu::LegacyBiosModel **bios) {
  auto *m = new emu::Machine();
  emu::LegacyBiosConfig cfg;
  cfg.tableSize = kEntries;
  *bios = emu::AddLegacyBios(*m, cfg);
  m->AddDevice(emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)}));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static emu::LegacyBiosModel *bios = nullptr;
  static emu::Machine *m = Build(&bios);
  static EFI_HANDLE image = m->AddTestImage("BootSelectDriver");
  ModuleStateReset();
  HwBind(m->SystemTable());
  ServicesBind(image, m->SystemTable());

  const size_t tableBytes = kEntries * sizeof(BBS_TABLE);
  std::vector<uint8_t> input(Data, Data + Size);
  input.resize(tableBytes + kStringBytes, 0);
  memcpy(bios->table.data(), input.data(), tableBytes);
  memcpy(reinterpret_cast<void *>(kStrings), input.data() + tableBytes, kStringBytes);
  for (BBS_TABLE &e : bios->table) {
    // Strings somewhere in the mapped page the input filled, or none at all.
    const uint16_t segment = e.DescStringSegment, offset = e.DescStringOffset;
    if (segment == 0 && offset == 0) continue;
    e.DescStringSegment = (uint16_t)(kStrings >> 4);
    e.DescStringOffset = (uint16_t)(offset % kStringBytes);
    (void)segment;
  }
  // Keep the last page's string closed so a bounded reader need not run past the filled page.
  *reinterpret_cast<uint8_t *>(kStrings + kStringBytes - 1) = 0;

  BootListsResetStep();
  BootDevicesCollectStep();
  BootDevicesFilterStep();
  BootDevicesMatchStep();
  FixedDevicesDropStep();
  NewDeviceOptionsStep();
  if (BootDevices()->Count != 0) __builtin_trap();
  BootOptionListFreeAll();
  return 0;
}

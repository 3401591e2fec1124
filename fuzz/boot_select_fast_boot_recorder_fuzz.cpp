// Fuzzes the last-boot recorder's reading of a UEFI load option: arbitrary option bytes, in an
// exactly sized buffer, on a machine with no devices. A malformed option writes no record; a
// record written is a device path that ends inside it, then the optional data's length and bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <optional>

#include "boot_select/fast_boot/records.h"
#include "emulator/machine.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/vendor_guids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static emu::Machine *m = new emu::Machine();
  static EFI_HANDLE image = m->AddTestImage("BootSelectDriver");
  ModuleStateReset();
  HwBind(m->SystemTable());
  ServicesBind(image, m->SystemTable());
  m->Variables().Remove(u"FastBootOption", gFastBootVariableGuid);

  auto *option = static_cast<uint8_t *>(malloc(Size == 0 ? 1 : Size));
  if (option == nullptr) return 0;
  if (Size != 0) memcpy(option, Data, Size);
  const EFI_STATUS status = RecordUefiBootDevice(option, Size);
  free(option);
  const std::optional<emu::Variable> record = m->GetVariable(u"FastBootOption", gFastBootVariableGuid);
  if (EFI_ERROR(status) && status != EFI_OUT_OF_RESOURCES && record) __builtin_trap();
  if (record) {
    if (!DevPathFitsBuffer(record->data.data(), record->data.size())) __builtin_trap();
    const size_t path = DevPathSizeUnchecked(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(record->data.data()));
    uint32_t optional = 0;
    if (record->data.size() < path + sizeof(optional)) __builtin_trap();
    memcpy(&optional, record->data.data() + path, sizeof(optional));
    if (record->data.size() != path + sizeof(optional) + optional) __builtin_trap();
  }
  return 0;
}

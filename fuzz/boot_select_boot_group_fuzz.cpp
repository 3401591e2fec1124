// Fuzzes the boot device groups and the Setup filter of boot devices: a boot option whose file
// path list (of any length) and bound BBS entry are arbitrary bytes, bound to a device whose
// handle carries a device path built from the input's nodes, and a boot device with the same
// entry and handle. The first input byte gives the length of the "Setup" read, so the filter also
// sees a short or missing variable.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot_select/context/boot_option_list.h"
#include "boot_select/context/setup_variables.h"
#include "boot_select/platform/setup_steps.h"
#include "emulator/machine.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/vendor_guids.h"

namespace {

// A device path from the input's node bytes: each node's length clamped to what is left, a
// whole end node appended.
std::vector<uint8_t> HandlePath(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> path;
  size_t at = 0;
  while (at + 4 <= Size && path.size() < 512) {
    size_t length = Data[at + 2] | (Data[at + 3] << 8);
    if (length < 4) length = 4;
    if (length > Size - at) length = Size - at;
    if (Data[at] == END_DEVICE_PATH_TYPE) break;
    path.insert(path.end(), Data + at, Data + at + length);
    path[path.size() - length + 2] = (uint8_t)length;
    path[path.size() - length + 3] = (uint8_t)(length >> 8);
    at += length;
  }
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  path.insert(path.end(), end, end + 4);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 + sizeof(BBS_TABLE) + 2) return 0;
  emu::Machine m;
  EFI_HANDLE image = m.AddTestImage("BootSelectDriver");
  ModuleStateReset();
  HwBind(m.SystemTable());
  ServicesBind(image, m.SystemTable());

  const size_t setupSize = (size_t)Data[0] * 32;
  if (setupSize != 0) m.SetVariable(u"Setup", gSetupVariableGuid, 7, std::vector<uint8_t>(setupSize, Data[1]));
  Data++, Size--;
  BBS_TABLE entry;
  memcpy(&entry, Data, sizeof entry);
  Data += sizeof entry, Size -= sizeof entry;
  const size_t pathBytes = Data[0] < Size - 1 ? Data[0] : Size - 1;
  Data++, Size--;

  const std::vector<uint8_t> handlePath = HandlePath(Data + pathBytes, Size - pathBytes);
  EFI_HANDLE device = nullptr;
  m.Install(&device, gEfiDevicePathProtocolGuid, m.Keep(handlePath));

  auto *list = static_cast<uint8_t *>(malloc(pathBytes == 0 ? 1 : pathBytes));
  if (list == nullptr) return 0;
  memcpy(list, Data, pathBytes);
  BootOptionRecord record = {};
  record.FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(list);
  record.FilePathListLength = pathBytes;
  record.DeviceHandle = device;
  record.BbsEntry = (entry.BootPriority & 1) != 0 ? &entry : nullptr;
  record.BbsIndex = record.BbsEntry != nullptr ? 0 : kBbsIndexNone;
  if (BootGroupOf(&record) > 10) __builtin_trap();

  BootDeviceRecord boot = {};
  boot.Handle = (entry.BootPriority & 2) != 0 ? device : nullptr;
  boot.BbsEntry = record.BbsEntry;
  boot.BbsIndex = record.BbsIndex;
  BootDeviceFilter(&boot);
  free(list);
  return 0;
}

// Fuzzes the USB host controller preparation against what an xHCI controller's BAR 0 holds: the
// input is the register space from offset 0 (capability registers, PAGESIZE, the extended
// capability chain), on a machine with that controller, a well-behaved second one and the USB
// stack's shared data. Whatever the registers say, the step reads and writes nothing outside the
// BAR, the area, the records and the ranges it allocates; a prepared record's scratchpad array
// lies in its range.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "boot_select/connection/usb_prepare.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/smm.h"
#include "emulator/usb/usb_host_controller.h"
#include "emulator/usb/usb_keyboard.h"
#include "emulator/usb/usb_stack.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/protocol/device_connection_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  emu::MachineConfig cfg;
  cfg.trace = false;
  emu::Machine m(cfg);
  emu::PciRootBridge *root = emu::AddPciRootBridge(m);
  emu::UsbHostControllerConfig fuzzed;
  fuzzed.xhci.registers.assign(Data, Data + std::min<size_t>(Size, emu::kXhciBarSize));
  emu::AddUsbHostController(m, fuzzed);
  emu::UsbHostControllerConfig plain;
  plain.device = 0x15;
  emu::AddUsbHostController(m, plain);
  emu::AddSmmControl(m);
  emu::UsbStackConfig stack;
  stack.preparation = emu::UsbPreparationConfig{};
  emu::UsbStack *usb = emu::AddUsbStack(m, stack);
  m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE);
  EFI_HANDLE image = m.AddTestImage("BootSelectDriver");
  ModuleStateReset();
  HwBind(m.SystemTable());
  ServicesBind(image, m.SystemTable());
  UsbHostPrepareStep();
  VOID **area = nullptr;
  std::memcpy(&area, usb->hostData.data() + USB_HOST_XHCI_AREA, sizeof area);
  for (size_t i = 0; area != nullptr && i < 2; i++) {
    const auto *r = static_cast<const USB_XHCI_RECORD *>(area[i]);
    if (r == nullptr || r->MemoryBase == 0 || r->ScratchpadArray == 0) continue;
    if (r->ScratchpadArray < r->MemoryDeviceAddress ||
        r->ScratchpadArray - r->MemoryDeviceAddress >= r->MemoryPages * 4096)
      __builtin_trap();
  }
  return 0;
}

// Fuzzes the console and saved-output variables as the trusted console connection and the saved
// graphics output check read them: the input is split into "ConIn", "ConOut" and
// "KvtGopOutputDp" (two length bytes each, then the bytes), over a machine with the integrated
// graphics, a USB controller and a remote console. Whatever the variables hold, nothing is read
// past them and a path that is no well-formed device path connects nothing.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "boot_select/console/graphics_output.h"
#include "boot_select/console/trusted_device.h"
#include "emulator/description/device_path_parser.h"
#include "emulator/machine.h"
#include "emulator/pci/display.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/platform_state_query.h"
#include "emulator/usb/usb_host_controller.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"

namespace {

emu::Machine *Build() {
  emu::MachineConfig cfg;
  cfg.trace = false;
  auto *m = new emu::Machine(cfg);
  emu::PciRootBridge *root = emu::AddPciRootBridge(*m);
  emu::DisplayControllerConfig display;
  display.embedded = true;
  display.outputs = {0x80010400, 0x80010300};
  emu::AddDisplayController(*m, display);
  emu::AddUsbHostController(*m, {});
  emu::PlatformStateQueryConfig query;
  emu::desc::DevicePathTextError error;
  emu::desc::ParseDevicePathText("UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)", &query.remoteConsole, &error);
  emu::AddPlatformStateQuery(*m, query);
  m->BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE);
  return m;
}

// The next variable's bytes: a 16-bit length, then that many bytes (what is left when fewer).
std::vector<uint8_t> Take(const uint8_t *&data, size_t &size) {
  size_t length = 0;
  if (size >= 2) {
    length = data[0] | (size_t)data[1] << 8;
    data += 2, size -= 2;
  }
  if (length > size) length = size;
  std::vector<uint8_t> out(data, data + length);
  data += length, size -= length;
  return out;
}

void Put(emu::Machine &m, const char16_t *name, const EFI_GUID &guid, const std::vector<uint8_t> &bytes) {
  m.Variables().Remove(name, guid);
  if (!bytes.empty()) m.SetVariable(name, guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static emu::Machine *m = Build();
  static EFI_HANDLE image = m->AddTestImage("BootSelectDriver");
  ModuleStateReset();
  HwBind(m->SystemTable());
  ServicesBind(image, m->SystemTable());

  Put(*m, u"ConIn", gEfiGlobalVariableGuid, Take(Data, Size));
  Put(*m, u"ConOut", gEfiGlobalVariableGuid, Take(Data, Size));
  Put(*m, u"KvtGopOutputDp", gGopOutputVariableGuid, Take(Data, Size));
  TrustedConsoleConnect();
  GopOutputRestoreStep();
  // A saved output that survives the check is a well-formed path within its variable.
  if (auto saved = m->GetVariable(u"KvtGopOutputDp", gGopOutputVariableGuid)) {
    if (!DevPathFitsBuffer(saved->data.data(), saved->data.size())) __builtin_trap();
  }
  return 0;
}

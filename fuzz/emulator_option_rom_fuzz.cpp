// Fuzzes the option ROM reader the PCI bus driver and the CSM share: the input is a ROM image as a
// card may carry it (ROM headers, PCI data structures, PnP expansion headers, checksums and the
// last-image bit as they come). Every image found, and every part of it the reader points at,
// must lie inside the ROM; the CSM's CheckPciRom on the same bytes must answer without reading
// past them.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "emulator/machine.h"
#include "emulator/pci/option_rom.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/legacy_bios.h"

namespace {

struct Fixture {
  emu::Machine m;
  emu::LegacyBiosModel *bios = nullptr;
  EFI_HANDLE function = nullptr;
};

EFI_HANDLE FirstWith(emu::Machine &m, EFI_GUID guid) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(m.BootServices()->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles)) || count == 0)
    return nullptr;
  EFI_HANDLE first = handles[0];
  m.BootServices()->FreePool(handles);
  return first;
}

// A network card on the bus of one root bridge, connected, and a CSM.
Fixture *Build() {
  auto *f = new Fixture();
  emu::AddPciRootBridge(f->m);
  f->bios = emu::AddLegacyBios(f->m, emu::LegacyBiosConfig{});
  emu::PciDeviceConfig nic;
  nic.device = 3;
  nic.baseClass = 0x02;
  emu::AddPciDevice(f->m, nic);
  f->m.BootServices()->ConnectController(FirstWith(f->m, gEfiPciRootBridgeIoProtocolGuid), nullptr, nullptr, FALSE);
  f->function = FirstWith(f->m, gEfiPciIoProtocolGuid);
  // Nothing of one input is kept for the next: no trace, no call records.
  f->m.GetTrace().SetEnabled(false);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Fixture *f = Build();
  if (Size > 0x20000) return 0;
  // A ROM of exactly the input's size: the sanitizer sees any read past it.
  std::vector<uint8_t> rom(Data, Data + Size);
  for (const emu::OptionRomImage &img : emu::WalkOptionRom(rom.data(), rom.size())) {
    if (img.size == 0 || img.start + img.size > rom.size()) __builtin_trap();
    if (img.efi && img.peOffset + img.peSize > rom.size()) __builtin_trap();
    if (img.legacy && img.legacySize > img.size) __builtin_trap();
    if (!img.product.empty() && img.productOffset + img.product.size() > img.size) __builtin_trap();
  }
  if (f->function != nullptr && !rom.empty()) {
    VOID *image = rom.data();
    UINTN size = rom.size(), flags = 0;
    const EFI_STATUS s = f->bios->protocol.CheckPciRom(&f->bios->protocol, f->function, &image, &size, &flags);
    if (s == EFI_SUCCESS && flags != 2) __builtin_trap();
    f->bios->calls.clear();
  }
  return 0;
}

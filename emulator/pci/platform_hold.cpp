/*
 * Claims the device paths of chosen PCI functions through a protocol notify. HoldPciFunctionPath
 * sets up one agent image and one event per machine and adds locations to a list; PciIoInstalled
 * matches newly installed handles against that list. Both work on the PlatformHold kept in the
 * machine.
 */
#include "emulator/pci/platform_hold.h"

#include <algorithm>
#include <vector>

#include "emulator/machine.h"
#include "uefi/protocol/pci_io.h"

namespace emu {
namespace {

struct Location {
  uint8_t bus = 0, device = 0, function = 0;
};

struct PlatformHold {
  Machine *machine = nullptr;
  EFI_HANDLE agent = nullptr;  // the platform driver's image handle
  EFI_EVENT event = nullptr;
  VOID *registration = nullptr;
  std::vector<Location> chosen;
};

bool Chosen(const PlatformHold &h, EFI_PCI_IO_PROTOCOL *pciIo) {
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (pciIo == nullptr || pciIo->GetLocation == nullptr ||
      EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function)))
    return false;
  // The segment is fetched but not compared, so a location matches in whichever segment it
  // appears.
  return std::any_of(h.chosen.begin(), h.chosen.end(), [&](const Location &l) {
    return l.bus == bus && l.device == device && l.function == function;
  });
}

// Each new PCI I/O handle of a chosen function: its device path opened BY_DRIVER by the agent.
VOID EFIAPI PciIoInstalled(EFI_EVENT, VOID *Context) {
  auto &h = *static_cast<PlatformHold *>(Context);
  EFI_BOOT_SERVICES *bs = h.machine->BootServices();
  // One signal can stand for several installs, so the loop runs until LocateHandle fails. A
  // skipped handle is not offered again.
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(bs->LocateHandle(ByRegisterNotify, nullptr, h.registration, &size, &handle))) return;
    void *pciIo = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handle, &gEfiPciIoProtocolGuid, &pciIo)) ||
        !Chosen(h, static_cast<EFI_PCI_IO_PROTOCOL *>(pciIo)))
      continue;
    void *path = nullptr;
    bs->OpenProtocol(handle, &gEfiDevicePathProtocolGuid, &path, h.agent, handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
}

}  // namespace

void HoldPciFunctionPath(Machine &m, uint8_t bus, uint8_t device, uint8_t function) {
  auto &h = m.Ext<PlatformHold>();
  if (h.machine == nullptr) {
    h.machine = &m;
    h.agent = m.AddTestImage("PlatformDeviceHold");
    // Armed before any driver runs: the bus driver makes the PCI I/O handles later.
    EFI_BOOT_SERVICES *bs = m.BootServices();
    // The event keeps &h as its context, so the PlatformHold must not move while the event exists.
    if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PciIoInstalled, &h, &h.event)))
      bs->RegisterProtocolNotify(&gEfiPciIoProtocolGuid, h.event, &h.registration);
  }
  // Read when the notify runs: an addition counts only if its handle is still to come.
  h.chosen.push_back({bus, device, function});
}

}  // namespace emu

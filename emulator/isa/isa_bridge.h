// A PCI-to-ISA bridge (class 06, subclass 01): a function on the PCI bus model (AddPciDevice),
// which the PCI bus driver publishes with its PCI I/O when it enumerates the root bridge. Beside
// it the ISA bus driver, a UEFI driver model driver that ConnectController starts on the
// bridge's PCI I/O handle: it opens the PCI I/O BY_DRIVER and makes one child handle per
// configured ISA device, with the bridge's path plus an ACPI node (HID, UID) and EFI_SIO_PROTOCOL
// (whose members answer EFI_UNSUPPORTED: no register or resource is modelled), opening the PCI
// I/O BY_CHILD_CONTROLLER; a floppy drive's child may carry EFI_BLOCK_IO_PROTOCOL. Stop takes the
// named children down again (or closes the bridge when none are named).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/storage/floppy_drive.h"
#include "uefi/uefi.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/super_io.h"

namespace emu {

class Machine;
struct IsaBridgeModel;

struct IsaDeviceConfig {
  uint32_t hid = EISA_PNP_ID(0x0303);  // compressed EISA ID: PNP0303 keyboard, PNP0F03 mouse,
                                       // PNP0604 / PNP0700 floppy controller, PNP0501 serial port
  uint32_t uid = 0;
  bool blockIo = false;        // the child carries EFI_BLOCK_IO_PROTOCOL (a 1.44 MB floppy drive)
  bool mediaPresent = false;   // with a diskette in it (reads give zeros)
};

struct IsaBridgeConfig {
  uint8_t bus = 0, device = 0x1F, function = 0;
  uint16_t vendorId = 0x8086, deviceId = 0x7000;
  bool multiFunction = false;  // function 0 of a multi-function device
  bool embedded = false;       // the platform's own device (PCI I/O's embedded-device attribute)
  std::vector<IsaDeviceConfig> devices;
};

struct IsaChild {
  FloppyDrive floppy;  // first; its block I/O is installed when config.blockIo asks for it
  IsaBridgeModel *owner = nullptr;
  IsaDeviceConfig config;
  EFI_SIO_PROTOCOL sio{};
  DevicePath path;  // set when the child is made: the bridge's path and the ACPI node
  EFI_HANDLE handle = nullptr;
  bool live = false;
};

struct IsaBridgeModel {
  Machine *machine = nullptr;
  IsaBridgeConfig config;
  const PciFunctionSpec *function = nullptr;  // the bridge on the PCI bus model
  // One record per configured device, made on the first Start and kept for the machine's life
  // (firmware may still hold a stopped child's interfaces).
  std::vector<std::unique_ptr<IsaChild>> children;
  bool started = false;
  size_t starts = 0;
  std::vector<uint32_t> stoppedHids;  // HIDs of the children Stop took down, in order

  // The child of a configured device while it is live (nullptr otherwise).
  const IsaChild *LiveChild(uint32_t hid, uint32_t uid = 0) const;
  // The bridge's PCI I/O child of the PCI bus driver (nullptr while it has not been enumerated).
  PciIoDevice *Pci() const;
};

// The HID of the ACPI node a Super I/O child's device path ends in (the device it is); 0 when the
// handle has no path or the path does not end in an ACPI HID node.
uint32_t IsaDeviceHid(EFI_BOOT_SERVICES *bs, EFI_HANDLE driver, EFI_HANDLE controller);

// Adds the bridge function to the PCI bus model, and the ISA bus driver on first use. Throws as
// AddPciDevice does.
IsaBridgeModel *AddIsaBridge(Machine &m, IsaBridgeConfig cfg = {});

}  // namespace emu

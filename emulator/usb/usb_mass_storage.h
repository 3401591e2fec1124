// USB sticks and the USB mass storage driver.
//
// A stick is a USB device of interface class 08/06/50 (mass storage, SCSI transparent command
// set, bulk-only transport) whose medium is a disk model (emulator/storage/block_device.h) added
// without a handle of its own. The mass storage driver starts on the stick's EFI_USB_IO_PROTOCOL
// handle (opened BY_DRIVER), selects its configuration and installs the disk's
// EFI_BLOCK_IO_PROTOCOL and EFI_DISK_INFO_PROTOCOL (USB interface) on that handle; Stop takes
// them away again. The medium is read from the disk's image directly: the bulk-only transport is
// not modelled. The driver names the stick by the disk's controller name.
#pragma once
#include <cstdint>

#include "emulator/usb/usb_host_controller.h"

namespace emu {

class Machine;
struct DiskDevice;

inline constexpr uint32_t kUsbMassStorageDriverVersion = 0x10;

// A stick's USB device: the mass storage interface over `disk` (added with DiskConfig::usb set),
// "USB Flash Drive" by default; the caller sets the port, the ids, the strings and the serial.
UsbDeviceConfig UsbStickConfig(DiskDevice *disk);

// Installs the mass storage driver as one of the machine's USB drivers (InstallUsbDrivers does).
void InstallUsbMassStorageDriver(Machine &m, UsbDrivers &u);

}  // namespace emu

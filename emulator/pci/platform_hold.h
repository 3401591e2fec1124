// A platform driver that holds the device path of chosen PCI functions BY_DRIVER from dispatch
// on, so that no UEFI driver that opens the path BY_DRIVER can start on them until the boot
// flow releases them (closes the hold's open). It watches PCI I/O installs with a protocol
// notify and opens the path of each chosen function as soon as the bus driver makes its handle.
#pragma once
#include <cstdint>

namespace emu {

class Machine;

// Holds the function at bus/device/function (of any root bridge).
void HoldPciFunctionPath(Machine &m, uint8_t bus, uint8_t device, uint8_t function);

}  // namespace emu

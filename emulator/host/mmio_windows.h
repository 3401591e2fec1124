// The physical MMIO windows below 4 GiB, reserved at their real addresses in the emulator process
// so that a firmware image's plain loads and stores to them fault and reach the hardware bus
// (cpu_trap.h). The pages are PROT_NONE and never hold data: every access is carried out by the
// device models behind HOST_HARDWARE_BUS.MmioRead/MmioWrite, exactly as the host build's hw layer
// calls them.
//
// Windows (the platform's memory-mapped I/O hole, 0x80000000 to 4 GiB):
//   0x80000000 - 0xBFFFFFFF  PCI memory (device BARs)
//   0xC0000000 - 0xCFFFFFFF  PCI configuration window (enhanced configuration access)
//   0xD0000000 - 0xFDFFFFFF  PCI memory (device BARs)
//   0xFE000000 - 0xFFFFFFFF  platform devices (SPI controller 0xFE010000, trace hub) and the flash
//                            windows at 0xFE000000 and 0xFF000000
// Device models that place BARs must place them inside a PCI memory window.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/uefi.h"

namespace emu::mmio {

struct Window {
  uint64_t base;
  uint64_t size;
  const char *name;
};

// The windows above, in address order.
const std::vector<Window> &FixedWindows();

// Reserves every fixed window at its address (once per process; later calls only report).
// EFI_SUCCESS when all are in place; EFI_OUT_OF_RESOURCES when any address range is already taken
// in this process (an AddressSanitizer build keeps its shadow memory there), with the windows
// that could be placed still reserved.
EFI_STATUS MapFixedWindows();

// True when [address, address + width) lies in a reserved window.
bool InWindow(uint64_t address, uint32_t width);

// The window containing `address` (reserved or not), or nullptr.
const Window *WindowAt(uint64_t address);

}  // namespace emu::mmio

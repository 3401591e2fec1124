// BiosGuardInfoProtocol: where the platform placed the BIOS Guard memory and which I/O port
// triggers the BIOS Guard module.
#pragma once
#include "uefi/uefi.h"
#include "uefi/vendor_guids.h"

#pragma pack(push, 1)
struct BIOS_GUARD_INFO {
  UINT64 MemoryBase;    // reserved memory below 4 GiB: the update buffer starts here
  UINT8 MemorySizeMiB;  // its size; the certificate buffer is the last 0x28000 bytes' start
  UINT16 TriggerPort;   // an 8-bit write of 0 runs the module on the update buffer
};
#pragma pack(pop)

struct BIOS_GUARD_INFO_PROTOCOL {
  BIOS_GUARD_INFO *Info;
};

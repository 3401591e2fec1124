// Hardware access for the host build: every access goes to the emulator's hardware bus,
// found once in the system table's configuration tables.
#include "hw/hw.h"
#include "hw/host_bus.h"

namespace {
__attribute__((section("module_state"), used)) HOST_HARDWARE_BUS *gBus;

HOST_HARDWARE_BUS *Bus() {
  // Without a bus there is no platform to talk to: stop as real hardware would on a fault.
  if (gBus == nullptr) __builtin_trap();
  return gBus;
}
}  // namespace

void HwBind(EFI_SYSTEM_TABLE *SystemTable) {
  gBus = nullptr;
  if (SystemTable == nullptr) return;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; i++) {
    if (GuidEqual(SystemTable->ConfigurationTable[i].VendorGuid, gHostHardwareBusGuid)) {
      gBus = (HOST_HARDWARE_BUS *)SystemTable->ConfigurationTable[i].VendorTable;
      return;
    }
  }
}

UINT8 IoRead8(UINT16 Port) { return (UINT8)Bus()->IoRead(Port, 1); }
UINT16 IoRead16(UINT16 Port) { return (UINT16)Bus()->IoRead(Port, 2); }
UINT32 IoRead32(UINT16 Port) { return (UINT32)Bus()->IoRead(Port, 4); }
void IoWrite8(UINT16 Port, UINT8 Value) { Bus()->IoWrite(Port, 1, Value); }
void IoWrite16(UINT16 Port, UINT16 Value) { Bus()->IoWrite(Port, 2, Value); }
void IoWrite32(UINT16 Port, UINT32 Value) { Bus()->IoWrite(Port, 4, Value); }

UINT8 MmioRead8(UINT64 Address) { return (UINT8)Bus()->MmioRead(Address, 1); }
UINT16 MmioRead16(UINT64 Address) { return (UINT16)Bus()->MmioRead(Address, 2); }
UINT32 MmioRead32(UINT64 Address) { return (UINT32)Bus()->MmioRead(Address, 4); }
UINT64 MmioRead64(UINT64 Address) { return Bus()->MmioRead(Address, 8); }
void MmioWrite8(UINT64 Address, UINT8 Value) { Bus()->MmioWrite(Address, 1, Value); }
void MmioWrite16(UINT64 Address, UINT16 Value) { Bus()->MmioWrite(Address, 2, Value); }
void MmioWrite32(UINT64 Address, UINT32 Value) { Bus()->MmioWrite(Address, 4, Value); }
void MmioWrite64(UINT64 Address, UINT64 Value) { Bus()->MmioWrite(Address, 8, Value); }

UINT64 MsrRead(UINT32 Index) { return Bus()->MsrRead(Index); }
void MsrWrite(UINT32 Index, UINT64 Value) { Bus()->MsrWrite(Index, Value); }

UINT64 TimeStampCounter(void) { return Bus()->TimeStampCounter(); }
void CpuPause(void) { Bus()->Pause(); }

BOOLEAN InterruptsSaveAndDisable(void) { return Bus()->InterruptsSaveAndDisable(); }
// As the firmware build executes sti only when interrupts were enabled, the bus hears of a
// restore only then; both builds make the same bus calls.
void InterruptsRestore(BOOLEAN WereEnabled) {
  if (WereEnabled) Bus()->InterruptsRestore(TRUE);
}

void CacheWriteBackInvalidate(void) { Bus()->CacheWriteBackInvalidate(); }

void HaltLoop(void) {
  Bus()->Halt();
  // The emulator ends the run inside Halt; should it ever return, stop here.
  for (;;) __builtin_trap();
}

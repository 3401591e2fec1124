// The contract between the host build of hw/ and the emulator: a table of EFIAPI functions
// published as a configuration table under a host-only GUID. Firmware images never see it.
#pragma once
#include "uefi/uefi.h"

UEFI_GUID(gHostHardwareBusGuid, 0x6b0c9d1e, 0x52a4, 0x4f0e, 0x9a, 0x1d, 0x3c, 0x7e, 0x20, 0x41, 0xb5, 0x96);

struct HOST_HARDWARE_BUS {
  UINT64 Revision;
  // Width is 1, 2, 4 or 8 bytes.
  UINT64(EFIAPI *IoRead)(UINT16 Port, UINT32 Width);
  void(EFIAPI *IoWrite)(UINT16 Port, UINT32 Width, UINT64 Value);
  UINT64(EFIAPI *MmioRead)(UINT64 Address, UINT32 Width);
  void(EFIAPI *MmioWrite)(UINT64 Address, UINT32 Width, UINT64 Value);
  UINT64(EFIAPI *MsrRead)(UINT32 Index);
  void(EFIAPI *MsrWrite)(UINT32 Index, UINT64 Value);
  UINT64(EFIAPI *TimeStampCounter)(void);
  void(EFIAPI *Pause)(void);
  BOOLEAN(EFIAPI *InterruptsSaveAndDisable)(void);
  void(EFIAPI *InterruptsRestore)(BOOLEAN WereEnabled);
  void(EFIAPI *CacheWriteBackInvalidate)(void);
  // Ends the run with the outcome "halt"; does not return to the caller.
  void(EFIAPI *Halt)(void);
};

#define HOST_HARDWARE_BUS_REVISION 0x00010000ULL

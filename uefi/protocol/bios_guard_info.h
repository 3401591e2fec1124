// BiosGuardInfoProtocol (where the platform placed the BIOS Guard memory and which I/O port
// triggers the BIOS Guard module) and the message of the BIOS Guard SMM handler.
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

// The message the BIOS Guard SMM handler (HeaderGuid gBiosGuardSmmCommGuid) takes: an update
// package sent in chunks (function 1) into Data, then the check of the whole package (function
// 0). MessageLength covers Function to Reserved; Data follows it in the same buffer, and the
// buffer is passed with a CommSize of sizeof(BIOS_GUARD_SMM_MESSAGE).
#define BIOS_GUARD_SMM_FUNCTION_VALIDATE 0
#define BIOS_GUARD_SMM_FUNCTION_CHUNK 1
#define BIOS_GUARD_SMM_MESSAGE_LENGTH 48
#define BIOS_GUARD_SMM_CHUNK_MAX 0x10000
#define BIOS_GUARD_SMM_STATUS_UNANSWERED 0xA000000000000002ULL

struct BIOS_GUARD_SMM_MESSAGE {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;  // BIOS_GUARD_SMM_MESSAGE_LENGTH
  UINT64 Function;
  UINT64 Status;       // preset to BIOS_GUARD_SMM_STATUS_UNANSWERED; the handler's result
  UINT64 DataAddress;  // function 1: Data; function 0: the caller's package
  UINT64 Offset;       // function 1: bytes sent before this chunk; function 0: the package size
  UINT64 ChunkSize;    // function 1: bytes in Data
  UINT64 Reserved;
  UINT8 Data[BIOS_GUARD_SMM_CHUNK_MAX];
};
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, MessageLength) == 16, "BIOS Guard message layout");
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, Data) == 72, "BIOS Guard message layout");
static_assert(sizeof(BIOS_GUARD_SMM_MESSAGE) == 0x10048, "BIOS Guard message layout");

// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL (UEFI 2.10, 13.15): NVMe commands sent to a controller's
// admin or I/O queues, and the namespaces behind it.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL 0x0001
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL 0x0002
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO 0x0004
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM 0x0008

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  // A value of 0 or 1 asks for no alignment; a larger one is a power of two that buffer addresses
  // must be a multiple of, so 4 means the low two address bits are clear.
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};

// Command dword 0: opcode (bits 0-7), fused operation (bits 8-9).
struct NVME_CDW0 {
  UINT32 Value;
};
constexpr UINT8 NvmeOpcode(NVME_CDW0 Cdw0) { return (UINT8)(Cdw0.Value & 0xFF); }

// Which of the optional command dwords the caller filled in.
#define CDW2_VALID 0x01
#define CDW3_VALID 0x02
// The bits jump from dword 3 to dword 10 because dwords 4 to 9 hold the metadata and data
// pointers, which come from the packet's buffers and not from the caller's command.
#define CDW10_VALID 0x04
#define CDW11_VALID 0x08
#define CDW12_VALID 0x10
#define CDW13_VALID 0x20
#define CDW14_VALID 0x40
#define CDW15_VALID 0x80

// Flags is one byte followed by three of padding, so Nsid sits at offset 8, and 4 + 4 + 9 * 4
// gives the 44 bytes asserted below.
struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44, "NVMe command");

// The completion queue entry. DW3 bits 17-24 hold the status code, bits 25-27 its type.
struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};
// The shift drops the command identifier and the phase bit, and the mask drops what lies above bit
// 27. DW3 = 0x00160000 gives 0x00B, an invalid namespace; type 1 with code 0x80 gives 0x180.
constexpr UINT16 NvmeCompletionStatus(const EFI_NVM_EXPRESS_COMPLETION &C) { return (UINT16)((C.DW3 >> 17) & 0x7FF); }
// These codes have status type 0, so they compare directly with the whole value
// NvmeCompletionStatus returns.
#define NVME_STATUS_SUCCESS 0x000
#define NVME_STATUS_INVALID_OPCODE 0x001
#define NVME_STATUS_INVALID_FIELD 0x002
#define NVME_STATUS_INVALID_NAMESPACE 0x00B

#define NVME_ADMIN_QUEUE 0x00
#define NVME_IO_QUEUE 0x01

// Admin command opcodes and the Identify structures (CDW10 CNS values).
#define NVME_ADMIN_IDENTIFY_CMD 0x06
#define NVME_IDENTIFY_CNS_NAMESPACE 0x00
#define NVME_IDENTIFY_CNS_CONTROLLER 0x01
#define NVME_IDENTIFY_CNS_ACTIVE_NAMESPACES 0x02
#define NVME_IDENTIFY_DATA_SIZE 4096

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // 100 ns units; 0 waits without end
  VOID *TransferBuffer;
  UINT32 TransferLength;
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  // The caller provides both structures; for a non-blocking command they and the buffers must stay
  // valid until Event is signalled.
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
};

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

// A NULL Event makes the call wait for the command to complete.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                               UINT32 NamespaceId,
                                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet,
                                                               EFI_EVENT Event);
// NamespaceId is both input and output: 0xFFFFFFFF starts the walk, and passing each returned ID
// back in gets the next.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                         UINT32 *NamespaceId);
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                        UINT32 NamespaceId,
                                                                        EFI_DEVICE_PATH_PROTOCOL **DevicePath);
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                    EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                    UINT32 *NamespaceId);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};

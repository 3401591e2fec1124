// The DXE services table of PI 1.8 volume 2 (global coherency domain and dispatcher services),
// members in published order. Found in the system configuration table under
// gEfiDxeServicesTableGuid.
#pragma once
#include "uefi/base.h"
#include "uefi/system_table.h"

// Defines the binary contract through which drivers reach the DXE core's resource maps and its
// dispatcher. Address ranges are added to the memory or I/O map with a type, allocated to an image
// and device, freed again, and removed once unallocated; the descriptor and map calls report the
// current state. The dispatcher entries start drivers found in firmware volumes. Member order and
// width are the interface, so a moved or resized entry would send callers through the wrong
// pointer. The signature reads "DXE_SERV" in little-endian byte order.
#define DXE_SERVICES_SIGNATURE 0x565245535f455844ULL
#define DXE_SPECIFICATION_MAJOR_REVISION 1
#define DXE_SPECIFICATION_MINOR_REVISION 80
// Major version in the high 16 bits, minor in the low 16: (1 << 16) | 80 gives 0x00010050.
#define DXE_SERVICES_REVISION ((DXE_SPECIFICATION_MAJOR_REVISION << 16) | DXE_SPECIFICATION_MINOR_REVISION)

// The fixed UINT32 base keeps the value four bytes wide in calls and descriptors. Values follow
// list order, so inserting a type in the middle renumbers those after it; EfiGcdMemoryTypeMaximum,
// here 7, is a bound and not a type.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
};

enum EFI_GCD_IO_TYPE : UINT32 { EfiGcdIoTypeNonExistent, EfiGcdIoTypeReserved, EfiGcdIoTypeIo, EfiGcdIoTypeMaximum };

// The mode decides how *BaseAddress is read on entry: an upper limit for the two MaxAddress
// searches, the exact base for EfiGcdAllocateAddress, and output alone for the AnySearch modes.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // Capabilities lists what the range can support and Attributes what is in force, so Attributes
  // has to stay a subset of Capabilities.
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 UINT64 Length, UINT64 Capabilities);
// Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KiB boundary.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                                      UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// Removing takes the range out of the map altogether, while freeing just ends its allocation; an
// allocated range must therefore be freed first.
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
// The callee allocates the descriptor array from pool, and the caller releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                     EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                             UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(UINTN *NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// Clears the schedule-on-request state of a driver file; the driver runs in a later Dispatch call,
// not here.
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain services.
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  // Dispatcher services.
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  // A firmware volume found in a capsule.
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Extension of the global coherency domain services.
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
// The 24-byte table header is followed by 13 coherency domain pointers, 7 for memory and 6 for
// I/O, which puts Dispatch at offset 128.
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 24 + 13 * 8, "DXE services layout");
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 24 + 17 * 8, "DXE services layout");

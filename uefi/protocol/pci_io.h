// EFI_PCI_IO_PROTOCOL (UEFI 2.10 section 14.4), members in published order.
#pragma once
#include "uefi/base.h"
#include "uefi/memory.h"
#include "uefi/status.h"

// The low two bits are the log2 of the element size and the next two select the access mode.
// EfiPciIoWidthFifoUint32 is 6: 6 & 3 = 2 gives 4-byte elements, and 6 >> 2 = 1 gives the FIFO
// mode. The order of the values must stay as it is for this to hold.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  // FIFO widths keep the device address fixed while the buffer advances, as a data port needs.
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  // Fill widths do the reverse: the device address advances while the same buffer element is
  // written again and again.
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  // This is the number of widths, 12, and not a width to pass.
  EfiPciIoWidthMaximum
};

// The direction is seen from the device: BusMasterRead means the device reads system memory, so it
// is the one for data sent to the device.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  // For memory that both the processor and the device access while it is mapped; it has to come
  // from AllocateBuffer.
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

// BarIndex value that passes the access through to the device unchanged.
#define EFI_PCI_IO_PASS_THROUGH_BAR 0xff

// Each attribute is a single bit, so several can go into one Attributes call: IO, MEMORY and
// BUS_MASTER together are 0x0700.
#define EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO 0x0001
#define EFI_PCI_IO_ATTRIBUTE_ISA_IO 0x0002
#define EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO 0x0004
#define EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY 0x0008
#define EFI_PCI_IO_ATTRIBUTE_VGA_IO 0x0010
#define EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO 0x0020
#define EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO 0x0040
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE 0x0080
#define EFI_PCI_IO_ATTRIBUTE_IO 0x0100
#define EFI_PCI_IO_ATTRIBUTE_MEMORY 0x0200
#define EFI_PCI_IO_ATTRIBUTE_BUS_MASTER 0x0400
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED 0x0800
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE 0x1000
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE 0x2000
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM 0x4000
#define EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE 0x8000
#define EFI_PCI_IO_ATTRIBUTE_ISA_IO_16 0x10000
#define EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16 0x20000
#define EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 0x40000

struct EFI_PCI_IO_PROTOCOL;

// Reads repeat until (value & Mask) == Value or until Delay, in 100 ns units, runs out; Result
// receives the last value read, also on a timeout.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                            UINT8 BarIndex, UINT64 Offset, UINT64 Mask, UINT64 Value,
                                                            UINT64 Delay, UINT64 *Result);
// Count is in elements of Width and not in bytes: 4 with EfiPciIoWidthUint32 moves 16 bytes.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_COPY_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                         UINT8 DestBarIndex, UINT64 DestOffset, UINT8 SrcBarIndex,
                                                         UINT64 SrcOffset, UINTN Count);
// NumberOfBytes is input and output: the call may map less than was asked for, so the caller must
// check it and split the transfer. Mapping is the token that Unmap needs later.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                    VOID *HostAddress, UINTN *NumberOfBytes,
                                                    EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
// Data the device wrote may reach the host buffer only here, so the buffer must not be read before
// Unmap returns.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                                                EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                                VOID **HostAddress, UINT64 Attributes);
// Pages must be the count given to AllocateBuffer for this address.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                                             UINTN *BusNumber, UINTN *DeviceNumber,
                                                             UINTN *FunctionNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64 *Result);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex,
                                                                   UINT64 *Supports, VOID **Resources);
// Attributes comes before BarIndex here, the other way round from the getter's order.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes,
                                                                   UINT8 BarIndex, UINT64 *Offset, UINT64 *Length);

// The access pairs are embedded by value, so Mem, Io and Pci take two pointer slots each. That
// puts Pci at slot 6 and Attributes at slot 15, and the two ROM fields bring the total to 20 slots
// of 8 bytes.
struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 6 * 8, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 15 * 8, "PCI I/O layout");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 20 * 8, "PCI I/O layout");

// Standard configuration space registers used by the drivers.
#define PCI_VENDOR_ID_OFFSET 0x00
#define PCI_DEVICE_ID_OFFSET 0x02
#define PCI_COMMAND_OFFSET 0x04
#define PCI_REVISION_ID_OFFSET 0x08
// The class code is three bytes, from the programming interface here up to the base class at 0x0B.
// A 32-bit read at 0x08 of 0x0C033001 means base class 0x0C, subclass 0x03, interface 0x30,
// revision 0x01.
#define PCI_CLASSCODE_OFFSET 0x09
#define PCI_SUBCLASS_OFFSET 0x0A
#define PCI_BASE_CLASS_OFFSET 0x0B
// Bit 7 marks a multi-function device and must be masked off before the header layout is compared.
#define PCI_HEADER_TYPE_OFFSET 0x0E
// Further base address registers follow every 4 bytes, so number 2 is at 0x18.
#define PCI_BASE_ADDRESSREG_OFFSET 0x10

#define PCI_CLASS_MASS_STORAGE 0x01
#define PCI_CLASS_NETWORK 0x02
#define PCI_CLASS_DISPLAY 0x03
#define PCI_CLASS_BRIDGE 0x06
#define PCI_CLASS_SCC 0x07  // simple communication controllers
#define PCI_SUBCLASS_SERIAL 0x00
#define PCI_CLASS_SERIAL 0x0C
// Despite its name this is a subclass value, meaningful only under PCI_CLASS_BRIDGE; as a base
// class, 0x01 would be mass storage.
#define PCI_CLASS_BRIDGE_ISA 0x01
// This too is a subclass, to be checked together with base class PCI_CLASS_SERIAL; 0x03 alone
// equals PCI_CLASS_DISPLAY.
#define PCI_CLASS_SERIAL_USB 0x03

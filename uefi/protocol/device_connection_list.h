// DeviceConnectionListProtocol (gDeviceConnectionListProtocolGuid): a service of the platform's
// USB stack driver. Only the members this firmware uses are named; the meaning of the counts,
// the list entries and the stack data belongs to the producing driver.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

struct DEVICE_CONNECTION_LIST_PROTOCOL;

// The record the counts member fills. Bytes 0, 1 and 3 are device counts; the others are the
// producer's.
struct DEVICE_CONNECTION_COUNTS {
  UINT8 Count0;
  UINT8 Count1;
  UINT8 Reserved2;
  UINT8 Count3;
  UINT8 Reserved[12];
};
static_assert(sizeof(DEVICE_CONNECTION_COUNTS) == 16, "device connection counts record");

// Entries of the device list exchanged through DeviceList.
#define DEVICE_CONNECTION_LIST_ENTRY_SIZE 16

typedef EFI_STATUS(EFIAPI *DEVICE_CONNECTION_COUNTS_GET)(DEVICE_CONNECTION_LIST_PROTOCOL *This,
                                                          DEVICE_CONNECTION_COUNTS *Counts);
typedef EFI_STATUS(EFIAPI *DEVICE_CONNECTION_PLATFORM_CALL)(VOID);
// Read TRUE: copies the current list into List (a NULL List only reports *Count); FALSE:
// replaces the current list by *Count entries of List.
typedef EFI_STATUS(EFIAPI *DEVICE_CONNECTION_LIST_EXCHANGE)(VOID *List, UINT8 *Count, BOOLEAN Read);

struct DEVICE_CONNECTION_LIST_PROTOCOL {
  VOID *UsbStackData;                         // offset 0: the USB stack's shared data
  DEVICE_CONNECTION_COUNTS_GET CountsGet;     // offset 8
  VOID *Reserved2[3];                         // offsets 16-32
  DEVICE_CONNECTION_PLATFORM_CALL BeforeEnumeration;  // offset 40
  VOID *Reserved6[7];                         // offsets 48-96
  DEVICE_CONNECTION_LIST_EXCHANGE DeviceList;  // offset 104: the fourteenth member
};
static_assert(offsetof(DEVICE_CONNECTION_LIST_PROTOCOL, CountsGet) == 8, "device connection list layout");
static_assert(offsetof(DEVICE_CONNECTION_LIST_PROTOCOL, BeforeEnumeration) == 40, "device connection list layout");
static_assert(offsetof(DEVICE_CONNECTION_LIST_PROTOCOL, DeviceList) == 104, "device connection list layout");

// ---- The USB stack's shared data ---------------------------------------------------------------
// UsbStackData points to the stack's data block; the fields the boot device selection prepares
// for the stack's host controller code and its SMM code are at these byte offsets (the rest of
// the block is the stack's own).
#define USB_STACK_FLAGS 0x0                // u32, bits below
#define USB_STACK_FLAG_EHCI_ALLOWED 0x200000u
#define USB_STACK_FLAG_EHCI_ONE_BLOCK 0x400000u
#define USB_STACK_FLAG_XHCI_ONE_BLOCK 0x800000u
#define USB_STACK_FLAG_XHCI_DMA_MAP 0x1000000u
#define USB_STACK_HOST_DATA 0x6A1          // pointer to the host controller data
#define USB_STACK_CONTROLLERS 0x6C9        // u32, bits below
#define USB_STACK_CONTROLLERS_EHCI 0x4u
#define USB_STACK_CONTROLLERS_XHCI 0x8u
#define USB_STACK_CONTROLLERS_BEHIND_BRIDGES 0x400u
#define USB_STACK_SMM_LEGACY 0x6CF         // u8: 0 = no SMM legacy support
#define USB_STACK_SMI_COMMAND 0x71A        // u8: software SMI command of the SMM code
#define USB_STACK_SMM_READY 0x766          // u8: nonzero when the SMM code takes requests
#define USB_STACK_MEMORY 0x921             // u8, bit below
#define USB_STACK_MEMORY_BOOT_SERVICES 0x10u
#define USB_STACK_DATA_SIZE 0x922          // the bytes up to the last field used

// The host controller data the stack data points to.
#define USB_HOST_REQUEST 0x0               // pointer to the SMM request block
#define USB_HOST_REQUEST_READY 0x8         // pointer, non-null when the SMM code has its buffers
#define USB_HOST_SMM_READY 0x10            // u8
#define USB_HOST_XHCI_AREA 0x3C2           // pointer to the xHCI pointers
#define USB_HOST_XHCI_COUNT 0x3CA          // u32
#define USB_HOST_EHCI_AREA 0x3CE           // pointer to the EHCI pointers
#define USB_HOST_EHCI_COUNT 0x3D6          // u32
#define USB_HOST_DATA_SIZE 0x3DA

// The SMM request written before the final SMI (31 bytes).
#define USB_SMM_REQUEST_SIZE 31
#define USB_SMM_REQUEST_FUNCTION 0x36      // byte 0
#define USB_SMM_REQUEST_SUBFUNCTION 2      // byte 3

// The area the host controller data points into: n xHCI record pointers, n xHCI records, n
// protocol arrays, m EHCI record pointers, m EHCI records (one allocation).
#define USB_XHCI_PROTOCOL_ARRAY_SIZE 256
#define USB_XHCI_PROTOCOL_CAPABILITY_SIZE 12
#define USB_XHCI_PROTOCOL_ARRAY_ENTRIES (USB_XHCI_PROTOCOL_ARRAY_SIZE / USB_XHCI_PROTOCOL_CAPABILITY_SIZE)

// One xHCI controller as prepared for the stack.
struct USB_XHCI_RECORD {
  VOID *Controller;             // 0: the controller handle
  UINT8 CapLength;              // 8
  UINT8 Reserved9;
  UINT16 HciVersion;            // 10
  UINT32 HcsParams1;            // 12
  UINT32 HcsParams2;            // 16
  UINT32 HcsParams3;            // 20
  UINT32 HccParams1;            // 24
  UINT32 DoorbellOffset;        // 28
  UINT32 RuntimeOffset;         // 32
  UINT32 HccParams2;            // 36
  UINT64 OperationalBase;       // 40: BAR 0 address + CAPLENGTH
  UINT64 Reserved30;
  UINT32 LegacySupportOffset;   // 0x38
  UINT32 Usb2Protocol[3];       // 0x3C
  UINT32 Usb30Protocol[3];      // 0x48
  UINT32 Reserved54;
  UINT32 *ProtocolArray;        // 0x58: USB 3.1/3.2 supported protocol capabilities
  UINT32 DebugOffset;           // 0x60
  UINT16 VendorId;              // 100
  UINT16 DeviceId;              // 102
  UINT8 Reserved68[8];
  UINT32 PageSize;              // 0x70: the PAGESIZE register
  UINT32 Reserved74;
  UINT8 SerialBusRelease;       // 0x78: configuration byte 0x60
  UINT8 ContextSize;            // 0x79: 32 or 64
  UINT8 Reserved7A[6];
  UINT64 MemoryBase;            // 0x80: host address of the reserved memory
  UINT64 MemoryDeviceAddress;   // 0x88
  VOID *Mapping;                // 0x90: the DMA mapping, NULL when not mapped
  UINT8 Reserved98[0x40];
  UINT64 WorkArea0;             // 0xD8: base + 0x6400
  UINT64 WorkArea1;             // 0xE0: WorkArea0 + MaxSlots x 0x400
  UINT64 WorkArea2;             // 0xE8: WorkArea1 + MaxSlots x 0x8000
  UINT64 WorkArea3;             // 0xF0: base + 0x940
  UINT64 ScratchpadArray;       // 0xF8: device address of the scratchpad buffer array
  UINT8 Reserved100[0x100];
  UINT8 ProtocolCount;          // 0x200
  UINT8 Reserved201[7];
  UINT64 MemoryPages;           // 0x208: reserved memory size in 4 KiB pages
  UINT64 PreviousAttributes;    // 0x210: PCI attributes before the preparation
};
static_assert(sizeof(USB_XHCI_RECORD) == 536, "xHCI record");
static_assert(offsetof(USB_XHCI_RECORD, OperationalBase) == 40, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, LegacySupportOffset) == 0x38, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, ProtocolArray) == 0x58, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, VendorId) == 100, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, PageSize) == 0x70, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, SerialBusRelease) == 0x78, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, MemoryBase) == 0x80, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, WorkArea0) == 0xD8, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, ScratchpadArray) == 0xF8, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, ProtocolCount) == 0x200, "xHCI record layout");
static_assert(offsetof(USB_XHCI_RECORD, PreviousAttributes) == 0x210, "xHCI record layout");

// One EHCI controller as prepared for the stack (packed, 20 bytes).
#pragma pack(push, 1)
struct USB_EHCI_RECORD {
  VOID *Controller;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT64 Buffer;  // its 128 KiB working buffer
};
#pragma pack(pop)
static_assert(sizeof(USB_EHCI_RECORD) == 20, "EHCI record");

#define USB_XHCI_AREA_BYTES (8 + sizeof(USB_XHCI_RECORD) + USB_XHCI_PROTOCOL_ARRAY_SIZE)  // 800
#define USB_EHCI_AREA_BYTES (8 + sizeof(USB_EHCI_RECORD))                               // 28
#define USB_EHCI_BUFFER_PAGES 32

// UsbReservedMemoryProtocol (gUsbReservedMemoryProtocolGuid): an xHCI controller's reserved range.
struct USB_RESERVED_MEMORY_PROTOCOL {
  UINT64 Base;
  UINT64 Pages;
};

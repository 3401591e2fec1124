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

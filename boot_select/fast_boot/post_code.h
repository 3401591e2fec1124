// The POST code of the fast boot handover: 0xFB on port 0x80, and the same code as a debug
// message on the platform trace hub when the platform has it switched on.
#pragma once
#include "uefi/uefi.h"

#define FAST_BOOT_HANDOVER_POST_CODE 0xFB

// Trace hub software channel of the message: master 72, channel 14.
#define TRACE_HUB_CHANNEL_BASE 0xFE1E0000ull
#define TRACE_HUB_MASTER 72
#define TRACE_HUB_CHANNEL 14
#define TRACE_HUB_CHANNEL_ADDRESS \
  (TRACE_HUB_CHANNEL_BASE + ((UINT64)TRACE_HUB_MASTER * 128 + TRACE_HUB_CHANNEL) * 64)
// Offsets within a 64-byte channel: payload data, data that starts a message (time-stamped),
// the flag that ends it.
#define TRACE_HUB_DATA 0x00
#define TRACE_HUB_DATA_TIMESTAMPED 0x10
#define TRACE_HUB_FLAG 0x30

// The platform byte that gates the trace output, and the CMOS bank 2 index of the switch.
#define TRACE_CONFIG_ADDRESS 0xFE1000E8ull
#define CMOS_BANK2_INDEX_PORT 0x72
#define CMOS_BANK2_DATA_PORT 0x73
#define CMOS_TRACE_SWITCH_INDEX 3

// MIPI SyS-T string message: type 2 (string), subtype 1 (generic), an origin GUID and a payload
// length; severity 4.
#define SYST_TYPE_STRING 2
#define SYST_SUBTYPE_STRING_GENERIC 1
#define SYST_SEVERITY_INFO 4
#define SYST_HEADER_LENGTH_BIT (1u << 9)
#define SYST_HEADER_GUID_BIT (1u << 23)

// Writes 0xFB to port 0x80 (16 bits) and sends "POSTCODE = <000000fb>\n" to the trace hub.
void FastBootPostCode(void);

// The SyS-T string message of Text (Length bytes, NUL included) into Buffer of Capacity bytes;
// the bytes written, 0 when it does not fit.
UINTN SystStringMessage(const CHAR8 *Text, UINT16 Length, UINT8 *Buffer, UINTN Capacity);

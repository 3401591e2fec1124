/*
 * Reports the handover in two ways: a write to port 0x80 that is made unconditionally, and a text
 * message that goes to the trace hub only when TraceEnabled finds both the CMOS switch and the
 * platform byte set for it. SystStringMessage builds that message in a local buffer and
 * TraceChannelSend writes it out.
 */
#include "boot_select/fast_boot/post_code.h"

#include "foundation/format.h"
#include "foundation/pool.h"
#include "hw/hw.h"
#include "uefi/vendor_guids.h"

namespace {

// The origin of the message.
constexpr EFI_GUID kTraceOrigin = {0x8F4B8F82, 0x9B91, 0x4028, {0x86, 0xE6, 0xF4, 0xDB, 0x7D, 0x4C, 0x1D, 0xFF}};

constexpr UINTN kMessageChars = 256;
constexpr UINTN kSystHeaderBytes = 4 + 16 + 2;

BOOLEAN TraceEnabled(void) {
  // The index and data ports work as a pair: an interrupt handler that selected another index
  // between the two accesses would make the read return the wrong byte.
  BOOLEAN Interrupts = InterruptsSaveAndDisable();
  IoWrite8(CMOS_BANK2_INDEX_PORT, CMOS_TRACE_SWITCH_INDEX);
  UINT8 Switch = IoRead8(CMOS_BANK2_DATA_PORT);
  InterruptsRestore(Interrupts);
  if (Switch != 1) return FALSE;
  UINT8 Config = MmioRead8(TRACE_CONFIG_ADDRESS);
  UINT8 Mode = (UINT8)((Config >> 1) & 3);
  // 0x05 passes with bit 0 set and mode 2, while 0x03 fails with mode 1. 0xFF needs its own test
  // because it would pass both of the others.
  return Config != 0xFF && (Config & 1) != 0 && (Mode == 2 || Mode == 3);
}

// Sends a message: its first four bytes time-stamped (the start of a message), the rest as
// data, then the flag that closes it.
void TraceChannelSend(const UINT8 *Message, UINTN Size) {
  const UINT64 Channel = TRACE_HUB_CHANNEL_ADDRESS;
  UINT32 Word = 0;
  MemCopy(&Word, Message, 4);
  MmioWrite32(Channel + TRACE_HUB_DATA_TIMESTAMPED, Word);
  // Size must be at least 4, which the 22-byte header ensures. A 45-byte message goes out as the
  // time-stamped word, ten data words and one single byte.
  UINTN Offset = 4;
  for (; Offset + 4 <= Size; Offset += 4) {
    MemCopy(&Word, Message + Offset, 4);
    MmioWrite32(Channel + TRACE_HUB_DATA, Word);
  }
  for (; Offset < Size; Offset++) MmioWrite8(Channel + TRACE_HUB_DATA, Message[Offset]);
  MmioWrite32(Channel + TRACE_HUB_FLAG, 0);
}

}  // namespace

UINTN SystStringMessage(const CHAR8 *Text, UINT16 Length, UINT8 *Buffer, UINTN Capacity) {
  if (Text == nullptr || Buffer == nullptr || Capacity < kSystHeaderBytes || Length > Capacity - kSystHeaderBytes)
    return 0;
  // The fields combine to 0x01800242, stored low byte first.
  UINT32 Header = SYST_TYPE_STRING | (SYST_SEVERITY_INFO << 4) | SYST_HEADER_LENGTH_BIT | SYST_HEADER_GUID_BIT |
                  ((UINT32)SYST_SUBTYPE_STRING_GENERIC << 24);
  MemCopy(Buffer, &Header, 4);
  // The GUID goes out in its RFC 4122 byte order (the first three fields big-endian).
  UINT8 *Guid = Buffer + 4;
  for (int Byte = 0; Byte < 4; Byte++) Guid[Byte] = (UINT8)(kTraceOrigin.Data1 >> (24 - 8 * Byte));
  Guid[4] = (UINT8)(kTraceOrigin.Data2 >> 8);
  Guid[5] = (UINT8)kTraceOrigin.Data2;
  Guid[6] = (UINT8)(kTraceOrigin.Data3 >> 8);
  Guid[7] = (UINT8)kTraceOrigin.Data3;
  MemCopy(Guid + 8, kTraceOrigin.Data4, 8);
  MemCopy(Buffer + 20, &Length, 2);
  MemCopy(Buffer + kSystHeaderBytes, Text, Length);
  return kSystHeaderBytes + Length;
}

void FastBootPostCode(void) {
  IoWrite16(0x80, FAST_BOOT_HANDOVER_POST_CODE);
  CHAR8 Text[kMessageChars];
  UINTN Length = FormatText(Text, kMessageChars, 0, "POSTCODE = <%08x>\n", FAST_BOOT_HANDOVER_POST_CODE);
  if (Length == 0 || !TraceEnabled()) return;
  UINT8 Message[kSystHeaderBytes + kMessageChars];
  // The NUL is counted in: 22 characters give a length of 23 and, with the header, 45 bytes.
  UINTN Size = SystStringMessage(Text, (UINT16)(Length + 1), Message, sizeof(Message));
  if (Size != 0) TraceChannelSend(Message, Size);
}

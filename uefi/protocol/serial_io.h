// EFI_SERIAL_IO_PROTOCOL (gEfiSerialIoProtocolGuid): a serial port's line settings, control bits
// and byte transfers. Produced by serial port drivers and used by terminal drivers.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

#define EFI_SERIAL_IO_PROTOCOL_REVISION 0x00010000

// Control bits (GetControl, SetControl).
#define EFI_SERIAL_DATA_TERMINAL_READY 0x0001
#define EFI_SERIAL_REQUEST_TO_SEND 0x0002
#define EFI_SERIAL_CLEAR_TO_SEND 0x0010
#define EFI_SERIAL_DATA_SET_READY 0x0020
#define EFI_SERIAL_RING_INDICATE 0x0040
#define EFI_SERIAL_CARRIER_DETECT 0x0080
#define EFI_SERIAL_INPUT_BUFFER_EMPTY 0x0100
#define EFI_SERIAL_OUTPUT_BUFFER_EMPTY 0x0200
#define EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE 0x1000
#define EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE 0x2000
#define EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE 0x4000

typedef enum {
  DefaultParity,
  NoParity,
  EvenParity,
  OddParity,
  MarkParity,
  SpaceParity
} EFI_PARITY_TYPE;

typedef enum {
  DefaultStopBits,
  OneStopBit,
  OneFiveStopBits,
  TwoStopBits
} EFI_STOP_BITS_TYPE;

struct EFI_SERIAL_IO_MODE {
  UINT32 ControlMask;
  UINT32 Timeout;  // microseconds
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 DataBits;
  UINT32 Parity;    // EFI_PARITY_TYPE
  UINT32 StopBits;  // EFI_STOP_BITS_TYPE
};

struct EFI_SERIAL_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SERIAL_RESET)(EFI_SERIAL_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_SET_ATTRIBUTES)(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate,
                                                      UINT32 ReceiveFifoDepth, UINT32 Timeout,
                                                      EFI_PARITY_TYPE Parity, UINT8 DataBits,
                                                      EFI_STOP_BITS_TYPE StopBits);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_SET_CONTROL_BITS)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_GET_CONTROL_BITS)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_WRITE)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SERIAL_READ)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_SERIAL_RESET Reset;
  EFI_SERIAL_SET_ATTRIBUTES SetAttributes;
  EFI_SERIAL_SET_CONTROL_BITS SetControl;
  EFI_SERIAL_GET_CONTROL_BITS GetControl;
  EFI_SERIAL_WRITE Write;
  EFI_SERIAL_READ Read;
  EFI_SERIAL_IO_MODE *Mode;
};

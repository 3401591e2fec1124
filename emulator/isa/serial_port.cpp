// The serial port and terminal drivers (see serial_port.h).
#include "emulator/isa/serial_port.h"

#include <cstring>

#include "emulator/core/services_internal.h"
#include "emulator/isa/isa_bridge.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_child_driver.h"
#include "emulator/platform/console_drivers.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/super_io.h"

namespace emu {
namespace {

// Turns a serial controller into a serial I/O child, and that child into a text console. The port
// driver starts on a Super I/O child or a PCI serial function and makes a handle whose reads and
// writes work on in-memory byte queues. The terminal driver starts on that handle and makes a
// further child, turning text output calls into escape sequences for the port's Write and bytes
// from its Read into keys. Stopped records are kept but marked not live, and their interfaces then
// answer with errors.
constexpr uint32_t kSerialPortHid = EISA_PNP_ID(0x0501);
// Serves both as the default receive FIFO depth and as the largest one SetAttributes accepts.
constexpr uint32_t kSerialFifoDepth = 16;
// In microseconds, so the default timeout is one second.
constexpr uint32_t kSerialTimeoutUs = 1000000;
// The bits SetControl accepts, also published as the port's control mask. Status bits such as
// clear to send are left out, as a caller can only read them.
constexpr uint32_t kSettableControl = EFI_SERIAL_DATA_TERMINAL_READY | EFI_SERIAL_REQUEST_TO_SEND |
                                      EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE | EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE |
                                      EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE;
// The size of the terminal's only text mode; valid cursor positions are columns 0 to 79 and rows 0
// to 24.
constexpr uint32_t kTerminalColumns = 80, kTerminalRows = 25;
// The UEFI variables that list possible console devices. Start adds the terminal's path to each
// and Stop removes it again, so both must walk the same list.
constexpr const char16_t *kConsoleDeviceLists[] = {u"ConOutDev", u"ErrOutDev", u"ConInDev"};

SerialDrivers *&DriversSlot(Machine &m) {
  struct Slot {
    SerialDrivers *drivers = nullptr;
  };
  return m.Ext<Slot>().drivers;
}

// The two bindings live in one SerialDrivers object, so a binding can't be cast straight to it.
// The cast goes to the SerialDriver the binding opens, whose back pointer leads to the shared
// state.
SerialDrivers &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<SerialDriver *>(This)->owner; }

// ---- The serial port ---------------------------------------------------------------------------

SerialPort &Port(EFI_SERIAL_IO_PROTOCOL *This) { return *reinterpret_cast<SerialPort *>(This); }

// The node the port's child carries for its line settings.
DevicePath UartNode(const EFI_SERIAL_IO_MODE &mode) {
  // The payload follows the 4-byte node header: 4 reserved bytes left zero, 8 of baud rate, then
  // one byte each for data bits, parity and stop bits. That makes 4 + 8 + 3 = 15 bytes, and a
  // 19-byte node.
  uint8_t payload[15] = {};
  std::memcpy(payload + 4, &mode.BaudRate, 8);
  payload[12] = static_cast<uint8_t>(mode.DataBits);
  payload[13] = static_cast<uint8_t>(mode.Parity);
  payload[14] = static_cast<uint8_t>(mode.StopBits);
  return DpNode(MESSAGING_DEVICE_PATH, MSG_UART_DP, payload, sizeof payload);
}

// Drops the control bits back to zero, while the line settings and any bytes not yet read stay as
// they are.
EFI_STATUS EFIAPI SerialReset(EFI_SERIAL_IO_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "SerialIo.Reset", "");
  SerialPort &p = Port(This);
  if (!p.live) return call.Ret(EFI_DEVICE_ERROR);
  p.control = 0;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SerialSetAttributes(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate, UINT32 ReceiveFifoDepth,
                                      UINT32 Timeout, EFI_PARITY_TYPE Parity, UINT8 DataBits,
                                      EFI_STOP_BITS_TYPE StopBits) {
  Call call(TraceKind::kProtocol, "SerialIo.SetAttributes",
            std::to_string(BaudRate) + ", " + std::to_string(DataBits) + ", " + std::to_string(Parity) + ", " +
                std::to_string(StopBits));
  SerialPort &p = Port(This);
  if (!p.live) return call.Ret(EFI_DEVICE_ERROR);
  // Zero asks for the port's default.
  if (BaudRate == 0) BaudRate = kSerialDefaultBaudRate;
  // The zero and default values are replaced before the range check, so the check and the stored
  // mode see only concrete settings.
  if (ReceiveFifoDepth == 0) ReceiveFifoDepth = kSerialFifoDepth;
  if (Timeout == 0) Timeout = kSerialTimeoutUs;
  if (DataBits == 0) DataBits = 8;
  if (Parity == DefaultParity) Parity = NoParity;
  if (StopBits == DefaultStopBits) StopBits = OneStopBit;
  // A 16550 divides 1.8432 MHz / 16 down to 50 baud; a 16-byte FIFO; 5 to 8 data bits, where 1.5
  // stop bits go with 5 data bits only.
  if (BaudRate < 50 || BaudRate > kSerialDefaultBaudRate || ReceiveFifoDepth > kSerialFifoDepth ||
      Timeout > 100000000 || DataBits < 5 || DataBits > 8 || Parity > SpaceParity || StopBits > TwoStopBits ||
      (StopBits == OneFiveStopBits && DataBits != 5))
    return call.Ret(EFI_INVALID_PARAMETER);
  // Reached only when every value has passed, so a rejected call leaves the previous mode whole.
  // For example, 8 data bits with 1.5 stop bits is refused and changes nothing.
  p.mode.BaudRate = BaudRate;
  p.mode.ReceiveFifoDepth = ReceiveFifoDepth;
  p.mode.Timeout = Timeout;
  p.mode.DataBits = DataBits;
  p.mode.Parity = Parity;
  p.mode.StopBits = StopBits;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SerialSetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control) {
  Call call(TraceKind::kProtocol, "SerialIo.SetControl", Hex(Control));
  SerialPort &p = Port(This);
  if (!p.live) return call.Ret(EFI_DEVICE_ERROR);
  // One unsettable bit rejects the whole call, and the current control bits stay as they were.
  if ((Control & ~kSettableControl) != 0) return call.Ret(EFI_UNSUPPORTED);
  // Replaces the old bits instead of adding to them, so a caller that wants to keep a bit must
  // pass it again.
  p.control = Control;
  return call.Ret(EFI_SUCCESS);
}

// Combines the bits last set with status worked out on the spot. The output buffer always reads as
// empty because Write takes its bytes at once, while the input bit follows the receive queue.
EFI_STATUS EFIAPI SerialGetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control) {
  Call call(TraceKind::kProtocol, "SerialIo.GetControl", "");
  SerialPort &p = Port(This);
  if (Control == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!p.live) return call.Ret(EFI_DEVICE_ERROR);
  // The other end is always there: clear to send, data set ready, carrier.
  *Control = p.control | EFI_SERIAL_CLEAR_TO_SEND | EFI_SERIAL_DATA_SET_READY | EFI_SERIAL_CARRIER_DETECT |
             EFI_SERIAL_OUTPUT_BUFFER_EMPTY | (p.received.empty() ? EFI_SERIAL_INPUT_BUFFER_EMPTY : 0);
  return call.Ret(EFI_SUCCESS, Hex(*Control));
}

EFI_STATUS EFIAPI SerialWrite(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  Call call(TraceKind::kProtocol, "SerialIo.Write", BufferSize != nullptr ? std::to_string(*BufferSize) : "NULL");
  SerialPort &p = Port(This);
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return call.Ret(EFI_INVALID_PARAMETER);
  if (!p.live) {
    *BufferSize = 0;
    return call.Ret(EFI_DEVICE_ERROR);
  }
  // Takes the whole buffer in one go, so the size needs no update on success: it already equals
  // the number of bytes written.
  p.sent.append(static_cast<const char *>(Buffer), *BufferSize);
  return call.Ret(EFI_SUCCESS);
}

// Hands over what is queued without waiting. Asked for 8 bytes with 3 queued, it copies 3, sets
// the size to 3 and returns EFI_TIMEOUT; a request for 0 bytes succeeds.
EFI_STATUS EFIAPI SerialRead(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  Call call(TraceKind::kProtocol, "SerialIo.Read", BufferSize != nullptr ? std::to_string(*BufferSize) : "NULL");
  SerialPort &p = Port(This);
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return call.Ret(EFI_INVALID_PARAMETER);
  if (!p.live) {
    *BufferSize = 0;
    return call.Ret(EFI_DEVICE_ERROR);
  }
  UINTN n = 0;
  for (auto *out = static_cast<uint8_t *>(Buffer); n < *BufferSize && !p.received.empty(); n++) {
    out[n] = p.received.front();
    p.received.pop_front();
  }
  // Must be worked out before the size is overwritten, since the comparison needs the requested
  // count.
  const bool all = n == *BufferSize;
  *BufferSize = n;
  return call.Ret(all ? EFI_SUCCESS : EFI_TIMEOUT, std::to_string(n));
}

// Opens the parent's protocol the port is made on BY_DRIVER (or, with `mode`, another way).
EFI_STATUS OpenParent(EFI_BOOT_SERVICES *bs, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, bool onSio,
                      void **iface, UINT32 mode, EFI_HANDLE child) {
  // Without a child the controller handle stands in for itself, as a BY_DRIVER open needs; with
  // one, the open is recorded in the child's name.
  return bs->OpenProtocol(Controller, onSio ? &gEfiSioProtocolGuid : &gEfiPciIoProtocolGuid, iface,
                          This->DriverBindingHandle, child != nullptr ? child : Controller, mode);
}


// Decides which parent protocol the port uses; Super I/O wins if a handle carries both. A test
// open leaves no record behind, so there is nothing to close.
bool HasSio(EFI_BOOT_SERVICES *bs, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  return !EFI_ERROR(bs->OpenProtocol(Controller, &gEfiSioProtocolGuid, nullptr, This->DriverBindingHandle, Controller,
                                     EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

// Only a UART node (or nothing) may follow the controller's path.
bool RemainingIsUart(const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // Looks only at the type of the first remaining node. Its line settings aren't read, and Start
  // uses the port's defaults whatever they say.
  return Remaining == nullptr || DpIsEnd(Remaining) ||
         (Remaining->Type == MESSAGING_DEVICE_PATH && Remaining->SubType == MSG_UART_DP);
}

// Tests run from cheap to costly: the remaining path, then the kind of parent, then the device
// itself. PCI parents are matched by class code in the shared child-driver helper, Super I/O
// parents by the HID ending their path.
EFI_STATUS EFIAPI PortSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_BOOT_SERVICES *bs = OwnerOf(This).machine->BootServices();
  if (!RemainingIsUart(Remaining)) return EFI_UNSUPPORTED;
  if (!HasSio(bs, This, Controller))
    return PciChildDriverSupported(bs, This, Controller, {PCI_CLASS_SCC, PCI_SUBCLASS_SERIAL}, {});
  if (IsaDeviceHid(bs, This->DriverBindingHandle, Controller) != kSerialPortHid) return EFI_UNSUPPORTED;
  void *sio = nullptr;
  EFI_STATUS s = OpenParent(bs, This, Controller, true, &sio, EFI_OPEN_PROTOCOL_BY_DRIVER, nullptr);
  if (EFI_ERROR(s)) return s;
  // The open only proved that the controller is free, so it is undone here to let Start take it.
  bs->CloseProtocol(Controller, &gEfiSioProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Opens the parent, builds the port record with its path, installs it on a new handle and then
// ties that handle to the controller. Failures up to and including the install close the parent
// again.
EFI_STATUS EFIAPI PortStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  SerialDrivers &d = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  const bool onSio = HasSio(bs, This, Controller);
  // Held by the machine: the run may end inside a service called below.
  Machine::Scratch<DevicePath> parentPath(*d.machine);
  EFI_STATUS s;
  if (onSio) {
    void *sio = nullptr;
    s = OpenParent(bs, This, Controller, true, &sio, EFI_OPEN_PROTOCOL_BY_DRIVER, nullptr);
    if (EFI_ERROR(s)) return s;
    void *dp = nullptr;
    if (!EFI_ERROR(bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &dp, This->DriverBindingHandle,
                                    Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
      *parentPath = DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp));
  } else {
    PciChildDriverStarted started;
    s = PciChildDriverStart(bs, This, Controller, EFI_PCI_IO_ATTRIBUTE_IO, &started, &*parentPath);
    if (EFI_ERROR(s)) return s;
    // The port has a single child, so a controller this driver already runs on has nothing further
    // to start.
    if (!started.first) return EFI_ALREADY_STARTED;
  }
  auto closeParent = [&] {
    bs->CloseProtocol(Controller, onSio ? &gEfiSioProtocolGuid : &gEfiPciIoProtocolGuid, This->DriverBindingHandle,
                      Controller);
  };
  // The child's path extends the parent's, so without one no child can be made and the parent is
  // released.
  if (parentPath->empty()) {
    closeParent();
    return EFI_UNSUPPORTED;
  }

  // Allocated separately because firmware keeps pointers into the record: the interface, the mode
  // and the path bytes. Vector growth must not move them.
  d.ports.push_back(std::make_unique<SerialPort>());
  SerialPort &p = *d.ports.back();
  p.owner = &d;
  p.parent = Controller;
  p.onSio = onSio;
  // The UART node below is built from this mode, so it has to be filled in first.
  p.mode = {kSettableControl, kSerialTimeoutUs, kSerialDefaultBaudRate, kSerialFifoDepth, 8, NoParity, OneStopBit};
  p.io = {EFI_SERIAL_IO_PROTOCOL_REVISION, SerialReset, SerialSetAttributes, SerialSetControl, SerialGetControl,
          SerialWrite, SerialRead, &p.mode};
  p.path = Dp({*parentPath, UartNode(p.mode)});
  // Set before the install, as protocol notifications may call into the port while the install is
  // still running.
  p.live = true;
  // The handle is still null here, which makes the boot service create a new one and store it in
  // the record.
  s = bs->InstallMultipleProtocolInterfaces(&p.handle, &gEfiDevicePathProtocolGuid, p.path.data(),
                                            &gEfiSerialIoProtocolGuid, &p.io, static_cast<void *>(nullptr));
  if (EFI_ERROR(s)) {
    p.live = false;
    p.handle = nullptr;
    closeParent();
    return s;
  }
  void *unused = nullptr;
  // The BY_CHILD_CONTROLLER open records the parent-child link that DisconnectController uses to
  // find the children it passes to Stop.
  return OpenParent(bs, This, Controller, onSio, &unused, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, p.handle);
}

// Called with the children to take down, or with none to let go of the controller itself. A child
// that can't be stopped doesn't end the loop: the rest are still tried and the call reports
// EFI_DEVICE_ERROR at the end.
EFI_STATUS EFIAPI PortStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                           EFI_HANDLE *ChildHandleBuffer) {
  SerialDrivers &d = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  const bool onSio = HasSio(bs, This, Controller);
  const EFI_GUID *parentGuid = onSio ? &gEfiSioProtocolGuid : &gEfiPciIoProtocolGuid;
  if (NumberOfChildren == 0) return bs->CloseProtocol(Controller, parentGuid, This->DriverBindingHandle, Controller);
  bool all = true;
  for (UINTN i = 0; i < NumberOfChildren; i++) {
    SerialPort *p = nullptr;
    // The live test matters because stopped records keep their old handle values, which could
    // otherwise match again.
    for (auto &rec : d.ports)
      if (rec->live && rec->parent == Controller && rec->handle == ChildHandleBuffer[i]) p = rec.get();
    if (p == nullptr) {
      all = false;
      continue;
    }
    // The child's hold on the parent is dropped before its protocols are removed; should the
    // removal fail, the open is made again below so the child stays linked.
    bs->CloseProtocol(Controller, parentGuid, This->DriverBindingHandle, p->handle);
    if (EFI_ERROR(bs->UninstallMultipleProtocolInterfaces(p->handle, &gEfiDevicePathProtocolGuid, p->path.data(),
                                                          &gEfiSerialIoProtocolGuid, &p->io,
                                                          static_cast<void *>(nullptr)))) {
      void *unused = nullptr;
      OpenParent(bs, This, Controller, onSio, &unused, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, p->handle);
      all = false;
      continue;
    }
    // From here the port's interface functions answer EFI_DEVICE_ERROR, while the record itself
    // remains for callers that still hold the pointer.
    p->live = false;
  }
  return all ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// ---- The terminal ------------------------------------------------------------------------------

Terminal &Term(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) { return *reinterpret_cast<Terminal *>(This); }
// The input protocol sits inside the Terminal and not at its start, so it goes through its own
// small record and a back pointer.
Terminal &Term(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) { return *reinterpret_cast<TerminalInput *>(This)->owner; }

// Everything the terminal shows goes through here to the port's Write. An empty string succeeds
// without a call, and the const_cast only meets the protocol's non-const signature.
EFI_STATUS Send(Terminal &t, const std::string &bytes) {
  if (bytes.empty()) return EFI_SUCCESS;
  UINTN size = bytes.size();
  return t.serial->Write(t.serial, &size, const_cast<char *>(bytes.data()));
}

// Screen positions count from 0 and the escape sequence from 1, row first: column 79, row 24
// becomes ESC[25;80H.
std::string CursorTo(int32_t column, int32_t row) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

EFI_STATUS EFIAPI TermReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  Call call(TraceKind::kProtocol, "Terminal.Reset", "");
  Terminal &t = Term(This);
  if (!t.live) return call.Ret(EFI_DEVICE_ERROR);
  t.mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  t.mode.CursorColumn = t.mode.CursorRow = 0;
  t.mode.CursorVisible = TRUE;
  // Sends three steps in one write: default colours, erase the screen, cursor to the top left.
  // Colours go first so that the erase doesn't use the old background.
  return call.Ret(Send(t, "\x1b[0m\x1b[2J" + CursorTo(0, 0)));
}

EFI_STATUS EFIAPI TermOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  Call call(TraceKind::kProtocol, "Terminal.OutputString", "");
  Terminal &t = Term(This);
  if (String == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!t.live) return call.Ret(EFI_DEVICE_ERROR);
  std::string bytes;
  bool unknown = false;
  // The cap of 0x100000 characters bounds the walk over a string that has no terminator.
  for (size_t i = 0; String[i] != 0 && i < 0x100000; i++) {
    const CHAR16 c = String[i];
    if (c == u'\r') {
      // The cursor is tracked here because the port gives no position back; the control character
      // itself is still sent, at the end of the loop body.
      t.mode.CursorColumn = 0;
    } else if (c == u'\n') {
      // On the last row, 24, the count stays put, matching a screen that scrolls instead of moving
      // the cursor down.
      if (t.mode.CursorRow + 1 < static_cast<INT32>(kTerminalRows)) t.mode.CursorRow++;
    } else if (c == u'\b') {
      if (t.mode.CursorColumn > 0) t.mode.CursorColumn--;
    } else if (c < 0x20 || c > 0x7E) {
      // PC-ANSI here carries ASCII only; anything else shows as a question mark.
      unknown = true;
      bytes.push_back('?');
      if (++t.mode.CursorColumn >= static_cast<INT32>(kTerminalColumns)) t.mode.CursorColumn = 0;
      continue;
    } else if (++t.mode.CursorColumn >= static_cast<INT32>(kTerminalColumns)) {
      // A character printed in column 79 brings the count to 80, which becomes column 0 of the
      // next row, or of the same row when already at the bottom.
      t.mode.CursorColumn = 0;
      if (t.mode.CursorRow + 1 < static_cast<INT32>(kTerminalRows)) t.mode.CursorRow++;
    }
    bytes.push_back(static_cast<char>(c));
  }
  EFI_STATUS s = Send(t, bytes);
  if (EFI_ERROR(s)) return call.Ret(EFI_DEVICE_ERROR);
  // Replaced characters give a warning, not an error, since the rest of the text did go out.
  return call.Ret(unknown ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS);
}

// Accepts exactly the characters OutputString sends unchanged: printable ASCII, carriage return,
// line feed and backspace. Nothing is sent.
EFI_STATUS EFIAPI TermTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  Call call(TraceKind::kProtocol, "Terminal.TestString", "");
  if (String == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Term(This).live) return call.Ret(EFI_DEVICE_ERROR);
  for (size_t i = 0; String[i] != 0 && i < 0x100000; i++)
    if ((String[i] < 0x20 || String[i] > 0x7E) && String[i] != u'\r' && String[i] != u'\n' && String[i] != u'\b')
      return call.Ret(EFI_UNSUPPORTED);
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI TermQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                UINTN *Rows) {
  Call call(TraceKind::kProtocol, "Terminal.QueryMode", std::to_string(ModeNumber));
  if (Columns == nullptr || Rows == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!Term(This).live) return call.Ret(EFI_DEVICE_ERROR);
  // The mode record announces one mode, so 0 is the only valid number.
  if (ModeNumber != 0) return call.Ret(EFI_UNSUPPORTED);
  *Columns = kTerminalColumns;
  *Rows = kTerminalRows;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI TermClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "Terminal.ClearScreen", "");
  Terminal &t = Term(This);
  if (!t.live) return call.Ret(EFI_DEVICE_ERROR);
  t.mode.CursorColumn = t.mode.CursorRow = 0;
  // Erasing doesn't move the cursor on an ANSI terminal, so the move to the top left is sent
  // explicitly to agree with the tracked position.
  return call.Ret(EFI_ERROR(Send(t, "\x1b[2J" + CursorTo(0, 0))) ? EFI_DEVICE_ERROR : EFI_SUCCESS);
}

EFI_STATUS EFIAPI TermSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  // Setting the one mode amounts to clearing the screen; the live test and the trace entry come
  // from the clear.
  return TermClearScreen(This);
}

EFI_STATUS EFIAPI TermSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  Call call(TraceKind::kProtocol, "Terminal.SetAttribute", Hex(Attribute));
  Terminal &t = Term(This);
  if (!t.live) return call.Ret(EFI_DEVICE_ERROR);
  // Bits 0 to 2 are the foreground, bit 3 its brightness and bits 4 to 6 the background. Anything
  // higher is refused before the stored attribute changes.
  if ((Attribute & ~static_cast<UINTN>(0x7F)) != 0) return call.Ret(EFI_UNSUPPORTED);
  // UEFI colours are blue, green, red bits; ANSI's are red, green, blue.
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  // Attribute 0x1F is bright white on blue: foreground 7 maps to 7, background 1 maps to 4, and
  // with the bright bit set the sequence sent is ESC[1;37;44m.
  const int foreground = kAnsi[Attribute & 7], background = kAnsi[(Attribute >> 4) & 7];
  t.mode.Attribute = static_cast<INT32>(Attribute);
  std::string sgr = "\x1b[" + std::string((Attribute & 8) != 0 ? "1" : "0") + ";" +
                    std::to_string(30 + foreground) + ";" + std::to_string(40 + background) + "m";
  return call.Ret(EFI_ERROR(Send(t, sgr)) ? EFI_DEVICE_ERROR : EFI_SUCCESS);
}

EFI_STATUS EFIAPI TermSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  Call call(TraceKind::kProtocol, "Terminal.SetCursorPosition", std::to_string(Column) + ", " + std::to_string(Row));
  Terminal &t = Term(This);
  if (!t.live) return call.Ret(EFI_DEVICE_ERROR);
  // The bounds are checked on the unsigned arguments, so the casts to signed below can't overflow.
  if (Column >= kTerminalColumns || Row >= kTerminalRows) return call.Ret(EFI_UNSUPPORTED);
  t.mode.CursorColumn = static_cast<INT32>(Column);
  t.mode.CursorRow = static_cast<INT32>(Row);
  return call.Ret(EFI_ERROR(Send(t, CursorTo(t.mode.CursorColumn, t.mode.CursorRow))) ? EFI_DEVICE_ERROR
                                                                                        : EFI_SUCCESS);
}

EFI_STATUS EFIAPI TermEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  Call call(TraceKind::kProtocol, "Terminal.EnableCursor", Visible ? "TRUE" : "FALSE");
  Terminal &t = Term(This);
  if (!t.live) return call.Ret(EFI_DEVICE_ERROR);
  t.mode.CursorVisible = Visible;
  return call.Ret(EFI_ERROR(Send(t, Visible ? "\x1b[?25h" : "\x1b[?25l")) ? EFI_DEVICE_ERROR : EFI_SUCCESS);
}

// Reads what the port holds and decodes it into keys.
void TermPoll(Terminal &t) {
  std::string bytes;
  for (;;) {
    uint8_t b = 0;
    UINTN size = 1;
    // Reads one byte at a time until the port has no more, which shows as EFI_TIMEOUT with size 0.
    // Any other error ends the loop too, and the bytes already read are still decoded.
    if (t.serial->Read(t.serial, &size, &b) != EFI_SUCCESS || size != 1) break;
    bytes.push_back(static_cast<char>(b));
  }
  for (size_t i = 0; i < bytes.size(); i++) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    EFI_INPUT_KEY key{};
    if (b == 0x1B) {
      static constexpr struct {
        char final;
        UINT16 scan;
      } kCursorKeys[] = {{'A', SCAN_UP}, {'B', SCAN_DOWN}, {'C', SCAN_RIGHT}, {'D', SCAN_LEFT}, {'H', SCAN_HOME},
                         {'F', SCAN_END}};
      key.ScanCode = SCAN_ESC;
      if (i + 2 < bytes.size() && bytes[i + 1] == '[')
        for (const auto &k : kCursorKeys)
          if (bytes[i + 2] == k.final) {
            key.ScanCode = k.scan;
            i += 2;
          }
    } else if (b == 0x7F || b == 0x08) {
      // Terminals differ in sending DEL or BS for the backspace key, so both become the same key.
      key.UnicodeChar = CHAR_BACKSPACE;
    } else if (b == '\r' || b == '\n' || b == '\t' || (b >= 0x20 && b < 0x7F)) {
      // A line feed is turned into a carriage return, the character UEFI reports for Enter. A CR
      // LF pair therefore gives two Enter keys.
      key.UnicodeChar = b == '\n' ? CHAR_CARRIAGE_RETURN : b;
    } else {
      continue;  // other control bytes carry no key
    }
    t.keys.push_back(key);
  }
}

EFI_STATUS EFIAPI TermInputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  Call call(TraceKind::kProtocol, "Terminal.InputReset", "");
  Terminal &t = Term(This);
  if (!t.live) return call.Ret(EFI_DEVICE_ERROR);
  // Polling first pulls in bytes still waiting at the port, so the clear discards them too;
  // otherwise they would turn up as keys after the reset.
  TermPoll(t);
  t.keys.clear();
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI TermReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  Call call(TraceKind::kProtocol, "Terminal.ReadKeyStroke", "");
  Terminal &t = Term(This);
  if (Key == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!t.live) return call.Ret(EFI_DEVICE_ERROR);
  // Nothing pushes input to the terminal, so each read first collects what has arrived. Keys
  // decoded beyond the first wait in the queue for later calls.
  TermPoll(t);
  if (t.keys.empty()) return call.Ret(EFI_NOT_READY);
  *Key = t.keys.front();
  t.keys.pop_front();
  return call.Ret(EFI_SUCCESS, Hex(Key->ScanCode) + " " + Hex(Key->UnicodeChar));
}

// Called when firmware checks or waits on the event. It has to poll the port itself, or input
// would go unnoticed until someone called ReadKeyStroke.
VOID EFIAPI TermWaitNotify(EFI_EVENT Event, VOID *Context) {
  auto *t = static_cast<Terminal *>(Context);
  if (!t->live) return;
  TermPoll(*t);
  if (!t->keys.empty()) t->owner->machine->BootServices()->SignalEvent(Event);
}

bool IsPcAnsiNode(const EFI_DEVICE_PATH_PROTOCOL *n) {
  // The length is stored as two little-endian bytes and must be 20: a 4-byte header and the
  // 16-byte GUID. Checking it first keeps the copy below within the node.
  if (n->Type != MESSAGING_DEVICE_PATH || n->SubType != MSG_VENDOR_DP || (n->Length[0] | n->Length[1] << 8) != 20)
    return false;
  EFI_GUID guid{};
  // Copied out because nodes in a device path needn't be aligned for a GUID.
  std::memcpy(&guid, reinterpret_cast<const uint8_t *>(n) + 4, sizeof guid);
  return std::memcmp(&guid, &gEfiPcAnsiGuid, sizeof guid) == 0;
}

EFI_STATUS EFIAPI TerminalSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_BOOT_SERVICES *bs = OwnerOf(This).machine->BootServices();
  // This terminal speaks PC-ANSI only.
  if (Remaining != nullptr && !DpIsEnd(Remaining) && !IsPcAnsiNode(Remaining)) return EFI_UNSUPPORTED;
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &iface, This->DriverBindingHandle,
                                  Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // Only a probe: the port is released again so that Start can open it.
  bs->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, Controller);
  // The terminal's path extends the port's, so a handle without a device path is turned down; the
  // result of this test is the final answer.
  return bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, nullptr, This->DriverBindingHandle, Controller,
                          EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI TerminalStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *) {
  SerialDrivers &d = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &iface, This->DriverBindingHandle,
                                  Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto close = [&] {
    bs->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, Controller);
  };
  void *dp = nullptr;
  s = bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &dp, This->DriverBindingHandle, Controller,
                       EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // A failed lookup becomes an empty path, so one check below covers both a missing and an empty
  // one.
  DevicePath portPath = EFI_ERROR(s) ? DevicePath{} : DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp));
  if (portPath.empty()) {
    close();
    return EFI_UNSUPPORTED;
  }
  d.terminals.push_back(std::make_unique<Terminal>());
  Terminal &t = *d.terminals.back();
  t.owner = &d;
  t.parent = Controller;
  // The pointer stays in use for as long as the terminal runs, which the BY_DRIVER open held on
  // the port covers.
  t.serial = static_cast<EFI_SERIAL_IO_PROTOCOL *>(iface);
  t.path = Dp({portPath, DpVendor(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, gEfiPcAnsiGuid)});
  // One mode, number 0 current, light grey on black, and a visible cursor at column 0, row 0. No
  // sequence is sent at start, so this is the assumed state of the screen.
  t.mode = {1, 0, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK), 0, 0, TRUE};
  t.output = {TermReset,       TermOutputString,      TermTestString,   TermQueryMode, TermSetMode,
              TermSetAttribute, TermClearScreen,      TermSetCursorPosition, TermEnableCursor, &t.mode};
  t.input.owner = &t;
  t.input.protocol.Reset = TermInputReset;
  t.input.protocol.ReadKeyStroke = TermReadKeyStroke;
  // Created before the protocols are installed, so a caller never sees an input interface without
  // its event. The record's address is the event's context.
  s = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, TermWaitNotify, &t, &t.input.protocol.WaitForKey);
  if (EFI_ERROR(s)) {
    close();
    return s;
  }
  t.live = true;
  s = bs->InstallMultipleProtocolInterfaces(&t.handle, &gEfiDevicePathProtocolGuid, t.path.data(),
                                            &gEfiSimpleTextOutProtocolGuid, &t.output, &gEfiSimpleTextInProtocolGuid,
                                            &t.input.protocol, static_cast<void *>(nullptr));
  if (EFI_ERROR(s)) {
    t.live = false;
    t.handle = nullptr;
    // The event belongs to the record and isn't released by the failed install, so it is closed
    // here along with the port.
    bs->CloseEvent(t.input.protocol.WaitForKey);
    close();
    return s;
  }
  s = bs->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &iface, This->DriverBindingHandle, t.handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // A terminal is a possible console for output, errors and input alike.
  for (const char16_t *list : kConsoleDeviceLists) ConsoleDeviceListUpdate(*d.machine, list, t.path, true);
  return s;
}

EFI_STATUS EFIAPI TerminalStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                               EFI_HANDLE *ChildHandleBuffer) {
  SerialDrivers &d = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  if (NumberOfChildren == 0)
    return bs->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, Controller);
  bool all = true;
  for (UINTN i = 0; i < NumberOfChildren; i++) {
    Terminal *t = nullptr;
    for (auto &rec : d.terminals)
      if (rec->live && rec->parent == Controller && rec->handle == ChildHandleBuffer[i]) t = rec.get();
    if (t == nullptr) {
      all = false;
      continue;
    }
    bs->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, t->handle);
    // The GUID and interface pairs must match those given at install time. If any can't be
    // removed, the terminal stays live and its link to the port is made again.
    if (EFI_ERROR(bs->UninstallMultipleProtocolInterfaces(
            t->handle, &gEfiDevicePathProtocolGuid, t->path.data(), &gEfiSimpleTextOutProtocolGuid, &t->output,
            &gEfiSimpleTextInProtocolGuid, &t->input.protocol, static_cast<void *>(nullptr)))) {
      void *unused = nullptr;
      bs->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &unused, This->DriverBindingHandle, t->handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      all = false;
      continue;
    }
    t->live = false;
    // Closed only after the uninstall has succeeded, so a terminal that stays up keeps a working
    // wait event.
    bs->CloseEvent(t->input.protocol.WaitForKey);
    for (const char16_t *list : kConsoleDeviceLists) ConsoleDeviceListUpdate(*d.machine, list, t->path, false);
  }
  return all ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

// Installs both drivers once per machine; a second call returns the first result and adds no
// further bindings.
SerialDrivers *InstallSerialDrivers(Machine &m) {
  SerialDrivers *&slot = DriversSlot(m);
  if (slot != nullptr) return slot;
  auto *d = m.Make<SerialDrivers>();
  d->machine = &m;
  // The back pointers must be in place before either binding is installed, since Supported, Start
  // and Stop begin by following them.
  d->port.owner = d->terminal.owner = d;
  m.InstallDriver(d->port.binding, "SerialPort", kSerialPortDriverVersion, PortSupported, PortStart, PortStop);
  m.InstallDriver(d->terminal.binding, "Terminal", kTerminalDriverVersion, TerminalSupported, TerminalStart,
                  TerminalStop);
  slot = d;
  return d;
}

// Looks up by the controller the port was started on, not by the port's own child handle. Stopped
// ports are skipped.
SerialPort *SerialPortOn(Machine &m, EFI_HANDLE parent) {
  SerialDrivers *d = DriversSlot(m);
  if (d == nullptr) return nullptr;
  for (auto &p : d->ports)
    if (p->live && p->parent == parent) return p.get();
  return nullptr;
}

// The terminal's parent is the child handle the port driver made, so the match is on the port's
// handle and not on its parent.
Terminal *TerminalOn(Machine &m, const SerialPort &port) {
  SerialDrivers *d = DriversSlot(m);
  if (d == nullptr) return nullptr;
  for (auto &t : d->terminals)
    if (t->live && t->parent == port.handle) return t.get();
  return nullptr;
}

}  // namespace emu

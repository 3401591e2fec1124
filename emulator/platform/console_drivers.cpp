// The graphics text console and the console output and input drivers (see console_drivers.h).
#include "emulator/platform/console_drivers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"
#include "uefi/protocol/usb_io.h"

namespace emu {

namespace {

constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The cast holds only while the binding is the first member of ConsoleDriver. The owner must be
// set before a callback can run, which InstallDriver sees to.
ConsoleDrivers &OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<ConsoleDriver *>(This)->owner; }

// Combines the two length bytes in little-endian order, which works at any alignment. It does not
// judge the value; Instances checks it before using it.
uint16_t NodeLength(const uint8_t *n) { return static_cast<uint16_t>(n[2] | (n[3] << 8)); }

// The instances of a multi-instance path held in `bytes` (each without its end node); empty when
// the bytes are not a well-formed path.
std::vector<DevicePath> Instances(const std::vector<uint8_t> &bytes) {
  std::vector<DevicePath> out;
  DevicePath current;
  size_t off = 0;
  while (off + 4 <= bytes.size()) {
    const uint8_t *n = &bytes[off];
    uint16_t len = NodeLength(n);
    // A length below 4 cannot cover the node's own header and a zero would stop the loop from
    // advancing, while a longer one than the bytes left would read past the end. One bad node
    // discards the instances already collected too.
    if (len < 4 || len > bytes.size() - off) return {};
    if (n[0] == END_DEVICE_PATH_TYPE) {
      // Either kind of end node closes an instance, but only the entire-path end finishes the
      // list. A, instance end, B, entire end gives {A, B}, and bytes after that are ignored.
      out.push_back(current);
      current.clear();
      if (n[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return out;
    } else {
      current.insert(current.end(), n, n + len);
    }
    off += len;
  }
  // The bytes ran out before an entire-path end node, so the path counts as malformed.
  return {};
}

// The path without its end node.
DevicePath Body(const DevicePath &path) {
  size_t size = DpInstanceSize(DpPtr(path));
  if (size == SIZE_MAX) return {};
  return DevicePath(path.begin(), path.begin() + static_cast<ptrdiff_t>(size));
}

// Matches a short-form instance made of a single USB class node. All ones in a field accepts any
// value: vendor and product 0xFFFF with class 3, subclass 1 and protocol 1 match every USB boot
// keyboard, whoever made it.
bool UsbClassMatches(const DevicePath &instance, const UsbIdentity &usb) {
  if (instance.size() != sizeof(USB_CLASS_DEVICE_PATH) || instance[0] != MESSAGING_DEVICE_PATH ||
      instance[1] != MSG_USB_CLASS_DP)
    return false;
  // Copied out because the path bytes need not be aligned for the struct.
  USB_CLASS_DEVICE_PATH node;
  std::memcpy(&node, instance.data(), sizeof node);
  return (node.VendorId == 0xFFFF || node.VendorId == usb.vendorId) &&
         (node.ProductId == 0xFFFF || node.ProductId == usb.productId) &&
         (node.DeviceClass == 0xFF || node.DeviceClass == usb.deviceClass) &&
         (node.DeviceSubClass == 0xFF || node.DeviceSubClass == usb.subClass) &&
         (node.DeviceProtocol == 0xFF || node.DeviceProtocol == usb.protocol);
}

// The last node of a path body, or nullptr.
const uint8_t *LastNode(const DevicePath &body, size_t *offset) {
  // Walks forward, since nodes have no link back. The body must be well formed, as each step
  // relies on the node's own length. For an empty body the result is nullptr and `offset` is left
  // untouched.
  const uint8_t *last = nullptr;
  size_t off = 0;
  while (off + 4 <= body.size()) {
    last = &body[off];
    *offset = off;
    off += NodeLength(last);
  }
  return last;
}

std::optional<std::vector<uint8_t>> ReadVariable(Machine &m, const char16_t *name) {
  std::optional<Variable> v = m.GetVariable(name, gEfiGlobalVariableGuid);
  if (!v) return std::nullopt;
  return v->data;
}

bool Named(Machine &m, const char16_t *variable, const DevicePath &path, const UsbIdentity *usb) {
  std::optional<std::vector<uint8_t>> v = ReadVariable(m, variable);
  // An absent variable names no device.
  return v && ConsoleVariableNames(*v, path, usb);
}

// Adds `path` to the device list variable `name`, or takes it out again.
void DeviceListUpdate(Machine &m, const char16_t *name, const DevicePath &path, bool add) {
  // Reads the list, changes one entry and writes everything back. An absent or malformed variable
  // counts as an empty list, so adding a device replaces a malformed value with a list of that one
  // device.
  std::vector<DevicePath> list;
  if (std::optional<std::vector<uint8_t>> v = ReadVariable(m, name)) list = Instances(*v);
  DevicePath body = Body(path);
  auto it = std::find(list.begin(), list.end(), body);
  // True when there is nothing to do: the path is to be added and already listed, or to be removed
  // and not listed. This keeps duplicates out and saves a variable write.
  if (add == (it != list.end())) return;
  if (add) list.push_back(body);
  else list.erase(it);
  Machine::Scratch<std::vector<uint8_t>> bytes(m);
  for (size_t i = 0; i < list.size(); i++) {
    bytes->insert(bytes->end(), list[i].begin(), list[i].end());
    // Only the last instance gets the entire-path end; the others get an instance end. For A and B
    // the bytes are A, 7F 01 04 00, B, 7F FF 04 00, which Instances splits back into the same two.
    uint8_t end[4] = {END_DEVICE_PATH_TYPE,
                      i + 1 == list.size() ? uint8_t{END_ENTIRE_DEVICE_PATH_SUBTYPE}
                                           : uint8_t{END_INSTANCE_DEVICE_PATH_SUBTYPE},
                      4, 0};
    bytes->insert(bytes->end(), end, end + 4);
  }
  std::u16string n(name);
  // Removing the last device leaves size zero, and SetVariable with no data deletes the variable.
  m.RuntimeServices()->SetVariable(n.data(), &gEfiGlobalVariableGuid, kVolatile, bytes->size(),
                                   bytes->empty() ? nullptr : bytes->data());
}

// ---- Graphics text console -----------------------------------------------------------------

TextConsole &Text(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) { return *reinterpret_cast<TextConsole *>(This); }

// Declares the local `call` through which the function passes each return status, so it must stand
// before the first return. The name has to be a string literal, as it is joined to the prefix by
// the compiler.
#define TEXT_CALL(name, args) Call call(TraceKind::kProtocol, "SimpleTextOut." name, args)

// Background colour of an attribute (bits 4-6), as a BGR pixel.
uint32_t Background(INT32 attribute) {
  static constexpr uint32_t kColors[8] = {0x000000, 0x000098, 0x009800, 0x009898,
                                          0x980000, 0x980098, 0x989800, 0x989898};
  // Attribute 0x17 gives index 1, the pixel 0x000098, which is blue. The mask drops higher bits,
  // so the index stays within the eight colours.
  return kColors[(attribute >> 4) & 7];
}

// Sizes the grid for the current mode and puts the cursor at its origin. It has to run after every
// mode change, because TextOutputString indexes the grid by the cursor without checking it again.
void GridReset(TextConsole &t) {
  auto [columns, rows] = t.modes[static_cast<size_t>(t.mode.Mode)];
  t.screen.assign(rows, std::u16string(columns, u' '));
  t.mode.CursorColumn = 0;
  t.mode.CursorRow = 0;
}

EFI_STATUS Clear(TextConsole &t) {
  // A console that was stopped has no graphics output, yet a caller may still hold its protocol
  // pointer.
  if (t.gop == nullptr) return EFI_DEVICE_ERROR;
  GridReset(t);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL fill{};
  uint32_t color = Background(t.mode.Attribute);
  // The pixel struct starts with blue, which is the low byte of the colour on a little-endian
  // machine.
  std::memcpy(&fill, &color, sizeof fill);
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = t.gop->Mode->Info;
  // Fills the full resolution and not just the text cells, so the margins beside the grid are
  // cleared too.
  return t.gop->Blt(t.gop, &fill, EfiBltVideoFill, 0, 0, 0, 0, info->HorizontalResolution,
                    info->VerticalResolution, 0);
}

EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  TEXT_CALL("Reset", "");
  TextConsole &t = Text(This);
  // Mode and attribute are set first because Clear takes the grid size from one and the fill
  // colour from the other.
  t.mode.Mode = 0;
  t.mode.Attribute = 0x07;
  return call.Ret(Clear(t));
}

// Leaves out control characters, DEL and the surrogate range, since a grid cell holds a single
// 16-bit unit.
bool Printable(CHAR16 c) { return c >= 0x20 && (c < 0xD800 || c > 0xDFFF) && c != 0x7F; }

EFI_STATUS EFIAPI TextOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  TEXT_CALL("OutputString", "");
  TextConsole &t = Text(This);
  if (String == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (t.gop == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  auto [columns, rows] = t.modes[static_cast<size_t>(t.mode.Mode)];
  bool unprintable = false;
  // The limit of 0x100000 characters ends the walk through a string that has no terminator.
  for (size_t i = 0; String[i] != 0 && i < 0x100000; i++) {
    CHAR16 c = String[i];
    // `written` logs each character as received, control and unprintable ones included, while
    // `screen` holds only what is visible. Scrolling and clearing affect the grid and leave the
    // log alone.
    t.written.push_back(c);
    if (c == u'\r') {
      t.mode.CursorColumn = 0;
      continue;
    }
    if (c == u'\b') {
      if (t.mode.CursorColumn > 0) t.mode.CursorColumn--;
      continue;
    }
    if (c != u'\n') {
      if (!Printable(c)) {
        // An unprintable character takes no cell and does not move the cursor. The rest of the
        // string is still written, and the caller gets a warning at the end.
        unprintable = true;
        continue;
      }
      t.screen[static_cast<size_t>(t.mode.CursorRow)][static_cast<size_t>(t.mode.CursorColumn)] = c;
      // Only a full row falls through to the line advance below. With 80 columns, a character
      // stored in column 79 moves the cursor to 80, so it wraps to column 0 of the next row. A
      // plain '\n' skips this block and keeps its column, which is why callers send "\r\n".
      if (++t.mode.CursorColumn < static_cast<INT32>(columns)) continue;
      t.mode.CursorColumn = 0;
    }
    // A new line; the grid scrolls at the bottom.
    if (++t.mode.CursorRow >= static_cast<INT32>(rows)) {
      // Dropping the top row and adding a blank one keeps the row count constant. With 25 rows, a
      // cursor moving from row 24 to 25 is put back on 24, the new blank row.
      t.screen.erase(t.screen.begin());
      t.screen.push_back(std::u16string(columns, u' '));
      t.mode.CursorRow = static_cast<INT32>(rows) - 1;
    }
  }
  return call.Ret(unprintable ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS);
}

EFI_STATUS EFIAPI TextTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  TEXT_CALL("TestString", "");
  (void)This;
  if (String == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // Accepts the printable characters and the three control characters that TextOutputString
  // handles, so a string that passes is written without the glyph warning.
  for (size_t i = 0; String[i] != 0 && i < 0x100000; i++)
    if (!Printable(String[i]) && String[i] != u'\r' && String[i] != u'\n' && String[i] != u'\b')
      return call.Ret(EFI_UNSUPPORTED);
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI TextQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                UINTN *Rows) {
  TEXT_CALL("QueryMode", std::to_string(ModeNumber));
  TextConsole &t = Text(This);
  if (Columns == nullptr || Rows == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // A column count of zero marks a mode number that exists but cannot be used, as mode 1 does on a
  // small screen.
  if (ModeNumber >= t.modes.size() || t.modes[ModeNumber].first == 0) return call.Ret(EFI_UNSUPPORTED);
  *Columns = t.modes[ModeNumber].first;
  *Rows = t.modes[ModeNumber].second;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI TextSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  TEXT_CALL("SetMode", std::to_string(ModeNumber));
  TextConsole &t = Text(This);
  // Refusing the zero-sized placeholder also keeps TextOutputString from ever working on an empty
  // grid.
  if (ModeNumber >= t.modes.size() || t.modes[ModeNumber].first == 0) return call.Ret(EFI_UNSUPPORTED);
  t.mode.Mode = static_cast<INT32>(ModeNumber);
  return call.Ret(Clear(t));
}

EFI_STATUS EFIAPI TextSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  TEXT_CALL("SetAttribute", Hex(Attribute));
  // Four bits of foreground and three of background make 0x7F the highest value. The new colour
  // takes effect at the next clear; nothing is redrawn here.
  if (Attribute > 0x7F) return call.Ret(EFI_UNSUPPORTED);
  Text(This).mode.Attribute = static_cast<INT32>(Attribute);
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI TextClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TEXT_CALL("ClearScreen", "");
  return call.Ret(Clear(Text(This)));
}

EFI_STATUS EFIAPI TextSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  TEXT_CALL("SetCursorPosition", Args({std::to_string(Column), std::to_string(Row)}));
  TextConsole &t = Text(This);
  auto [columns, rows] = t.modes[static_cast<size_t>(t.mode.Mode)];
  // Compared while still unsigned, so a huge value cannot turn negative in the casts below. This
  // check keeps the cursor inside the grid.
  if (Column >= columns || Row >= rows) return call.Ret(EFI_UNSUPPORTED);
  t.mode.CursorColumn = static_cast<INT32>(Column);
  t.mode.CursorRow = static_cast<INT32>(Row);
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI TextEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  TEXT_CALL("EnableCursor", Visible ? "TRUE" : "FALSE");
  Text(This).mode.CursorVisible = Visible;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI TextConsoleSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *bs = OwnerOf(This).machine->BootServices();
  void *gop = nullptr;
  // Opening by driver is the test itself: it fails when the controller has no graphics output or a
  // driver already holds it. It is closed again at once so that TextConsoleStart can open it for
  // good.
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &gop, This->DriverBindingHandle,
                                  Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  bs->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsoleStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  ConsoleDrivers &cd = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = cd.machine->BootServices();
  void *gop = nullptr;
  // This open stays in force until TextConsoleStop, so each failure path below has to close it.
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &gop, This->DriverBindingHandle,
                                  Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto *g = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(gop);
  TextConsole *t = nullptr;
  // Allocation may throw, and an exception must not reach the firmware caller, so it becomes a
  // status once the graphics output is released.
  try {
    cd.consoles.push_back(std::make_unique<TextConsole>());
    t = cd.consoles.back().get();
    const uint32_t columns = g->Mode->Info->HorizontalResolution / kTextCellWidth;
    const uint32_t rows = g->Mode->Info->VerticalResolution / kTextCellHeight;
    // Mode 0 is 80x25 on every console; mode 1 (80x50) only where it fits; then the full grid.
    t->modes.push_back({80, 25});
    // The placeholder keeps the numbering fixed, so the full grid is mode 2 whether or not 80x50
    // fits. If a cell were 8 by 19 pixels, 800x600 would give 100 columns and 31 rows: mode 1
    // unusable and mode 2 100x31.
    t->modes.push_back(columns >= 80 && rows >= 50 ? std::pair<uint32_t, uint32_t>{80, 50}
                                                   : std::pair<uint32_t, uint32_t>{0, 0});
    if (columns > 80 && rows > 25 && !(columns == 80 && rows == 50)) t->modes.push_back({columns, rows});
  } catch (...) {
    bs->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  // Mode 0 must fit, since every console offers it and TextReset returns to it.
  if (g->Mode->Info->HorizontalResolution < 80 * kTextCellWidth ||
      g->Mode->Info->VerticalResolution < 25 * kTextCellHeight) {
    bs->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_UNSUPPORTED;
  }
  t->owner = &cd;
  t->handle = Controller;
  t->gop = g;
  t->mode.MaxMode = static_cast<INT32>(t->modes.size());
  t->mode.Attribute = 0x07;
  t->mode.CursorVisible = TRUE;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &p = t->protocol;
  p.Reset = TextReset;
  p.OutputString = TextOutputString;
  p.TestString = TextTestString;
  p.QueryMode = TextQueryMode;
  p.SetMode = TextSetMode;
  p.SetAttribute = TextSetAttribute;
  p.ClearScreen = TextClearScreen;
  p.SetCursorPosition = TextSetCursorPosition;
  p.EnableCursor = TextEnableCursor;
  p.Mode = &t->mode;
  // The grid has to exist before the protocol is installed, as a caller may write as soon as it
  // can find it.
  GridReset(*t);
  // A copy, because the service takes the handle by address. Being non-null, it puts the text
  // protocol on the controller itself and creates no new handle.
  EFI_HANDLE h = Controller;
  s = bs->InstallProtocolInterface(&h, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE, &t->protocol);
  if (EFI_ERROR(s)) {
    // Clearing the pointer makes TextConsoleOf pass over this entry, which stays in the list.
    t->gop = nullptr;
    bs->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle, Controller);
  }
  return s;
}

EFI_STATUS EFIAPI TextConsoleStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  ConsoleDrivers &cd = OwnerOf(This);
  EFI_BOOT_SERVICES *bs = cd.machine->BootServices();
  TextConsole *t = TextConsoleOf(*cd.machine, Controller);
  if (t == nullptr) return EFI_DEVICE_ERROR;
  // Done first, so that when the protocol cannot be removed the console is still fully working and
  // the error goes back unchanged.
  EFI_STATUS s = bs->UninstallProtocolInterface(Controller, &gEfiSimpleTextOutProtocolGuid, &t->protocol);
  if (EFI_ERROR(s)) return s;
  // The object stays in `consoles`, so a protocol pointer kept by a caller remains valid memory,
  // and output or clearing through it answers EFI_DEVICE_ERROR.
  t->gop = nullptr;
  return bs->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle, Controller);
}

// ---- Console output and input --------------------------------------------------------------

struct ConsoleKind {
  // What differs between the output and the input driver; Supported, Start and Stop are written
  // once and take one of the two constants below.
  const EFI_GUID *protocol;
  const char16_t *variable;   // "ConOut" / "ConIn"
  const char16_t *deviceList;  // "ConOutDev" / "ConInDev"
  bool output;
};
constexpr ConsoleKind kOutput{&gEfiSimpleTextOutProtocolGuid, u"ConOut", u"ConOutDev", true};
constexpr ConsoleKind kInput{&gEfiSimpleTextInProtocolGuid, u"ConIn", u"ConInDev", false};

// The USB identity of a handle with USB I/O (device descriptor ids, interface class).
bool UsbIdentityOf(Machine &m, EFI_HANDLE h, UsbIdentity *out) {
  auto *usb = static_cast<EFI_USB_IO_PROTOCOL *>(core::GetInterface(m, h, gEfiUsbIoProtocolGuid));
  if (usb == nullptr) return false;
  EFI_USB_DEVICE_DESCRIPTOR dev{};
  EFI_USB_INTERFACE_DESCRIPTOR itf{};
  // Both descriptors are needed, as the ids come from the device and the class from the interface.
  // If either fails, the handle is matched by path alone.
  if (EFI_ERROR(usb->UsbGetDeviceDescriptor(usb, &dev)) || EFI_ERROR(usb->UsbGetInterfaceDescriptor(usb, &itf)))
    return false;
  *out = {dev.IdVendor, dev.IdProduct, itf.InterfaceClass, itf.InterfaceSubClass, itf.InterfaceProtocol};
  return true;
}

struct Naming {
  bool console = false;  // named in ConOut / ConIn
  bool error = false;    // named in ErrOut (output only)
};

Naming NamingOf(Machine &m, const ConsoleKind &kind, EFI_HANDLE Controller, DevicePath *path) {
  Naming n;
  auto *dp = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(core::GetInterface(m, Controller, gEfiDevicePathProtocolGuid));
  // A handle without a device path cannot be named by a variable, and one without the console
  // protocol has nothing to offer. Both come back as not named, with `path` left as it was.
  if (dp == nullptr || core::GetInterface(m, Controller, *kind.protocol) == nullptr) return n;
  *path = DpCopy(dp);
  if (path->empty()) return n;
  UsbIdentity usb;
  // Null for a device that is not USB, which turns off the class match in ConsoleVariableNames.
  const UsbIdentity *usbp = UsbIdentityOf(m, Controller, &usb) ? &usb : nullptr;
  n.console = Named(m, kind.variable, *path, usbp);
  n.error = kind.output && Named(m, u"ErrOut", *path, usbp);
  return n;
}

EFI_STATUS Supported(const ConsoleKind &kind, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  Machine &m = *OwnerOf(This).machine;
  Machine::Scratch<DevicePath> path(m);
  Naming n = NamingOf(m, kind, Controller, &*path);
  // Being named in one variable is enough, so an output listed only in ErrOut is supported as
  // well.
  if (!n.console && !n.error) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  void *iface = nullptr;
  EFI_STATUS s =
      bs->OpenProtocol(Controller, kind.protocol, &iface, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // The open was only a trial; Start repeats it and keeps it.
  bs->CloseProtocol(Controller, kind.protocol, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Points the system table's console at the first started device of the kind (none: NULL).
void SystemTableUpdate(ConsoleDrivers &cd) {
  Machine &m = *cd.machine;
  EFI_SYSTEM_TABLE *st = m.SystemTable();
  // The lists are in start order, so the earliest started device that still carries the protocol
  // wins.
  auto first = [&](const std::vector<EFI_HANDLE> &list, const EFI_GUID &guid) -> std::pair<EFI_HANDLE, void *> {
    for (EFI_HANDLE h : list)
      if (void *p = core::GetInterface(m, h, guid)) return {h, p};
    return {nullptr, nullptr};
  };
  auto out = first(cd.outputDevices, gEfiSimpleTextOutProtocolGuid);
  auto in = first(cd.inputDevices, gEfiSimpleTextInProtocolGuid);
  st->ConsoleOutHandle = out.first;
  st->ConOut = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(out.second);
  st->ConsoleInHandle = in.first;
  st->ConIn = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL *>(in.second);
  EFI_HANDLE err = nullptr;
  void *errIface = nullptr;
  for (EFI_HANDLE h : cd.outputDevices) {
    DevicePath p;
    // ErrOut is read again on each update instead of remembering the answer from Start, so a
    // changed variable takes effect at the next start or stop.
    if (NamingOf(m, kOutput, h, &p).error) {
      err = h;
      errIface = core::GetInterface(m, h, gEfiSimpleTextOutProtocolGuid);
      break;
    }
  }
  st->StandardErrorHandle = err;
  st->StdErr = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(errIface);
  // The system table's header holds a CRC over the table, which the pointers changed above have
  // made stale.
  m.UpdateTableCrcs();
}

EFI_STATUS Start(const ConsoleKind &kind, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  ConsoleDrivers &cd = OwnerOf(This);
  Machine &m = *cd.machine;
  Machine::Scratch<DevicePath> path(m);
  // Worked out again because Start needs the path and both flags, and the variables may have
  // changed since Supported ran.
  Naming n = NamingOf(m, kind, Controller, &*path);
  if (!n.console && !n.error) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  void *iface = nullptr;
  EFI_STATUS s =
      bs->OpenProtocol(Controller, kind.protocol, &iface, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  std::vector<EFI_HANDLE> &list = kind.output ? cd.outputDevices : cd.inputDevices;
  // Must come before SystemTableUpdate, which chooses only from these lists.
  list.push_back(Controller);
  // Each device list gets the path only when the matching variable names it, so an output named
  // only in ErrOut goes into ErrOutDev and not into ConOutDev.
  if (n.console) DeviceListUpdate(m, kind.deviceList, *path, true);
  if (n.error) DeviceListUpdate(m, u"ErrOutDev", *path, true);
  SystemTableUpdate(cd);
  return EFI_SUCCESS;
}

EFI_STATUS Stop(const ConsoleKind &kind, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  ConsoleDrivers &cd = OwnerOf(This);
  Machine &m = *cd.machine;
  std::vector<EFI_HANDLE> &list = kind.output ? cd.outputDevices : cd.inputDevices;
  auto it = std::find(list.begin(), list.end(), Controller);
  if (it == list.end()) return EFI_DEVICE_ERROR;
  // Removed before the system table is updated, so the next device takes over: with A and B
  // started in that order, stopping A moves ConOut to B, and stopping B as well sets it to NULL.
  list.erase(it);
  auto *dp = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(core::GetInterface(m, Controller, gEfiDevicePathProtocolGuid));
  if (dp != nullptr) {
    Machine::Scratch<DevicePath> path(m);
    *path = DpCopy(dp);
    DeviceListUpdate(m, kind.deviceList, *path, false);
    // Tried for every output without asking whether it was listed, since DeviceListUpdate does
    // nothing when the path is not there.
    if (kind.output) DeviceListUpdate(m, u"ErrOutDev", *path, false);
  }
  SystemTableUpdate(cd);
  // Closed last, after the system table has stopped pointing at this device's interface.
  return m.BootServices()->CloseProtocol(Controller, kind.protocol, This->DriverBindingHandle, Controller);
}

// The binding's function pointers have no parameter for the kind, so each of these six functions
// supplies the constant for its driver.
EFI_STATUS EFIAPI OutputSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return Supported(kOutput, This, Controller);
}
EFI_STATUS EFIAPI OutputStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return Start(kOutput, This, Controller);
}
EFI_STATUS EFIAPI OutputStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  return Stop(kOutput, This, Controller);
}
EFI_STATUS EFIAPI InputSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return Supported(kInput, This, Controller);
}
EFI_STATUS EFIAPI InputStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return Start(kInput, This, Controller);
}
EFI_STATUS EFIAPI InputStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  return Stop(kInput, This, Controller);
}

void InstallDriver(Machine &m, ConsoleDriver &d, ConsoleDrivers *owner, const char *name, uint32_t version,
                   EFI_DRIVER_BINDING_SUPPORTED supported, EFI_DRIVER_BINDING_START start,
                   EFI_DRIVER_BINDING_STOP stop) {
  // Set before the binding is installed, because every callback goes through OwnerOf to reach its
  // state.
  d.owner = owner;
  m.InstallDriver(d.binding, name, version, supported, start, stop);
}

}  // namespace

void ConsoleDeviceListUpdate(Machine &m, const char16_t *name, const DevicePath &path, bool add) {
  DeviceListUpdate(m, name, path, add);
}

bool ConsoleVariableNames(const std::vector<uint8_t> &variable, const DevicePath &path, const UsbIdentity *usb) {
  DevicePath body = Body(path);
  // An empty body would otherwise equal an empty instance in the variable and count as named.
  if (body.empty()) return false;
  size_t lastOffset = 0;
  const uint8_t *last = LastNode(body, &lastOffset);
  // An ACPI address node at the end stands for a display output below the graphics device, so the
  // variable may name the device without that node.
  const bool output = last != nullptr && last[0] == ACPI_DEVICE_PATH && last[1] == ACPI_ADR_DP;
  for (const DevicePath &instance : Instances(variable)) {
    if (instance == body) return true;
    // Compares the instance with everything before the last node. For a path of 12, 6 and 8 bytes
    // the last node starts at 18, so an 18-byte instance equal to the first two nodes matches. The
    // test for a positive offset requires that there is a parent at all.
    if (output && lastOffset > 0 && instance.size() == lastOffset &&
        std::equal(instance.begin(), instance.end(), body.begin()))
      return true;
    if (usb != nullptr && UsbClassMatches(instance, *usb)) return true;
  }
  return false;
}

TextConsole *TextConsoleOf(Machine &m, EFI_HANDLE handle) {
  ConsoleDrivers &cd = m.Ext<ConsoleDrivers>();
  // Entries of stopped consoles stay in the list, possibly with the same handle after a restart,
  // so only one with a graphics output counts.
  for (auto &t : cd.consoles)
    if (t->handle == handle && t->gop != nullptr) return t.get();
  return nullptr;
}

ConsoleDrivers *InstallConsoleDrivers(Machine &m) {
  ConsoleDrivers &cd = m.Ext<ConsoleDrivers>();
  // A second call changes nothing and returns the same state, so the drivers are installed once
  // per machine.
  if (cd.machine != nullptr) return &cd;
  // Set before the drivers are installed, as their callbacks take the boot services from it.
  cd.machine = &m;
  InstallDriver(m, cd.textConsole, &cd, "GraphicsConsole", kTextConsoleDriverVersion, TextConsoleSupported,
                TextConsoleStart, TextConsoleStop);
  InstallDriver(m, cd.output, &cd, "ConsoleOutput", kConsolePlatformDriverVersion, OutputSupported, OutputStart,
                OutputStop);
  InstallDriver(m, cd.input, &cd, "ConsoleInput", kConsolePlatformDriverVersion, InputSupported, InputStart,
                InputStop);
  return &cd;
}

}  // namespace emu

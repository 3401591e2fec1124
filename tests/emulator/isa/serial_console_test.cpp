// The devices behind an ISA bridge described as the "isa_bridge" kind, and a PCI serial
// controller: connected recursively, the Super I/O serial port and the PCI one get a serial port
// child, each port a PC-ANSI terminal (text out as escape sequences on the port, keys decoded from
// what the port receives), the PS/2 keyboard a text input on its own handle, and the console
// drivers make them consoles as "ConOut"/"ConIn" name them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "emulator/description/device_path_parser.h"
#include "emulator/description/machine_description.h"
#include "emulator/isa/isa_bridge.h"
#include "emulator/isa/ps2_keyboard.h"
#include "emulator/isa/serial_port.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_bus.h"
#include "uefi/guids.h"

namespace {

emu::DevicePath PathOf(const std::string &text) {
  emu::DevicePath p;
  emu::desc::DevicePathTextError error;
  EXPECT_TRUE(emu::desc::ParseDevicePathText(text, &p, &error)) << text << ": " << error.reason;
  return p;
}

EFI_HANDLE HandleOf(emu::Machine &m, const std::string &text) {
  emu::DevicePath want = PathOf(text);
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(want.data());
  EFI_HANDLE h = nullptr;
  if (m.BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &path, &h) != EFI_SUCCESS || !emu::DpIsEnd(path))
    return nullptr;
  return h;
}

const char *const kMachine = R"J({
  "pci_root_bridges": [{}],
  "pci": [
    {"kind": "isa_bridge", "device": "0x1F", "devices": [
      {"hid": "PNP0303"}, {"hid": "PNP0501", "uid": 0}, {"hid": "PNP0501", "uid": 1},
      {"hid": "PNP0604", "floppy_drive": "diskette"}]},
    {"kind": "function", "device": "0x1A", "class": "0x07", "sub_class": "0x00", "prog_if": "0x02"}],
  "variables": [
    {"name": "ConOut", "guid": "global", "device_path": "PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x1)/Uart(115200,8,N,1)/VenPcAnsi()"},
    {"name": "ConIn", "guid": "global", "device_path": "PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0)"}]})J";

struct Described {
  Described() {
    emu::desc::ApplyMachineDescription(emu::desc::ParseMachineDescription(kMachine, "isa.json", "."), m);
  }
  void ConnectAll() {
    // Connect every handle recursively until nothing new appears, as connect-all does.
    for (size_t before = 0;;) {
      UINTN n = 0;
      EFI_HANDLE *all = nullptr;
      ASSERT_EQ(m.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &all), EFI_SUCCESS);
      std::vector<EFI_HANDLE> handles(all, all + n);
      m.BootServices()->FreePool(all);
      if (handles.size() == before) return;
      before = handles.size();
      for (EFI_HANDLE h : handles) m.BootServices()->ConnectController(h, nullptr, nullptr, TRUE);
    }
  }
  emu::Machine m;
};

TEST(IsaDevices, DescribedBridgeGivesSerialTerminalsKeyboardAndConsoles) {
  Described d;
  d.m.RunOnFirmwareStack([&] { d.ConnectAll(); });
  EFI_HANDLE sio0 = HandleOf(d.m, "PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x0)");
  EFI_HANDLE sio1 = HandleOf(d.m, "PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x1)");
  EFI_HANDLE pciSerial = HandleOf(d.m, "PciRoot(0x0)/Pci(0x1A,0x0)");
  EFI_HANDLE keyboard = HandleOf(d.m, "PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0)");
  ASSERT_TRUE(sio0 && sio1 && pciSerial && keyboard);

  // Each serial port: a child with the UART node, and a terminal on it.
  for (auto [parent, text] : {std::pair{sio0, "PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x0)/Uart(115200,8,N,1)"},
                              std::pair{sio1, "PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x1)/Uart(115200,8,N,1)"},
                              std::pair{pciSerial, "PciRoot(0x0)/Pci(0x1A,0x0)/Uart(115200,8,N,1)"}}) {
    SCOPED_TRACE(text);
    emu::SerialPort *port = emu::SerialPortOn(d.m, parent);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->path, PathOf(text));
    emu::Terminal *terminal = emu::TerminalOn(d.m, *port);
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->path, PathOf(std::string(text) + "/VenPcAnsi()"));
  }
  // No serial port on the keyboard or the floppy controller; the keyboard has its text input.
  EXPECT_EQ(emu::SerialPortOn(d.m, keyboard), nullptr);
  ASSERT_NE(emu::Ps2KeyboardOn(d.m, keyboard), nullptr);

  // Every terminal is a possible console; "ConOut" names the second port's terminal and "ConIn"
  // the keyboard, so those are the system table's consoles.
  const std::string terminals[] = {"PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x0)/Uart(115200,8,N,1)/VenPcAnsi()",
                                   "PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x1)/Uart(115200,8,N,1)/VenPcAnsi()",
                                   "PciRoot(0x0)/Pci(0x1A,0x0)/Uart(115200,8,N,1)/VenPcAnsi()"};
  const std::string keyboardPath = "PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0)";
  auto instances = [&](const char16_t *name) {
    std::vector<emu::DevicePath> out;
    auto v = d.m.GetVariable(name, gEfiGlobalVariableGuid);
    if (!v) return out;
    // Instances end in End Instance (7F 01) nodes, the last in End Entire (7F FF).
    emu::DevicePath current;
    for (size_t at = 0; at + 4 <= v->data.size();) {
      const size_t length = v->data[at + 2] | v->data[at + 3] << 8;
      if (length < 4) break;
      if (v->data[at] == END_DEVICE_PATH_TYPE) {
        out.push_back(emu::Dp({current}));
        current.clear();
      } else {
        current.insert(current.end(), v->data.begin() + at, v->data.begin() + at + length);
      }
      at += length;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<emu::DevicePath> outputs, inputs;
  for (const std::string &t : terminals) outputs.push_back(PathOf(t));
  inputs = outputs;
  inputs.push_back(PathOf(keyboardPath));
  std::sort(outputs.begin(), outputs.end());
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(instances(u"ConOutDev"), outputs);
  EXPECT_EQ(instances(u"ErrOutDev"), outputs);
  EXPECT_EQ(instances(u"ConInDev"), inputs);
  emu::Terminal *console = emu::TerminalOn(d.m, *emu::SerialPortOn(d.m, sio1));
  EXPECT_EQ(d.m.SystemTable()->ConOut, &console->output);
  EXPECT_EQ(d.m.SystemTable()->ConIn, &emu::Ps2KeyboardOn(d.m, keyboard)->protocol);

  // The keyboard hands out what was typed on it.
  emu::Ps2Keyboard *kbd = emu::Ps2KeyboardOn(d.m, keyboard);
  kbd->keys.push_back({0, u'y'});
  EFI_INPUT_KEY key{};
  EXPECT_EQ(kbd->protocol.ReadKeyStroke(&kbd->protocol, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  EXPECT_EQ(kbd->protocol.ReadKeyStroke(&kbd->protocol, &key), EFI_NOT_READY);

  // Disconnecting the bridge takes the ports, terminals and the keyboard down with it.
  EFI_HANDLE bridge = HandleOf(d.m, "PciRoot(0x0)/Pci(0x1F,0x0)");
  d.m.RunOnFirmwareStack([&] { EXPECT_EQ(d.m.BootServices()->DisconnectController(bridge, nullptr, nullptr), EFI_SUCCESS); });
  EXPECT_EQ(emu::SerialPortOn(d.m, sio0), nullptr);
  EXPECT_EQ(emu::Ps2KeyboardOn(d.m, keyboard), nullptr);
  EXPECT_FALSE(console->live);
  EXPECT_NE(emu::SerialPortOn(d.m, pciSerial), nullptr);
  EXPECT_EQ(instances(u"ConOutDev"), std::vector<emu::DevicePath>{PathOf(terminals[2])});
}

TEST(IsaDevices, TerminalSpeaksPcAnsiOverThePort) {
  Described d;
  d.m.RunOnFirmwareStack([&] { d.ConnectAll(); });
  emu::SerialPort *port = emu::SerialPortOn(d.m, HandleOf(d.m, "PciRoot(0x0)/Pci(0x1A,0x0)"));
  ASSERT_NE(port, nullptr);
  emu::Terminal *t = emu::TerminalOn(d.m, *port);
  ASSERT_NE(t, nullptr);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = &t->output;

  // Output: text as it stands, cursor moves, colours and clearing as escape sequences.
  struct Case {
    const char *name;
    std::function<EFI_STATUS()> call;
    EFI_STATUS status;
    std::string bytes;
  } cases[] = {
      {"text", [&] { return out->OutputString(out, const_cast<CHAR16 *>(u"Boot\r\n")); }, EFI_SUCCESS, "Boot\r\n"},
      {"a character PC-ANSI lacks", [&] { return out->OutputString(out, const_cast<CHAR16 *>(u"\x2500")); },
       EFI_WARN_UNKNOWN_GLYPH, "?"},
      {"cursor", [&] { return out->SetCursorPosition(out, 3, 1); }, EFI_SUCCESS, "\x1b[2;4H"},
      {"cursor off the screen", [&] { return out->SetCursorPosition(out, 80, 0); }, EFI_UNSUPPORTED, ""},
      {"bright yellow on blue", [&] { return out->SetAttribute(out, 0x1E); }, EFI_SUCCESS, "\x1b[1;33;44m"},
      {"clear", [&] { return out->ClearScreen(out); }, EFI_SUCCESS, "\x1b[2J\x1b[1;1H"},
      {"cursor hidden", [&] { return out->EnableCursor(out, FALSE); }, EFI_SUCCESS, "\x1b[?25l"},
      {"only mode 0", [&] { return out->SetMode(out, 1); }, EFI_UNSUPPORTED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    port->sent.clear();
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(port->sent, c.bytes);
  }
  EXPECT_EQ(t->mode.CursorColumn, 0);
  EXPECT_EQ(t->mode.CursorRow, 0);

  // Input: the bytes the port receives, decoded into keys.
  const std::string typed = "a\r\x1b[A\x1b[D\x7f\x1b\x01";
  port->received.assign(typed.begin(), typed.end());
  const std::vector<std::pair<UINT16, CHAR16>> want = {
      {0, u'a'}, {0, CHAR_CARRIAGE_RETURN}, {SCAN_UP, 0}, {SCAN_LEFT, 0}, {0, CHAR_BACKSPACE}, {SCAN_ESC, 0}};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = &t->input.protocol;
  std::vector<std::pair<UINT16, CHAR16>> got;
  for (EFI_INPUT_KEY key{}; in->ReadKeyStroke(in, &key) == EFI_SUCCESS;) got.emplace_back(key.ScanCode, key.UnicodeChar);
  EXPECT_EQ(got, want);

  // The port itself: a read past what arrived times out with the count read; line settings are
  // those a 16550 can take.
  port->received = {0x41};
  uint8_t buffer[4] = {};
  UINTN size = sizeof buffer;
  EXPECT_EQ(port->io.Read(&port->io, &size, buffer), EFI_TIMEOUT);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], 0x41);
  EXPECT_EQ(port->io.SetAttributes(&port->io, 9600, 0, 0, EvenParity, 7, TwoStopBits), EFI_SUCCESS);
  EXPECT_EQ(port->mode.BaudRate, 9600u);
  EXPECT_EQ(port->io.SetAttributes(&port->io, 9600, 0, 0, NoParity, 8, OneFiveStopBits), EFI_INVALID_PARAMETER);
  EXPECT_EQ(port->io.SetAttributes(&port->io, 9600, 0, 0, NoParity, 9, OneStopBit), EFI_INVALID_PARAMETER);
  EXPECT_EQ(port->io.SetControl(&port->io, EFI_SERIAL_CLEAR_TO_SEND), EFI_UNSUPPORTED);
}

TEST(IsaDevices, DescriptionErrorsNameTheField) {
  struct Case {
    const char *devices;
    const char *path;
    const char *reason;
  } cases[] = {
      {R"J([{"hid": "PNP05X1"}])J", "$.pci[0].devices[0].hid", "is not a PNP ID"},
      {R"J([{"hid": "PNP0501", "floppy_drive": "empty"}])J", "$.pci[0].devices[0].floppy_drive",
       "only a floppy controller"},
      {R"J([{"hid": "PNP0604", "floppy_drive": "zip"}])J", "$.pci[0].devices[0].floppy_drive", "floppy drive"},
      {R"J([{"hid": "PNP0501"}, {"hid": "PNP0501"}])J", "$.pci[0].devices[1]", "same hid and uid"},
      {R"J([{"hid": "PNP0501", "irq": 4}])J", "$.pci[0].devices[0].irq", "unknown field"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.devices);
    const std::string json = std::string(R"J({"pci_root_bridges": [{}], "pci": [{"kind": "isa_bridge", "devices": )J") +
                             c.devices + "}]}";
    try {
      emu::desc::ParseMachineDescription(json, "t.json", ".");
      ADD_FAILURE() << "accepted";
    } catch (const emu::desc::DescriptionError &e) {
      EXPECT_EQ(e.path, c.path);
      EXPECT_NE(e.reason.find(c.reason), std::string::npos) << e.reason;
    }
  }
}

}  // namespace

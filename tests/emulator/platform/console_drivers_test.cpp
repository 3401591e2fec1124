// The console drivers that start on the devices the console variables name and publish the
// console device variables.
#include "emulator/pci_machine.h"

namespace {

// Connects the console drivers on an emulated PCI machine and checks what they leave behind. Each
// machine test installs the drivers, sets a console variable and only then connects the root
// recursively, so the variable is in place when the drivers start. Results are read back through
// the EFI system table and the ConOutDev, ErrOutDev and ConInDev variables. The last test needs no
// machine: it calls the matching function directly with hand-built variable bytes.
TEST(ConsoleOutput, StartsOnTheOutputsConOutNamesAndPublishesTheDeviceLists) {
  struct Case {
    const char *name;
    std::vector<emu::DevicePath> conOut, errOut;
    bool conOutDev, errOutDev;
  };
  // Stops at the PCI controller, without the node of an output below it; the second case expects
  // such an entry to select the output all the same.
  const emu::DevicePath controller = Dp({DpPciRoot(0), DpPci(2, 0)});
  const std::vector<Case> cases = {
      {"the output itself", {GopPath(2)}, {}, true, false},
      {"the display controller names its outputs", {controller}, {}, true, false},
      {"error output only", {}, {GopPath(2)}, false, true},
      {"another device", {GopPath(3)}, {}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PciMachine pm;
    emu::AddDisplayController(pm.m, {});
    emu::InstallConsoleDrivers(pm.m);
    if (!c.conOut.empty()) pm.SetGlobal(u"ConOut", c.conOut);
    if (!c.errOut.empty()) pm.SetGlobal(u"ErrOut", c.errOut);
    ASSERT_EQ(pm.Connect(pm.root->handle, nullptr, true), EFI_SUCCESS);
    // The graphics output must exist in every case, even when no variable names it: the variables
    // decide its console role, not whether it is started.
    EFI_HANDLE gop = HandleOfPath(pm.m, GopPath(2), gEfiGraphicsOutputProtocolGuid);
    ASSERT_NE(gop, nullptr);
    EXPECT_NE(emu::TextConsoleOf(pm.m, gop), nullptr);  // text output on every graphics output
    auto dev = pm.m.GetVariable(u"ConOutDev", gEfiGlobalVariableGuid);
    auto err = pm.m.GetVariable(u"ErrOutDev", gEfiGlobalVariableGuid);
    EXPECT_EQ(dev.has_value(), c.conOutDev);
    EXPECT_EQ(err.has_value(), c.errOutDev);
    if (dev) {
      // The published entry is the output's own path, also in the case where ConOut held only the
      // controller path.
      EXPECT_EQ(dev->data, GopPath(2));
      EXPECT_EQ(dev->attributes, kGlobalVolatile);
    }
    EFI_SYSTEM_TABLE *st = pm.m.SystemTable();
    // Groups as (conOutDev || errOutDev) ? gop : nullptr. With ErrOut alone the output handle is
    // still filled in although ConOutDev stays absent; with another device named, both handles
    // stay null.
    EXPECT_EQ(st->ConsoleOutHandle, c.conOutDev || c.errOutDev ? gop : nullptr);
    EXPECT_EQ(st->StandardErrorHandle, c.errOutDev ? gop : nullptr);
  }
}

TEST(ConsoleOutput, TextOutputKeepsAGridAndStoppingTheDeviceRetractsIt) {
  PciMachine pm;
  emu::AddDisplayController(pm.m, {});
  emu::InstallConsoleDrivers(pm.m);
  pm.SetGlobal(u"ConOut", {GopPath(2)});
  ASSERT_EQ(pm.Connect(pm.root->handle, nullptr, true), EFI_SUCCESS);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = pm.m.SystemTable()->ConOut;
  ASSERT_NE(out, nullptr);
  UINTN cols = 0, rows = 0;
  ASSERT_EQ(out->QueryMode(out, 0, &cols, &rows), EFI_SUCCESS);
  // Packs both numbers into one comparison: 80 columns and 25 rows give 80 * 100 + 25 = 8025. Mode
  // 2 below gives 12840, which is 128 columns by 40 rows.
  EXPECT_EQ(cols * 100 + rows, 8025u);
  EXPECT_EQ(out->QueryMode(out, 1, &cols, &rows), EFI_UNSUPPORTED);  // 768 / 19 rows < 50
  ASSERT_EQ(out->QueryMode(out, 2, &cols, &rows), EFI_SUCCESS);
  EXPECT_EQ(cols * 100 + rows, 12840u);
  // The carriage return goes back to column 0 and the line feed moves one row down, so "c" lands
  // at the start of row 1 and leaves the cursor in column 1.
  std::u16string text = u"ab\r\nc";
  ASSERT_EQ(out->OutputString(out, text.data()), EFI_SUCCESS);
  emu::TextConsole *t = emu::TextConsoleOf(pm.m, pm.m.SystemTable()->ConsoleOutHandle);
  EXPECT_EQ(t->screen[0].substr(0, 2), u"ab");
  EXPECT_EQ(t->screen[1].substr(0, 1), u"c");
  EXPECT_EQ(out->Mode->CursorColumn, 1);
  // Columns run from 0 to 79 in mode 0, so 80 is the first one outside. QueryMode above did not
  // switch modes; in the 128-column mode this position would exist.
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);

  // Taken before the disconnect, which empties the console entry of the system table. The null
  // driver and child arguments then detach every driver from this handle.
  EFI_HANDLE gop = pm.m.SystemTable()->ConsoleOutHandle;
  ASSERT_EQ(pm.Bs()->DisconnectController(gop, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(pm.m.GetVariable(u"ConOutDev", gEfiGlobalVariableGuid).has_value());
  EXPECT_EQ(pm.m.SystemTable()->ConOut, nullptr);
}

TEST(ConsoleInput, AUsbClassEntryOfConInStartsTheKeyboard) {
  PciMachine pm;
  emu::UsbHostController *hc = emu::AddUsbHostController(pm.m, TwoDevices());
  emu::InstallConsoleDrivers(pm.m);
  // The entry carries no PCI or USB port path. 0xFFFF matches any vendor or product, so class,
  // subclass and protocol alone pick the keyboard.
  pm.SetGlobal(u"ConIn", {Dp({UsbClassNode(0xFFFF, 0xFFFF, USB_CLASS_HID, USB_SUBCLASS_BOOT, USB_PROTOCOL_KEYBOARD)})});
  ASSERT_EQ(pm.Connect(pm.root->handle, nullptr, true), EFI_SUCCESS);
  emu::UsbDevice *keyboard = emu::FindUsbDevice(*hc, 2);
  ASSERT_NE(keyboard, nullptr);
  auto dev = pm.m.GetVariable(u"ConInDev", gEfiGlobalVariableGuid);
  ASSERT_TRUE(dev.has_value());
  // The device variable gets the real path of the keyboard found, not the class entry that
  // selected it.
  EXPECT_EQ(dev->data, keyboard->path);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = pm.m.SystemTable()->ConIn;
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(pm.m.SystemTable()->ConsoleInHandle, keyboard->handle);
  EXPECT_EQ(keyboard->configuration, 1);  // the keyboard driver configured its device

  EFI_INPUT_KEY key{};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  EXPECT_EQ(pm.Bs()->CheckEvent(in->WaitForKey), EFI_NOT_READY);
  // Checking the event must notice the queued key without consuming it, because ReadKeyStroke
  // still has to return it afterwards.
  keyboard->keys.push_back({0, u'y'});
  EXPECT_EQ(pm.Bs()->CheckEvent(in->WaitForKey), EFI_SUCCESS);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
}

TEST(ConsoleVariables, NamingRules) {
  const emu::DevicePath kbd = Dp({DpPciRoot(0), DpPci(0x14, 0), emu::DpUsb(2, 0)});
  const emu::UsbIdentity keyboard{0x046D, 0xC31C, USB_CLASS_HID, 1, 1};
  // Joins paths into one multi-instance path. Each instance loses its own 4-byte end node and gets
  // a new one: subtype 0x01 between instances, 0xFF after the last. Two instances therefore end in
  // 7F 01 04 00 and 7F FF 04 00. Every instance must be at least 4 bytes long.
  auto multi = [](const std::vector<emu::DevicePath> &instances) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < instances.size(); i++) {
      bytes.insert(bytes.end(), instances[i].begin(), instances[i].end() - 4);
      uint8_t end[4] = {0x7F, static_cast<uint8_t>(i + 1 == instances.size() ? 0xFF : 0x01), 4, 0};
      bytes.insert(bytes.end(), end, end + 4);
    }
    return bytes;
  };
  struct Case {
    const char *name;
    std::vector<uint8_t> variable;
    bool named;
  };
  // Drops the length field of the final end node. The keyboard's own nodes are still complete, yet
  // the variable must name nothing because it is not well formed.
  std::vector<uint8_t> truncated = multi({kbd});
  truncated.resize(truncated.size() - 2);
  const std::vector<Case> cases = {
      {"second instance", multi({GopPath(2), kbd}), true},
      {"class wildcard", multi({Dp({UsbClassNode(0xFFFF, 0xFFFF, 3, 1, 1)})}), true},
      {"class of another product", multi({Dp({UsbClassNode(0x046D, 0x0001, 3, 1, 1)})}), false},
      {"a prefix of a USB path does not name it", multi({Dp({DpPciRoot(0), DpPci(0x14, 0)})}), false},
      {"truncated variable", truncated, false},
      {"empty", {}, false},
  };
  for (const Case &c : cases) EXPECT_EQ(emu::ConsoleVariableNames(c.variable, kbd, &keyboard), c.named) << c.name;
}

}  // namespace

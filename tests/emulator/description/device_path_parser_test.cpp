// Device path text read back into nodes: the bytes of each form a description uses, instances,
// and refusals that point at the character where reading stopped.
#include <gtest/gtest.h>

#include "emulator/description/device_path_parser.h"
#include "emulator/platform/network_boot.h"
#include "support/efiboot_options.h"

namespace emu::desc {
namespace {

// A refusal is recorded with EXPECT_TRUE, since the fatal ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with whatever `out` holds, so a bad text
// usually shows up twice: once here with the position and reason, and again in the caller's
// comparison.
DevicePath Parse(const std::string &text) {
  DevicePath out;
  DevicePathTextError error;
  EXPECT_TRUE(ParseDevicePathText(text, &out, &error)) << text << ": " << error.position << ": " << error.reason;
  return out;
}

// Spells a node's payload out byte by byte, so an expected value does not depend on a helper that
// knows the layout of that node type. The type, sub-type and payload size go to DpNode; the
// payload given here must not include the node header.
DevicePath Raw(uint8_t type, uint8_t subType, std::vector<uint8_t> payload) {
  return DpNode(type, subType, payload.data(), payload.size());
}

// The same GUID as kGuidText. The first three fields are integers, stored little-endian in a node,
// while the last eight bytes keep their text order: the text's fourth group "0123" is the bytes 01
// 23. The two constants must change together.
const EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const char *kGuidText = "12345678-9ABC-DEF0-0123-456789ABCDEF";

// The emulator's own path text (reports, traces) reads back as the same bytes, so a path a report
// names can be pasted into a description.
TEST(DevicePathParser, TheEmulatorsTextReadsBack) {
  // An MBR hard drive node: partition 2 (4 bytes), start 0x800 and size 0x1000 (8 bytes each),
  // then a 16-byte signature field holding 0xA1B2C3D4 as D4 C3 B2 A1 with twelve zeros behind it,
  // and the two bytes for the MBR format and signature type.
  const DevicePath mbr = Raw(4, 1, {2, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0xD4, 0xC3, 0xB2,
                                    0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1});
  // The first five paths are built from node helpers and raw bytes, so they test the parser
  // against an independent source. The last three start as text themselves; for them the loop
  // shows that printing and reading again changes nothing, while their exact bytes are a matter
  // for the tests of single forms.
  const DevicePath paths[] = {
      Dp({DpPciRoot(0), DpPci(0x1D, 0), DpPci(0, 0), DpHardDrive(1, 0x800, 0x82000, kGuid), DpFile(u"\\EFI\\a.efi")}),
      Dp({DpPciRoot(0), DpPci(0x14, 0), DpUsb(2, 0), mbr}),
      Dp({DpVendor(1, 4, kGuid, {1, 2, 0xFF}), DpVendor(4, 3, kGuid)}),
      Dp({DpFvVol(kGuid), DpFvFile(kGuid)}),
      Dp({DpMemMap(0xB, 0xFF000000, 0xFFFFFFFF)}),
      Parse("PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010300,0x80010400)"),
      Parse("UsbClass(0xFFFF,0x1234,0x3,0x1,0x1)"),
      Parse("PciRoot(0x0)/Pci(0x14,0x0)/UsbWwid(0x46D,0xC31C,0x0,\"SN-1\")"),
  };
  for (const DevicePath &p : paths) {
    // The comparison is made on bytes, not on text, so the printer may spell a node differently
    // from the text it came from as long as the parser reads both as the same node.
    std::string text = DpText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.data()));
    EXPECT_EQ(Parse(text), p) << text;
  }
}

// The console and graphics output paths a description writes as variables ("ConIn", "ConOut",
// "KvtGopOutputDp") are the bytes libefivar's printer reads as the same path (its own spelling of
// USB and USB class nodes aside).
TEST(DevicePathParser, ConsolePathsPrintTheSameThroughLibefivar) {
  // The second member is the text libefivar prints where it differs from the input, null where it
  // is the same. UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1), for one, comes back as
  // UsbHID(0xffff,0xffff,1,1): class 3 has moved into the name, leaving sub-class and protocol as
  // the last two arguments.
  const std::pair<const char *, const char *> texts[] = {
      {"PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010300)", nullptr},
      {"PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)/AcpiAdr(0x80010301)", nullptr},
      {"PcieRoot(0x0)/Pci(0x2,0x0)", nullptr},
      {"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)", "PciRoot(0x0)/Pci(0x14,0x0)/USB(1,0)"},
      {"UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)", "UsbHID(0xffff,0xffff,1,1)"},
      {"PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x0)/Uart(115200,8,N,1)/VenPcAnsi()",
       "PciRoot(0x0)/Pci(0x1f,0x0)/Serial(0x0)/Uart(115200,8,N,1)/VenPcAnsi()"},
  };
  for (const auto &[text, efivar] : texts) {
    SCOPED_TRACE(text);
    const DevicePath bytes = Parse(text);
    EXPECT_EQ(efiboot_options::DevicePathText(bytes), efivar != nullptr ? efivar : text);
  }
}

TEST(DevicePathParser, EachFormGivesTheNodeBytes) {
  struct Case {
    // Commas and parentheses inside free text belong to the text. File(a,b)c) names the file
    // "a,b)c", and BBS(0x80,a,b,0x10) has the description "a,b" because the status flags are taken
    // from the last argument.
    std::string text;
    DevicePath bytes;
  } cases[] = {
      {"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)", Dp({DpPciRoot(0), DpPci(0x1F, 2), DpSata(0, 0xFFFF, 0)})},
      {"PcieRoot(3)", Dp({DpAcpi(EISA_PNP_ID(0x0A08), 3)})},
      {"Acpi(PNP0501,0x1)", Dp({DpAcpi(EISA_PNP_ID(0x0501), 1)})},
      {"Pci(0x14,0x0)/USB(0x3,0x0)", Dp({DpPci(0x14, 0), DpUsb(3, 0)})},
      {"Serial(0x1)/Keyboard(0)", Dp({DpAcpi(EISA_PNP_ID(0x0501), 1), DpAcpi(EISA_PNP_ID(0x0301), 0)})},
      // Reserved, baud rate, data bits, parity (N = 1), stop bits (1.5 = 2).
      {"Uart(115200,8,N,1.5)/VenPcAnsi()", Dp({Raw(3, 14, {0, 0, 0, 0, 0x00, 0xC2, 0x01, 0, 0, 0, 0, 0, 8, 1, 2}),
                                               DpVendor(3, 10, gEfiPcAnsiGuid)})},
      {"Uart(DEFAULT,DEFAULT,D,D)/VenUtf8()", Dp({Raw(3, 14, std::vector<uint8_t>(15, 0)), DpVendor(3, 10, gEfiVTUTF8Guid)})},
      {"Scsi(0x2,0x1)", Dp({Raw(3, 2, {2, 0, 1, 0})})},
      {"NVMe(0x1,00-25-38-5B-71-B0-2A-11)",
       Dp({Raw(3, 0x17, {1, 0, 0, 0, 0x11, 0x2A, 0xB0, 0x71, 0x5B, 0x38, 0x25, 0x00})})},
      {"MAC(525400123456,0x1)", Dp({DpMac({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, 1)})},
      {"IPv4(0.0.0.0,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)", Dp({DpIpv4()})},
      {"IPv4(192.0.2.1:69,UDP,Static,192.0.2.9)",
       Dp({Raw(3, 12, {192, 0, 2, 9, 192, 0, 2, 1, 0, 0, 69, 0, 17, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})})},
      {"Uri(http://192.0.2.1/boot.efi)", Dp({DpUri("http://192.0.2.1/boot.efi")})},
      {"HD(1,GPT," + std::string(kGuidText) + ",0x800,0x82000)", Dp({DpHardDrive(1, 0x800, 0x82000, kGuid)})},
      {"HD(2,MBR,0xA1B2C3D4,0x800,0x1000)",
       Dp({Raw(4, 1, {2, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0, 1, 1})})},
      {"\\EFI\\BOOT\\BOOTX64.EFI", Dp({DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")})},
      {"File(a,b)c)", Dp({DpFile(u"a,b)c")})},
      {"Fv(" + std::string(kGuidText) + ")/FvFile(" + kGuidText + ")", Dp({DpFvVol(kGuid), DpFvFile(kGuid)})},
      {"VenHw(" + std::string(kGuidText) + ",0102)", Dp({DpVendor(1, 4, kGuid, {1, 2})})},
      {"VenMsg(" + std::string(kGuidText) + ")", Dp({DpVendor(3, 10, kGuid)})},
      {"VenMedia(" + std::string(kGuidText) + ")", Dp({DpVendor(4, 3, kGuid)})},
      {"MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)", Dp({DpMemMap(0xB, 0xFF000000, 0xFFFFFFFF)})},
      {"Offset(0x10,0x1F)", Dp({Raw(4, 8, {0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0, 0, 0, 0, 0, 0, 0})})},
      {"UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)", Dp({Raw(3, 15, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})})},
      {"Path(0x81,0x2,AB)/Msg(30,01)", Dp({Raw(0x81, 2, {0xAB}), Raw(3, 30, {1})})},
      {"Pci( 0x1 , 0x0 )", Dp({DpPci(1, 0)})},
      // Device type (by name or number), status flags, the ASCII description and its NUL.
      {"BBS(HD,SATA: Disk,0x0)", Dp({Raw(5, 1, {2, 0, 0, 0, 'S', 'A', 'T', 'A', ':', ' ', 'D', 'i', 's', 'k', 0})})},
      {"BBS(Floppy,)", Dp({Raw(5, 1, {1, 0, 0, 0, 0})})},
      {"BBS(0x80,a,b,0x10)", Dp({Raw(5, 1, {0x80, 0, 0x10, 0, 'a', ',', 'b', 0})})},
      // Interface, vendor and product ids, then the serial number without a NUL.
      {"UsbWwid(0x781,0x5567,0x0,\"AA01\")", Dp({Raw(3, 16, {0, 0, 0x81, 7, 0x67, 0x55, 'A', 0, 'A', 0, '0', 0, '1', 0})})},
      {"UsbWwid(1,2,3,\"a,b\")", Dp({Raw(3, 16, {3, 0, 1, 0, 2, 0, 'a', 0, ',', 0, 'b', 0})})},
  };
  for (const auto &c : cases) EXPECT_EQ(Parse(c.text), c.bytes) << c.text;
}

TEST(DevicePathParser, InstancesAreSeparatedByEndInstanceNodes) {
  DevicePath end = DpNode(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE);
  // DpPci gives a bare node without an end, which lets the end-instance node be placed directly
  // behind it.
  DevicePath expected = DpPci(1, 0);
  expected.insert(expected.end(), end.begin(), end.end());
  // Dp closes the list with the end node of the whole path, so just the last instance carries it.
  // An end node of that kind after the first instance would hide the second from anything walking
  // the path.
  DevicePath second = Dp({DpPci(2, 0)});
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Parse("Pci(0x1,0x0),Pci(0x2,0x0)"), expected);
}

TEST(DevicePathParser, MalformedTextIsRefusedAtItsPosition) {
  struct Case {
    std::string text;
    // Zero-based index into the text. A value out of range is reported at the start of its
    // argument (8 in "Pci(0x1,0x8)"), a bad digit at the digit itself (7 in "Pci(0x1G,0)"), and
    // text that stops too early at its length (11 in "Pci(0x1,0x0").
    size_t position;
    // A part of the message, not the whole, so a message may gain detail without breaking the row.
    const char *reason;
  } cases[] = {
      {"", 0, "empty device path"},
      {"PciRoot(0x0)/", 13, "a node must follow '/'"},
      {"PciRoot(0x0),,Pci(0x0,0x0)", 13, "a node must follow ','"},
      {"PciRoot(0x0)/Pcx(1,0)", 13, "unknown node type \"Pcx\""},
      {"Pci(0x20,0x0)", 4, "above the largest allowed here, 31"},
      {"Pci(0x1,0x8)", 8, "above the largest allowed here, 7"},
      {"Pci(0x1)", 3, "Pci takes 2 arguments, found 1"},
      {"Uart(9600,8,X,1)", 12, "a UART parity is one of D, N, E, O, M, S"},
      {"VenPcAnsi(1)", 9, "VenPcAnsi takes 0 arguments"},
      {"Pci(0x1,0x0", 11, "missing ')'"},
      {"Pci(0x1,0x0)x", 12, "expected '/' or ','"},
      {"Pci(0x1,)", 8, "empty argument"},
      {"Pci(0x1G,0)", 7, "decimal or 0x-hexadecimal"},
      {"Sata(0,0,70000)", 9, "above the largest allowed here, 65535"},
      {"NVMe(1,00-11-22-33-44-55-66)", 7, "EUI-64"},
      {"NVMe(1,00-11-22-33-44-55-66:77)", 27, "expected '-'"},
      {"MAC(5254001,0x1)", 4, "odd number"},
      {"MAC(52540012345Z,0x1)", 15, "not a hexadecimal digit"},
      {"IPv4(192.0.2)", 12, "IPv4 address"},
      {"IPv4(192.0.2.300)", 13, "above the largest allowed here, 255"},
      {"IPv4(0.0.0.0,TCP,Dynamic,0.0.0.0)", 17, "expected Static or DHCP"},
      {"HD(1,GPT,1234,0x800,0x1000)", 9, "expected a GUID"},
      {"HD(1,1,0,0x800,0x1000)", 5, "write MBR or GPT"},
      {"Fv(not-a-guid)", 3, "expected a GUID"},
      {"VenHw(" + std::string(kGuidText) + ",0)", 43, "odd number"},
      {"Offset(0x20,0x10)", 12, "below the start"},
      {"Path(0x7F,0xFF)", 5, "is not a device node"},
      {"File()", 5, "empty file path"},
      {"Uri(http://a\x01)", 12, "printable ASCII"},
      {"(0)", 0, "expected a node"},
      {"PciRoot", 7, "expected '(' after PciRoot"},
      {"BBS(HD)", 6, "BBS takes 2 or 3 arguments"},
      {"BBS(Disk,x,0)", 4, "expected a decimal"},
      {"BBS(HD,x,0x10000)", 9, "above the largest allowed here, 65535"},
      {"UsbWwid(1,2,\"x\")", 15, "UsbWwid takes 4 arguments"},
  };
  for (const auto &c : cases) {
    // A marker that is not a valid path. It must still be there after the refusal, which shows
    // that nodes read before the error, such as the PciRoot in "PciRoot(0x0)/Pcx(1,0)", are not
    // left in the caller's output.
    DevicePath out = {0xAA};
    DevicePathTextError error;
    EXPECT_FALSE(ParseDevicePathText(c.text, &out, &error)) << c.text;
    EXPECT_EQ(error.position, c.position) << c.text << ": " << error.reason;
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.text << ": " << error.reason;
    EXPECT_EQ(out, DevicePath{0xAA}) << "a refused text leaves the output alone";
  }
}

}  // namespace
}  // namespace emu::desc

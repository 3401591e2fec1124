// The one device path printer: every form the description reader knows prints as the firmware
// writes it and reads back to the same bytes; bytes a keyword form would change print in the
// generic form; malformed paths are named with the offset of the node at fault.
#include <gtest/gtest.h>

#include "emulator/core/device_path.h"
#include "emulator/description/device_path_parser.h"

namespace emu {
namespace {

DevicePath Parse(const std::string &text) {
  DevicePath out;
  desc::DevicePathTextError error;
  EXPECT_TRUE(desc::ParseDevicePathText(text, &out, &error)) << text << ": " << error.position << ": " << error.reason;
  return out;
}

DevicePath Raw(uint8_t type, uint8_t subType, std::vector<uint8_t> payload) {
  return DpNode(type, subType, payload.data(), payload.size());
}

// A path of raw nodes without an End Entire node added.
std::vector<uint8_t> Bytes(const std::vector<DevicePath> &nodes) {
  std::vector<uint8_t> out;
  for (const DevicePath &n : nodes) out.insert(out.end(), n.begin(), n.end());
  return out;
}

const std::string G = "12345678-9ABC-DEF0-0123-456789ABCDEF";

TEST(DevicePathText, EveryFormOfTheReaderPrintsAsWrittenAndReadsBack) {
  const std::string texts[] = {
      "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)",
      "PcieRoot(0x3)",
      "Acpi(PNP0A05,0x1)",
      "Acpi(0x12345678,0x0)",
      "Floppy(0x0)/Serial(0x1)/ParallelPort(0x0)/Keyboard(0x0)",
      "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)",
      "AcpiAdr(0x80010100,0x80010200)",
      "Ctrl(0x1)",
      "MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)",
      "VenHw(" + G + ",0102FF)/VenMsg(" + G + ")/VenMedia(" + G + ")",
      "Scsi(0x2,0x1)",
      "USB(0x3,0x0)",
      "UsbClass(0x1234,0x5678,0xFF,0x1,0x2)",
      "UsbHID(0x1,0x2,0x1,0x1)/UsbMassStorage(0x781,0x5567,0x6,0x50)/UsbIrdaBridge(0x1,0x2,0x0)",
      "UsbWwid(0x781,0x5567,0x0,\"4C530001, rev (2)\")",
      // The EUI-64 from its last byte to its first, as the firmware and the reader write it.
      "NVMe(0x1,00-25-38-5B-71-B0-2A-11)",
      "MAC(525400123456,0x1)",
      "MAC(0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20,0x6)",
      "IPv4(0.0.0.0,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
      "IPv4(192.0.2.1,TCP,Static,192.0.2.9,192.0.2.254,255.255.255.0)",
      "IPv4(192.0.2.1,0x2F,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
      "Uri(http://192.0.2.1/boot.efi)",
      "Uri(http://例え.jp/ブート.efi)",
      "Uri()",
      "HD(1,GPT," + G + ",0x800,0x82000)",
      "HD(2,MBR,0xA1B2C3D4,0x800,0x1000)",
      "HD(3,0,0,0x1,0x2)",
      "CDROM(0x1,0x2,0x3)",
      "\\EFI\\BOOT\\BOOTX64.EFI",
      "File(a,b)c)",
      "File(\\EFI\\a,b.efi)",
      "File(EFI/x.efi)",
      "Media(" + G + ")",
      "Fv(" + G + ")/FvFile(" + G + ")",
      "Offset(0x0,0x1FF)",
      "BBS(HD,Disk 0,0x0)",
      "BBS(0x80,a, b,0x1)",
      "HardwarePath(9,ABCD)/Msg(64,ABCD)/MediaPath(12)/BbsPath(2,00)/Path(6,1)",
      "Pci(0x1,0x0),Pci(0x2,0x0)/USB(0x1,0x0)",
  };
  for (const std::string &text : texts) {
    const DevicePath bytes = Parse(text);
    const std::string printed = DpText(DpPtr(bytes));
    EXPECT_EQ(printed, text);
    EXPECT_EQ(Parse(printed), bytes) << printed;
  }
}

// Bytes that the keyword form would change or lose are printed in the generic form, which reads
// back to every byte.
TEST(DevicePathText, BytesAKeywordFormWouldChangePrintGenericAndReadBack) {
  std::vector<uint8_t> mac(33, 0);
  mac[0] = 0x52, mac[7] = 0x01, mac[32] = 1;  // a byte past the six an Ethernet MAC prints
  std::vector<uint8_t> ipv4Port(23, 0);
  ipv4Port[8] = 69;  // a local port: the text has no place for it
  std::vector<uint8_t> hd(38, 0);
  hd[0] = 1, hd[36] = 1, hd[37] = 2;  // a GUID signature under the PC-AT partition type
  auto file = [](std::u16string name) {
    std::vector<uint8_t> p;
    for (char16_t c : name) p.push_back((uint8_t)c), p.push_back((uint8_t)(c >> 8));
    p.push_back(0), p.push_back(0);
    return p;
  };
  struct Case {
    const char *what;
    DevicePath node;
    const char *generic;
  } cases[] = {
      {"MAC with bytes past its length", Raw(3, 11, mac), "Msg(11,"},
      {"IPv4 with a port", Raw(3, 12, ipv4Port), "Msg(12,"},
      {"19-byte IPv4", Raw(3, 12, std::vector<uint8_t>(15, 0)), "Msg(12,"},
      {"HD of a mixed signature", Raw(4, 1, hd), "MediaPath(1,"},
      {"Pci with a byte more", Raw(1, 1, {0, 0x1F, 7}), "HardwarePath(1,"},
      {"file name with a NUL inside", Raw(4, 4, file(std::u16string(u"a\0b", 3))), "MediaPath(4,"},
      {"file name with a newline", Raw(4, 4, file(u"a\nb")), "MediaPath(4,"},
      {"file name that ends a node early", Raw(4, 4, file(u"\\a)/b")), "MediaPath(4,"},
      {"empty file name", Raw(4, 4, file(u"")), "MediaPath(4,"},
      {"URI with a control character", Raw(3, 0x18, {'h', 0x01}), "Msg(24,"},
      {"URI that is not UTF-8", Raw(3, 0x18, {'h', 0xC3}), "Msg(24,"},
      {"Offset with its reserved field set", Raw(4, 8, std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "MediaPath(8,"},
  };
  for (const Case &c : cases) {
    const DevicePath path = Dp({c.node});
    const std::string text = DpText(DpPtr(path));
    EXPECT_EQ(text.rfind(c.generic, 0), 0u) << c.what << ": " << text;
    EXPECT_EQ(Parse(text), path) << c.what << ": " << text;
  }
}

TEST(DevicePathText, MalformedPathsNameTheNodeAndItsOffset) {
  const DevicePath pci = DpPci(0x1F, 2);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    size_t offset;
    const char *reason;
  } cases[] = {
      {"short NVMe", Bytes({pci, Raw(3, 0x17, {1, 0, 0, 0, 1, 2}), DpEnd()}), 6, "NVMe node of 10 bytes, shorter than its 16"},
      {"short Pci", Bytes({Raw(1, 1, {2}), DpEnd()}), 0, "Pci node of 5 bytes"},
      {"short HD", Bytes({pci, Raw(4, 1, std::vector<uint8_t>(20, 0)), DpEnd()}), 6, "HD node of 24 bytes"},
      {"short VenHw", Bytes({Raw(1, 4, {1, 2, 3}), DpEnd()}), 0, "VenHw node of 7 bytes"},
      {"file path of odd length", Bytes({pci, Raw(4, 4, {'a', 0, 0}), DpEnd()}), 6, "odd length 7"},
      {"file path without its NUL", Bytes({Raw(4, 4, {'a', 0, 'b', 0}), DpEnd()}), 0, "without its terminating NUL"},
      {"node shorter than a header", Bytes({pci, Raw(1, 1, {}), DpEnd()}), 6, ""},
      {"node past the end", Bytes({pci, DevicePath{1, 1, 40, 0, 0, 0}}), 6, "runs past the path's end"},
      {"no End Entire", Bytes({pci}), 6, "without an End Entire node"},
  };
  cases[6].bytes[8] = 3;  // the second node's length: 3
  cases[6].reason = "node length 3";
  for (const Case &c : cases) {
    std::string text;
    DpTextProblem problem;
    EXPECT_FALSE(DpTextOf(c.bytes.data(), c.bytes.size(), &text, &problem)) << c.what << ": " << text;
    EXPECT_EQ(problem.offset, c.offset) << c.what;
    EXPECT_NE(problem.what.find(c.reason), std::string::npos) << c.what << ": " << problem.what;
  }
}

}  // namespace
}  // namespace emu

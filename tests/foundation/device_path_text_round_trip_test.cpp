// The description reader's device path text and the firmware's DevPathToText agree: text in the
// firmware's own form, read into nodes on the host, prints back as the same text.
#include <gtest/gtest.h>

#include <string>

#include "emulator/description/device_path_parser.h"
#include "emu_fixture.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"

namespace {

using DevicePathTextRoundTrip = FoundationMachine;

// Characters from 0x80 up become '?', which occurs in none of the texts below, so a stray wide
// character shows up as a mismatch.
std::string Narrow(const CHAR16 *s) {
  std::string out;
  for (; *s != 0; s++) out.push_back(*s < 0x80 ? (char)*s : '?');
  return out;
}

// Each text goes through the host parser into node bytes and then through DevPathToText. The
// comparison is exact, so a new entry must use the printer's own spelling, such as upper-case hex
// digits and 0x prefixes where the printer writes them.
TEST_F(DevicePathTextRoundTrip, FirmwareTextReadsBackToTheSameText) {
  const char *texts[] = {
      "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,00-25-38-5B-71-B0-2A-11)",
      "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,00-25-38-5B-71-B0-2A-11)/"
      "HD(1,GPT,0F8B9A3C-6E2D-4B1A-9C7F-2E5D8A1B3C4D,0x800,0x82000)/\\EFI\\ubuntu\\shimx64.efi",
      "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(2,MBR,0xA1B2C3D4,0x800,0x1000)",
      "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/USB(0x1,0x0)",
      "PcieRoot(0x1)/Pci(0x0,0x0)/Scsi(0x2,0x0)",
      "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(525400123456,0x1)/IPv4(0.0.0.0,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
      "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(525400123456,0x1)/IPv4(192.0.2.1,TCP,Static,192.0.2.9,192.0.2.254,"
      "255.255.255.0)/Uri(http://192.0.2.1/boot.efi)",
      "UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)",
      "Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)",
      "VenMedia(5023B95C-DB26-429B-A648-BD47664C8012)",
      "VenHw(99E275E7-75A0-4B37-A2E6-C5385E6C00CB,0102FF)",
      "VenMsg(1DB184AE-81F5-4E72-8544-2BAB0C2CAC5C,00)",
      "MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)/Offset(0x1000,0x1FFF)",
      "Acpi(PNP0C0A,0x1)",
      "Ctrl(0x2)",
      "CDROM(0x1,0x100,0x200)",
      "Media(0F8B9A3C-6E2D-4B1A-9C7F-2E5D8A1B3C4D)",
      "Path(129,2,AB01)",
      "Msg(40,01)",
      "Pci(0x1,0x0),Pci(0x2,0x0)/USB(0x0,0x0)",
      "BBS(HD,,0x0)",
      "BBS(Network,IBA GE Slot 00C8 v1553,0x100)",
      "BBS(0x80,,0x0)",
      "PciRoot(0x0)/Pci(0x14,0x0)/UsbWwid(0x781,0x5567,0x0,\"4C530001230101120293\")",
  };
  for (const char *text : texts) {
    emu::DevicePath bytes;
    emu::desc::DevicePathTextError error;
    // Stops the test on a parse failure, since the bytes would then be no basis for printing. The
    // message carries the parser's reason.
    ASSERT_TRUE(emu::desc::ParseDevicePathText(text, &bytes, &error)) << text << ": " << error.reason;
    // Both switches are off because the shorter display forms drop fields, and the vendor
    // shortcuts replace the GUID form expected here.
    CHAR16 *printed = DevPathToText(emu::DpPtr(bytes), FALSE, FALSE);
    ASSERT_NE(printed, nullptr) << text;
    EXPECT_EQ(Narrow(printed), text);
    // Narrow has already copied the characters, so the pool text can go before the next entry.
    PoolFree(printed);
  }
}

}  // namespace

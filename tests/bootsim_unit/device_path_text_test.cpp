// The reports' device path text is the firmware's: the host printer and the drivers' own
// DevPathToText (display-only and shortcuts off) give the same text for every node kind both
// print in keyword form, so a path copied from a report, `show` or a firmware log names the same
// device.
#include <gtest/gtest.h>

#include "emulator/core/device_path.h"
#include "emulator/core/trace.h"
#include "emulator/description/device_path_parser.h"
#include "emulator/machine.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"

namespace {

// The firmware's text of a path, run on a small machine that gives its pool somewhere to go.
std::string FirmwareText(const emu::DevicePath &path) {
  emu::MachineConfig cfg;
  cfg.trace = false;
  cfg.memory.arenaBytes = 16u << 20;
  emu::Machine m(cfg);
  ServicesBind(m.AddTestImage("text"), m.SystemTable());
  CHAR16 *text = DevPathToText(emu::DpPtr(path), FALSE, FALSE);
  if (text == nullptr) return "<no text>";
  std::string out = emu::Utf16ToUtf8(text);
  PoolFree(text);
  return out;
}

TEST(DevicePathText, TheReportsTextIsTheFirmwares) {
  const std::string g = "12345678-9ABC-DEF0-0123-456789ABCDEF";
  const std::string texts[] = {
      "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,00-25-38-5B-71-B0-2A-11)/HD(1,GPT," + g +
          ",0x800,0x82000)/\\EFI\\Microsoft\\Boot\\bootmgfw.efi",
      "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(021B7A5E217F,0x1)/IPv4(0.0.0.0,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
      "PciRoot(0x0)/Pci(0x1F,0x6)/MAC(021B7A5E217F,0x1)/IPv4(192.0.2.1,TCP,Static,192.0.2.9,192.0.2.254,255.255.255.0)/"
      "Uri(http://192.0.2.1/boot.efi)",
      "PcieRoot(0x3)/Acpi(PNP0A05,0x1)/Acpi(0x12345678,0x0)/Floppy(0x0)/Serial(0x1)/ParallelPort(0x0)/Keyboard(0x0)",
      "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100,0x80010200)",
      "Ctrl(0x1)/MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)",
      "VenHw(" + g + ",0102FF)/VenMsg(" + g + ")/VenMedia(" + g + ")",
      "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/Scsi(0x2,0x1)/HD(2,MBR,0xA1B2C3D4,0x800,0x1000)",
      "UsbClass(0x1234,0x5678,0xFF,0x1,0x2)/UsbHID(0x1,0x2,0x1,0x1)/UsbIrdaBridge(0x1,0x2,0x0)",
      "UsbWwid(0x781,0x5567,0x0,\"4C530001\")",
      "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/CDROM(0x1,0x2,0x3)",
      "Media(" + g + ")/Fv(" + g + ")/FvFile(" + g + ")/Offset(0x0,0x1FF)",
      "BBS(HD,Disk 0,0x0)",
      "HardwarePath(9,ABCD)/Msg(64,ABCD)/MediaPath(12)/Path(6,1)",
      "Pci(0x1,0x0),Pci(0x2,0x0)/USB(0x1,0x0)",
  };
  for (const std::string &text : texts) {
    emu::DevicePath bytes;
    emu::desc::DevicePathTextError error;
    ASSERT_TRUE(emu::desc::ParseDevicePathText(text, &bytes, &error)) << text << ": " << error.reason;
    EXPECT_EQ(emu::DpText(emu::DpPtr(bytes)), text);
    EXPECT_EQ(FirmwareText(bytes), text);
  }
}

}  // namespace

// Device path text: every node printer with both switches, the generic form, the walk over
// instances, odd alignment and short nodes, and allocation failure while the text grows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dp_builder.h"
#include "emulator/machine.h"
#include "foundation/device_path.h"
#include "foundation/device_path_text.h"
#include "foundation/pool.h"
#include "foundation/services.h"

using namespace dpb;

namespace {

// Pool comes from the emulator, whose allocation tracking finds leaks and whose fault injection
// fails chosen requests.
class DevPathText : public ::testing::Test {
 protected:
  // The foundation code allocates through the services bound here, so this must run before the
  // first DevPathToText call. The fixture is built anew for each test, which gives each one its
  // own machine and request count.
  void SetUp() override { ServicesBind(Machine.AddTestImage("device_path_text_test"), Machine.SystemTable()); }
  // Each block still outstanding becomes a failure of its own with its size and caller, so tests
  // that do not check Live() are covered for leaks too.
  void TearDown() override {
    for (const emu::AllocationRecord &Leak : Machine.Mem().Outstanding())
      ADD_FAILURE() << "pool leaked: " << Leak.size << " bytes from " << Leak.caller;
  }
  // Every allocation request after the next Count succeed fails (Count 0: all of them).
  void FailAllocationsAfter(uint64_t Count) {
    emu::FaultPlan Plan;
    // The plan counts requests from the start of the machine, so the relative Count is added to
    // those already made. With 10 made and Count 2, requests 11 and 12 succeed and 13 onwards
    // fail.
    Plan.failAfter = Machine.Mem().RequestCount() + Count;
    Machine.Mem().SetFaultPlan(Plan);
  }
  // Only the request after the next Count fails.
  void FailOneAllocationAfter(uint64_t Count) {
    emu::FaultPlan Plan;
    // The failing request is named by its own number, hence the extra 1: with 10 made and Count 2,
    // number 13 fails and number 14 succeeds again.
    Plan.failNth = Machine.Mem().RequestCount() + Count + 1;
    Machine.Mem().SetFaultPlan(Plan);
  }
  // An empty plan replaces the current one. Tests call it right after the call under test, so that
  // later steps run without faults.
  void StopFailing() { Machine.Mem().SetFaultPlan({}); }
  // The number of blocks allocated and not yet freed.
  size_t Live() { return Machine.Mem().Outstanding().size(); }

  emu::Machine Machine;
};

// ---- Node building ----------------------------------------------------------------------------
Bytes Le16(uint16_t V) { return {(uint8_t)V, (uint8_t)(V >> 8)}; }
// Lowest byte first, as device path fields are stored: 0x1234ABCD becomes CD AB 34 12.
Bytes Le32(uint32_t V) { return {(uint8_t)V, (uint8_t)(V >> 8), (uint8_t)(V >> 16), (uint8_t)(V >> 24)}; }
// The low half comes first, and each half is itself little-endian.
Bytes Le64(uint64_t V) {
  Bytes B = Le32((uint32_t)V), H = Le32((uint32_t)(V >> 32));
  B.insert(B.end(), H.begin(), H.end());
  return B;
}
// The first three fields are little-endian and the last 8 bytes keep their order. kOtherGuid
// therefore starts 67 45 23 01 AB 89 EF CD and goes on with 01 23, which is what the generic form
// of the NVDIMM node shows.
Bytes GuidBytes(const EFI_GUID &G) {
  Bytes B = Le32(G.Data1), B2 = Le16(G.Data2), B3 = Le16(G.Data3);
  B.insert(B.end(), B2.begin(), B2.end());
  B.insert(B.end(), B3.begin(), B3.end());
  B.insert(B.end(), G.Data4, G.Data4 + 8);
  return B;
}
// Without the NUL the string is bounded by the node length alone, which lets the tests check that
// a printer stops at the end of the node.
Bytes Ascii(const std::string &S, bool Nul = true) {
  Bytes B(S.begin(), S.end());
  if (Nul) B.push_back(0);
  return B;
}
// Two bytes per character, low byte first. Nul false leaves the string to be ended by the node
// length.
Bytes Ucs2(const std::u16string &S, bool Nul = true) {
  Bytes B;
  for (char16_t C : S) B.insert(B.end(), {(uint8_t)C, (uint8_t)(C >> 8)});
  if (Nul) B.insert(B.end(), {0, 0});
  return B;
}
Bytes Zeros(size_t N) { return Bytes(N, 0); }
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes B;
  for (const Bytes &P : Parts) B.insert(B.end(), P.begin(), P.end());
  return B;
}
Bytes AcpiHid(uint32_t Hid, uint32_t Uid) { return Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le32(Hid), Le32(Uid)})); }
// The node stores HID, UID, CID, and its strings in that order too, while the printed AcpiEx form
// goes HID, CID, UID for both. The expected texts are therefore not in argument order.
Bytes AcpiEx(uint32_t Hid, uint32_t Uid, uint32_t Cid, const std::string &HidStr, const std::string &UidStr,
             const std::string &CidStr) {
  return Node(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP,
              Cat({Le32(Hid), Le32(Uid), Le32(Cid), Ascii(HidStr), Ascii(UidStr), Ascii(CidStr)}));
}
// The vendor subtype number depends on the node type. A type other than media or hardware gets the
// messaging one, so this helper serves just those three types.
Bytes Vendor(uint8_t Type, const EFI_GUID &G, Bytes Data = {}) {
  return Node(Type, Type == MEDIA_DEVICE_PATH ? MEDIA_VENDOR_DP : Type == HARDWARE_DEVICE_PATH ? HW_VENDOR_DP : MSG_VENDOR_DP,
              Cat({GuidBytes(G), Data}));
}
Bytes Msg(uint8_t SubType, Bytes Payload) { return Node(MESSAGING_DEVICE_PATH, SubType, Payload); }
Bytes Media(uint8_t SubType, Bytes Payload) { return Node(MEDIA_DEVICE_PATH, SubType, Payload); }
// Both ports are zero. With an empty Tail the node is 4 + 4 + 4 + 2 + 2 + 2 + 1 = 19 bytes and has
// no gateway or subnet mask; an 8-byte Tail supplies them and makes it 27.
Bytes Ipv4Node(Bytes Local, Bytes Remote, uint16_t Protocol, uint8_t Static, Bytes Tail) {
  return Msg(MSG_IPv4_DP, Cat({Local, Remote, Le16(0), Le16(0), Le16(Protocol), {Static}, Tail}));
}
// The groups are stored high byte first, unlike the Le16 fields around them: 0xFE80 becomes FE 80.
Bytes Ipv6(std::initializer_list<uint16_t> Groups) {
  Bytes B;
  for (uint16_t G : Groups) B.insert(B.end(), {(uint8_t)(G >> 8), (uint8_t)G});
  return B;
}
Bytes Ipv6Padded(Bytes V4) {  // an IPv4 address in a 16-byte EFI_IP_ADDRESS
  // The address sits in the first 4 bytes and the other 12 are zero, so IPv4 entries in a Dns node
  // take the same 16 bytes as IPv6 ones.
  V4.resize(16, 0);
  return V4;
}

const EFI_GUID kGuid = gEfiGlobalVariableGuid;
// The printed form of kGuid. The two constants must be changed together.
const std::string kGuidText = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
// Neighbouring bytes differ, so a swapped field or byte order is visible in the text.
const EFI_GUID kOtherGuid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Maps characters from 0x80 up to '?', so unexpected ones fail the comparison instead of being cut
// to a byte.
std::string Narrow(const CHAR16 *Text) {
  std::string S;
  for (; *Text != 0; Text++) S.push_back(*Text < 0x80 ? (char)*Text : '?');
  return S;
}

// The text of a path (End Entire appended) with the given switches; "<NULL>" for no text.
std::string TextOf(const Bytes &Nodes, bool DisplayOnly, bool Shortcuts, size_t Misalign = 0) {
  // The filler in front moves the path off its natural alignment: with Misalign 1 the first node
  // starts one byte into the buffer.
  Bytes Buffer(Misalign, 0xEE);
  Buffer.insert(Buffer.end(), Nodes.begin(), Nodes.end());
  Bytes EndNode = End();
  Buffer.insert(Buffer.end(), EndNode.begin(), EndNode.end());
  CHAR16 *Text = DevPathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Buffer.data() + Misalign),
                               DisplayOnly, Shortcuts);
  // NULL and the empty string get separate markers, so a table can tell a failed call from a path
  // that prints nothing.
  if (Text == nullptr) return "<NULL>";
  if (Text[0] == 0) {
    PoolFree(Text);
    return "<empty>";
  }
  std::string S = Narrow(Text);
  // S holds its own copy by now. Each way out of this function that received a text frees it,
  // otherwise TearDown would report the block.
  PoolFree(Text);
  return S;
}

// One node or path, and its text with neither switch, with DisplayOnly, and with AllowShortcuts.
// An empty expectation means "same as the plain form".
struct TextCase {
  const char *Name;
  Bytes Nodes;
  std::string Plain;
  // Because empty means "same as Plain", a form that really prints nothing has to be written as
  // "<empty>", as the flow control case does.
  std::string DisplayOnly = "";
  std::string Shortcuts = "";
};

// Each case is printed four times: plain, DisplayOnly, AllowShortcuts, and plain again from an odd
// address. In the tables the fourth value is the DisplayOnly text and the fifth the shortcut text,
// so a shortcut alone needs "" before it.
void ExpectCases(const std::vector<TextCase> &Cases) {
  for (const TextCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(C.Plain, TextOf(C.Nodes, false, false));
    EXPECT_EQ(C.DisplayOnly.empty() ? C.Plain : C.DisplayOnly, TextOf(C.Nodes, true, false));
    EXPECT_EQ(C.Shortcuts.empty() ? C.Plain : C.Shortcuts, TextOf(C.Nodes, false, true));
    // A node at an odd address prints the same.
    EXPECT_EQ(C.Plain, TextOf(C.Nodes, false, false, 1));
  }
}

// Covers fixed fields and the optional vendor data. The data bytes are appended as hex without
// separators, DE AD 0B giving DEAD0B, and the comma before them disappears when there are none.
TEST_F(DevPathText, HardwareNodes) {
  ExpectCases({
      {"Pci", Pci(0x1F, 2), "Pci(0x1F,0x2)"},
      {"PcCard", Node(1, HW_PCCARD_DP, {5}), "PcCard(0x5)"},
      {"MemoryMapped", Node(1, HW_MEMMAP_DP, Cat({Le32(0xB), Le64(0xFED00000), Le64(0xFED003FF)})),
       "MemoryMapped(0xB,0xFED00000,0xFED003FF)"},
      {"VenHw", Vendor(HARDWARE_DEVICE_PATH, kGuid), "VenHw(" + kGuidText + ")"},
      {"VenHw with data", Vendor(HARDWARE_DEVICE_PATH, kGuid, {0xDE, 0xAD, 0x0B}), "VenHw(" + kGuidText + ",DEAD0B)"},
      {"Ctrl", Node(1, HW_CONTROLLER_DP, Le32(3)), "Ctrl(0x3)"},
      {"BMC", Node(1, HW_BMC_DP, Cat({{1}, Le64(0xFED40000)})), "BMC(0x1,0xFED40000)"},
  });
}

// With DisplayOnly, an extended node whose HID or CID is a root bridge prints as that root. A
// nonzero number wins over the string: UID 9 with "x" gives PcieRoot(0x9), while UID 0 with "UID0"
// gives PciRoot(UID0). The plain AcpiExp form appears when the UID string is the one string set. A
// zero ID prints as @@@0000 in AcpiEx and as 0 in AcpiExp.
TEST_F(DevPathText, AcpiNodes) {
  // The two IDs the extended nodes below use both as HID and as CID. When a node carries both, the
  // PCIe one decides the name.
  const uint32_t PciRootId = EISA_PNP_ID(0x0A03), PcieRootId = EISA_PNP_ID(0x0A08);
  ExpectCases({
      {"PciRoot", AcpiHid(PciRootId, 0), "PciRoot(0x0)"},
      {"PcieRoot", AcpiHid(PcieRootId, 1), "PcieRoot(0x1)"},
      {"Floppy", AcpiHid(EISA_PNP_ID(0x0604), 0), "Floppy(0x0)"},
      {"Serial", AcpiHid(EISA_PNP_ID(0x0501), 1), "Serial(0x1)"},
      {"ParallelPort", AcpiHid(EISA_PNP_ID(0x0401), 0), "ParallelPort(0x0)"},
      {"Keyboard", AcpiHid(EISA_PNP_ID(0x0301), 0), "Keyboard(0x0)"},
      {"other PNP id", AcpiHid(EISA_PNP_ID(0x0C0F), 0xA), "Acpi(PNP0C0F,0xA)"},
      {"not PNP", AcpiHid(0x12345678, 2), "Acpi(0x12345678,0x2)"},
      {"AcpiExp", AcpiEx(PciRootId, 0, 0, "", "UID0", ""), "AcpiExp(PNP0A03,0,UID0)", "PciRoot(UID0)"},
      {"AcpiExp with CID", AcpiEx(EISA_PNP_ID(0x0C0F), 9, PcieRootId, "", "x", ""), "AcpiExp(PNP0C0F,PNP0A08,x)",
       "PcieRoot(0x9)"},
      {"AcpiEx with strings", AcpiEx(0, 5, 0, "ABCD0001", "", ""), "AcpiEx(@@@0000,@@@0000,0x5,ABCD0001,,)",
       "AcpiEx(ABCD0001,,0x5)"},
      {"AcpiEx with numbers", AcpiEx(EISA_PNP_ID(0x0C0F), 0, EISA_PNP_ID(0x0C10), "", "", "CID"),
       "AcpiEx(PNP0C0F,PNP0C10,0x0,,CID,)", "AcpiEx(PNP0C0F,PNP0C10,)"},
      {"root by CID", AcpiEx(EISA_PNP_ID(0x0C0F), 3, PciRootId, "", "", ""), "AcpiEx(PNP0C0F,PNP0A03,0x3,,,)",
       "PciRoot(0x3)"},
      {"PCIe HID wins over a PCI CID", AcpiEx(PcieRootId, 4, PciRootId, "", "u", ""), "AcpiExp(PNP0A08,PNP0A03,u)",
       "PcieRoot(0x4)"},
      {"AcpiAdr", Node(2, ACPI_ADR_DP, Le32(0x80010100)), "AcpiAdr(0x80010100)"},
      {"AcpiAdr list", Node(2, ACPI_ADR_DP, Cat({Le32(0x80010100), Le32(1), Le32(0x2A)})),
       "AcpiAdr(0x80010100,0x1,0x2A)"},
  });
}

// Field order and byte order differ between node and text in several cases. NVMe and Bluetooth
// print their bytes reversed, 01 to AB giving AB-07-...-01, while FibreEx keeps them in order.
// UsbWwid stores the interface first but prints it last, and IPv4 stores the local address first
// but prints the remote one first. Check both orders before changing an expectation.
TEST_F(DevPathText, MessagingNodes) {
  // The address field is 32 bytes, here 6 used and 26 zero. Interface type 1 prints the 6 bytes;
  // type 6 prints the whole field, which is 12 digits and 52 zeros.
  Bytes Mac6 = Cat({{0x00, 0x11, 0x22, 0x33, 0x44, 0xAB}, Zeros(26)});
  // Some packed values, worked out. SasEx topology 0x0312: low digit 2 means the high byte holds a
  // drive bay, printed plus one as 0x4, and the 0x10 bit selects SATA. iSCSI options 0x100A are
  // 0x2 and 0x8 for the two CRC32C digests and 0x1000 for CHAP_UNI; 0x0800 means no authentication
  // and neither bit means CHAP_BI. In Uart nodes 0 prints as DEFAULT or D, and parity 6 or stop
  // bits 4 as x.
  ExpectCases({
      {"Ata", Msg(MSG_ATAPI_DP, Cat({{1, 0}, Le16(3)})), "Ata(Secondary,Master,0x3)", "Ata(0x3)"},
      {"Ata primary slave", Msg(MSG_ATAPI_DP, Cat({{0, 1}, Le16(0)})), "Ata(Primary,Slave,0x0)", "Ata(0x0)"},
      {"Scsi", Msg(MSG_SCSI_DP, Cat({Le16(1), Le16(2)})), "Scsi(0x1,0x2)"},
      {"Fibre", Msg(MSG_FIBRECHANNEL_DP, Cat({Le32(0), Le64(0x1122334455667788), Le64(5)})),
       "Fibre(0x1122334455667788,0x5)"},
      {"FibreEx", Msg(MSG_FIBRECHANNELEX_DP, Cat({Le32(0), {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}})),
       "FibreEx(0x0102030405060708,0x090A0B0C0D0E0F10)"},
      {"SasEx", Msg(MSG_SASEX_DP, Cat({{0x50, 0, 0, 0, 0, 0, 0, 1}, Zeros(8), Le16(0x0312), Le16(4)})),
       "SasEx(0x5000000000000001,0x0000000000000000,0x4,SATA,Internal,Direct,0x4)"},
      {"NVMe", Msg(MSG_NVME_NAMESPACE_DP, Cat({Le32(1), {1, 2, 3, 4, 5, 6, 7, 0xAB}})),
       "NVMe(0x1,AB-07-06-05-04-03-02-01)"},
      {"UFS", Msg(MSG_UFS_DP, {0, 1}), "UFS(0x0,0x1)"},
      {"SD", Msg(MSG_SD_DP, {2}), "SD(0x2)"},
      {"eMMC", Msg(MSG_EMMC_DP, {0}), "eMMC(0x0)"},
      {"I1394", Msg(MSG_1394_DP, Cat({Le32(0), Le64(0xABCDEF)})), "I1394(0000000000ABCDEF)"},
      {"USB", Msg(MSG_USB_DP, {1, 0}), "USB(0x1,0x0)"},
      {"UsbWwid", Msg(MSG_USB_WWID_DP, Cat({Le16(1), Le16(0x8086), Le16(0x1234), Ucs2(u"SN1")})),
       "UsbWwid(0x8086,0x1234,0x1,\"SN1\")"},
      {"UsbWwid unterminated", Msg(MSG_USB_WWID_DP, Cat({Le16(1), Le16(0x8086), Le16(0x1234), Ucs2(u"SN12", false)})),
       "UsbWwid(0x8086,0x1234,0x1,\"SN12\")"},
      {"UsbWwid odd byte", Msg(MSG_USB_WWID_DP, Cat({Le16(0), Le16(1), Le16(2), Ucs2(u"AB", false), {0x43}})),
       "UsbWwid(0x1,0x2,0x0,\"AB\")"},
      {"Unit", Msg(MSG_DEVICE_LOGICAL_UNIT_DP, {3}), "Unit(0x3)"},
      {"UsbMassStorage", Msg(MSG_USB_CLASS_DP, Cat({Le16(0x781), Le16(0x5567), {0x08, 0x06, 0x50}})),
       "UsbMassStorage(0x781,0x5567,0x6,0x50)"},
      {"UsbHID", Msg(MSG_USB_CLASS_DP, Cat({Le16(1), Le16(2), {0x03, 0x01, 0x02}})), "UsbHID(0x1,0x2,0x1,0x2)"},
      {"UsbWireless", Msg(MSG_USB_CLASS_DP, Cat({Le16(1), Le16(2), {0xE0, 0x01, 0x01}})),
       "UsbWireless(0x1,0x2,0x1,0x1)"},
      {"UsbDeviceFirmwareUpdate", Msg(MSG_USB_CLASS_DP, Cat({Le16(1), Le16(2), {0xFE, 0x01, 0x07}})),
       "UsbDeviceFirmwareUpdate(0x1,0x2,0x7)"},
      {"UsbTestAndMeasurement", Msg(MSG_USB_CLASS_DP, Cat({Le16(1), Le16(2), {0xFE, 0x03, 0x00}})),
       "UsbTestAndMeasurement(0x1,0x2,0x0)"},
      {"UsbClass application 4", Msg(MSG_USB_CLASS_DP, Cat({Le16(1), Le16(2), {0xFE, 0x04, 0x00}})),
       "UsbClass(0x1,0x2,0xFE,0x4,0x0)"},
      {"UsbClass vendor", Msg(MSG_USB_CLASS_DP, Cat({Le16(0xFFFF), Le16(0xFFFF), {0xFF, 0xFF, 0xFF}})),
       "UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)"},
      {"Sata", Msg(MSG_SATA_DP, Cat({Le16(0), Le16(0xFFFF), Le16(0)})), "Sata(0x0,0xFFFF,0x0)"},
      {"I2O", Msg(MSG_I2O_DP, Le32(9)), "I2O(0x9)"},
      {"MAC Ethernet", Msg(MSG_MAC_ADDR_DP, Cat({Mac6, {1}})), "MAC(0011223344AB,0x1)"},
      {"MAC other", Msg(MSG_MAC_ADDR_DP, Cat({Mac6, {6}})), "MAC(0011223344AB" + std::string(52, '0') + ",0x6)"},
      {"IPv4", Ipv4Node({192, 168, 0, 2}, {192, 168, 0, 1}, 6, 1, {192, 168, 0, 254, 255, 255, 255, 0}),
       "IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)", "IPv4(192.168.0.1)"},
      {"IPv4 19 bytes", Ipv4Node({10, 0, 0, 2}, {10, 0, 0, 1}, 17, 0, {}), "IPv4(10.0.0.1,UDP,DHCP,10.0.0.2)",
       "IPv4(10.0.0.1)"},
      {"IPv4 other protocol", Ipv4Node({0, 0, 0, 0}, {1, 2, 3, 4}, 1, 0, {}), "IPv4(1.2.3.4,0x1,DHCP,0.0.0.0)",
       "IPv4(1.2.3.4)"},
      {"IPv6", Msg(MSG_IPv6_DP, Cat({Ipv6({0xFE80, 0, 0, 0, 0, 0, 0, 1}), Ipv6({0x2001, 0xDB8, 0, 0, 0, 0, 0, 0xA1}),
                                     Le16(0), Le16(0), Le16(6), {1, 64}, Ipv6({0xFE80, 0, 0, 0, 0, 0, 0, 0xFE})})),
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:00A1,TCP,StatelessAutoConfigure,"
       "FE80:0000:0000:0000:0000:0000:0000:0001,0x40,FE80:0000:0000:0000:0000:0000:0000:00FE)",
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:00A1)"},
      {"IPv6 43 bytes", Msg(MSG_IPv6_DP, Cat({Zeros(16), Ipv6({1, 2, 3, 4, 5, 6, 7, 8}), Le16(0), Le16(0), Le16(17), {2}})),
       "IPv6(0001:0002:0003:0004:0005:0006:0007:0008,UDP,StatefulAutoConfigure,"
       "0000:0000:0000:0000:0000:0000:0000:0000)",
       "IPv6(0001:0002:0003:0004:0005:0006:0007:0008)"},
      {"Infiniband", Msg(MSG_INFINIBAND_DP, Cat({Le32(1), GuidBytes(kGuid), Le64(2), Le64(3), Le64(4)})),
       "Infiniband(0x1," + kGuidText + ",0x2,0x3,0x4)"},
      {"Uart", Msg(MSG_UART_DP, Cat({Le32(0), Le64(115200), {8, 1, 1}})), "Uart(115200,8,N,1)"},
      {"Uart defaults", Msg(MSG_UART_DP, Cat({Le32(0), Le64(0), {0, 0, 0}})), "Uart(DEFAULT,DEFAULT,D,D)"},
      {"Uart odd values", Msg(MSG_UART_DP, Cat({Le32(0), Le64(9600), {7, 5, 2}})), "Uart(9600,7,S,1.5)"},
      {"Uart out of range", Msg(MSG_UART_DP, Cat({Le32(0), Le64(1), {5, 6, 4}})), "Uart(1,5,x,x)"},
      {"Uart two stop bits", Msg(MSG_UART_DP, Cat({Le32(0), Le64(1), {6, 4, 3}})), "Uart(1,6,M,2)"},
      {"iSCSI", Msg(MSG_ISCSI_DP, Cat({Le16(0), Le16(0x100A), {0, 0, 0, 0, 0, 0, 0, 1}, Le16(1), Ascii("iqn.t:disk")})),
       "iSCSI(iqn.t:disk,0x1,0x0000000000000001,CRC32C,CRC32C,CHAP_UNI,TCP)"},
      {"iSCSI no authentication", Msg(MSG_ISCSI_DP, Cat({Le16(1), Le16(0x0800), Zeros(8), Le16(0), Ascii("n")})),
       "iSCSI(n,0x0,0x0000000000000000,None,None,None,reserved)"},
      {"iSCSI CHAP_BI", Msg(MSG_ISCSI_DP, Cat({Le16(0), Le16(0), Zeros(8), Le16(0), Ascii("n")})),
       "iSCSI(n,0x0,0x0000000000000000,None,None,CHAP_BI,TCP)"},
      {"Vlan", Msg(MSG_VLAN_DP, Le16(100)), "Vlan(100)"},
      {"Dns IPv4", Msg(MSG_DNS_DP, Cat({{0}, Ipv6Padded({8, 8, 8, 8}), Ipv6Padded({1, 1, 1, 1})})), "Dns(8.8.8.8,1.1.1.1)"},
      {"Dns IPv6", Msg(MSG_DNS_DP, Cat({{1}, Ipv6({0x2001, 0x4860, 0, 0, 0, 0, 0, 0x8888})})),
       "Dns(2001:4860:0000:0000:0000:0000:0000:8888)"},
      {"Dns empty", Msg(MSG_DNS_DP, {0}), "Dns()"},
      {"Uri", Msg(MSG_URI_DP, Ascii("http://x/a.efi", false)), "Uri(http://x/a.efi)"},
      {"Bluetooth", Msg(MSG_BLUETOOTH_DP, {0x77, 0xFA, 0xF5, 0x20, 0x13, 0x00}), "Bluetooth(001320F5FA77)"},
      {"Wi-Fi", Msg(MSG_WIFI_DP, Cat({Ascii("HomeNet"), Zeros(24)})), "Wi-Fi(HomeNet)"},
      {"Wi-Fi full SSID", Msg(MSG_WIFI_DP, Cat({Ascii(std::string(32, 'S'), false), Ascii("tail")})),
       "Wi-Fi(" + std::string(32, 'S') + ")"},
      {"BluetoothLE", Msg(MSG_BLUETOOTH_LE_DP, {1, 2, 3, 4, 5, 6, 1}), "BluetoothLE(060504030201,0x01)"},
  });
}

// Known vendor GUIDs get a name with AllowShortcuts and stay in the VenMsg form otherwise,
// DisplayOnly included, which is why the DisplayOnly column is "". A GUID without a name prints
// the same in all three forms. Flow control value 3 has a known GUID but no name for the value,
// and the shortcut form is then empty.
TEST_F(DevPathText, MessagingVendorShortcuts) {
  const std::string AnsiGeneric = "VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)";
  const uint8_t Msg_ = MESSAGING_DEVICE_PATH;
  // The fields are a 32-bit word, address, LUN, topology and port. The 32-bit word comes first in
  // the node but last in the text, here as 0x7. A topology of 0 prints NoTopology followed by
  // three zeros.
  Bytes SasNoTopology = Cat({Le32(7), Le64(0x5000000000000002), Le64(0), Le16(0), Le16(0)});
  // 0x61 splits into low digit 1, so no drive bay is printed, and the bits 0x20 for External and
  // 0x40 for Expanded. With the 0x10 bit clear the device is SAS.
  Bytes SasExternal = Cat({Le32(0), Le64(1), Le64(2), Le16(0x61), Le16(3)});
  // Low digit 2 brings in the high byte as the drive bay, counted from one in the text: 7 prints
  // as 0x8.
  Bytes SasBay = Cat({Le32(0), Le64(1), Le64(2), Le16(0x0702), Le16(3)});
  // Low digit 5 is no known layout, so the raw topology 0x5 is printed and the fields derived from
  // it are zeros.
  Bytes SasOther = Cat({Le32(0), Le64(1), Le64(2), Le16(0x5), Le16(3)});
  // The expected form for a vendor node without data: the GUID alone, with no comma behind it.
  auto Generic = [](const std::string &GuidText) { return "VenMsg(" + GuidText + ")"; };
  ExpectCases({
      {"PC-ANSI", Vendor(Msg_, gEfiPcAnsiGuid), AnsiGeneric, "", "VenPcAnsi()"},
      {"VT100", Vendor(Msg_, gEfiVT100Guid), Generic("DFA66065-B419-11D3-9A2D-0090273FC14D"), "",
       "VenVt100()"},
      {"VT100+", Vendor(Msg_, gEfiVT100PlusGuid), Generic("7BAEC70B-57E0-4C76-8E87-2F9E28088343"),
       "", "VenVt100Plus()"},
      {"UTF-8", Vendor(Msg_, gEfiVTUTF8Guid), Generic("AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88"), "",
       "VenUtf8()"},
      {"debug port", Vendor(Msg_, gEfiDebugPortProtocolGuid),
       Generic("EBA4E8D2-3858-41EC-A281-2647BA9660D0"), "", "DebugPort()"},
      {"flow control none", Vendor(Msg_, gEfiUartDevicePathGuid, Le32(0)),
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,00000000)", "", "UartFlowCtrl(None)"},
      {"flow control hardware", Vendor(Msg_, gEfiUartDevicePathGuid, Le32(1)),
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,01000000)", "", "UartFlowCtrl(Hardware)"},
      {"flow control XonXoff", Vendor(Msg_, gEfiUartDevicePathGuid, Le32(0xFE)),
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,FE000000)", "", "UartFlowCtrl(XonXoff)"},
      {"flow control 3 prints nothing", Vendor(Msg_, gEfiUartDevicePathGuid, Le32(3)),
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,03000000)", "", "<empty>"},
      {"SAS without topology", Vendor(Msg_, gEfiSasDevicePathGuid, SasNoTopology),
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,070000000200000000000050000000000000000000000000)", "",
       "SAS(0x5000000000000002,0x0,0x0,NoTopology,0,0,0,0x7)"},
      {"SAS external expanded", Vendor(Msg_, gEfiSasDevicePathGuid, SasExternal),
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,000000000100000000000000020000000000000061000300)", "",
       "SAS(0x1,0x2,0x3,SAS,External,Expanded,0,0x0)"},
      {"SAS drive bay", Vendor(Msg_, gEfiSasDevicePathGuid, SasBay),
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,000000000100000000000000020000000000000002070300)", "",
       "SAS(0x1,0x2,0x3,SAS,Internal,Direct,0x8,0x0)"},
      {"SAS other topology", Vendor(Msg_, gEfiSasDevicePathGuid, SasOther),
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,000000000100000000000000020000000000000005000300)", "",
       "SAS(0x1,0x2,0x3,0x5,0,0,0,0x0)"},
      {"other GUID", Vendor(Msg_, kOtherGuid, {1, 2}), "VenMsg(01234567-89AB-CDEF-0123-456789ABCDEF,0102)"},
  });
}

// Besides the plain forms this pins what DisplayOnly leaves out: CDROM keeps just its entry
// number, and BBS loses the status flag. BBS stores the flag before the description but prints it
// after. Device types 2 and 6 have names, while 0x80 is printed as a number.
TEST_F(DevPathText, MediaAndBbsNodes) {
  // The last byte of the node is the signature type, and it decides how the 16 signature bytes are
  // read. With 2 they are a GUID.
  Bytes Gpt = Media(MEDIA_HARDDRIVE_DP, Cat({Le32(1), Le64(0x800), Le64(0x100000), GuidBytes(kGuid), {2, 2}}));
  // With signature type 1 the first 4 signature bytes are a 32-bit number, and the 12 zeros fill
  // the field up to 16 bytes.
  Bytes Mbr = Media(MEDIA_HARDDRIVE_DP, Cat({Le32(2), Le64(0x3F), Le64(0x1000), Le32(0x1234ABCD), Zeros(12), {1, 1}}));
  // With signature type 0 there is nothing to decode, so the type and the signature both print as
  // 0.
  Bytes NoSignature = Media(MEDIA_HARDDRIVE_DP, Cat({Le32(3), Le64(0), Le64(0), Zeros(16), {1, 0}}));
  // One layout for the whole group: start, end, type GUID and a 16-bit instance that prints in
  // decimal. The four known GUIDs choose the name; another one prints as RamDisk with the GUID
  // added at the end.
  auto RamDisk = [](const EFI_GUID &Type) {
    return Media(MEDIA_RAM_DISK_DP, Cat({Le64(0x10000000), Le64(0x10FFFFFF), GuidBytes(Type), Le16(2)}));
  };
  ExpectCases({
      {"HD GPT", Gpt, "HD(1,GPT," + kGuidText + ",0x800,0x100000)"},
      {"HD MBR", Mbr, "HD(2,MBR,0x1234ABCD,0x3F,0x1000)"},
      {"HD no signature", NoSignature, "HD(3,0,0,0x0,0x0)"},
      {"CDROM", Media(MEDIA_CDROM_DP, Cat({Le32(1), Le64(0x10), Le64(0x20)})), "CDROM(0x1,0x10,0x20)", "CDROM(0x1)"},
      {"VenMedia", Vendor(MEDIA_DEVICE_PATH, kGuid), "VenMedia(" + kGuidText + ")"},
      {"file path", File(u"\\EFI\\BOOT\\BOOTX64.EFI"), "\\EFI\\BOOT\\BOOTX64.EFI"},
      {"Media", Media(MEDIA_PROTOCOL_DP, GuidBytes(kGuid)), "Media(" + kGuidText + ")"},
      {"Fv", Media(MEDIA_PIWG_FW_VOL_DP, GuidBytes(kGuid)), "Fv(" + kGuidText + ")"},
      {"FvFile", Media(MEDIA_PIWG_FW_FILE_DP, GuidBytes(kGuid)), "FvFile(" + kGuidText + ")"},
      {"Offset", Media(MEDIA_RELATIVE_OFFSET_RANGE_DP, Cat({Le32(0), Le64(0x1000), Le64(0x1FFF)})),
       "Offset(0x1000,0x1FFF)"},
      {"VirtualDisk", RamDisk(gEfiVirtualDiskGuid), "VirtualDisk(0x10000000,0x10FFFFFF,2)"},
      {"VirtualCD", RamDisk(gEfiVirtualCdGuid), "VirtualCD(0x10000000,0x10FFFFFF,2)"},
      {"PersistentVirtualDisk", RamDisk(gEfiPersistentVirtualDiskGuid), "PersistentVirtualDisk(0x10000000,0x10FFFFFF,2)"},
      {"PersistentVirtualCD", RamDisk(gEfiPersistentVirtualCdGuid), "PersistentVirtualCD(0x10000000,0x10FFFFFF,2)"},
      {"RamDisk", RamDisk(kGuid), "RamDisk(0x10000000,0x10FFFFFF,2," + kGuidText + ")"},
      {"BBS", Node(BBS_DEVICE_PATH, BBS_BBS_DP, Cat({Le16(2), Le16(0x100), Ascii("SATA disk")})),
       "BBS(HD,SATA disk,0x100)", "BBS(HD,SATA disk)"},
      {"BBS network", Node(BBS_DEVICE_PATH, BBS_BBS_DP, Cat({Le16(6), Le16(0), Ascii("PXE")})), "BBS(Network,PXE,0x0)",
       "BBS(Network,PXE)"},
      {"BBS other type", Node(BBS_DEVICE_PATH, BBS_BBS_DP, Cat({Le16(0x80), Le16(1), Ascii("Other")})),
       "BBS(0x80,Other,0x1)", "BBS(0x80,Other)"},
  });
}

// Nodes without a printer fall back to the subtype and the payload in hex. Types 1 to 5 have a
// word of their own, and others print Path with the type number in front. Type and subtype are
// decimal here, so 0xA0 and 0x22 read 160 and 34. An end-type node with subtype 2 neither ends the
// path nor separates instances, so it is printed like an unknown node.
TEST_F(DevPathText, GenericFormForNodesWithoutPrinter) {
  ExpectCases({
      {"unknown messaging subtype", Msg(0x40, {0xAB, 0xCD}), "Msg(64,ABCD)"},
      {"unknown type", Node(6, 1), "Path(6,1)"},
      {"unknown type with data", Node(0xA0, 0x22, {0x01}), "Path(160,34,01)"},
      {"hardware", Node(HARDWARE_DEVICE_PATH, 0x7F), "HardwarePath(127)"},
      {"ACPI", Node(ACPI_DEVICE_PATH, 9, {1}), "AcpiPath(9,01)"},
      {"media", Node(MEDIA_DEVICE_PATH, 0x20), "MediaPath(32)"},
      {"BBS", Node(BBS_DEVICE_PATH, 2, {0xFF}), "BbsPath(2,FF)"},
      {"NVDIMM namespace", Msg(MSG_NVDIMM_NAMESPACE_DP, GuidBytes(kOtherGuid)), "Msg(32,67452301AB89EFCD0123456789ABCDEF)"},
      {"end of another subtype", Node(END_DEVICE_PATH_TYPE, 0x02), "Path(127,2)"},
  });
}

// A slash joins nodes and a comma replaces an End Instance node, with no slash after the comma. A
// separator at either edge keeps its comma, so the empty instance beside it stays visible. The
// inputs carry no End Entire node because TextOf appends it.
TEST_F(DevPathText, PathsJoinNodesAndInstances) {
  const Bytes Root = Acpi(0);
  ExpectCases({
      {"SATA disk", Cat({Root, Pci(0x1F, 2), Msg(MSG_SATA_DP, Cat({Le16(0), Le16(0xFFFF), Le16(0)}))}),
       "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"},
      {"two instances", Cat({Root, Pci(1, 0), EndInstance(), Root, Pci(2, 0)}),
       "PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x0)/Pci(0x2,0x0)"},
      {"three instances", Cat({Pci(1, 0), EndInstance(), Pci(2, 0), EndInstance(), Pci(3, 0)}),
       "Pci(0x1,0x0),Pci(0x2,0x0),Pci(0x3,0x0)"},
      {"leading end instance", Cat({EndInstance(), Pci(1, 0)}), ",Pci(0x1,0x0)"},
      {"trailing end instance", Cat({Pci(1, 0), EndInstance()}), "Pci(0x1,0x0),"},
      {"HD carries start and size in both forms",
       Cat({Root, Pci(0x1D, 0), Media(MEDIA_HARDDRIVE_DP, Cat({Le32(1), Le64(0x800), Le64(0x1000), Zeros(16), {1, 0}})),
            File(u"\\a.efi")}),
       "PciRoot(0x0)/Pci(0x1D,0x0)/HD(1,0,0,0x800,0x1000)/\\a.efi"},
      {"empty path", {}, "<empty>"},
  });
}

// The short Pci is 4 bytes long, and the Pci(7,7) right behind it would supply nonzero values if
// its bytes were read. Zeros then print as their usual meaning: IPv6 address origin 0 is Static,
// and an AcpiEx cut after its HID has a zero UID and no strings, so DisplayOnly gives PciRoot(). A
// string without a NUL ends with the node.
TEST_F(DevPathText, ShortNodesReadZerosNotNeighbours) {
  // Nodes cut down to their header: every field past the node reads as zero, never the bytes of
  // the next node.
  ExpectCases({
      {"short Pci", Cat({Node(1, HW_PCI_DP), Pci(7, 7)}), "Pci(0x0,0x0)/Pci(0x7,0x7)"},
      {"short IPv6", Node(3, MSG_IPv6_DP), "IPv6(0000:0000:0000:0000:0000:0000:0000:0000,0x0,Static,"
                                           "0000:0000:0000:0000:0000:0000:0000:0000)",
       "IPv6(0000:0000:0000:0000:0000:0000:0000:0000)"},
      {"short AcpiEx", Node(2, ACPI_EXTENDED_DP, Le32(EISA_PNP_ID(0x0A03))), "AcpiEx(PNP0A03,@@@0000,0x0,,,)",
       "PciRoot()"},
      {"short UsbWwid", Node(3, MSG_USB_WWID_DP, Le16(1)), "UsbWwid(0x0,0x0,0x1,\"\")"},
      {"short AcpiAdr", Node(2, ACPI_ADR_DP), "AcpiAdr(0x0)"},
      {"AcpiEx strings running to the end",
       Node(2, ACPI_EXTENDED_DP, Cat({Le32(0), Le32(0), Le32(0), Ascii("HIDSTR", false)})),
       "AcpiEx(@@@0000,@@@0000,0x0,HIDSTR,,)", "AcpiEx(HIDSTR,,)"},
  });
}

TEST_F(DevPathText, NullInvalidAndEmptyPaths) {
  EXPECT_EQ(nullptr, DevPathToText(nullptr, FALSE, FALSE));
  // Paths that fail validation have no text: a node shorter than its header, a file path that
  // is not terminated, an End Entire node of length 5.
  const Bytes Invalid[] = {
      Cat({Node(1, HW_PCI_DP, {}, 3), End()}),
      Cat({Node(1, HW_PCI_DP, {}, 0), End()}),
      Cat({File(u"abc", false), End()}),
      Cat({Pci(1, 0), End(5), {0}}),
  };
  // Both switches are on, to show that validation also comes before the shorter forms.
  for (const Bytes &Path : Invalid) EXPECT_EQ(nullptr, DevPathToText(Dp(Path), TRUE, TRUE));

  // The empty path gives an allocated empty string.
  CHAR16 *Text = DevPathToText(&gEmptyDevicePath, FALSE, FALSE);
  // An empty path is a success with an empty result, unlike the NULL above, and the caller owns
  // the block and must free it.
  ASSERT_NE(nullptr, Text);
  EXPECT_EQ(0, Text[0]);
  PoolFree(Text);
}

// Checks that text grows correctly far beyond one short node, both within a single node and across
// many appends.
TEST_F(DevPathText, LongNodesAndManyNodes) {
  // A vendor node with 1000 data bytes, and a path of 300 nodes.
  Bytes Data(1000);
  // The cast wraps the index, so the data runs through 00 to FF repeatedly and covers each byte
  // value.
  for (size_t I = 0; I < Data.size(); I++) Data[I] = (uint8_t)I;
  std::string Hex;
  for (uint8_t B : Data) {
    static const char Digits[] = "0123456789ABCDEF";
    // The high digit comes first, so 0xAB adds "AB". The 1000 bytes make 2000 digits.
    Hex += Digits[B >> 4];
    Hex += Digits[B & 15];
  }
  EXPECT_EQ("VenHw(" + kGuidText + "," + Hex + ")", TextOf(Vendor(HARDWARE_DEVICE_PATH, kGuid, Data), false, false));

  Bytes Many;
  std::string Expected;
  for (int I = 0; I < 300; I++) {
    // The device number is one byte, so node 256 holds 0 again. The expected text masks the index
    // with 0xFF to match.
    Bytes P = Pci((uint8_t)I, 1);
    Many.insert(Many.end(), P.begin(), P.end());
    char Piece[32];
    // The longest piece, "/Pci(0xFF,0x1)", has 14 characters and fits the buffer with its NUL.
    // Node 0 has no slash before it.
    std::snprintf(Piece, sizeof(Piece), "%sPci(0x%X,0x1)", I == 0 ? "" : "/", I & 0xFF);
    Expected += Piece;
  }
  EXPECT_EQ(Expected, TextOf(Many, false, false));
}

// A failed allocation while the text is built costs pieces of the text, not the whole call. The
// test accepts whichever pieces survive, provided they appear in order and no block is left
// behind.
TEST_F(DevPathText, AllocationFailureDropsPiecesButNeverLeaks) {
  const Bytes Path = Cat({Acpi(0), Pci(0x1F, 2), Msg(MSG_SATA_DP, Cat({Le16(0), Le16(0xFFFF), Le16(0)})), End()});
  const std::string Full = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)";
  // What is left after a failure is made of pieces of the full text, in order.
  auto ExpectPiecesOfFull = [&](const std::string &S) {
    size_t At = 0;
    for (char C : S) {
      // Looks for the character at or after the last match, so S passes if it can be made from
      // Full by deleting characters. "PciRoot(0x0)/Sata" would pass, but "Sata" in front of
      // "PciRoot" would not.
      At = Full.find(C, At);
      ASSERT_NE(std::string::npos, At) << S;
      // Steps past the match, so that one character of Full cannot account for two of S.
      At++;
    }
  };
  // One failed request at every position, then every request failing from every position on,
  // until the text comes out whole.
  int Partial = 0;
  for (bool FromThereOn : {false, true}) {
    // No end condition here: the loop leaves through the break once the text is complete, meaning
    // the fault no longer affects the result. N is relative, because the helpers add the current
    // request count each time round.
    for (uint64_t N = 0;; N++) {
      SCOPED_TRACE(testing::Message() << "after " << N << (FromThereOn ? " all fail" : " one fails"));
      // Stops a loop that would not end if the full text never came out. It also bounds how many
      // requests this path may need.
      ASSERT_LT(N, 100u);
      if (FromThereOn) {
        FailAllocationsAfter(N);
      } else {
        FailOneAllocationAfter(N);
      }
      CHAR16 *Text = DevPathToText(Dp(Path), FALSE, FALSE);
      // Switched off before the result is examined, so the fault plan covers DevPathToText and
      // nothing else.
      StopFailing();
      if (Text == nullptr) {
        // Only when even the empty string could not be allocated.
        EXPECT_TRUE(FromThereOn);
        // A NULL result must not hide a block allocated along the way, since the caller has
        // nothing to free.
        EXPECT_EQ(0u, Live());
        continue;
      }
      std::string S = Narrow(Text);
      PoolFree(Text);
      EXPECT_EQ(0u, Live());
      // Reaching the full text ends this mode. The second mode then starts again from N = 0.
      if (S == Full) break;
      ExpectPiecesOfFull(S);
      // Counts results that came back shortened, an empty string included, over both modes.
      Partial++;
    }
  }
  // Guards the test itself: without several shortened texts the faults would not have reached the
  // places where text is appended.
  EXPECT_GT(Partial, 2);
}

TEST_F(DevPathText, TextAppendGrowsByItsRule) {
  // Starts from no buffer, zero length and zero capacity, so the first append has to allocate.
  DEVICE_PATH_TEXT Text{};
  TextAppend(&Text, u"%s", u"abc");
  EXPECT_EQ(3u, Text.Length);
  // Length counts characters and Capacity counts bytes: (0 + 8) * 2 = 16, room for 7 characters
  // and the NUL.
  EXPECT_EQ((0u + 2 * (3 + 1)) * 2, Text.Capacity);  // (length + 2 * (needed + 1)) * 2
  TextAppend(&Text, u"%d", 1234);  // (3 + 4 + 1) * 2 = 16 bytes: fits exactly
  // The NUL is part of the fit test. Seven characters and the NUL fill the 16 bytes exactly, and
  // no growth may happen.
  EXPECT_EQ(16u, Text.Capacity);
  TextAppend(&Text, u"xy");  // (7 + 2 + 1) * 2 > 16: grows
  // Growth starts from the old length, not the old capacity: (7 + 6) * 2 = 26 bytes.
  EXPECT_EQ((7u + 2 * (2 + 1)) * 2, Text.Capacity);
  EXPECT_EQ(std::string("abc1234xy"), Narrow(Text.String));

  // A failed reallocation leaves the text as it was.
  FailAllocationsAfter(0);
  // 19 more characters need (9 + 19 + 1) * 2 = 58 bytes against a capacity of 26, so the append
  // must reallocate, and the plan makes that fail.
  TextAppend(&Text, u"%s", u"more text than fits");
  StopFailing();
  // Neither the length nor the characters may change: a half-written append would leave a text
  // whose length and NUL disagree.
  EXPECT_EQ(9u, Text.Length);
  EXPECT_EQ(std::string("abc1234xy"), Narrow(Text.String));
  // The buffer belongs to whoever holds the text structure, so the test frees it before TearDown
  // looks for leaks.
  PoolFree(Text.String);
}

}  // namespace

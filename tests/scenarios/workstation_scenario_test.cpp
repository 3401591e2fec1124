// The example workstations of machines/ booted in both driver forms, which must give the same
// record: the options the first boot writes carry the descriptions and device names of their
// devices (the removable disks named by their serial numbers), the driver registers the 18
// strings of its own package list, and with Secure Boot on a stored built-in shell option is
// deleted while the Windows option its installer wrote is kept and not made twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/description/machine_description.h"
#include "emulator/platform/hii_database.h"
#include "support/firmware_scenario.h"
#include "uefi/guids.h"
#include "uefi/protocol/hii.h"

namespace {

void ApplyMachineFile(emu::Machine &m, const std::string &name) {
  const std::string file = std::string(SOURCE_DIR) + "/machines/" + name;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
  emu::desc::ApplyMachineDescription(
      emu::desc::ParseMachineDescription(text.str(), file, emu::desc::DescriptionDirectory(file)), m);
  unsetenv("BOOTSIM_IMAGE_CACHE");
}

// A stored option as the boot order lists it: "Boot####", its description, its device name
// element ("" without one) and whether it carries the firmware tag.
struct Stored {
  std::string variable, description, name;
  bool tagged = false;
  bool operator==(const Stored &o) const {
    return variable == o.variable && description == o.description && name == o.name && tagged == o.tagged;
  }
};
std::ostream &operator<<(std::ostream &out, const Stored &s) {
  return out << s.variable << " {\"" << s.description << "\", \"" << s.name << "\"" << (s.tagged ? ", tagged" : "")
             << "}";
}

std::string Ucs2(const uint8_t *p, size_t max) {
  std::u16string text;
  for (size_t i = 0; i + 1 < max; i += 2) {
    const char16_t c = static_cast<char16_t>(p[i] | p[i + 1] << 8);
    if (c == 0) break;
    text += c;
  }
  return emu::Utf16ToUtf8(text);
}

Stored Decode(const std::string &variable, const std::vector<uint8_t> &v) {
  Stored s{variable, "", "", false};
  if (v.size() < 8) return s;
  const size_t listLength = v[4] | v[5] << 8;
  size_t at = 6;
  s.description = Ucs2(v.data() + at, v.size() - at);
  at += 2 * (emu::Utf8ToUtf16(s.description).size() + 1);
  const size_t end = std::min(v.size(), at + listLength);
  for (size_t node = at; node + 4 <= end;) {
    const size_t length = v[node + 2] | v[node + 3] << 8;
    if (length < 4) break;
    if (v[node] == HARDWARE_DEVICE_PATH && v[node + 1] == HW_VENDOR_DP && length > 20 &&
        std::memcmp(v.data() + node + 4, &gDeviceNameNodeGuid, sizeof(EFI_GUID)) == 0)
      s.name = Ucs2(v.data() + node + 20, length - 20);
    node += length;
  }
  s.tagged = end + 4 <= v.size() && v[end] == 0 && v[end + 1] == 0 && v[end + 2] == 0x42 && v[end + 3] == 0x4F;
  return s;
}

std::vector<Stored> StoredInOrder(emu::Machine &m) {
  std::vector<Stored> out;
  auto order = m.GetVariable(u"BootOrder", gEfiGlobalVariableGuid);
  if (!order) return out;
  for (size_t i = 0; i + 1 < order->data.size(); i += 2) {
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", order->data[i] | order->data[i + 1] << 8);
    auto v = m.GetVariable(emu::Utf8ToUtf16(name), gEfiGlobalVariableGuid);
    out.push_back(v ? Decode(name, v->data) : Stored{name, "<missing>", "", false});
  }
  return out;
}

// The calls that fetch a device's identity for its name, each with the boot flow step it ran in
// and its result.
std::vector<std::string> NameCalls(emu::Machine &m) {
  std::vector<std::string> out;
  std::string step = "before the steps";
  for (const emu::TraceEntry &e : m.GetTrace().Entries()) {
    if (e.service == "BootFlowStepHook.BeforeStep") step = "step " + e.args;
    if (e.service == "DiskInfo.Identify" || e.service == "NvmePassThru.PassThru" ||
        e.service == "UsbIo.UsbGetStringDescriptor")
      out.push_back(step + " " + e.service + "(" + e.args + ") = " + e.result);
  }
  return out;
}

// The strings of the package list the driver registered from its own image (the .rsrc section of
// the firmware image), read back through the HII string protocol in "en-US".
std::vector<std::string> RegisteredStrings(emu::Machine &m) {
  std::vector<std::string> out;
  emu::HiiDatabaseModel *hii = emu::FindHiiDatabase(m);
  if (hii == nullptr || hii->lists.size() != 1) return out;
  const EFI_GUID listGuid = {0x8F4B8F82, 0x9B91, 0x4028, {0x86, 0xE6, 0xF4, 0xDB, 0x7D, 0x4C, 0x1D, 0xFF}};
  EXPECT_TRUE(GuidEqual(hii->lists[0]->guid, listGuid));
  EFI_HII_STRING_PROTOCOL *strings = &hii->string.protocol;
  for (EFI_STRING_ID id = 1; id <= 19; id++) {
    CHAR16 text[64] = {};
    UINTN size = sizeof text;
    EFI_STATUS s = strings->GetString(strings, "en-US", hii->lists[0].get(), id, text, &size, nullptr);
    out.push_back(s == EFI_SUCCESS ? emu::Utf16ToUtf8(reinterpret_cast<const char16_t *>(text))
                                   : "<" + emu::StatusName(s) + ">");
  }
  return out;
}

FIRMWARE_SCENARIO(WorkstationDescriptions, true) {
  s.setup = [](emu::Machine &m) { ApplyMachineFile(m, "workstation.json"); };
  s.check = [](const firmware_scenario::Run &r) {
    EXPECT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
    const std::vector<Stored> expected = {
        {"Boot0001", "UEFI: HTTP IPv4 Realtek PCIe GbE Family Controller", "HTTP IPv4 Realtek PCIe GbE Family Controller",
         true},
        {"Boot0002", "UEFI: PXE IPv6 Intel(R) Ethernet Connection I219-LM",
         "PXE IPv6 Intel(R) Ethernet Connection I219-LM", true},
        {"Boot0003", "Windows Boot Manager", "", true},
        {"Boot0004", "RedHat Boot Manager", "", true},
        {"Boot0005", "ubuntu", "", true},
        {"Boot0006", "UEFI OS", "", true},
        {"Boot0007", "UEFI: Removable Cartridge Drive, Partition 1", "RC0T24A0713Z        ", true},
        {"Boot0008", "UEFI: SanDisk Cruzer Blade, Partition 1", "4C530001230510112345", true},
        {"Boot0009", "UEFI: Built-in EFI Shell", "", true},
    };
    EXPECT_EQ(StoredInOrder(*r.machine), expected);
    // The removable disks' names come from their USB serial string and ATA identify data.
    const std::vector<std::string> calls = {
        "step 61 UsbIo.UsbGetStringDescriptor(0x409, 3) = EFI_SUCCESS",
        "step 61 DiskInfo.Identify(512) = EFI_SUCCESS",
    };
    EXPECT_EQ(NameCalls(*r.machine), calls);
    const std::vector<std::string> strings = {
        "English",    "Built-in EFI Shell", "Removable Drive", "Hard Drive", "CD/DVD Drive",   "PCMCIA Device",
        "USB",        "Network Card",       "BEV Device",      "Unknown Device", "ATAPI",       "SCSI",
        "UEFI: ",     "IPv4 ",              "IPv6 ",           "Partition",  "HTTP ",          "PXE ",
        "<EFI_NOT_FOUND>"};
    EXPECT_EQ(RegisteredStrings(*r.machine), strings);
  };
}

FIRMWARE_SCENARIO(WorkstationSecureBootDeletesTheShellOption, true) {
  s.setup = [](emu::Machine &m) { ApplyMachineFile(m, "workstation-secure-boot.json"); };
  s.check = [](const firmware_scenario::Run &r) {
    emu::Machine &m = *r.machine;
    EXPECT_FALSE(m.GetVariable(u"Boot0001", gEfiGlobalVariableGuid).has_value()) << "the shell option stays";
    const std::vector<Stored> expected = {
        {"Boot0003", "UEFI: HTTP IPv4 Realtek PCIe GbE Family Controller", "HTTP IPv4 Realtek PCIe GbE Family Controller",
         true},
        {"Boot0004", "UEFI: PXE IPv6 Intel(R) Ethernet Connection I219-LM",
         "PXE IPv6 Intel(R) Ethernet Connection I219-LM", true},
        {"Boot0002", "Windows Boot Manager", "", false},  // the installer's option; no firmware twin
        {"Boot0005", "RedHat Boot Manager", "", true},
        {"Boot0006", "ubuntu", "", true},
        {"Boot0007", "UEFI OS", "", true},
        {"Boot0008", "UEFI: Removable Cartridge Drive, Partition 1", "RC0T24A0713Z        ", true},
        {"Boot0009", "UEFI: SanDisk Cruzer Blade, Partition 1", "4C530001230510112345", true},
    };
    EXPECT_EQ(StoredInOrder(m), expected);
  };
}

}  // namespace

// Load options given by path in a machine description are the bytes the operating system's
// tools write for the same options (libefiboot's efi_loadopt_create), read back by `show`; a
// path through PCI functions the machine does not have is refused with its JSON path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emulator/core/trace.h"
#include "emulator/description/json_reader.h"
#include "emulator/description/machine_description.h"
#include "support/efiboot_options.h"
#include "tools/bootsim/show_command.h"

namespace {

namespace eo = efiboot_options;

const char *kEsp = "HD(1,GPT,C3F1A8B2-47D5-4E6C-9B0A-1D2E3F4A5B6C,0x800,0x82000)";
const char *kNvme = "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,00-25-38-5B-71-B0-2A-11)";

// The default machine (its NVMe controller behind the root port at 0x1D, the network function at
// 0x1F.6) with these variables added.
emu::desc::MachineDescription WithVariables(const nlohmann::json &variables) {
  nlohmann::json d = nlohmann::json::parse(emu::desc::DefaultMachineJson());
  for (const auto &v : variables) d["variables"].push_back(v);
  return emu::desc::ParseMachineDescription(d.dump(), "t.json", ".");
}

const std::vector<uint8_t> &Data(const emu::desc::MachineDescription &d, const std::u16string &name) {
  for (const auto &v : d.variables)
    if (v.name == name) return v.data;
  throw std::runtime_error("no such variable");
}

eo::HardDriveFile Esp(const std::string &file) {
  eo::HardDriveFile where;
  where.partition = 1;
  where.startLba = 0x800;
  where.sizeLba = 0x82000;
  // C3F1A8B2-47D5-4E6C-9B0A-1D2E3F4A5B6C as it lies on disk.
  where.signature = {0xB2, 0xA8, 0xF1, 0xC3, 0xD5, 0x47, 0x6C, 0x4E, 0x9B, 0x0A, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B, 0x6C};
  where.file = file;
  return where;
}

TEST(LoadOptionByPath, IsTheRecordLibefibootWritesAndShowReadsItBack) {
  // The NVMe node's EUI-64 as it lies in the node: the text prints its last byte first.
  const std::vector<uint8_t> eui = {0x11, 0x2A, 0xB0, 0x71, 0x5B, 0x38, 0x25, 0x00};
  const std::vector<uint8_t> nvmePath =
      eo::Path({eo::PciRootNode(0), eo::PciNode(0x1D, 0), eo::PciNode(0, 0), eo::NvmeNode(1, eui),
                eo::HardDriveNode(Esp("")), eo::FileNode("\\EFI\\ubuntu\\shimx64.efi")});
  struct Case {
    std::u16string name;
    nlohmann::json form;
    std::vector<uint8_t> expected;
    std::vector<std::string> attributeNames;
  } cases[] = {
      {u"Boot0001",
       {{"description", "ubuntu"}, {"path", std::string(kNvme) + "/" + kEsp + "/\\EFI\\ubuntu\\shimx64.efi"}},
       eo::LoadOption(1, "ubuntu", nvmePath),
       {"ACTIVE"}},
      // The short form an operating system writes, with optional data in UCS-2 as loaders read it.
      {u"Boot0002",
       {{"description", "Linux recovery"}, {"path", std::string(kEsp) + "/\\EFI\\Linux\\recovery.efi"},
        {"attributes", "active|hidden"}, {"optional_data", {{"ucs2", "quiet"}}}},
       eo::LoadOption(0x9, "Linux recovery", eo::ShortFormPath(Esp("\\EFI\\Linux\\recovery.efi")),
                      {'q', 0, 'u', 0, 'i', 0, 'e', 0, 't', 0, 0, 0}),
       {"ACTIVE", "HIDDEN"}},
      {u"Driver0001",
       {{"description", "Storage filter"}, {"path", std::string(kEsp) + "/\\EFI\\drivers\\filter.efi"},
        {"attributes", "ACTIVE|force_reconnect"}, {"optional_data", {{"hex", "0102"}}}},
       eo::LoadOption(0x3, "Storage filter", eo::ShortFormPath(Esp("\\EFI\\drivers\\filter.efi")), {1, 2}),
       {"ACTIVE", "FORCE_RECONNECT"}},
      {u"SysPrep0001",
       {{"description", "Firmware update"}, {"path", std::string(kEsp) + "/\\EFI\\tools\\update.efi"},
        {"attributes", "active|category_app"}},
       eo::LoadOption(0x101, "Firmware update", eo::ShortFormPath(Esp("\\EFI\\tools\\update.efi"))),
       {"ACTIVE", "CATEGORY_APP"}},
  };
  nlohmann::json variables = nlohmann::json::array();
  for (const Case &c : cases)
    variables.push_back({{"name", emu::Utf16ToUtf8(c.name)}, {"guid", "global"}, {"load_option", c.form}});
  variables.push_back({{"name", "BootOrder"}, {"guid", "global"}, {"order", {"Boot0002", "0001", 10}}});
  variables.push_back({{"name", "DriverOrder"}, {"guid", "global"}, {"order", {"Driver0001"}}});
  const auto d = WithVariables(variables);
  for (const Case &c : cases) {
    SCOPED_TRACE(emu::Utf16ToUtf8(c.name));
    const std::vector<uint8_t> &data = Data(d, c.name);
    EXPECT_EQ(data, c.expected);
    const nlohmann::ordered_json shown = bootsim::DecodeVariable(emu::Utf16ToUtf8(c.name), data);
    EXPECT_FALSE(shown.contains("error")) << shown.dump();
    EXPECT_EQ(shown["description"], c.form["description"]);
    EXPECT_EQ(shown["device_paths"], nlohmann::ordered_json::array({c.form["path"]}));
    EXPECT_EQ(shown["attribute_names"], nlohmann::ordered_json(c.attributeNames));
  }
  EXPECT_EQ(Data(d, u"BootOrder"), (std::vector<uint8_t>{2, 0, 1, 0, 10, 0}));
  EXPECT_EQ(bootsim::DecodeVariable("BootOrder", Data(d, u"BootOrder"))["options"],
            nlohmann::ordered_json::array({"0002", "0001", "000A"}));
  EXPECT_EQ(Data(d, u"DriverOrder"), (std::vector<uint8_t>{1, 0}));
}

void ExpectRefused(const nlohmann::json &variable, const std::string &path, const std::string &reason,
                   const nlohmann::json &network = nullptr) {
  nlohmann::json d = nlohmann::json::parse(emu::desc::DefaultMachineJson());
  d["variables"].push_back(variable);
  if (!network.is_null()) d["network"].push_back(network);
  try {
    emu::desc::ParseMachineDescription(d.dump(), "t.json", ".");
    ADD_FAILURE() << "accepted: " << variable.dump();
  } catch (const emu::desc::DescriptionError &e) {
    EXPECT_EQ(e.path, path) << e.what();
    EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
  }
}

TEST(LoadOptionByPath, APathThroughPciFunctionsTheMachineLacksIsRefused) {
  const int n = static_cast<int>(nlohmann::json::parse(emu::desc::DefaultMachineJson())["variables"].size());
  const std::string at = "$.variables[" + std::to_string(n) + "]";
  auto option = [](const nlohmann::json &form) {
    return nlohmann::json{{"name", "Boot0005"}, {"guid", "global"}, {"load_option", form}};
  };
  const std::string file = std::string("/") + kEsp + "/\\EFI\\BOOT\\BOOTX64.EFI";
  struct Case {
    nlohmann::json form;
    std::string path, reason;
  } cases[] = {
      // A disk behind a root port the machine does not have.
      {{{"path", "PciRoot(0x0)/Pci(0x1B,0x0)/Pci(0x0,0x0)/NVMe(0x1,00-25-38-5B-71-B0-2A-11)" + file}},
       at + ".load_option.path", "PciRoot(0x0)/Pci(0x1B,0x0) is no PCI function"},
      // Behind the described root port, a function it has no device for.
      {{{"path", "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x1,0x0)/NVMe(0x1,00-25-38-5B-71-B0-2A-11)" + file}},
       at + ".load_option.path", "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x1,0x0) is no PCI function"},
      // Below a function that is no bridge.
      {{{"path", "PciRoot(0x0)/Pci(0x1F,0x6)/Pci(0x0,0x0)"}}, at + ".load_option.path",
       "PciRoot(0x0)/Pci(0x1F,0x6)/Pci(0x0,0x0) is no PCI function"},
      {{{"paths", {"BBS(HD,,0x0)", "PciRoot(0x1)/Pci(0x1D,0x0)"}}}, at + ".load_option.paths[1]",
       "PciRoot(0x1) is no root bridge"},
      {{{"description", "G"}, {"path", "BBS(HD,,0x0)"}, {"firmware_tag", "group"},
        {"members", {{{"path", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)"}}}}},
       at + ".load_option.members[0].path", "PciRoot(0x0)/Pci(0x17,0x0) is no PCI function"},
      {{{"path", "BBS(HD,,0x0)"}, {"paths", {"BBS(HD,,0x0)"}}}, at + ".load_option", "not both"},
      {{{"path", "BBS(HD,,0x0)"}, {"device_absent", "yes"}}, at + ".load_option.device_absent", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form.dump());
    ExpectRefused(option(c.form), c.path, c.reason);
  }
  // A network card whose controller is no PCI function of the machine: its boot path is refused.
  ExpectRefused(option({{"path", "PciRoot(0x0)/Pci(0x1C,0x0)/MAC(525400ABCD02,0x1)/"
                                 "IPv4(0.0.0.0,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"}}),
                at + ".load_option.path", "PciRoot(0x0)/Pci(0x1C,0x0) is no PCI function",
                {{"controller_path", "PciRoot(0x0)/Pci(0x1C,0x0)"}, {"mac", "525400ABCD02"}});
  // An option left from a removed device says so and is kept as given.
  EXPECT_NO_THROW(WithVariables(nlohmann::json::array(
      {option({{"path", "PciRoot(0x0)/Pci(0x1B,0x0)/Pci(0x0,0x0)" + file}, {"device_absent", true}})})));
  // The order form names options of its own kind.
  ExpectRefused({{"name", "BootOrder"}, {"guid", "global"}, {"order", {"0001", "Driver0001"}}},
                at + ".order[1]", "BootOrder lists Boot#### options");
  ExpectRefused({{"name", "BootOrder"}, {"guid", "global"}, {"order", {"Boot001"}}}, at + ".order[0]",
                "an option number");
}

}  // namespace

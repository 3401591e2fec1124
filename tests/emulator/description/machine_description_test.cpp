// Machine descriptions: the data forms give the bytes firmware will read, a description applied
// to a machine shows up in its variables, PCDs and HOB list, and the device sections give the
// disks, volumes and network cards firmware finds through their protocols.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "emulator/description/disk_image_builder.h"
#include "emulator/description/efi_application.h"
#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/host/pe_loader.h"
#include "emulator/pci/option_rom.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/platform/network_boot.h"
#include "emulator/storage/block_device.h"
#include "support/disk_images.h"
#include "uefi/guids.h"
#include "uefi/pi/firmware_volume.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/usb_io.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/vendor_guids.h"

namespace emu::desc {
namespace {

namespace fs = std::filesystem;

// Wraps one variable object in a whole description, so the data forms are tested through the
// public parser and not through an inner function. at(0) throws when no variable came out, which
// fails the test instead of reading past the vector.
std::vector<uint8_t> Data(const std::string &variableJson) {
  auto d = ParseMachineDescription("{\"variables\": [" + variableJson + "]}", "t.json", ".");
  return d.variables.at(0).data;
}

TEST(MachineDescriptionDataForms, GiveTheBytesFirmwareReads) {
  struct Case {
    const char *json;
    // Integers are little-endian, and text forms add their terminator: "en" takes three bytes, "é"
    // four (E9 00 and a 16-bit NUL). In the last row "size" gives four zero bytes, then "set"
    // writes 7 at offset 1 and 0xABCD as CD AB at offset 2, so offset 0 stays 0.
    std::vector<uint8_t> bytes;
  } cases[] = {
      {R"J({"name": "A", "guid": "global", "hex": "01 02:ff"})J", {0x01, 0x02, 0xFF}},
      {R"J({"name": "A", "guid": "global", "ascii": "en"})J", {'e', 'n', 0}},
      {R"J({"name": "A", "guid": "global", "ucs2": "é"})J", {0xE9, 0x00, 0x00, 0x00}},
      {R"J({"name": "A", "guid": "global", "u16": "0x1234"})J", {0x34, 0x12}},
      {R"J({"name": "A", "guid": "global", "u32": 5})J", {5, 0, 0, 0}},
      {R"J({"name": "A", "guid": "global", "u16_list": [1, 256]})J", {1, 0, 0, 1}},
      {R"J({"name": "A", "guid": "global", "size": 4, "set": {"1": 7, "2": {"u16": "0xABCD"}}})J", {0, 7, 0xCD, 0xAB}},
  };
  for (const auto &c : cases) EXPECT_EQ(Data(c.json), c.bytes) << c.json;
}

TEST(MachineDescriptionDataForms, GuidsInRegistryFormAndAliases) {
  auto d = ParseMachineDescription(
      R"J({"variables": [{"name": "A", "guid": "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", "u8": 1},
                        {"name": "B", "guid": "setup", "u8": 1}]})J",
      "t.json", ".");
  // Both spellings have to end at the same GUID: the lower-case registry text and the alias
  // "setup". A variable filed under another GUID would be a different variable to firmware, even
  // with the same name.
  EXPECT_TRUE(GuidEqual(d.variables[0].guid, gSetupVariableGuid));
  EXPECT_TRUE(GuidEqual(d.variables[1].guid, gSetupVariableGuid));
  // 7 is the sum of the three attribute bits: 1 for NV, 2 for BS and 4 for RT.
  EXPECT_EQ(d.variables[0].attributes, 7u);  // NV|BS|RT unless said otherwise
}

TEST(MachineDescriptionDataForms, NumbersOutOfRangeAndOverflowAreRefused) {
  // Each row breaks one rule. 65536 is one more than a u16 holds; 0x10000000000000000 is 2^64,
  // which would wrap to 0 if the digits were gathered without an overflow check; then come a
  // negative number, a character that is not a hexadecimal digit, an empty name, and attributes
  // that name NV alone.
  const char *bad[] = {
      R"J({"variables": [{"name": "A", "guid": "global", "u16": 65536}]})J",
      R"J({"variables": [{"name": "A", "guid": "global", "u64": "0x10000000000000000"}]})J",
      R"J({"variables": [{"name": "A", "guid": "global", "u8": -1}]})J",
      R"J({"variables": [{"name": "A", "guid": "global", "hex": "0g"}]})J",
      R"J({"variables": [{"name": "", "guid": "global", "u8": 1}]})J",
      R"J({"variables": [{"name": "A", "guid": "global", "attributes": "NV", "u8": 1}]})J",
  };
  // Just the type of the exception is checked here; the path and the reason of a refusal are
  // compared in the tests that have columns for them.
  for (const char *json : bad) EXPECT_THROW(ParseMachineDescription(json, "t.json", "."), DescriptionError) << json;
}

TEST(MachineDescriptionApply, VariablesPcdsAndBootModeReachTheMachine) {
  auto d = ParseMachineDescription(R"J({
      "boot_mode": "s4-resume",
      "variables": [{"name": "Timeout", "guid": "global", "u16": 3}],
      "pcds": [{"token": 505, "type": "bool", "value": true}],
      "guid_hobs": [{"name": "setup", "u32": 1}]})J",
                                   "t.json", ".");
  // Parsing gives plain data and leaves machines alone; ApplyMachineDescription then carries it
  // into this one. The test looks at the machine afterwards, not at the parsed description.
  Machine m;
  ApplyMachineDescription(d, m);
  auto v = m.GetVariable(u"Timeout", gEfiGlobalVariableGuid);
  ASSERT_TRUE(v.has_value());
  // The u16 value 3 arrives as two little-endian bytes, the size firmware sees when it asks for
  // the variable.
  EXPECT_EQ(v->data, (std::vector<uint8_t>{3, 0}));
  // 5 is the PI boot mode value for an S4 resume, here read back from the HOB list.
  EXPECT_EQ(m.Hobs().BootMode(), 5u);
  // The description names no token space for this PCD, so it is looked up by its token number
  // under an EFI_GUID{} of zeros.
  EXPECT_NE(m.Pcds().Find(EFI_GUID{}, 505), nullptr);
}

// A pointer PCD holding a name takes it as text: its UCS-2 code units and the NUL.
TEST(MachineDescriptionApply, PointerPcdFromUcs2Text) {
  auto d = ParseMachineDescription(R"J({"pcds": [{"token": 612, "type": "ptr", "ucs2": "Ky\u00e9"}]})J", "t.json", ".");
  Machine m;
  ApplyMachineDescription(d, m);
  const PcdToken *t = m.Pcds().Find(EFI_GUID{}, 612);
  // The check must be fatal: the next line reads through the pointer.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->value, (std::vector<uint8_t>{'K', 0, 'y', 0, 0xE9, 0, 0, 0}));
  struct Case {
    // The path tells what kind of mistake was made. Text for a u8 PCD is wrong in one field, so
    // the path ends in ".ucs2"; text together with "value" is a conflict between two fields, so
    // the path stops at the PCD entry.
    const char *json, *path;
  } bad[] = {
      {R"J({"pcds": [{"token": 1, "type": "u8", "ucs2": "a"}]})J", "$.pcds[0].ucs2"},
      {R"J({"pcds": [{"token": 1, "type": "ptr", "ucs2": "a", "value": "00"}]})J", "$.pcds[0]"},
  };
  for (const Case &c : bad) {
    try {
      ParseMachineDescription(c.json, "t.json", ".");
      // Reached when nothing was thrown. Without this line an accepted description would pass the
      // test silently, since the comparison sits in the catch block.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const DescriptionError &e) {
      EXPECT_EQ(e.path, c.path) << e.what();
    }
  }
}

// ---- Contents and generated images ----------------------------------------------------------

TEST(MachineDescriptionContent, GeneratedImagesAreValidPe32PlusOfTheirSubsystem) {
  struct Case {
    // PE subsystem numbers: 10 is an EFI application, 11 a boot service driver and 12 a runtime
    // driver.
    uint16_t subsystem;
  } cases[] = {{10}, {11}, {12}};
  for (const auto &c : cases) {
    std::vector<uint8_t> image = BuildEfiImage("grubx64", c.subsystem);
    uint16_t machine = 0, subsystem = 0;
    // Inspect fills in the machine type and subsystem through its last two arguments. The check is
    // fatal because the comparisons below mean nothing after a failure.
    ASSERT_EQ(pe::Inspect(image.data(), image.size(), machine, subsystem), EFI_SUCCESS) << pe::LastError();
    EXPECT_EQ(machine, pe::kMachineX64);
    EXPECT_EQ(subsystem, c.subsystem);
    pe::LoadedPe loaded;
    // Inspect looked at what the image claims to be; Load goes further and prepares it to run,
    // which is where sections, relocations and the entry point have to fit together.
    ASSERT_EQ(pe::Load(image.data(), image.size(), loaded), EFI_SUCCESS) << pe::LastError();
    // Exactly one relocation is expected. A generated image without any could load here and still
    // say nothing about whether the loader adjusts pointers.
    EXPECT_EQ(loaded.relocationsApplied, 1u) << "the pointer in .data is relocated";
    EXPECT_EQ(loaded.entryRva, 0x1000u);
    // Gives the loaded image back before the next subsystem is tried with a fresh LoadedPe.
    pe::Unload(loaded);
  }
  // Other tests depend on this. They recognise which file was read or served by comparing its
  // bytes with BuildEfiImage of the expected name, and that would prove nothing if two names gave
  // the same image.
  EXPECT_NE(BuildEfiImage("shim"), BuildEfiImage("grub")) << "the name makes the image";
}

TEST(MachineDescriptionContent, FormsOfAFile) {
  // Uses a network card's boot file as the way into the file content forms. The argument is the
  // JSON object for the content; the text added after it closes the card, the list and the
  // document in that order.
  auto content = [](const std::string &fileJson) {
    auto d = ParseMachineDescription(R"J({"network": [{"controller_path": "Pci(0x1,0x0)", "mac": "525400123456",
                                          "boot_file": )J" + fileJson + "}]}",
                                     "t.json", ".");
    return d.Value<std::vector<NetworkDesc>>("network")->at(0).config.bootFile;
  };
  // Here "text" is a file's content, so it stays at two bytes. The "ascii" form of a variable adds
  // a NUL.
  EXPECT_EQ(content(R"J({"text": "ab"})J"), (std::vector<uint8_t>{'a', 'b'})) << "text has no terminator";
  EXPECT_EQ(content(R"J({"hex": "0102"})J"), (std::vector<uint8_t>{1, 2}));
  // An application is BuildEfiImage with its default subsystem; the driver form below has the same
  // name but subsystem 11, so the two forms give different images for "pxe".
  EXPECT_EQ(content(R"J({"efi_application": "pxe"})J"), BuildEfiImage("pxe"));
  EXPECT_EQ(content(R"J({"efi_driver": "pxe"})J"), BuildEfiImage("pxe", 11));
}

// ---- Refusals of the device sections ------------------------------------------------------

TEST(MachineDescriptionSections, MalformedSectionsAreRefusedWithTheirPath) {
  // Each row is a description with one mistake, together with where and why it is refused. The
  // refusals come from ParseMachineDescription alone: no machine exists here, so a mistake that is
  // noticed only when the description is applied does not belong in this table.
  struct Case {
    // Some limits in numbers: three mem64 BARs use two registers each and fill all six, so the io
    // BAR at index 3 has no room. Boot code of 441 bytes would reach the disk signature at offset
    // 440. A USB string descriptor has a one-byte length, so 2 bytes of header and 126 two-byte
    // characters (254) is the longest that fits. A 64 MiB partition cannot share a 64 MiB disk
    // with its partition table.
    std::string json;
    // Points at the field that has to change, or at the enclosing object when fields conflict or
    // something is absent. With two partitions lacking a size, the first is named, because the
    // last one may take the rest. For things that clash with an earlier entry, such as two
    // functions at 0:2.0, the later entry is named.
    std::string path;
    // Part of the reason text. When a device path is refused, the position from its parser is
    // carried along: the unknown "Pcx" in "PciRoot(0x0)/Pcx(1)" is reported at character 13 of the
    // path string, not of the JSON document. When two entries claim the same device path, the
    // reason names the first one by its own JSON path.
    std::string reason;
  } cases[] = {
      {R"J({"disks": [{"path": "PciRoot(0x0)/Pcx(1)", "size": "1 MiB", "fat": {}}]})J", "$.disks[0].path",
       "at character 13: unknown node type \"Pcx\""},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {}, "gpt": {}}]})J", "$.disks[0]",
       "one form only"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB"}]})J", "$.disks[0]", "missing contents"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "image": "no-such.img"}]})J", "$.disks[0].image", "cannot read file"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "image": "/dev/zero"}]})J", "$.disks[0].image", "not a regular file"},
      {R"J({"variables": [{"name": "A", "guid": "global", "file": "/dev/zero"}]})J", "$.variables[0].file",
       "not a regular file"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {}, "present": false}]})J",
       "$.disks[0].present", "only a removable disk"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {}, "block_size": 4096}]})J",
       "$.disks[0].block_size", "512-byte blocks"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "gpt": {"partitions": [{"type": "linux"}, {"type": "linux"}]}}]})J",
       "$.disks[0].gpt.partitions[0]", "only the last partition may take the rest"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "gpt": {"partitions": [{"type": "linux", "size": "64 MiB"}]}}]})J",
       "$.disks[0].size", "do not fit on the disk"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "gpt": {"partitions": [{"type": "ext9"}]}}]})J",
       "$.disks[0].gpt.partitions[0].type", "unknown partition type \"ext9\""},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "mbr": {"partitions": [{"type": 238}]}}]})J",
       "$.disks[0].mbr.partitions[0].type", "protective MBR"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "mbr": {"partitions": [{"type": "linux", "name": "x"}]}}]})J",
       "$.disks[0].mbr.partitions[0].name", "unknown field"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "mbr": {"partitions": [
           {"type": "linux", "size": "1 MiB"}, {"type": "linux", "size": "1 MiB"}, {"type": "linux", "size": "1 MiB"},
           {"type": "linux", "size": "1 MiB"}, {"type": "linux", "size": "1 MiB"}]}}]})J",
       "$.disks[0].mbr.partitions[4]", "at most four"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {"files": [{"path": "EFI/../x", "text": ""}]}}]})J",
       "$.disks[0].fat.files[0].path", "are not names"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {"files": [
           {"path": "EFI/BOOT/BOOTX64.EFI", "text": ""}, {"path": "efi/boot/bootx64.efi", "text": ""}]}}]})J",
       "$.disks[0].fat.files[1].path", "given twice"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {"bits": 24}}]})J", "$.disks[0].fat.bits",
       "12, 16 or 32"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {"files": [{"path": "a", "text": "", "hex": ""}]}}]})J",
       "$.disks[0].fat.files[0]", "one form only"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {}, "disk_info": {"interface": "usb", "serial": "1"}}]})J",
       "$.disks[0].disk_info.serial", "no serial number field"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {}},
                     {"path": "Pci(0x1,0x0)", "size": "64 MiB", "fat": {}}]})J",
       "$.disks[1].path", "the device path of $.disks[0].path already"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "12 PiB", "fat": {}}]})J", "$.disks[0].size", "found \"12 PiB\""},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "5254001234"}]})J", "$.network[0].mac", "six bytes"},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "525400123456", "uri": "http://x/"}]})J",
       "$.network[0].uri", "only an HTTP boot device"},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "525400123456", "answer": "success"}]})J",
       "$.network[0]", "needs a \"boot_file\""},
      {R"J({"firmware_volumes": [{"files": [{"name": "builtin-shell", "type": "application", "sections": [{"type": "pe64"}]}]}]})J",
       "$.firmware_volumes[0].files[0].sections[0].type", "unknown section type"},
      {R"J({"firmware_volumes": [{"files": [{"name": "builtin-shell", "type": "application", "sections": [{"type": "pe32", "hex": "0102"}]}]}]})J",
       "$.firmware_volumes[0].files[0].sections[0]", "starting \"MZ\""},
      {R"J({"firmware_volumes": [{"files": [{"name": "builtin-shell", "type": "raw", "text": "a"},
                                           {"name": "builtin-shell", "type": "raw", "text": "b"}]}]})J",
       "$.firmware_volumes[0].files[1].name", "cannot share a name"},
      {R"J({"firmware_volumes": [{"block_size": 1000}]})J", "$.firmware_volumes[0].block_size", "power of two"},
      {R"J({"firmware_volumes": [{"image": "no-such.fv"}]})J", "$.firmware_volumes[0].image", "cannot read file"},
      {R"J({"pci_root_bridges": [{"uid": 0, "bus_first": 8, "bus_last": 7}]})J", "$.pci_root_bridges[0].bus_last",
       "below the first"},
      {R"J({"pci_root_bridges": [{"uid": 1}, {"uid": 1}]})J", "$.pci_root_bridges[1]", "share a UID"},
      {R"J({"pci": [{"kind": "display"}]})J", "$.pci", "need a root bridge"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 31, "function": 6, "class": 2}]})J",
       "$.pci[0]", "needs function 0 of its device, marked multi_function"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "bus": 3, "device": 0, "class": 1}]})J", "$.pci[0]",
       "no bridge leads to bus 3"},
      {R"J({"pci_root_bridges": [{"bus_last": 7}], "pci": [{"kind": "function", "bus": 9, "device": 0, "class": 1}]})J",
       "$.pci[0]", "no root bridge decodes bus 9"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "display", "device": 2}, {"kind": "usb_host", "device": 2}]})J",
       "$.pci[1]", "two PCI functions at 0:2.0"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 1, "bars": [{"kind": "mem32", "size": 3000}]}]})J",
       "$.pci[0].bars[0].size", "power of two"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 1, "bars": [
           {"kind": "mem64", "size": 16}, {"kind": "mem64", "size": 16}, {"kind": "mem64", "size": 16}, {"kind": "io", "size": 4}]}]})J",
       "$.pci[0].bars[3]", "six BAR registers"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "display", "modes": ["1920*1080"]}]})J", "$.pci[0].modes[0]",
       "WIDTHxHEIGHT"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 1, "rom": {"hex": "0102"}}]})J",
       "$.pci[0].rom", "starts with 55 AA"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 2, "rom": {"option_rom": []}}]})J",
       "$.pci[0].rom.option_rom", "1 to 16 images"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 2, "rom": {"option_rom": [
           {"efi_driver": "a", "legacy": "bev"}]}}]})J",
       "$.pci[0].rom.option_rom[0]", "not both \"efi_driver\" and \"legacy\""},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 2, "rom": {"option_rom": [
           {"legacy": "pxe"}]}}]})J",
       "$.pci[0].rom.option_rom[0].legacy", "legacy image kind"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 2, "rom": {"option_rom": [
           {"efi_driver": "a", "product": "x"}]}}]})J",
       "$.pci[0].rom.option_rom[0].product", "only a legacy image"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 2, "rom": {"option_rom": [
           {"legacy": "plain", "product": "x"}]}}]})J",
       "$.pci[0].rom.option_rom[0].product", "no PnP header"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 2, "rom": {"option_rom": [
           {"legacy": "bev", "product": "tab\there"}]}}]})J",
       "$.pci[0].rom.option_rom[0].product", "printable ASCII"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 2, "rom": {"option_rom": [
           {"legacy": "bev", "device_id": 65536}]}}]})J",
       "$.pci[0].rom.option_rom[0].device_id", ""},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "function", "device": 1, "class": 2, "rom": {"option_rom": [
           {"legacy": "bev"}], "hex": "55AA"}}]})J",
       "$.pci[0].rom.hex", "unknown field"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "64 MiB", "mbr": {"boot_code": {"size": 441}, "partitions": [{"type": "linux"}]}}]})J",
       "$.disks[0].mbr.boot_code", "at most 440 bytes"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 2}]}],
           "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "removable": true, "size": "1 MiB", "fat": {}}]})J",
       "$.disks[0].path", "the device path of $.pci[0].devices[0].port already"},
      {R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "1 MiB", "fat": {}, "usb": {"serial": "A"}}]})J",
       "$.disks[0].usb", "only a disk on a port of a described usb_host"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "removable": true, "size": "1 MiB", "fat": {}, "usb": {"colour": "red"}}]})J",
       "$.disks[0].usb.colour", "unknown field"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "removable": true, "size": "1 MiB", "fat": {}, "usb": {"serial": ""}}]})J",
       "$.disks[0].usb.serial", "at least one character"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "removable": true, "size": "1 MiB", "fat": {}, "usb": {"product": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}}]})J",
       "$.disks[0].usb.product", "at most 126 characters"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "removable": true, "size": "1 MiB", "fat": {}, "usb": {"vendor_id": 65536}}]})J",
       "$.disks[0].usb.vendor_id", "above the largest"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/USB(0x1,0x0)", "removable": true, "size": "1 MiB", "fat": {}}]})J",
       "$.disks[0].path", "no hub on port 2"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/USB(0x1,0x0)", "removable": true, "size": "1 MiB", "fat": {}}]})J",
       "$.disks[0].path", "no hub on port 1"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/USB(0x5,0x0)", "removable": true, "size": "1 MiB", "fat": {}}]})J",
       "$.disks[0].path", "has 4 ports"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)", "removable": true, "size": "1 MiB", "fat": {}}]})J",
       "$.disks[0].path", "the device path of $.pci[0].devices[1].port already"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "device": 20, "devices": [{"port": 1}, {"port": 3, "hub": {"ports": 4}}]}], "disks": [{"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", "removable": true, "size": "1 MiB", "fat": {}, "disk_info": {"interface": "ahci"}}]})J",
       "$.disks[0].disk_info.interface", "its interface is \"usb\""},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "devices": [{"port": 3, "hub": {"ports": 0}}]}]})J",
       "$.pci[0].devices[0].hub.ports", "at least one port"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "devices": [{"port": 3, "hub": {"ports": 16}}]}]})J",
       "$.pci[0].devices[0].hub.ports", "above the largest"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "devices": [{"port": 3, "class": 8, "hub": {"ports": 4}}]}]})J",
       "$.pci[0].devices[0].class", "hub class"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "devices": [{"port": 3, "hub": {"ports": 4, "devices": [{"port": 5}]}}]}]})J",
       "$.pci[0].devices[0].hub.devices[0].port", "the hub has 4 ports"},
      {R"J({"pci_root_bridges": [{}], "pci": [{"kind": "usb_host", "devices": [{"port": 3, "hub": {"ports": 4, "speed": 2}}]}]})J",
       "$.pci[0].devices[0].hub.speed", "unknown field"},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "525400123456", "kind": []}]})J",
       "$.network[0].kind", "at least one kind"},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "525400123456", "kind": ["pxe-ipv4", "pxe-ipv4"]}]})J",
       "$.network[0].kind[1]", "listed twice"},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "525400123456", "kind": ["pxe-ipv4", "tftp"]}]})J",
       "$.network[0].kind[1]", "unknown network boot kind"},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "525400123456", "uri_node": "empty"}]})J",
       "$.network[0].uri_node", "only an HTTP boot device"},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "525400123456", "kind": "http-ipv6", "uri_node": "none"}]})J",
       "$.network[0].uri_node", "\"uri\""},
      {R"J({"network": [{"controller_path": "Pci(0x1F,0x6)", "mac": "525400123456", "kind": ["pxe-ipv6", "http-ipv6"], "uri_node": "empty", "uri": "http://x/"}]})J",
       "$.network[0].uri", "holds no URI"},
  };
  for (const auto &c : cases) {
    // The try block is inside the loop, so one row that is accepted or refused for another reason
    // does not keep the rest from running.
    try {
      ParseMachineDescription(c.json, "t.json", ".");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const DescriptionError &e) {
      // Comparing the whole path, not a part of it, also catches an error reported one level too
      // high or at the wrong list index.
      EXPECT_EQ(e.path, c.path) << c.json << "\n  " << e.what();
      EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.json << "\n  " << e.what();
    }
  }
}

TEST(MachineDescriptionSections, GuidsNotGivenAreStableAndDistinct) {
  // No "guid" or "disk_guid" is given anywhere. Both disks start with an efi-system partition, so
  // the only thing that separates these two partitions is the disk they are on and what follows
  // from it.
  const std::string json = R"J({"name": "m", "disks": [
      {"path": "Pci(0x1,0x0)", "size": "64 MiB", "gpt": {"partitions": [{"type": "efi-system", "size": "8 MiB"}, {"type": "linux"}]}},
      {"path": "Pci(0x2,0x0)", "size": "64 MiB", "gpt": {"partitions": [{"type": "efi-system"}]}}]})J";
  // The same text is parsed twice. If GUIDs were drawn at random, the two results would differ,
  // and so would the hard drive nodes of boot options that refer to them.
  const auto descA = ParseMachineDescription(json, "t.json", ".");
  const auto descB = ParseMachineDescription(json, "t.json", ".");
  // Value gives a pointer into its description, so the references are valid as long as descA and
  // descB live. It is dereferenced unchecked because the text above does contain a "disks"
  // section.
  const auto &a = *descA.Value<std::vector<DiskDesc>>("disks"), &b = *descB.Value<std::vector<DiskDesc>>("disks");
  const auto &p0 = a[0].build->partitions, &p1 = a[1].build->partitions;
  EXPECT_EQ(p0[0].uniqueGuid, b[0].build->partitions[0].uniqueGuid) << "the same description, the same GUIDs";
  EXPECT_EQ(a[0].build->diskGuid, b[0].build->diskGuid);
  // Partitions must differ within a disk, and the next check asks the same across disks: p0[0] and
  // p1[0] have the same index and type, so a GUID derived from those two alone would collide.
  EXPECT_NE(p0[0].uniqueGuid, p0[1].uniqueGuid);
  EXPECT_NE(p0[0].uniqueGuid, p1[0].uniqueGuid);
  EXPECT_NE(a[0].build->diskGuid, a[1].build->diskGuid);
  // The friendly name "efi-system" is kept as the four-character sgdisk type code, not as a GUID.
  EXPECT_EQ(p0[0].gptType, "EF00");
}

// ---- Building and applying --------------------------------------------------------------------

template <class T>
T *Protocol(Machine &m, EFI_HANDLE h, const EFI_GUID &g) {
  void *p = nullptr;
  // The UEFI prototype takes a non-const GUID pointer, hence the cast. A handle without the
  // protocol gives nullptr, so a caller that has not just found the handle by this same protocol
  // must check the result.
  if (EFI_ERROR(m.BootServices()->HandleProtocol(h, const_cast<EFI_GUID *>(&g), &p))) return nullptr;
  return static_cast<T *>(p);
}

// Returns a snapshot. Callers connect controllers while going through the list, which creates new
// handles; those do not appear in a list already taken. An empty result can mean that no handle
// has the protocol, so loops over it need a count or a comparison afterwards to notice.
std::vector<EFI_HANDLE> Handles(Machine &m, const EFI_GUID &g) {
  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  if (EFI_ERROR(m.BootServices()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&g), nullptr, &count, &buffer)))
    return {};
  // The handles are copied out first, because the buffer was allocated from pool by the firmware
  // call and is freed on the next line.
  std::vector<EFI_HANDLE> out(buffer, buffer + count);
  m.BootServices()->FreePool(buffer);
  return out;
}

// The result is a copy that the caller owns, so it can be cut up or kept without regard to the
// handle. A handle that has no device path gives an empty DevicePath, without even an end node.
DevicePath PathOf(Machine &m, EFI_HANDLE h) {
  auto *dp = Protocol<EFI_DEVICE_PATH_PROTOCOL>(m, h, gEfiDevicePathProtocolGuid);
  return dp == nullptr ? DevicePath{} : DpCopy(dp);
}

// The file's bytes on the volume of `h`; empty when it cannot be read.
std::vector<uint8_t> ReadFile(Machine &m, EFI_HANDLE h, const std::u16string &name) {
  // Opens the volume, then the file, and closes them in the reverse order. Any step that fails
  // leads to an empty result, which looks the same as an empty file, so tests compare with
  // contents that are not empty.
  auto *sfs = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(m, h, gEfiSimpleFileSystemProtocolGuid);
  EFI_FILE_PROTOCOL *root = nullptr, *f = nullptr;
  if (sfs == nullptr || EFI_ERROR(sfs->OpenVolume(sfs, &root))) return {};
  std::vector<uint8_t> out;
  if (!EFI_ERROR(root->Open(root, &f, const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name.c_str())),
                            EFI_FILE_MODE_READ, 0))) {
    // Reads at most 64 KiB in a single call; a longer file would come back cut off at 65,536
    // bytes.
    out.resize(1 << 16);
    UINTN size = out.size();
    // Read sets `size` to the number of bytes it delivered. After a failure the value cannot be
    // taken as a count, so it is set to 0 and the resize below empties the buffer.
    if (EFI_ERROR(f->Read(f, &size, out.data()))) size = 0;
    out.resize(size);
    f->Close(f);
  }
  // The root was opened whether or not the file was, so it is closed on both ways out of the block
  // above.
  root->Close(root);
  return out;
}

// Built images go to a cache shared by the test processes of this build.
class MachineDescriptionBuild : public ::testing::Test {
 protected:
  // Runs before each test of the fixture and replaces a value that is already set. Tests that look
  // at the cache itself set the variable again to a directory of their own, so images left by
  // other tests cannot change their outcome.
  void SetUp() override { setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1); }
  // Removes the variable whichever directory it held last, so a test's own cache directory does
  // not stay in force for later tests in the same process.
  void TearDown() override { unsetenv("BOOTSIM_IMAGE_CACHE"); }
};

TEST_F(MachineDescriptionBuild, AnMbrCarriesItsBootCodeAndMayLackTheBootSignature) {
  for (bool signature : {true, false}) {
    SCOPED_TRACE(signature ? "with 55 AA" : "without");
    // The text is put together from three pieces so that the bare JSON word true or false can
    // stand between them. The first piece is made a std::string because two literals cannot be
    // joined with +.
    auto d = ParseMachineDescription(std::string(R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "4 MiB", "mbr": {
        "signature": "0x11223344", "boot_code": {"hex": "FA31C08ED0BC007C"}, "boot_signature": )J") +
                                         (signature ? "true" : "false") +
                                         R"J(, "partitions": [{"type": "linux", "active": true}]}}]})J",
                                     "t.json", ".");
    const std::string image = std::string(TEST_WORK_DIR) + "/mbr.img";
    // Builds straight to a named file instead of going through the cache or a machine, since the
    // test needs the raw first sector.
    emu::desc::BuildDiskImage(*(*d.Value<std::vector<DiskDesc>>("disks"))[0].build, image);
    // Starts as zeros, so if the file could not be read the boot code comparison fails instead of
    // seeing leftovers.
    std::vector<uint8_t> sector(512);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char *>(sector.data()), 512);
    EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.begin() + 8),
              (std::vector<uint8_t>{0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C}));
    // The disk signature sits at offset 440, directly behind the boot code area, with its low byte
    // first: 0x11223344 becomes 44 33 22 11.
    EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 440, sector.begin() + 444), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(sector[446], 0x80) << "the boot indicator stays";
    // The partition entries start at 446 and the type is the fifth byte of an entry. "linux" is
    // type 0x83.
    EXPECT_EQ(sector[446 + 4], 0x83);
    // Without the boot signature both bytes must be zero, while the checks above still hold:
    // leaving out 55 AA must not cost the disk its boot code, signature or partition entry.
    EXPECT_EQ(sector[510], signature ? 0x55 : 0x00);
    EXPECT_EQ(sector[511], signature ? 0xAA : 0x00);
  }
}

TEST_F(MachineDescriptionBuild, GptAndMbrDisksCarryTheirPartitionsAndFiles) {
  const std::string host = std::string(TEST_WORK_DIR) + "/esp";
  fs::create_directories(host + "/EFI/vendor");
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the description that refers to its directory is read.
  std::ofstream(host + "/EFI/vendor/tool.efi") << "tool";
  // The ESP takes files from two places, the host directory "esp" and the "files" list, and both
  // must end up on one volume. "esp" is relative to the base directory passed as the last
  // argument. FAT32 needs at least 65,525 clusters, about 32 MiB even with 512-byte clusters, and
  // the 34 MiB partition has room for that.
  auto d = ParseMachineDescription(R"J({"name": "build", "disks": [
      {"path": "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", "size": "64 MiB",
       "gpt": {"disk_guid": "8E2A4C61-3B7D-4F19-A6C2-5D0E9B8F7A13", "partitions": [
         {"type": "efi-system", "size": "34 MiB", "guid": "C3F1A8B2-47D5-4E6C-9B0A-1D2E3F4A5B6C",
          "fat": {"bits": 32, "directory": "esp", "files": [
            {"path": "EFI/BOOT/BOOTX64.EFI", "efi_application": "fallback"},
            {"path": "/EFI/ubuntu/grub.cfg", "text": "set timeout=5\n"}]}},
         {"type": "linux"}]}},
      {"path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)", "removable": true, "size": "16 MiB",
       "mbr": {"signature": "0xA1B2C3D4", "partitions": [
         {"type": "fat16", "active": true, "fat": {"files": [{"path": "EFI/BOOT/BOOTX64.EFI", "efi_application": "stick"}]}}]}}]})J",
                                   "t.json", TEST_WORK_DIR);
  Machine m;
  ApplyMachineDescription(d, m);
  // Connects each disk recursively, which lets partition and file system drivers add their
  // handles. The search for file systems below must come after this. The list of disks is taken
  // once, before the first connect, so the partitions that appear are not visited by this loop.
  for (EFI_HANDLE h : Handles(m, gEfiBlockIoProtocolGuid))
    ASSERT_EQ(m.BootServices()->ConnectController(h, nullptr, nullptr, TRUE), EFI_SUCCESS);

  // Counts the volumes that were checked. If no file system came up, the loop would run zero times
  // and its checks would pass unseen; the count at the end catches that.
  int volumes = 0;
  for (EFI_HANDLE h : Handles(m, gEfiSimpleFileSystemProtocolGuid)) {
    // Handles are told apart by the text of their path, so the test does not depend on the order
    // in which the two disks are found.
    std::string text = DpText(PathOf(m, h));
    auto *bio = Protocol<EFI_BLOCK_IO_PROTOCOL>(m, h, gEfiBlockIoProtocolGuid);
    ASSERT_NE(bio, nullptr);
    if (text.find("Sata") != std::string::npos) {
      volumes++;
      // The ESP is the first partition of its disk, so the path has to go through partition 1 and
      // not stop at the disk.
      EXPECT_NE(text.find("HD(1,"), std::string::npos) << text;
      EXPECT_FALSE(bio->Media->RemovableMedia);
      EXPECT_EQ(ReadFile(m, h, u"\\EFI\\BOOT\\BOOTX64.EFI"), BuildEfiImage("fallback"));
      // The description writes this path as "/EFI/ubuntu/grub.cfg". The leading slash makes no
      // difference: firmware finds the file under the same root as the one written without it.
      EXPECT_EQ(ReadFile(m, h, u"\\EFI\\ubuntu\\grub.cfg"), (std::vector<uint8_t>{'s', 'e', 't', ' ', 't', 'i', 'm', 'e',
                                                                                   'o', 'u', 't', '=', '5', '\n'}));
      // This file is not listed in the description; it comes from the host directory along with
      // its parent directories.
      EXPECT_EQ(ReadFile(m, h, u"\\EFI\\vendor\\tool.efi"), (std::vector<uint8_t>{'t', 'o', 'o', 'l'}));
      // The hard drive node carries the partition's unique GUID.
      DevicePath p = PathOf(m, h);
      // Cuts out the node before the end of the path: the end node is 4 bytes and a hard drive
      // node 42, so it begins 46 bytes before the end.
      DevicePath hd(p.end() - 4 - 42, p.end() - 4);
      EXPECT_EQ(hd[0], MEDIA_DEVICE_PATH);
      EXPECT_EQ(hd[1], MEDIA_HARDDRIVE_DP);
      EFI_GUID unique;
      ASSERT_TRUE(ParseGuidText("C3F1A8B2-47D5-4E6C-9B0A-1D2E3F4A5B6C", &unique));
      // The signature field is at offset 24: 4 bytes of header, 4 of partition number, 8 of start
      // and 8 of size. ParseGuidText gives the GUID in its memory layout, the one used in the
      // node, so the 16 bytes can be compared directly.
      EXPECT_EQ(std::memcmp(hd.data() + 24, &unique, 16), 0);
    } else if (text.find("USB") != std::string::npos) {
      volumes++;
      EXPECT_TRUE(bio->Media->RemovableMedia);
      EXPECT_EQ(ReadFile(m, h, u"\\EFI\\BOOT\\BOOTX64.EFI"), BuildEfiImage("stick"));
      DevicePath p = PathOf(m, h);
      DevicePath hd(p.end() - 4 - 42, p.end() - 4);
      // The last byte of the 42-byte node tells how to read the signature field. For an MBR disk
      // the field holds the 32-bit disk signature, checked next in little-endian order at the same
      // offset 24.
      EXPECT_EQ(hd[41], SIGNATURE_TYPE_MBR);
      EXPECT_EQ(std::vector<uint8_t>(hd.begin() + 24, hd.begin() + 28), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    }
  }
  // Three partitions exist, but the linux one has no file system described, so two volumes are
  // expected.
  EXPECT_EQ(volumes, 2) << "the ESP and the stick's partition";
}

TEST_F(MachineDescriptionBuild, TheCacheReusesAnImageUntilAnInputChanges) {
  const std::string dir = std::string(TEST_WORK_DIR) + "/cache";
  // Replaces the directory chosen by SetUp before a cache is created, so the test works in a
  // directory that other tests of the fixture do not fill.
  setenv("BOOTSIM_IMAGE_CACHE", dir.c_str(), 1);
  const std::string host = std::string(TEST_WORK_DIR) + "/content";
  fs::create_directories(host);
  std::ofstream(host + "/a.txt") << "one";
  DiskImageSpec def;
  def.sizeBytes = 4 << 20;
  // A FAT12 file system with volume id 0x1234 and its contents taken from the host directory. No
  // partition table is set, so the file system has the disk to itself.
  def.fat = FatSpec{12, "", 0x1234, host, {}, 0, {}};
  DiskImageCache cache;
  // Without a persistent directory the second cache below could not find the first one's image,
  // and the test would have nothing to show.
  ASSERT_TRUE(cache.Persistent());
  std::string first = cache.Get(def);
  // The modification time is kept as evidence: a rebuild to the same path would return the same
  // name but touch the file.
  auto stamp = fs::last_write_time(first);
  {
    // A fresh object knows nothing of what `cache` remembers, so it can find the image through the
    // directory alone.
    DiskImageCache again;  // another process, the same cache directory
    EXPECT_EQ(again.Get(def), first);
    EXPECT_EQ(fs::last_write_time(first), stamp) << "found, not rebuilt";
  }
  // The key is taken while the file still holds "one". It is computed again after the change, so
  // reading it later would compare two equal keys.
  std::string key = DiskImageKey(def);
  // "two" is as long as "one", so the name and size of the host file stay the same and a key made
  // from those alone would not notice the change.
  std::ofstream(host + "/a.txt") << "two";
  EXPECT_NE(DiskImageKey(def), key) << "a host file's bytes are part of the key";
  def.fat->files.push_back({"b.txt", {'x'}});
  std::string third = DiskImageKey(def);
  // Changes one byte of a listed file, keeping its name and length, so the key has to cover the
  // contents given in the description as well.
  def.fat->files[0].data = {'y'};
  EXPECT_NE(DiskImageKey(def), third);
}

// Many images at once: built in parallel, one build per distinct image, and a failing image
// does not stop the others.
TEST_F(MachineDescriptionBuild, ImagesBuiltTogetherKeepTheirOwnResults) {
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_DIR) + "/together").c_str(), 1);
  // Makes a 4 MiB GPT disk with one EFI system partition. The volume id is what makes two
  // otherwise equal images distinct, and the partition size decides whether the image can be built
  // at all.
  auto gpt = [](uint32_t volumeId, uint64_t partitionBytes) {
    DiskImageSpec def;
    def.sizeBytes = 4 << 20;
    def.table = PartitionTable::kGpt;
    PartitionBuildSpec p;
    p.sizeBytes = partitionBytes;
    p.gptType = "EF00";
    // Quotes, spaces and a comma have a meaning in command lines and in structured reports. The
    // name is read back from the finished table at the end of the test to show that it came
    // through unchanged.
    p.name = "EFI \"system\", partition";
    p.fat = FatSpec{12, "", volumeId, "", {{"EFI/BOOT/BOOTX64.EFI", {'M', 'Z'}}}, 0, {}};
    def.partitions.push_back(p);
    return def;
  };
  // tooBig asks for a 4 MiB partition on a 4 MiB disk, which leaves no space for the partition
  // table and the alignment before it.
  const DiskImageSpec one = gpt(1, 2 << 20), two = gpt(2, 2 << 20), tooBig = gpt(3, 4 << 20);
  DiskImageCache cache;
  // The results come in the order of the requests, one for each pointer. `one` is requested twice,
  // and the failing image sits between good ones, so results that were shifted or shared by
  // mistake would show up in the checks below.
  const std::vector<DiskImageCache::Result> r = cache.GetAll({&one, &tooBig, &two, &one});
  ASSERT_EQ(r.size(), 4u);
  // Skips index 1, which must fail. The text after << is evaluated just when the assertion fails,
  // so what() is not called on an absent error.
  for (size_t i : {0, 2, 3}) ASSERT_FALSE(r[i].error) << i << ": " << r[i].error->what();
  // Two requests for the same image end at the same file, while the next check asks for a
  // different file where the volume id differs.
  EXPECT_EQ(r[0].path, r[3].path);
  EXPECT_NE(r[0].path, r[2].path);
  // Must be fatal, as the lines below read the error.
  ASSERT_TRUE(r[1].error);
  // The index of the partition at fault, counted from 0. It is what lets a caller turn a build
  // error into a path within the description.
  EXPECT_EQ(r[1].error->partition, 0);
  EXPECT_NE(std::string(r[1].error->what()).find("does not fit"), std::string::npos) << r[1].error->what();
  EXPECT_EQ(cache.Get(two), r[2].path) << "known to the cache afterwards";
  // The table holds the partition as placed, with its name whatever characters it has.
  const auto parts = disk_images::SgdiskReport(r[0].path);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].firstSector, 2048u);
  // The first partition starts at 1 MiB, sector 2048 with 512-byte sectors. 2 MiB is 4096 sectors
  // and the last one is inclusive, so it ends at 2048 + 4096 - 1 = 6143.
  EXPECT_EQ(parts[0].lastSector, 2048u + 4096 - 1);
  // The type code EF00 in the specification stands in the table as the GUID of an EFI system
  // partition.
  EXPECT_EQ(parts[0].typeGuid, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(parts[0].name, "EFI \"system\", partition");
}

TEST_F(MachineDescriptionBuild, ToolFailuresNameThePartition) {
  // The description is well formed, so it parses. That the 8,388,608-byte file does not fit in
  // what the first partition leaves of an 8 MiB disk is found only when the image is built.
  // Parsing stays outside the try block, so a refusal at that stage is not mistaken for the
  // expected one.
  auto d = ParseMachineDescription(R"J({"disks": [{"path": "Pci(0x1,0x0)", "size": "8 MiB",
      "gpt": {"partitions": [{"type": "linux", "size": "1 MiB"},
                             {"type": "basic-data", "fat": {"files": [{"path": "big.bin", "size": 8388608}]}}]}}]})J",
                                   "t.json", ".");
  Machine m;
  try {
    ApplyMachineDescription(d, m);
    ADD_FAILURE() << "an 8 MiB file went onto a 5 MiB volume";
  } catch (const DescriptionError &e) {
    // The builder knows the partition by its index; the error has to arrive with the path in the
    // description, here the second partition, as the first has no contents that could fail.
    EXPECT_EQ(e.path, "$.disks[0].gpt.partitions[1]") << e.what();
    EXPECT_NE(e.reason.find("mcopy failed"), std::string::npos) << e.what();
  }
}

TEST(MachineDescriptionFirmwareVolumes, FilesSectionsAndNestedVolumesReachFirmware) {
  // One volume with two files: the shell, made of a PE32 and a user interface section, and a file
  // whose section holds a second volume. That inner volume is described in the same way as the
  // outer one.
  auto d = ParseMachineDescription(R"J({"firmware_volumes": [{
      "name": "4F1C8A2E-6B3D-4E7A-9C05-D2E8B71A3F64", "trusted": true,
      "files": [
        {"name": "builtin-shell", "type": "application",
         "sections": [{"type": "pe32", "efi_application": "Shell"}, {"type": "user_interface", "text": "Shell"}]},
        {"name": "0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9", "type": "firmware-volume-image",
         "sections": [{"type": "firmware_volume_image", "volume": {"name": "1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F0",
           "files": [{"name": "2A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F0", "type": "raw", "text": "inner"}]}}]}]}]})J",
                                   "t.json", ".");
  Machine m;
  ApplyMachineDescription(d, m);
  std::vector<std::string> names;
  std::vector<uint8_t> shell;
  // Applying the description is enough to publish the volumes; no controller has to be connected
  // first, unlike with disks and PCI functions.
  for (EFI_HANDLE h : Handles(m, gEfiFirmwareVolume2ProtocolGuid)) {
    names.push_back(DpText(PathOf(m, h)));
    auto *fv = Protocol<EFI_FIRMWARE_VOLUME2_PROTOCOL>(m, h, gEfiFirmwareVolume2ProtocolGuid);
    // With a null buffer pointer ReadSection allocates the memory from pool itself and returns its
    // size; the caller has to free it.
    void *buffer = nullptr;
    UINTN size = 0;
    UINT32 auth = 0;
    // The shell is in the outer volume alone, so for the nested volume this call is expected to
    // fail, and the failure is passed over.
    if (fv->ReadSection(fv, &gBuiltinShellFileGuid, EFI_SECTION_PE32, 0, &buffer, &size, &auth) == EFI_SUCCESS) {
      shell.assign((uint8_t *)buffer, (uint8_t *)buffer + size);
      m.BootServices()->FreePool(buffer);
    }
  }
  // Covers the missing file too: if no volume had the shell, the vector is still empty and differs
  // from the image.
  EXPECT_EQ(shell, BuildEfiImage("Shell"));
  std::string all;
  // The names are joined and searched, so the order in which the volumes are published does not
  // matter.
  for (const auto &n : names) all += n + " ";
  EXPECT_NE(all.find("Fv(4F1C8A2E"), std::string::npos) << all;
  EXPECT_NE(all.find("Fv(1A2B3C4D"), std::string::npos) << "the nested volume is published too: " << all;
}

TEST(MachineDescriptionFirmwareVolumes, AVolumeImageFileIsPublishedAsItIs) {
  FvDescription fv;
  fv.name = EFI_GUID{0x1A2B3C4D, 0x5E6F, 0x4071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF0}};
  FvFile file;
  file.name = gBuiltinShellFileGuid;
  file.type = EFI_FV_FILETYPE_APPLICATION;
  file.sections = {FvSection::Pe32(BuildEfiImage("from file"))};
  fv.files = {file};
  // The volume is built with the library and written to a file, so the test has a valid image
  // whose name and contents it knows.
  std::vector<uint8_t> bytes = BuildFirmwareVolume(fv);
  const std::string path = std::string(TEST_WORK_DIR) + "/volume.fv";
  // The temporary stream is closed at the end of the statement, so the parser below reads a
  // complete file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());

  // The image is found relative to the base directory in the last argument. The volume keeps its
  // own name from inside the image, since the description gives none.
  auto d = ParseMachineDescription(R"J({"firmware_volumes": [{"image": "volume.fv"}]})J", "t.json", TEST_WORK_DIR);
  Machine m;
  ApplyMachineDescription(d, m);
  bool found = false;
  for (EFI_HANDLE h : Handles(m, gEfiFirmwareVolume2ProtocolGuid))
    found = found || DpText(PathOf(m, h)).find("Fv(1A2B3C4D") != std::string::npos;
  EXPECT_TRUE(found);

  bytes[0x28] ^= 1;  // the signature: no longer a volume
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
  // The altered image is refused while the description is being parsed, before there is a machine
  // to publish it on. The write above replaced the first file, so the same description text now
  // leads to the bad bytes.
  EXPECT_THROW(ParseMachineDescription(R"J({"firmware_volumes": [{"image": "volume.fv"}]})J", "t.json", TEST_WORK_DIR),
               DescriptionError);
}

TEST(MachineDescriptionPci, FunctionsDisplaysAndUsbDevicesAppearWhenTheRootBridgeIsConnected) {
  // The last function is on bus 2, which exists because the bridge at device 0x1C has secondary
  // bus 2. Without that bridge no path would lead to the function. Device numbers may be written
  // as numbers or as hexadecimal strings.
  auto d = ParseMachineDescription(R"J({"pci_root_bridges": [{"uid": 0}], "pci": [
      {"kind": "display", "device": 2, "embedded": true, "modes": ["1280x720"]},
      {"kind": "usb_host", "device": "0x14", "devices": [{"port": 1}, {"port": 3, "class": 3, "sub_class": 1, "protocol": 2}]},
      {"kind": "function", "device": "0x1C", "class": 6, "sub_class": 4, "bridge": true, "secondary_bus": 2},
      {"kind": "function", "bus": 2, "device": 0, "class": 2, "vendor_id": "0x10EC", "device_id": "0x8168",
       "bars": [{"kind": "io", "size": 256}, {"kind": "mem64", "size": "16 KiB"}]}]})J",
                                   "t.json", ".");
  Machine m;
  ApplyMachineDescription(d, m);
  // Connecting the root bridge recursively is what makes the functions behind it visible. The PCI,
  // graphics and USB handles collected below are looked up after this step for that reason.
  for (EFI_HANDLE h : Handles(m, gEfiPciRootBridgeIoProtocolGuid))
    ASSERT_EQ(m.BootServices()->ConnectController(h, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<std::string> pci, gop, usb;
  for (EFI_HANDLE h : Handles(m, gEfiPciIoProtocolGuid)) pci.push_back(DpText(PathOf(m, h)));
  for (EFI_HANDLE h : Handles(m, gEfiGraphicsOutputProtocolGuid)) gop.push_back(DpText(PathOf(m, h)));
  for (EFI_HANDLE h : Handles(m, gEfiUsbIoProtocolGuid)) usb.push_back(DpText(PathOf(m, h)));
  // The comparison includes the order, with each function after the bridge that leads to it. The
  // path names the route and not the bus number: the card on bus 2 is written as device 0 behind
  // Pci(0x1C,0x0).
  EXPECT_EQ(pci, (std::vector<std::string>{"PciRoot(0x0)/Pci(0x2,0x0)", "PciRoot(0x0)/Pci(0x14,0x0)",
                                           "PciRoot(0x0)/Pci(0x1C,0x0)", "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)"}));
  EXPECT_EQ(gop.size(), 1u);
  // A port number in the description is the port number in the USB node, with no shift by one.
  EXPECT_EQ(usb, (std::vector<std::string>{"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)", "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)"}));
  // A device given with just a port acts as a keyboard. Class 3, sub-class 1, protocol 2 is the
  // boot protocol of a mouse, so port 3 adds no text input.
  EXPECT_EQ(Handles(m, gEfiSimpleTextInProtocolGuid).size(), 1u) << "the keyboard on port 1; port 3 is a mouse";
  EXPECT_EQ(Handles(m, gEfiSimpleTextOutProtocolGuid).size(), 1u) << "the text console over the graphics output";
}

TEST(MachineDescriptionPci, AnOptionRomFormBuildsTheImagesACardCarries) {
  auto d = ParseMachineDescription(R"J({"pci_root_bridges": [{}], "pci": [
      {"kind": "function", "device": "0x1C", "class": 2, "vendor_id": "0x8086", "device_id": "0x15B8", "rom": {"option_rom": [
        {"efi_driver": "NIC driver"}, {"legacy": "bev", "product": "PXE Boot Agent"},
        {"legacy": "bcv", "device_id": "0x1234"}]}}]})J",
                                   "t.json", ".");
  // Parsing already builds the ROM, so it can be examined without a machine. The reference points
  // into `d`, which has to outlive it.
  const std::vector<uint8_t> &rom = (*d.Value<std::vector<emu::PciFunctionDesc>>("pci"))[0].function.rom;
  // The bytes are read back with the emulator's own walker, which goes from image to image by the
  // lengths in their headers. One wrong length or padding in the builder would move the images
  // behind it out of reach.
  const std::vector<emu::OptionRomImage> images = emu::WalkOptionRom(rom.data(), rom.size());
  ASSERT_EQ(images.size(), 3u) << "the last image carries the last-image bit, the walk stops there";
  EXPECT_TRUE(images[0].efi);
  EXPECT_EQ(images[0].subsystem, 11);
  EXPECT_EQ(images[0].machine, 0x8664);
  // The image names no device id, so it takes the one of the card, 0x15B8.
  EXPECT_EQ(images[0].deviceId, 0x15B8);
  // The first image begins at offset 0 of the ROM, so its PE offset can be applied to the ROM
  // directly. It must lead to the "MZ" of the driver.
  EXPECT_EQ(std::vector<uint8_t>(rom.begin() + images[0].peOffset, rom.begin() + images[0].peOffset + 2),
            (std::vector<uint8_t>{'M', 'Z'}));
  // A legacy image has to add up to zero modulo 256, and its PnP header is what carries the entry
  // points and the product name checked next.
  EXPECT_TRUE(images[1].legacy && images[1].checksumOk && images[1].pnp);
  EXPECT_NE(images[1].bev, 0);
  // The two legacy kinds exclude each other: a "bev" image leaves the other entry at 0, and the
  // third image is found by its non-zero `bcv`.
  EXPECT_EQ(images[1].bcv, 0);
  EXPECT_EQ(images[1].product, "PXE Boot Agent");
  // Class and vendor are not given for the image either; they come from the function that carries
  // the ROM.
  EXPECT_EQ(images[1].baseClass, 2);
  EXPECT_EQ(images[1].vendorId, 0x8086);
  EXPECT_TRUE(images[2].legacy && images[2].checksumOk && images[2].pnp);
  EXPECT_NE(images[2].bcv, 0);
  // An id written for the image wins over the one of the card: 0x1234 here against 0x15B8 for the
  // first image.
  EXPECT_EQ(images[2].deviceId, 0x1234);
  EXPECT_EQ(images[2].product, "");
}

TEST(MachineDescriptionNetwork, TheBootFileIsServedAndAFailingServerAnswersItsStatus) {
  // The first card gives no kind and no answer and serves its file; the second is told to time out
  // and therefore needs no file. The two MAC addresses show that colons are optional.
  auto d = ParseMachineDescription(R"J({"network": [
      {"controller_path": "PciRoot(0x0)/Pci(0x1F,0x6)", "mac": "52:54:00:12:34:56", "boot_file": {"efi_application": "nbp"}},
      {"controller_path": "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)", "mac": "525400123457", "kind": "http-ipv4",
       "uri": "http://192.0.2.1/boot.efi", "answer": "timeout"}]})J",
                                   "t.json", ".");
  Machine m;
  ApplyMachineDescription(d, m);
  std::vector<EFI_STATUS> answers;
  for (EFI_HANDLE h : Handles(m, gEfiLoadFileProtocolGuid)) {
    auto *lf = Protocol<EFI_LOAD_FILE_PROTOCOL>(m, h, gEfiLoadFileProtocolGuid);
    // The path passed to LoadFile is just an end node: nothing further is named below the card.
    // The local vector keeps the bytes alive for both calls.
    DevicePath end = DpEnd();
    UINTN size = 0;
    // The usual first call with no buffer and size 0. A server with a file answers
    // EFI_BUFFER_TOO_SMALL and puts the size needed into `size`; a failing one returns its error
    // at once, and the second call is skipped.
    EFI_STATUS s = lf->LoadFile(lf, (EFI_DEVICE_PATH_PROTOCOL *)end.data(), TRUE, &size, nullptr);
    if (s == EFI_BUFFER_TOO_SMALL) {
      std::vector<uint8_t> buf(size);
      // The second call has a buffer of exactly the size reported. Its status replaces the first
      // one, so a file that was served counts as EFI_SUCCESS in the list.
      s = lf->LoadFile(lf, (EFI_DEVICE_PATH_PROTOCOL *)end.data(), TRUE, &size, buf.data());
      EXPECT_EQ(buf, BuildEfiImage("nbp"));
    }
    answers.push_back(s);
  }
  // The list is in the order of the cards in the description, and its length also shows that each
  // card brought one load file handle.
  EXPECT_EQ(answers, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_TIMEOUT}));
}

TEST(MachineDescriptionDefault, TheBuiltInMachineIsALaptop) {
  // The built-in description goes through the same parser as one from a file, so a mistake in its
  // text fails here by exception.
  auto d = ParseMachineDescription(DefaultMachineJson(), "<built-in>", ".");
  EXPECT_FALSE(d.name.empty());
  bool setup = false;
  // The size is tested before the byte is read, so a shorter Setup gives false and not a read past
  // its end: offset 0xD84 is 3460, inside 4362 bytes.
  for (const auto &v : d.variables)
    if (v.name == u"Setup") setup = v.data.size() == 4362 && v.data[0xD84] == 2;
  EXPECT_TRUE(setup) << "the built-in machine carries a 4,362-byte Setup with the boot device filter at 2";
  ASSERT_EQ(d.pciRootBridges.size(), 1u);
  // Value gives a null pointer when the section is absent, so this fatal check has to come before
  // the dereference below.
  ASSERT_NE(d.Value<std::vector<DiskDesc>>("disks"), nullptr);
  const auto &disks = *d.Value<std::vector<DiskDesc>>("disks");
  ASSERT_EQ(disks.size(), 2u);
  // A find result of 0 means that the path begins with this text, so the nodes after the PCI
  // device are left open.
  EXPECT_EQ(DpText(disks[0].path).find("PciRoot(0x0)/Pci(0x1D,0x0)"), 0u);
  EXPECT_FALSE(disks[0].removable);
  // `build` is tested first because the table type is read through it, and a disk need not have a
  // build specification.
  ASSERT_TRUE(disks[0].build && disks[0].build->table == PartitionTable::kGpt);
  const auto &esp = disks[0].build->partitions.at(0);
  EXPECT_EQ(esp.gptType, "EF00");
  ASSERT_TRUE(esp.fat.has_value());
  std::vector<std::string> files;
  for (const auto &f : esp.fat->files) files.push_back(f.path);
  // The three loaders are looked up by their exact path in the description, including upper and
  // lower case, and more files may be present.
  for (const char *loader : {"EFI/BOOT/BOOTX64.EFI", "EFI/ubuntu/shimx64.efi", "EFI/Microsoft/Boot/bootmgfw.efi"})
    EXPECT_NE(std::find(files.begin(), files.end(), loader), files.end()) << loader;
  EXPECT_TRUE(disks[1].removable);
  ASSERT_NE(d.Value<std::vector<NetworkDesc>>("network"), nullptr);
  ASSERT_EQ(d.Value<std::vector<NetworkDesc>>("network")->size(), 1u);
  ASSERT_EQ(d.firmwareVolumes.size(), 1u);
  bool shell = false;
  // Looks for the shell by its file GUID, the name under which firmware asks for it, and not by a
  // title in a section.
  for (const auto &f : d.firmwareVolumes[0].fv->files) shell = shell || GuidEqual(f.name, gBuiltinShellFileGuid);
  EXPECT_TRUE(shell) << "the built-in shell is a file of a platform volume";
}

}  // namespace
}  // namespace emu::desc

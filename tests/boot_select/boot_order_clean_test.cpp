// Cleaning of the stored boot options before they are loaded: duplicates of an operating system's
// options, the shim of a loader, options of vanished GPT disks, the order after a resume from
// hibernation, and what "BootOrder" keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot_order_fixture.h"
#include "boot_select/boot_options/boot_order.h"
#include "boot_select/context/boot_state.h"
#include "emulator/storage/block_device.h"
#include "engine_fixture.h"
#include "option_fixture.h"
#include "support/disk_images.h"
#include "support/efiboot_options.h"

namespace {

using enginetest::EngineMachine;
using optiontest::Order;
using optiontest::Record;
using optiontest::SetGlobal;

// Builds a disk image with one EFI system partition, writes Boot#### variables and "BootOrder"
// into an emulated machine, runs BootOrderCleanStep and compares the variables that remain. Places
// reads the partition's position from the image, so that the options name the real partition, or a
// near copy of it for a disk that is gone. OsOption and FwOption turn these places into the two
// kinds of stored option, and EspMachine attaches the image and connects its drivers. The
// variables and the disk must be in place before the step runs, and each table case gets a machine
// of its own, so no deletion carries over to the next case.
const char *const kEspGuid = "1B2C3D4E-5F60-4718-8A9B-0C1D2E3F4A5B";
// Where the disk is attached. The firmware options hold a short-form path instead, so they do not
// contain this one and have to be matched to the partition through its hard drive node.
const emu::DevicePath kSata = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
// Optional data of the options from FwOption. The OS options in these tests carry none or their
// own arguments, so two options for one file still differ here.
const std::vector<uint8_t> kTag = {0x00, 0x00, 0x42, 0x4F};

// An 8 MiB disk with a single 4 MiB partition. The two-byte files just have to exist under their
// names. The image has no EFI/arch and no EFI/debian directory, and the cases for loaders without
// a shim depend on that.
std::string EspDisk() {
  disk_images::GptPartitionSpec esp;
  esp.sizeBytes = 4ull << 20;
  esp.typeCode = "EF00";
  esp.name = "EFI system";
  esp.uniqueGuid = kEspGuid;
  disk_images::FatSpec fat;
  for (const char *f : {"EFI/ubuntu/shimx64.efi", "EFI/ubuntu/grubx64.efi", "EFI/Microsoft/Boot/bootmgfw.efi"})
    fat.files.push_back({f, std::vector<uint8_t>{'M', 'Z'}});
  esp.fat = fat;
  return disk_images::CachedGptDisk(8ull << 20, {esp}, "6A5B4C3D-2E1F-4A0B-9C8D-7E6F5A4B3C2D");
}

// Where the options point: the ESP of the disk, or a partition of a disk that is not there.
struct Places {
  efiboot_options::HardDriveFile esp, goneGpt, goneMbr;
  // Position and size come from the partition table of the image, so a change to EspDisk needs no
  // change here. The two missing places start as copies of esp with the same sectors: goneGpt
  // differs from the real partition in its signature alone, so a match on position would wrongly
  // find it.
  explicit Places(const std::string &image) {
    const disk_images::SgdiskPartition p = disk_images::SgdiskReport(image).at(0);
    esp.startLba = p.firstSector;
    // The last sector belongs to the partition, hence the 1: sectors 2048 to 10239 are 8192
    // sectors.
    esp.sizeLba = p.lastSector - p.firstSector + 1;
    esp.signature = disk_images::GuidBytes(kEspGuid);
    goneGpt = esp;
    goneGpt.signature = disk_images::GuidBytes("0F0E0D0C-0B0A-0908-0706-050403020100");
    goneMbr = esp;
    // Same sectors again, but marked as MBR with a four-byte disk signature in place of the
    // 16-byte partition GUID.
    goneMbr.gpt = false;
    goneMbr.signature = {0x78, 0x56, 0x34, 0x12};
  }
};

// The place is taken by value, so filling in the file leaves the shared members of Places as they
// were.
efiboot_options::HardDriveFile At(efiboot_options::HardDriveFile where, const char *file) {
  where.file = file;
  return where;
}

// An operating system's option (libefiboot) and the firmware's own option for the same place.
std::vector<uint8_t> OsOption(const efiboot_options::HardDriveFile &where, const char *file, const char *description,
                              uint32_t attributes = LOAD_OPTION_ACTIVE, const std::vector<uint8_t> &data = {}) {
  return efiboot_options::LoadOption(attributes, description, At(where, file), data);
}
std::vector<uint8_t> FwOption(const efiboot_options::HardDriveFile &where, const char *file,
                              const std::u16string &description, uint32_t attributes = LOAD_OPTION_ACTIVE) {
  return Record(attributes, description, {efiboot_options::ShortFormPath(At(where, file))}, kTag);
}

// The UCS-2 bytes of a text with its NUL.
std::vector<uint8_t> Ucs2(const std::u16string &s) {
  // Low byte first, whatever the host's byte order. u"quiet" gives 12 bytes: five characters of
  // two bytes and a two-byte NUL.
  std::vector<uint8_t> b;
  for (char16_t c : s) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  b.insert(b.end(), {0, 0});
  return b;
}

// The shim and the GRUB loader share a directory on the image; the shim cases need the two side by
// side.
const char *const kShim = "\\EFI\\ubuntu\\shimx64.efi";
const char *const kGrub = "\\EFI\\ubuntu\\grubx64.efi";
const char *const kArch = "\\EFI\\arch\\grubx64.efi";  // no shim beside it
const char *const kWindows = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";

struct EspMachine : EngineMachine {
  explicit EspMachine(const std::string &image) {
    Bind();
    emu::DiskConfig disk;
    disk.imagePath = image;
    disk.path = kSata;
    emu::DiskDevice *d = emu::AddDisk(m, disk);
    // The recursive connect also starts drivers on the child handles, which is how the partition
    // and the files on it become reachable. Without it the step would see a bare disk, and the ESP
    // would look as absent as the vanished ones.
    EXPECT_EQ(m.BootServices()->ConnectController(d->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  }
};

// One row of the table: the variables before the step, the boot mode, and what has to be left.
// Options not named in deleted must survive byte for byte.
struct CleanCase {
  const char *name;
  std::map<std::u16string, std::vector<uint8_t>> options;  // variable name -> bytes
  std::vector<uint16_t> order;
  bool s4;
  std::optional<std::vector<uint16_t>> orderAfter;  // none: "BootOrder" untouched
  std::vector<std::u16string> deleted;
};

TEST(BootOrderClean, DuplicatesShimsAndVanishedDisksByTheTable) {
  const std::string image = EspDisk();
  const Places at(image);
  const std::vector<uint8_t> fwupdData = Ucs2(u"\\fwupdx64.efi");
  // In the row with unreadable numbers, 0xA is found through "Boot000a" and makes option 2 its
  // duplicate, 3 is malformed and goes, and 7 keeps its place although it has no variable: {0xA,
  // 7, 3, 2} becomes {0xA, 7}. In the hibernation row the duplicate 3 goes and Windows moves up,
  // so {1, 2, 3} becomes {2, 1}. The last row has an option that would go if it were listed; with
  // nothing in BootOrder it stays.
  const std::vector<CleanCase> cases = {
      {"an OS option and the firmware's for one file: the firmware's goes",
       {{u"Boot0001", OsOption(at.esp, kWindows, "Windows Boot Manager")},
        {u"Boot0002", FwOption(at.esp, kWindows, u"Windows Boot Manager")}},
       {1, 2}, false, std::vector<uint16_t>{1}, {u"Boot0002"}},
      {"also when the firmware's comes first",
       {{u"Boot0001", OsOption(at.esp, kWindows, "Windows Boot Manager")},
        {u"Boot0002", FwOption(at.esp, kWindows, u"Windows Boot Manager")}},
       {2, 1}, false, std::vector<uint16_t>{1}, {u"Boot0002"}},
      {"a hidden one of the two: both kept",
       {{u"Boot0001", OsOption(at.esp, kWindows, "Windows Boot Manager", LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN)},
        {u"Boot0002", FwOption(at.esp, kWindows, u"Windows Boot Manager", LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN)}},
       {1, 2}, false, std::nullopt, {}},
      {"the firmware update loader's option is no duplicate of the loader's",
       {{u"Boot0001", OsOption(at.esp, kShim, "Linux Firmware Updater", LOAD_OPTION_ACTIVE, fwupdData)},
        {u"Boot0002", FwOption(at.esp, kShim, u"ubuntu")}},
       {1, 2}, false, std::nullopt, {}},
      {"two OS options for one file with other arguments: both kept",
       {{u"Boot0001", OsOption(at.esp, kArch, "Linux", LOAD_OPTION_ACTIVE, Ucs2(u"quiet"))},
        {u"Boot0002", OsOption(at.esp, kArch, "Linux rescue", LOAD_OPTION_ACTIVE, Ucs2(u"single"))}},
       {1, 2}, false, std::nullopt, {}},
      {"two OS options for one file with the same arguments: the later goes",
       {{u"Boot0001", OsOption(at.esp, kArch, "Linux", LOAD_OPTION_ACTIVE, Ucs2(u"quiet"))},
        {u"Boot0002", OsOption(at.esp, kArch, "Linux again", LOAD_OPTION_ACTIVE, Ucs2(u"quiet"))}},
       {1, 2}, false, std::vector<uint16_t>{1}, {u"Boot0002"}},
      {"a firmware option on a GPT disk that is gone goes, on an MBR disk it stays",
       {{u"Boot0001", FwOption(at.goneGpt, kWindows, u"Windows Boot Manager")},
        {u"Boot0002", FwOption(at.goneMbr, kWindows, u"Windows Boot Manager")},
        {u"Boot0003", OsOption(at.goneGpt, kArch, "Linux")}},
       {1, 2, 3}, false, std::vector<uint16_t>{2, 3}, {u"Boot0001"}},
      {"the shim first: a later option naming its loader on the partition goes",
       {{u"Boot0001", OsOption(at.esp, kShim, "ubuntu")}, {u"Boot0002", OsOption(at.esp, kGrub, "ubuntu grub")}},
       {1, 2}, false, std::vector<uint16_t>{1}, {u"Boot0002"}},
      {"the shim first: a loader option without a hard drive node stays",
       {{u"Boot0001", OsOption(at.esp, kShim, "ubuntu")},
        {u"Boot0002", Record(LOAD_OPTION_ACTIVE, u"grub", {emu::Dp({emu::DpFile(u"\\EFI\\ubuntu\\grubx64.efi")})})}},
       {1, 2}, false, std::nullopt, {}},
      {"repeated numbers: the later repeats leave BootOrder, the option stays",
       {{u"Boot0001", OsOption(at.esp, kArch, "Linux")},
        {u"Boot0002", OsOption(at.esp, kWindows, "Windows Boot Manager")}},
       {1, 2, 1, 2, 1}, false, std::vector<uint16_t>{1, 2}, {}},
      {"lower-case and unreadable numbers keep their places; a malformed option goes",
       {{u"Boot000a", OsOption(at.esp, kWindows, "Windows Boot Manager")},
        {u"Boot0002", FwOption(at.esp, kWindows, u"Windows Boot Manager")},
        {u"Boot0003", {1, 0, 0, 0, 4, 0}}},
       {0xA, 7, 3, 2}, false, std::vector<uint16_t>{0xA, 7}, {u"Boot0002", u"Boot0003"}},
      {"after hibernation Windows goes ahead of the entry before it",
       {{u"Boot0001", OsOption(at.esp, kArch, "Linux")},
        {u"Boot0002", OsOption(at.esp, kWindows, "Windows Boot Manager")},
        {u"Boot0003", FwOption(at.esp, kWindows, u"Windows Boot Manager")}},
       {1, 2, 3}, true, std::vector<uint16_t>{2, 1}, {u"Boot0003"}},
      {"without hibernation the order stays",
       {{u"Boot0001", OsOption(at.esp, kArch, "Linux")},
        {u"Boot0002", OsOption(at.esp, kWindows, "Windows Boot Manager")},
        {u"Boot0003", FwOption(at.esp, kWindows, u"Windows Boot Manager")}},
       {1, 2, 3}, false, std::vector<uint16_t>{1, 2}, {u"Boot0003"}},
      {"an empty BootOrder", {{u"Boot0001", FwOption(at.goneGpt, kWindows, u"Windows Boot Manager")}}, {}, false,
       std::nullopt, {}},
  };
  for (const CleanCase &c : cases) {
    SCOPED_TRACE(c.name);
    EspMachine em(image);
    for (const auto &[name, bytes] : c.options) SetGlobal(em.m, name, bytes);
    SetGlobal(em.m, u"BootOrder", Order(c.order));
    // Set for both kinds of case, so that the row after the hibernation one does not depend on the
    // mode that row used.
    BootFlowStateSet(c.s4 ? BOOT_ON_S4_RESUME : BOOT_WITH_FULL_CONFIGURATION, 0, nullptr);
    BootOrderCleanStep();
    auto order = em.m.GetVariable(u"BootOrder", gEfiGlobalVariableGuid);
    // Stops the case here, as the next line reads through the optional.
    ASSERT_TRUE(order);
    // A row without orderAfter expects the numbers it started with.
    EXPECT_EQ(order->data, Order(c.orderAfter.value_or(c.order)));
    for (const auto &[name, bytes] : c.options) {
      const bool gone = std::find(c.deleted.begin(), c.deleted.end(), name) != c.deleted.end();
      auto v = em.m.GetVariable(name, gEfiGlobalVariableGuid);
      // Checked in both directions: a listed deletion must have happened, and an option outside
      // the list must still be there. The names are plain ASCII, so narrowing them for the message
      // loses nothing.
      EXPECT_EQ(v.has_value(), !gone) << std::string(name.begin(), name.end());
      if (v && !gone) {
        EXPECT_EQ(v->data, bytes) << "left as it was";
      }
    }
  }
}

TEST(BootOrderClean, AGrubOptionFirstIsTurnedIntoItsShimsOption) {
  const std::string image = EspDisk();
  const Places at(image);
  const std::vector<uint8_t> args = Ucs2(u"quiet");
  {
    EspMachine em(image);
    // The extra attribute bit and the arguments differ from the defaults, so the test notices if
    // the rewrite builds a fresh option instead of carrying them over.
    SetGlobal(em.m, u"Boot0004", OsOption(at.esp, kGrub, "Ubuntu GRUB", LOAD_OPTION_ACTIVE | 0x100, args));
    SetGlobal(em.m, u"BootOrder", Order({4}));
    BootOrderCleanStep();
    auto v = em.m.GetVariable(u"Boot0004", gEfiGlobalVariableGuid);
    ASSERT_TRUE(v);
    // Path and description change, while attributes and arguments stay. The new description is
    // "ubuntu", the same text as the name of the loader's directory.
    EXPECT_EQ(v->data, OsOption(at.esp, kShim, "ubuntu", LOAD_OPTION_ACTIVE | 0x100, args));
    EXPECT_EQ(v->attributes, optiontest::kNvBsRt);
    // The option is rewritten under its own number, so BootOrder needs no change.
    EXPECT_EQ(em.m.GetVariable(u"BootOrder", gEfiGlobalVariableGuid)->data, Order({4}));
  }
  {
    // Without the shim on the volume the option stays.
    EspMachine em(image);
    // The image has no debian directory, so there is no shim to switch to, and the option must
    // come through unchanged even though its file is named like the one above.
    const std::vector<uint8_t> debian = OsOption(at.esp, "\\EFI\\debian\\grubx64.efi", "debian");
    SetGlobal(em.m, u"Boot0001", debian);
    SetGlobal(em.m, u"BootOrder", Order({1}));
    BootOrderCleanStep();
    EXPECT_EQ(em.m.GetVariable(u"Boot0001", gEfiGlobalVariableGuid)->data, debian);
  }
}

// The three bytes are too short for a load option, and a malformed option that BootOrder lists is
// deleted in the table above. Without BootOrder the step leaves it alone, and it does not create
// the order either.
TEST(BootOrderClean, NoBootOrderChangesNothing) {
  EngineMachine em;
  em.Bind();
  SetGlobal(em.m, u"Boot0001", {1, 2, 3});
  BootOrderCleanStep();
  EXPECT_TRUE(em.m.GetVariable(u"Boot0001", gEfiGlobalVariableGuid));
  EXPECT_FALSE(em.m.GetVariable(u"BootOrder", gEfiGlobalVariableGuid));
}

}  // namespace

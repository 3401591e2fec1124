// The driver's strings (language choice, "PlatformLang" of every shape, the package registered
// and removed), descriptions (prefix, controller names of disks and network devices, path words,
// the partition suffix, fallbacks without the HII database, the length cut) and device names
// (ATA, USB and NVMe serial numbers, controller names, PCI ids and description strings of legacy
// devices).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot_select/boot_options/description.h"
#include "boot_select/boot_options/device_names.h"
#include "boot_select/boot_options/driver_strings.h"
#include "boot_select/options/launch.h"
#include "emulator/core/component_names.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/hii_database.h"
#include "emulator/platform/legacy_bios.h"
#include "emulator/storage/storage.h"
#include "engine_fixture.h"
#include "foundation/pool.h"
#include "option_fixture.h"
#include "support/disk_images.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/usb_io.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using enginetest::EngineMachine;

// A null string becomes visible text, so a missing description fails a comparison instead of
// crashing the test.
std::string Narrow(const CHAR16 *s) { return s ? emu::Utf16ToUtf8(reinterpret_cast<const char16_t *>(s)) : "<null>"; }

std::vector<uint8_t> ShippedPackageList() {
  return disk_images::ReadFileBytes(std::string(HOST_DRIVER_DIR) + "/BootSelectDriver.hpk");
}

std::vector<uint8_t> ToolPackageList(const std::string &json) {
  // The JSON goes through the Python package tool, so a test can make a package list in other
  // languages and still feed the driver a real binary list.
  const std::string dir = disk_images::ScratchDir(TEST_WORK_DIR);
  disk_images::WriteFileBytes(dir + "/strings.json", std::vector<uint8_t>(json.begin(), json.end()));
  disk_images::RunTool({"python3", std::string(SOURCE_DIR) + "/cmake/hii_package_list.py", dir + "/strings.json", dir + "/out.hpk"});
  return disk_images::ReadFileBytes(dir + "/out.hpk");
}

// A bound machine whose driver image carries a package list, registered as at the start of the
// boot option rebuild.
struct StringsMachine : EngineMachine {
  // An empty list stands for an image without a package list, and `hii` false for a machine
  // without the HII database. Both are ways in which registration cannot succeed.
  explicit StringsMachine(std::vector<uint8_t> list = ShippedPackageList(), bool hii = true)
      : EngineMachine(Config(hii)), packageList(std::move(list)) {
    Bind();
    // The protocol interface is a pointer into packageList, so that vector must not be resized
    // while the machine is in use.
    if (!packageList.empty()) m.Install(&image, gEfiHiiPackageListProtocolGuid, packageList.data());
    BootListsEmpty();
  }
  static emu::MachineConfig Config(bool hii) {
    emu::MachineConfig cfg;
    cfg.hii = hii;
    return cfg;
  }
  // Registration reports through the slot: it holds the package handle afterwards, or null if
  // nothing could be registered.
  void Register() { StringPackageRegister(BootStringPackageSlot()); }
  void PlatformLang(const std::vector<uint8_t> &bytes) { optiontest::SetGlobal(m, u"PlatformLang", bytes); }
  std::string String(EFI_STRING_ID id, EFI_STATUS *status = nullptr) {
    CHAR16 buf[128] = {};
    // The size is in bytes, 256 for the 128 characters, and HiiStringGet takes it by address.
    UINTN size = sizeof buf;
    EFI_STATUS s = HiiStringGet(id, &size, buf);
    if (status) *status = s;
    // A failure is returned as its status name in angle brackets, so a test can compare text and
    // errors in one string.
    return s == EFI_SUCCESS ? Narrow(buf) : "<" + emu::StatusName(s) + ">";
  }
  std::vector<uint8_t> packageList;
};

// With `nul` false the terminator is left out, which makes a PlatformLang value that a reader must
// not treat as a C string.
std::vector<uint8_t> Ascii(const std::string &s, bool nul = true) {
  std::vector<uint8_t> b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

}  // namespace

TEST(BestLanguage, FirstCandidateThatFitsPicksTheLongestFit) {
  struct Case {
    const char *supported;
    // Candidates are in order of preference, and the first one that fits any supported language
    // decides; later ones are not looked at.
    std::vector<const char *> candidates;
    const char *best;  // nullptr: none
  };
  // For "en-GB" against "en-US" the texts agree up to and including "en-", so the whole language
  // subtag matches and en-US is taken. "enx" differs from "en-US" inside the subtag and fits
  // nothing. For "en;en-US" the candidate "en-US" first fits "en" in part and then the second
  // entry in full, and the longer fit wins.
  const Case cases[] = {
      {"en-US", {"fr-FR", "en-US", "en-US", "en-US"}, "en-US"},
      {"en-US", {"en", "en-US"}, "en-US"},
      {"en-US", {"en-GB"}, "en-US"},       // a "-" before the first difference
      {"en-US;de-DE", {"de-DE"}, "de-DE"},
      {"en-US;de-DE", {"de"}, "de-DE"},
      {"en;en-US", {"en-US"}, "en-US"},    // a later whole fit replaces the earlier partial one
      {"en-US;en", {"en"}, "en-US"},       // the first fit that takes the whole candidate ends the scan
      {"en-US", {"", "fr", "e"}, "en-US"}, // empty and foreign candidates fit nothing
      {"en-US", {"enx"}, nullptr},
      {"en-US", {"fr-FR", "de-DE"}, nullptr},
      {"fr-FR;en-US", {"it-IT", "fr-FR;en-US"}, "fr-FR"},  // the list itself: its first language
      {"", {"en-US"}, nullptr},
  };
  StringsMachine sm;  // pool for the result
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.supported) + " <- " + (c.candidates.empty() ? "" : c.candidates[0]));
    CHAR8 *best = BestLanguage(c.supported, c.candidates.data(), c.candidates.size());
    if (c.best == nullptr) {
      EXPECT_EQ(best, nullptr);
    } else {
      ASSERT_NE(best, nullptr);
      EXPECT_STREQ(best, c.best);
    }
    // The result is a pool copy of its own and belongs to the caller, so it is released here and
    // not by BestLanguage.
    PoolFree(best);
  }
}

TEST(HiiStringGet, PlatformLanguageOfEveryShapeFallsBackToEnglish) {
  struct Case {
    const char *name;
    std::vector<uint8_t> platformLang;  // empty: no variable
    // Kept apart from the bytes, because an existing variable holding just a NUL and an absent
    // variable are different cases.
    bool set;
    std::string hardDrive;
  };
  // The package has English alone, so a language that matches nothing, an unterminated value and
  // 4096 bytes without any NUL must all end in English rather than in an error.
  const Case cases[] = {
      {"French (France) with the English-only package", Ascii("fr-FR"), true, "Hard Drive"},
      {"English", Ascii("en-US"), true, "Hard Drive"},
      {"no PlatformLang", {}, false, "Hard Drive"},
      {"PlatformLang without its NUL", Ascii("en-US", false), true, "Hard Drive"},
      {"empty PlatformLang", Ascii(""), true, "Hard Drive"},
      {"4 KiB PlatformLang", std::vector<uint8_t>(4096, 'x'), true, "Hard Drive"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StringsMachine sm;
    if (c.set) sm.PlatformLang(c.platformLang);
    sm.Register();
    EXPECT_EQ(sm.String(StrHardDrive), c.hardDrive);
    EXPECT_EQ(sm.String(StrUefiPrefix), "UEFI: ");
    EXPECT_EQ(sm.String(StrPxe), "PXE ");
    // An id that is not in the package must give an error, not an empty text or a string in
    // another language.
    EXPECT_EQ(sm.String(99), "<EFI_NOT_FOUND>");
  }
}

TEST(HiiStringGet, TwoLanguagePackagesAnswerInThePlatformLanguage) {
  // Both packages use the same string ids, and id 4 is the one StrHardDrive asks for, so the text
  // returned tells which package answered.
  const std::vector<uint8_t> two = ToolPackageList(R"({"guid": "8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF", "packages": [
      {"language": "en-US", "strings": [[1, "English"], [4, "Hard Drive"]]},
      {"language": "fr-FR", "strings": [[1, "Francais"], [4, "Disque dur"]]}]})");
  struct Case {
    const char *platformLang;
    const char *text;
  };
  // "fr" reaches the fr-FR package through its first subtag, and "en-GB" reaches en-US the same
  // way. "de-DE" fits neither package and falls back to English.
  const Case cases[] = {{"fr-FR", "Disque dur"}, {"fr", "Disque dur"}, {"en-GB", "Hard Drive"}, {"de-DE", "Hard Drive"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.platformLang);
    StringsMachine sm(two);
    sm.PlatformLang(Ascii(c.platformLang));
    sm.Register();
    EXPECT_EQ(sm.String(StrHardDrive), c.text);
  }
}

TEST(HiiStringGet, WithoutARegisteredPackageEveryLookupFails) {
  {
    StringsMachine sm;  // nothing registered
    EXPECT_EQ(sm.String(StrHardDrive), "<EFI_NOT_FOUND>");
  }
  {
    StringsMachine sm(std::vector<uint8_t>{});  // the image carries no package list
    sm.Register();
    // The slot stays null when the image has no list to register, so later lookups fail cleanly
    // instead of using a bad handle.
    EXPECT_EQ(*BootStringPackageSlot(), nullptr);
    EXPECT_EQ(sm.String(StrHardDrive), "<EFI_NOT_FOUND>");
  }
  {
    StringsMachine sm(ShippedPackageList(), false);  // no HII database
    sm.Register();
    EXPECT_EQ(*BootStringPackageSlot(), nullptr);
    EXPECT_EQ(sm.String(StrHardDrive), "<EFI_NOT_FOUND>");
  }
}

TEST(StringPackage, TheFastBootRegistrationIsRemovedAndTheRebuildRegistersAgain) {
  StringsMachine sm;
  // Fast boot and the rebuild have separate slots for the same package list, and the database
  // holds that list once at a time. The fast boot registration must be removed before the rebuild
  // can have its own.
  StringPackageRegister(FastBootStringPackageSlot());
  ASSERT_NE(*FastBootStringPackageSlot(), nullptr);
  EXPECT_EQ(sm.String(StrUsb), "USB");
  // A second registration of the same list while the first stands is refused by the database.
  sm.Register();
  EXPECT_EQ(*BootStringPackageSlot(), nullptr);
  // Takes no slot: it works on the fast boot slot, which it empties. The second call at the end
  // shows that a registration in the rebuild's slot survives it.
  StringPackageUnregister();
  EXPECT_EQ(*FastBootStringPackageSlot(), nullptr);
  EXPECT_TRUE(emu::FindHiiDatabase(sm.m)->lists.empty());
  EXPECT_EQ(sm.String(StrUsb), "<EFI_NOT_FOUND>");
  sm.Register();
  ASSERT_NE(*BootStringPackageSlot(), nullptr);
  EXPECT_EQ(sm.String(StrUsb), "USB");
  StringPackageUnregister();  // the fast boot slot is empty: nothing happens
  EXPECT_EQ(emu::FindHiiDatabase(sm.m)->lists.size(), 1u);
}

// ---- Descriptions ----------------------------------------------------------------------------

namespace {

// A driver that names the controllers it opened: Component Name 2 in "en-US;en".
struct NamingDriver {
  // Has to stay the first member, since ControllerName casts the protocol pointer it is given back
  // to the NamingDriver around it.
  EFI_COMPONENT_NAME2_PROTOCOL name2{};
  EFI_HANDLE image = nullptr;
  // ControllerName hands out a pointer into this string, so it must not change while a name is in
  // use.
  std::u16string text;
  static EFI_STATUS EFIAPI DriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *, CHAR16 **) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI ControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE, EFI_HANDLE, CHAR8 *Language,
                                          CHAR16 **Name) {
    auto *d = reinterpret_cast<NamingDriver *>(This);
    // Answers in exactly the two languages it advertises, and refuses others as a real driver
    // would.
    if (std::strcmp(Language, "en-US") != 0 && std::strcmp(Language, "en") != 0) return EFI_UNSUPPORTED;
    *Name = reinterpret_cast<CHAR16 *>(d->text.data());
    return EFI_SUCCESS;
  }
  // Installs the names on a new agent handle that opens Controller's device path by driver.
  void Manage(emu::Machine &m, EFI_HANDLE controller, std::u16string name) {
    text = std::move(name);
    name2 = {DriverName, ControllerName, const_cast<CHAR8 *>("en-US;en")};
    // `image` is null here, so Install creates a fresh handle that then acts as the driver in the
    // open below.
    m.Install(&image, gEfiComponentName2ProtocolGuid, &name2);
    void *iface = nullptr;
    // The open by driver records this agent as a manager of the controller. Without it nothing
    // would link the controller to the component name protocol, and a lookup starting from the
    // controller could not find the name.
    EXPECT_EQ(m.BootServices()->OpenProtocol(controller, &gEfiDevicePathProtocolGuid, &iface, image, controller,
                                             EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
  }
};

struct LoadFileDevice {
  EFI_LOAD_FILE_PROTOCOL loadFile{};
  // Nothing is loaded in these tests; the protocol is there to make the handle a network boot
  // device.
  static EFI_STATUS EFIAPI Load(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *, VOID *) {
    return EFI_NOT_FOUND;
  }
};

struct BlockDevice {
  EFI_BLOCK_IO_PROTOCOL blockIo{};
  // Kept beside the protocol because blockIo.Media points at it, so both live equally long.
  EFI_BLOCK_IO_MEDIA media{};
};

const DevicePath kNic = Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 6)});

DevicePath Mac() {
  // The node body is 32 address bytes followed by one byte for the interface type, where 1 is
  // Ethernet. The first byte, 0x02, marks a locally administered address.
  std::vector<uint8_t> mac(33, 0);
  mac[0] = 0x02;
  mac[32] = 1;
  return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac.data(), mac.size());
}
DevicePath Ip(bool v6) {
  // The body length is the structure without its 4-byte node header, all zero: what matters to a
  // description is the node's type and not the addresses.
  std::vector<uint8_t> body(v6 ? sizeof(IPv6_DEVICE_PATH) - 4 : sizeof(IPv4_DEVICE_PATH) - 4, 0);
  return emu::DpNode(MESSAGING_DEVICE_PATH, v6 ? MSG_IPv6_DP : MSG_IPv4_DP, body.data(), body.size());
}
DevicePath Uri() { return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_URI_DP); }
DevicePath Bbs(uint16_t type) {
  // Two bytes of device type, low byte first, two bytes of status flags, and a NUL as an empty
  // description string. Having no string in the path makes the description come from elsewhere.
  uint8_t body[5] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, 0};
  return emu::DpNode(BBS_DEVICE_PATH, BBS_BBS_DP, body, sizeof body);
}

struct DescriptionMachine : StringsMachine {
  explicit DescriptionMachine(bool hii = true) : StringsMachine(ShippedPackageList(), hii) { Register(); }
  EFI_HANDLE Device(const DevicePath &path) { return m.AddDevice(path); }
  // A handle with block I/O (a partition when `partition`).
  EFI_HANDLE Disk(const DevicePath &path, bool partition) {
    EFI_HANDLE h = Device(path);
    auto *b = m.Make<BlockDevice>();
    // Tells a partition from the whole disk. Tests create both handles so that a partition's name
    // can be looked up on the disk above it.
    b->media.LogicalPartition = partition;
    b->media.MediaPresent = TRUE;
    b->blockIo.Media = &b->media;
    m.Install(&h, gEfiBlockIoProtocolGuid, &b->blockIo);
    return h;
  }
  EFI_HANDLE NetworkBoot(const DevicePath &path) {
    EFI_HANDLE h = Device(path);
    auto *lf = m.Make<LoadFileDevice>();
    lf->loadFile.LoadFile = LoadFileDevice::Load;
    m.Install(&h, gEfiLoadFileProtocolGuid, &lf->loadFile);
    return h;
  }
  // Uses a new driver object for each call, so several controllers in one machine can have
  // different names.
  void Name(EFI_HANDLE controller, const std::u16string &name) { m.Make<NamingDriver>()->Manage(m, controller, name); }
  std::string Describe(EFI_HANDLE handle, const DevicePath &option = {}) {
    BootOptionRecord *r = BootOptionCreate();
    r->DeviceHandle = handle;
    if (!option.empty()) {
      // The record gets a pool copy, as it takes the path along into BootOptionDelete; the test's
      // own vector must not end up there.
      r->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(option.size(), option.data()));
      r->FilePathListLength = option.size();
    }
    DescriptionBuild(r);
    // Copied out first, because the description goes away with the record in the next line.
    std::string out = Narrow(r->Description);
    BootOptionDelete(r);
    return out;
  }
};

}  // namespace

TEST(DescriptionBuild, DevicesToText) {
  struct Case {
    const char *name;
    bool hii;
    // Runs inside a fresh machine, creates the handles the row needs and returns the one to
    // describe. Null stands for an option without a device.
    std::function<EFI_HANDLE(DescriptionMachine &)> device;
    DevicePath option;
    std::string description;
  };
  const DevicePath usbDisk = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(2, 0)});
  const DevicePath partition1 = Dp({usbDisk, emu::DpHardDrive(1, 2048, 4096, {})});
  const DevicePath sataPartition = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0),
                                       emu::DpHardDrive(2, 2048, 4096, {})});
  const DevicePath shell = emu::DpCopy(BuiltinImageDevicePath());
  // For a partition of a stick the name comes from the whole disk's handle and the number from the
  // hard drive node: "UEFI: " + "SanDisk Ultra" + ", Partition 1". The built-in words differ from
  // the package's, "IP4" against "IPv4", which shows the source used. Legacy devices get no "UEFI:
  // " in front.
  const std::vector<Case> cases = {
      {"stick partition 1 whose disk driver names it", true,
       [&](DescriptionMachine &d) {
         // The name is attached to the whole stick, while the partition returned next has none of
         // its own, so the lookup has to go up the path.
         d.Name(d.Disk(usbDisk, false), u"SanDisk Ultra");
         return d.Disk(partition1, true);
       },
       {}, "UEFI: SanDisk Ultra, Partition 1"},
      {"the same partition without names: path words", true,
       [&](DescriptionMachine &d) {
         // The whole disk exists but has no name, so the words are taken from the node types of
         // the path: the USB node and the hard drive node.
         d.Disk(usbDisk, false);
         return d.Disk(partition1, true);
       },
       {}, "UEFI: USB Hard Drive, Partition 1"},
      {"SATA partition: the hard drive word alone", true, [&](DescriptionMachine &d) { return d.Disk(sataPartition, true); },
       {}, "UEFI: Hard Drive, Partition 2"},
      {"PXE over IPv6: protocol, IP version and the card's name, nothing between", true,
       [&](DescriptionMachine &d) {
         // The name belongs to the handle that ends at the MAC node. The boot handle adds an IP
         // node below it, so the card's name is again found further up the path.
         d.Name(d.Device(Dp({kNic, Mac()})), u"Intel(R) Ethernet Connection");
         return d.NetworkBoot(Dp({kNic, Mac(), Ip(true)}));
       },
       {}, "UEFI: PXE IPv6 Intel(R) Ethernet Connection"},
      {"HTTP over IPv4", true,
       [&](DescriptionMachine &d) {
         d.Name(d.Device(Dp({kNic, Mac()})), u"NIC");
         // The URI node after the IP node is what turns "PXE" into "HTTP"; the rest of the path is
         // built as for PXE.
         return d.NetworkBoot(Dp({kNic, Mac(), Ip(false), Uri()}));
       },
       {}, "UEFI: HTTP IPv4 NIC"},
      {"without the HII database: the built-in words", false,
       [&](DescriptionMachine &d) {
         d.Name(d.Device(Dp({kNic, Mac()})), u"NIC");
         return d.NetworkBoot(Dp({kNic, Mac(), Ip(false)}));
       },
       {}, "UEFI: PXE IP4 NIC"},
      {"without the HII database a partition has no suffix", false,
       [&](DescriptionMachine &d) {
         // The word for the partition comes from the string package, so without the HII database
         // the suffix is left off instead of being printed half empty.
         d.Name(d.Disk(usbDisk, false), u"Stick");
         return d.Disk(partition1, true);
       },
       {}, "UEFI: Stick"},
      {"without the HII database and without names", false, [&](DescriptionMachine &d) { return d.Disk(sataPartition, true); },
       {}, "UEFI: Unknown Device"},
      {"trailing blanks of a controller name", true,
       [&](DescriptionMachine &d) {
         // One handle carries both the name and the hard drive node. The blanks must go before the
         // suffix is added, or they would end up in front of the comma.
         EFI_HANDLE h = d.Disk(sataPartition, false);
         d.Name(h, u"WDC WD10EZEX   ");
         return h;
       },
       {}, "UEFI: WDC WD10EZEX, Partition 2"},
      {"built-in shell", true, [&](DescriptionMachine &d) { return d.Device(shell); },
       Dp({shell, emu::DpFvFile(gBuiltinShellFileGuid)}), "UEFI: Built-in EFI Shell"},
      {"legacy hard disk without string or handle", true, [](DescriptionMachine &) { return EFI_HANDLE(nullptr); },
       Dp({Bbs(BBS_TYPE_HARDDRIVE)}), "Hard Drive"},
      {"legacy device of an unknown type", true, [](DescriptionMachine &) { return EFI_HANDLE(nullptr); },
       Dp({Bbs(0x42)}), "Unknown Device"},
      {"no device, no path", true, [](DescriptionMachine &) { return EFI_HANDLE(nullptr); }, {}, "UEFI: Unknown Device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DescriptionMachine d(c.hii);
    EFI_HANDLE h = c.device(d);
    EXPECT_EQ(d.Describe(h, c.option), c.description);
  }
}

TEST(DescriptionBuild, LongNamesAreCutAndADescriptionIsKeptWhenNothingCanBeAllocated) {
  DescriptionMachine d;
  EFI_HANDLE h = d.Device(Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)}));
  d.Name(h, std::u16string(2000, u'n'));
  const std::string text = d.Describe(h);
  // The text is cut to 1023 characters, which with the NUL makes 1024: six for "UEFI: " and 1017
  // of the 2000 letters.
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.substr(0, 7), "UEFI: n");

  // Every allocation refused: the old description stays.
  BootOptionRecord *r = BootOptionCreate();
  r->DeviceHandle = h;
  // sizeof counts the NUL, 8 bytes for three characters, so the copy is terminated.
  r->Description = static_cast<CHAR16 *>(PoolAllocCopy(sizeof(u"old"), u"old"));
  emu::FaultPlan refuse;
  // A predicate that accepts any record makes each allocation fail, whatever its size or place in
  // the sequence.
  refuse.predicate = [](const emu::AllocationRecord &) { return true; };
  d.m.Mem().SetFaultPlan(refuse);
  DescriptionBuild(r);
  d.m.Mem().SetFaultPlan({});
  // The old text may be given up only once a new one exists; a builder that freed it first would
  // leave the option without a description here.
  EXPECT_EQ(Narrow(r->Description), "old");
  BootOptionDelete(r);
}

TEST(DeviceNameBuild, AtaSerialRawAndTheNextBuildersInOrder) {
  const DevicePath sata = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
  const std::vector<uint8_t> disk(1 << 20, 0);
  struct Case {
    const char *name;
    EFI_GUID interfaceGuid;
    std::vector<uint8_t> identify;
    const char16_t *controllerName;  // nullptr: none
    std::string deviceName;          // empty: no name
  };
  // ATA strings swap the two characters of each 16-bit word, so the serial number "AB" is stored
  // as "BA" followed by blanks.
  std::vector<uint8_t> withNul = emu::AtaIdentifyData("AB", "Model");
  // The serial field starts at byte 20. Bytes 20 to 23 are now 'B', 'A', a blank and NUL, so the
  // name is the three characters in front of the NUL.
  withNul[23] = 0;  // the serial field as the device returns it: "BA ", NUL
  std::vector<uint8_t> ff = emu::AtaIdentifyData("", "Model");
  // Fills bytes 20 to 39, the whole serial field, and leaves the model alone.
  std::fill(ff.begin() + 20, ff.begin() + 40, 0xFF);
  // The first row shows the swap: "WD-WCC4N1234567" is returned in pairs as "DW", "W-", "CC",
  // "N4", "21", "43", "65", " 7" and four blanks. The driver keeps that order. The short row has
  // 39 bytes, one less than the end of the serial field at 40, so the serial is not used.
  const std::vector<Case> cases = {
      {"AHCI: the 20 serial bytes in the device's byte order, blanks kept", gEfiDiskInfoAhciInterfaceGuid,
       emu::AtaIdentifyData("WD-WCC4N1234567", "WDC"), nullptr, "DWW-CCN4214365 7    "},
      {"IDE", gEfiDiskInfoIdeInterfaceGuid, emu::AtaIdentifyData("12345678", "Old"), nullptr, "21436587            "},
      {"serial field with a NUL ends there", gEfiDiskInfoAhciInterfaceGuid, withNul, nullptr, "BA "},
      {"0xFF bytes are characters", gEfiDiskInfoAhciInterfaceGuid, ff, nullptr, std::string(40, '\0')},
      {"identify shorter than the serial field: the controller name", gEfiDiskInfoAhciInterfaceGuid,
       std::vector<uint8_t>(39, 'x'), u"Samsung SSD", "Samsung SSD"},
      {"a USB disk's identify data is not asked", gEfiDiskInfoUsbInterfaceGuid, emu::AtaIdentifyData("S", "M"), nullptr, ""},
      {"no identify data, no name", gEfiDiskInfoAhciInterfaceGuid, {}, nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DescriptionMachine d;
    emu::DiskConfig cfg;
    cfg.image = disk;
    cfg.path = sata;
    // Leaves out the emulator's own disk drivers, so a controller name exists just in the rows
    // that set one.
    cfg.withDrivers = false;
    emu::DiskInfoConfig info;
    info.interfaceGuid = c.interfaceGuid;
    info.identify = c.identify;
    cfg.diskInfo = info;
    emu::DiskDevice *dev = emu::AddDisk(d.m, cfg);
    if (c.controllerName) d.Name(dev->handle, c.controllerName);
    BootOptionRecord r{};
    r.DeviceHandle = dev->handle;
    // Index 0 is a real entry of the legacy table, so the zeroed record has to be marked
    // explicitly as having no legacy entry.
    r.BbsIndex = kBbsIndexNone;
    CHAR16 name[64];
    const UINTN n = DeviceNameBuild(&r, name, 64);
    // The forty NULs are a marker for this row and not an expected text; the name is compared
    // character by character, as each byte 0xFF must become U+00FF.
    if (c.deviceName == std::string(40, '\0')) {  // twenty U+00FF characters
      ASSERT_EQ(n, 20u);
      for (UINTN i = 0; i < n; i++) EXPECT_EQ(name[i], 0xFF);
      continue;
    }
    EXPECT_EQ(Narrow(name), c.deviceName);
    // The return value counts characters without the NUL.
    EXPECT_EQ(n, c.deviceName.size());
  }
}

TEST(DeviceNameBuild, CapacityCutsTheName) {
  DescriptionMachine d;
  EFI_HANDLE h = d.Device(Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)}));
  d.Name(h, u"0123456789");
  BootOptionRecord r{};
  r.DeviceHandle = h;
  r.BbsIndex = kBbsIndexNone;
  CHAR16 name[5];
  // The capacity includes the NUL: five places hold "0123" and the terminator.
  EXPECT_EQ(DeviceNameBuild(&r, name, 5), 4u);
  EXPECT_EQ(Narrow(name), "0123");
  // With no places there is not even room for the NUL, so the length is 0.
  EXPECT_EQ(DeviceNameBuild(&r, name, 0), 0u);
  r.DeviceHandle = nullptr;
  EXPECT_EQ(DeviceNameBuild(&r, name, 5), 0u);
  // Without a name the buffer must hold an empty string, not the "0123" left by the earlier call.
  EXPECT_EQ(name[0], 0);
}

// ---- USB and NVMe serial numbers, legacy names ---------------------------------------------

namespace {

// A USB device's I/O as a mass storage driver's handle carries it: the device descriptor and the
// serial number string, which GetStringDescriptor hands over in pool (the caller frees it).
struct UsbSerialDevice {
  EFI_USB_IO_PROTOCOL usbIo{};  // first
  emu::Machine *machine = nullptr;
  // Index 0 in a device descriptor means that there is no such string; any other value is the id
  // to ask for.
  uint8_t serialIndex = 3;
  std::u16string serial;
  // An error here makes the string request fail, while the device descriptor can still be read.
  EFI_STATUS answer = EFI_SUCCESS;
  static EFI_STATUS EFIAPI DeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
    auto *d = reinterpret_cast<UsbSerialDevice *>(This);
    *Descriptor = {};
    Descriptor->Length = sizeof(*Descriptor);
    Descriptor->DescriptorType = 1;
    Descriptor->StrSerialNumber = d->serialIndex;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI StringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangId, UINT8 StringId, CHAR16 **String) {
    auto *d = reinterpret_cast<UsbSerialDevice *>(This);
    if (EFI_ERROR(d->answer)) return d->answer;
    // Answers for US English and the advertised index alone, so a request with a wrong language or
    // id shows up as a missing serial.
    if (LangId != 0x0409 || StringId != d->serialIndex) return EFI_NOT_FOUND;
    void *p = nullptr;
    const size_t bytes = (d->serial.size() + 1) * sizeof(CHAR16);
    // Comes from the machine's pool, so a caller that forgets to free it raises the count of
    // outstanding allocations that the test compares.
    if (EFI_ERROR(d->machine->BootServices()->AllocatePool(EfiBootServicesData, bytes, &p))) return EFI_OUT_OF_RESOURCES;
    std::memcpy(p, d->serial.c_str(), bytes);
    *String = static_cast<CHAR16 *>(p);
    return EFI_SUCCESS;
  }
};

// An NVMe pass-through that completes Identify with the given status (a driver that answers
// EFI_SUCCESS whatever the controller said).
struct ErrorCompletingNvme {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL protocol{};  // first
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode{};
  // Not zero by default, which makes the command fail; a row that wants a good completion sets
  // NVME_STATUS_SUCCESS.
  uint16_t status = NVME_STATUS_INVALID_FIELD;
  static EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32,
                                    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT) {
    auto *d = reinterpret_cast<ErrorCompletingNvme *>(This);
    auto *data = static_cast<uint8_t *>(Packet->TransferBuffer);
    std::memset(data, 0, Packet->TransferLength);
    // In the identify data the serial number is the 20 bytes from offset 4. A clear text is put
    // there although the command fails, so a builder that did not look at the completion would
    // return it.
    std::memcpy(data + 4, "NOT-A-SERIAL        ", 20);
    *Packet->NvmeCompletion = {};
    // The status field of the completion starts at bit 17, above the command id and the phase bit.
    // A status of 0 leaves the dword zero, which means success.
    Packet->NvmeCompletion->DW3 = static_cast<uint32_t>(d->status) << 17;
    return EFI_SUCCESS;
  }
};

emu::DevicePath NvmeNode(uint32_t nsid) {
  uint8_t body[12] = {};
  // The first four bytes are the namespace id; the eight bytes of the EUI-64 after it stay zero.
  std::memcpy(body, &nsid, 4);
  return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, body, sizeof body);
}

const DevicePath kNvmeController = Dp({emu::DpPciRoot(0), emu::DpPci(0x1D, 0)});

// An NVMe disk behind the machine's NVMe controller driver, with `identify` as its identify data.
EFI_HANDLE NvmeDisk(DescriptionMachine &d, std::vector<uint8_t> identify) {
  emu::AddPciRootBridge(d.m);
  emu::PciDeviceConfig nvme;
  nvme.device = 0x1D;
  // Class 01, subclass 08, interface 02 is what an NVMe controller reports, and what its driver
  // looks for.
  nvme.baseClass = 0x01;
  nvme.subClass = 0x08;
  nvme.progIf = 0x02;
  emu::AddPciDevice(d.m, nvme);
  emu::DiskConfig cfg;
  cfg.image.assign(1 << 20, 0);
  cfg.path = Dp({kNvmeController, NvmeNode(1)});
  emu::DiskInfoConfig info;
  info.interfaceGuid = gEfiDiskInfoNvmeInterfaceGuid;
  info.identify = std::move(identify);
  cfg.diskInfo = info;
  // The fallback name: a row that gets "NVMe SSD" shows that the serial number was not used.
  cfg.controllerName = u"NVMe SSD";
  emu::DiskDevice *disk = emu::AddDisk(d.m, cfg);
  UINTN count = 0;
  EFI_HANDLE *roots = nullptr;
  d.m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &count, &roots);
  // Recursive here, unlike a connection that stops at the PCI functions, because the NVMe
  // controller driver must have started before the disk can be asked.
  for (UINTN i = 0; i < count; i++) d.m.BootServices()->ConnectController(roots[i], nullptr, nullptr, TRUE);
  d.m.BootServices()->FreePool(roots);
  return disk->handle;
}

std::vector<uint8_t> NvmeIdentify(const char serial[21]) {
  std::vector<uint8_t> data(4096, 0);
  // Copies 20 characters without the NUL, so the caller has to pad a shorter serial with blanks to
  // that length.
  std::memcpy(data.data() + 4, serial, 20);
  return data;
}

std::string NameOf(EFI_HANDLE handle, UINTN capacity = 1100) {
  BootOptionRecord r{};
  r.DeviceHandle = handle;
  r.BbsIndex = kBbsIndexNone;
  // The default capacity of 1100 is above the longest name expected here, so a cut in a result
  // comes from the builder and not from this buffer.
  std::vector<CHAR16> name(capacity);
  const UINTN n = DeviceNameBuild(&r, name.data(), capacity);
  return n == 0 ? "" : Narrow(name.data());
}

}  // namespace

TEST(DeviceNameBuild, UsbAndNvmeSerialNumbers) {
  const DevicePath stick = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});
  const DevicePath stickPartition = Dp({stick, emu::DpHardDrive(1, 2048, 4096, {})});
  struct Case {
    const char *name;
    std::function<EFI_HANDLE(DescriptionMachine &)> device;
    std::string deviceName;
  };
  // A stick (named "Stick" by its driver) whose partition is asked, with its USB I/O as `usb` says.
  const auto usbStick = [&](std::function<void(UsbSerialDevice &)> usb) {
    // Captures by value, because `usb` is a parameter that is gone by the time the row's function
    // is called.
    return [=](DescriptionMachine &d) {
      EFI_HANDLE disk = d.Disk(stick, false);
      d.Name(disk, u"Stick");
      auto *u = d.m.Make<UsbSerialDevice>();
      u->machine = &d.m;
      u->usbIo.UsbGetDeviceDescriptor = UsbSerialDevice::DeviceDescriptor;
      u->usbIo.UsbGetStringDescriptor = UsbSerialDevice::StringDescriptor;
      usb(*u);
      // The USB I/O goes on the whole stick's handle while the partition is returned, so the
      // builder has to find the device above the partition.
      d.m.Install(&disk, gEfiUsbIoProtocolGuid, &u->usbIo);
      return d.Disk(stickPartition, true);
    };
  };
  // The USB fallbacks differ in where they fail: no index, an empty string, or a request that ends
  // in an error. All lead to the controller name. The short NVMe transfer has 20 bytes, while the
  // serial ends at offset 24, so it must not be read at all.
  const std::vector<Case> cases = {
      {"USB serial number of the whole stick", usbStick([](UsbSerialDevice &u) { u.serial = u"4C530001230510112345"; }),
       "4C530001230510112345"},
      {"USB serial of 126 characters, blanks kept",
       usbStick([](UsbSerialDevice &u) { u.serial = std::u16string(125, u'Z') + u" "; }), std::string(125, 'Z') + " "},
      {"USB without a serial index: the controller name", usbStick([](UsbSerialDevice &u) { u.serialIndex = 0; }),
       "Stick"},
      {"USB serial string that is empty: the controller name", usbStick([](UsbSerialDevice &u) { u.serial = u""; }),
       "Stick"},
      {"USB serial string that cannot be read: the controller name",
       usbStick([](UsbSerialDevice &u) { u.answer = EFI_DEVICE_ERROR; }), "Stick"},
      {"NVMe serial with the blanks at its end removed",
       [](DescriptionMachine &d) { return NvmeDisk(d, NvmeIdentify("S5H7NS0N812345      ")); }, "S5H7NS0N812345"},
      {"NVMe short transfer (20 bytes of identify data): the controller name",
       [](DescriptionMachine &d) { return NvmeDisk(d, std::vector<uint8_t>(20, 'S')); }, "NVMe SSD"},
      {"NVMe error completion reported as success: no serial, no name",
       [](DescriptionMachine &d) {
         EFI_HANDLE controller = d.Device(kNvmeController);
         // Nobody names this controller or the namespace, so an unused serial leaves an empty
         // result instead of a fallback name.
         auto *p = d.m.Make<ErrorCompletingNvme>();
         p->protocol = {&p->mode, ErrorCompletingNvme::PassThru, nullptr, nullptr, nullptr};
         d.m.Install(&controller, gEfiNvmExpressPassThruProtocolGuid, &p->protocol);
         return d.Device(Dp({kNvmeController, NvmeNode(1)}));
       },
       ""},
      {"NVMe node not the last messaging node: not asked",
       [](DescriptionMachine &d) {
         EFI_HANDLE controller = d.Device(kNvmeController);
         auto *p = d.m.Make<ErrorCompletingNvme>();
         // The pass-through would succeed and return its text here, so the empty result proves
         // that the command was not sent. The USB node after the NVMe node makes the difference.
         p->status = NVME_STATUS_SUCCESS;
         p->protocol = {&p->mode, ErrorCompletingNvme::PassThru, nullptr, nullptr, nullptr};
         d.m.Install(&controller, gEfiNvmExpressPassThruProtocolGuid, &p->protocol);
         return d.Device(Dp({kNvmeController, NvmeNode(1), emu::DpUsb(1, 0)}));
       },
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DescriptionMachine d;
    EFI_HANDLE h = c.device(d);
    // Taken after the devices are set up, so a difference afterwards comes from building the name.
    const size_t live = d.m.Mem().Outstanding().size();
    EXPECT_EQ(NameOf(h), c.deviceName);
    EXPECT_EQ(d.m.Mem().Outstanding().size(), live) << "the name builders keep what they were handed";
  }
}

TEST(DeviceNameBuild, LegacyDevicesByPciIdsAndDescriptionStrings) {
  struct Case {
    const char *name;
    emu::BbsEntryConfig entry;
    std::string deviceName;
    // Can differ from the device name: with PCI ids the name is made from the numbers, while the
    // description still shows the firmware's string.
    std::string description;  // of a legacy record bound to the entry
  };
  const auto entry = [](uint16_t index, uint32_t device, std::optional<std::vector<uint8_t>> text,
                        std::optional<std::pair<uint16_t, uint16_t>> at = std::nullopt) {
    emu::BbsEntryConfig e;
    e.index = index;
    e.device = device;
    e.description = std::move(text);
    e.descriptionAt = at;
    return e;
  };
  // Placed at FFFF:FFE0, which is linear 0x10FFD0, the 32 bytes end at 0x10FFEF, the last address
  // that real mode can form.
  const std::vector<uint8_t> top(32, 'T');                    // runs up to FFFF:FFFF without a NUL
  std::vector<uint8_t> tooLong(2000, 'L');                    // longer than the work buffer
  tooLong.push_back(0);
  // "28228086;1" is device id 2822, vendor id 8086 and instance 1, because one earlier entry
  // refers to the same PCI function. Device 0x05 has no PCI function in this machine, so those
  // rows go on to the string. Blanks in front of it are kept, those at its end are removed.
  const std::vector<Case> cases = {
      {"the PCI ids of the entry's function and its instance", entry(1, 0x17, Ascii("SATA1")), "28228086;1", "SATA1"},
      {"no function there: the description string, blanks at its end removed", entry(0, 0x05, Ascii("  P0: WDC   ")),
       "  P0: WDC", "  P0: WDC"},
      {"an unterminated string stops at the end of real-mode memory", entry(0, 0x05, top, std::make_pair(0xFFFF, 0xFFE0)),
       std::string(32, 'T'), std::string(32, 'T')},
      {"a string longer than the work buffer is cut", entry(0, 0x05, tooLong), std::string(1023, 'L'),
       std::string(1023, 'L')},
      {"neither ids nor a string: no name", entry(0, 0x05, std::nullopt), "", "Hard Drive"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DescriptionMachine d;
    emu::AddPciRootBridge(d.m);
    emu::PciDeviceConfig sata;
    sata.device = 0x17;
    sata.vendorId = 0x8086;
    sata.deviceId = 0x2822;
    sata.baseClass = 0x01;
    sata.subClass = 0x06;
    emu::AddPciDevice(d.m, sata);
    UINTN count = 0;
    EFI_HANDLE *roots = nullptr;
    d.m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &count, &roots);
    // The PCI function must have its I/O handle before its ids can be read, so the bus is
    // connected before the name is built.
    for (UINTN i = 0; i < count; i++) d.m.BootServices()->ConnectController(roots[i], nullptr, nullptr, TRUE);
    d.m.BootServices()->FreePool(roots);
    emu::LegacyBiosConfig bios;
    // Also fills slot 0, so that the entry under test really lies at table index 1, where the
    // record points.
    if (c.entry.index == 1) bios.bbs.push_back(entry(0, c.entry.device, Ascii("SATA0")));  // instance 0 of the function
    bios.bbs.push_back(c.entry);
    emu::LegacyBiosModel *model = emu::AddLegacyBios(d.m, bios);
    // The mapping goes on for 16 bytes past the end of real-mode memory: text there is not read.
    auto *past = reinterpret_cast<uint8_t *>(emu::kLegacyMemoryTop + 1);
    // Filled with a visible letter, so a read past the end would lengthen the expected row of 'T'
    // instead of stopping at a zero by luck.
    std::memset(past, 'X', 0x110000 - (emu::kLegacyMemoryTop + 1));
    BootOptionRecord r{};
    r.BbsIndex = c.entry.index;
    r.BbsEntry = &model->table[c.entry.index];
    CHAR16 name[1100];
    const UINTN n = DeviceNameBuild(&r, name, 1100);
    EXPECT_EQ(n == 0 ? "" : Narrow(name), c.deviceName);
    // The description needs a record that owns its path and text, so it is built on a second
    // record with the same legacy entry and a BBS path. In the last row there is no string, and
    // the device type in that path supplies "Hard Drive".
    BootOptionRecord *legacy = BootOptionCreate();
    legacy->BbsIndex = r.BbsIndex;
    legacy->BbsEntry = r.BbsEntry;
    const DevicePath bbsPath = Dp({Bbs(BBS_TYPE_HARDDRIVE)});
    legacy->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(bbsPath.size(), bbsPath.data()));
    legacy->FilePathListLength = bbsPath.size();
    DescriptionBuild(legacy);
    EXPECT_EQ(Narrow(legacy->Description), c.description);
    BootOptionDelete(legacy);
    // The bytes lie at a fixed address, so they are set back to zero for whatever uses that memory
    // next.
    std::memset(past, 0, 0x110000 - (emu::kLegacyMemoryTop + 1));
  }
}

TEST(ControllerNameGet, AsksEnUsThenEnThenTheOlderProtocolInEng) {
  struct Case {
    const char *name;
    emu::ComponentNameSettings settings;
    std::string controllerName;
  };
  // The two protocols write their languages differently: Component Name 2 separates tags with
  // semicolons, as in "fr-FR;en", while the older one joins three-letter codes, so "fraeng" means
  // fra and eng.
  const auto settings = [](bool name2, const char *name2Languages, bool name, const char *nameLanguages) {
    emu::ComponentNameSettings s;
    s.name2 = name2;
    s.name2Languages = name2Languages;
    s.name = name;
    s.nameLanguages = nameLanguages;
    return s;
  };
  // Rows two and three need the second and third question. "fr-FR;de" has neither en-US nor en,
  // and with no older protocol beside it the result is no name at all.
  const std::vector<Case> cases = {
      {"Component Name 2 in en-US", settings(true, "en-US", false, "eng"), "WDC WD2500"},
      {"Component Name 2 in en only", settings(true, "fr-FR;en", false, "eng"), "WDC WD2500"},
      {"Component Name in eng only", settings(false, "en-US", true, "fraeng"), "WDC WD2500"},
      {"Component Name 2 in other languages, and no older protocol", settings(true, "fr-FR;de", false, "eng"), ""},
      {"the older protocol without eng", settings(false, "en-US", true, "fra"), ""},
      {"no component name protocols", settings(false, "en-US", false, "eng"), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DescriptionMachine d;
    // Set before the controller and the disk are added, so that their drivers come up with the
    // protocols and languages of the row.
    emu::ComponentNamePolicy(d.m) = c.settings;
    emu::AddPciRootBridge(d.m);
    emu::PciDeviceConfig ahci;
    ahci.device = 0x17;
    ahci.baseClass = 0x01;
    ahci.subClass = 0x06;
    ahci.progIf = 0x01;
    emu::AddPciDevice(d.m, ahci);
    emu::DiskConfig cfg;
    cfg.image.assign(1 << 20, 0);
    cfg.path = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
    cfg.controllerName = u"WDC WD2500";
    emu::DiskDevice *disk = emu::AddDisk(d.m, cfg);
    UINTN count = 0;
    EFI_HANDLE *roots = nullptr;
    d.m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &count, &roots);
    for (UINTN i = 0; i < count; i++) d.m.BootServices()->ConnectController(roots[i], nullptr, nullptr, TRUE);
    d.m.BootServices()->FreePool(roots);
    // The returned name is read in place and not freed here, unlike the pool copy that
    // BestLanguage gives; no name is a null pointer.
    const CHAR16 *name = ControllerNameGet(disk->handle);
    EXPECT_EQ(name == nullptr ? "" : Narrow(name), c.controllerName);
  }
}

// OS loader options on EFI system partitions made with sgdisk, mkfs.fat and mcopy (which loaders
// give options and how they are described, fixed and removable volumes, existing options that
// name the same loader), the short-form comparison, the recognised loader options and the
// removal of built-in shell options under Secure Boot.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot_select/context/boot_option_list.h"
#include "boot_select/boot_options/driver_strings.h"
#include "boot_select/boot_options/loader_options.h"
#include "boot_select/engine/engine_steps.h"
#include "boot_select/options/launch.h"
#include "emulator/storage/storage.h"
#include "engine_fixture.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "option_fixture.h"
#include "support/disk_images.h"
#include "support/efiboot_options.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using enginetest::EngineMachine;

// The volume tests attach the partitioned image here as a disk that is not removable.
const DevicePath kFixedDisk = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
const DevicePath kFixedWholeFat = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(1, 0xFFFF, 0)});
const DevicePath kUsbStick = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(2, 0)});

// Each file holds just the two bytes "MZ", so the options expected from these volumes rest on the
// names found and not on a loadable image.
disk_images::FatSpec Files(const std::vector<std::string> &paths, const std::vector<std::string> &dirs = {}) {
  disk_images::FatSpec fat;
  fat.dirs = dirs;
  for (const std::string &p : paths) fat.files.push_back({p, {'M', 'Z'}});
  return fat;
}

// One partition per volume layout; the partition number names the case.
struct VolumeCase {
  const char *name;
  disk_images::FatSpec fat;
  // Descriptions and file names of the options the volume gets, in order.
  std::vector<std::pair<std::u16string, std::u16string>> options;
};

// The position in this list fixes the partition number: entry i becomes partition i + 1 on the
// disk. Other tests count on partition 1 being the Windows volume and partition 3 the ubuntu one,
// so new cases belong at the end.
const std::vector<VolumeCase> &VolumeCases() {
  // The cases set several rules against each other. Two loaders can each give an option, as for
  // Redhat, or the shim can displace grub, as for ubuntu. The removable-media default loader
  // counts when nothing else was found. The option carries the firmware's own spelling of the
  // path, whatever the letter case on disk.
  static const std::vector<VolumeCase> cases = {
      {"Windows", Files({"EFI/Microsoft/Boot/bootmgfw.efi"}),
       {{u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}}},
      {"Redhat elilo and grub: both", Files({"EFI/Redhat/elilo.efi", "EFI/Redhat/grub.efi"}),
       {{u"RedHat Boot Manager", u"\\EFI\\Redhat\\elilo.efi"}, {u"RedHat Boot Manager", u"\\EFI\\Redhat\\grub.efi"}}},
      {"ubuntu shim and grub: the shim only", Files({"EFI/ubuntu/shimx64.efi", "EFI/ubuntu/grubx64.efi"}),
       {{u"ubuntu", u"\\EFI\\ubuntu\\shimx64.efi"}}},
      {"opensuse grub without its shim", Files({"EFI/opensuse/grubx64.efi"}),
       {{u"openSUSE", u"\\EFI\\opensuse\\grubx64.efi"}}},
      {"removable-media default loader alone", Files({"EFI/BOOT/BOOTX64.EFI"}),
       {{u"UEFI OS", u"\\EFI\\BOOT\\BOOTX64.EFI"}}},
      {"Windows and the default loader: Windows only", Files({"EFI/Microsoft/Boot/bootmgfw.efi", "EFI/BOOT/BOOTX64.EFI"}),
       {{u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}}},
      {"other letter case on disk", Files({"efi/MICROSOFT/boot/BootMgFw.EFI", "efi/Debian/SHIMX64.EFI"}),
       {{u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}, {u"debian", u"\\EFI\\debian\\shimx64.efi"}}},
      {"a directory named like a loader", Files({}, {"EFI", "EFI/Microsoft", "EFI/Microsoft/Boot", "EFI/Microsoft/Boot/bootmgfw.efi"}),
       {}},
      {"no loader", Files({"EFI/tools/memtest.efi"}), {}},
  };
  return cases;
}

// The partitions follow the order of VolumeCases, and one without a file system comes last. Nine
// volumes and that one take 10 MiB of the 16 MiB disk, which leaves room for the partition tables
// and a few more cases.
std::string EspDisk() {
  std::vector<disk_images::GptPartitionSpec> parts;
  for (const VolumeCase &c : VolumeCases()) {
    disk_images::GptPartitionSpec p;
    p.sizeBytes = 1ull << 20;
    // The sgdisk type code for an EFI system partition.
    p.typeCode = "EF00";
    p.name = c.name;
    p.fat = c.fat;
    parts.push_back(p);
  }
  disk_images::GptPartitionSpec linux;  // no file system
  linux.sizeBytes = 1ull << 20;
  parts.push_back(linux);
  return disk_images::CachedGptDisk(16ull << 20, parts, "3C2B1A09-8F7E-4D6C-9B5A-1F2E3D4C5B6A");
}

// The FAT file system fills the whole disk, with no partition table around it. It holds loaders
// that do give an option on a partition, so the missing partition is what the test turns on.
std::string WindowsWholeFat() {
  return disk_images::CachedFatImage(disk_images::kFat12Bytes, Files({"EFI/Microsoft/Boot/bootmgfw.efi", "EFI/BOOT/BOOTX64.EFI"}));
}

// Starts each test with empty boot lists on a bound machine. The destructor body runs before the
// base class is torn down, so the records are freed while the machine still exists.
struct LoaderMachine : EngineMachine {
  LoaderMachine() {
    Bind();
    BootListsEmpty();
  }
  ~LoaderMachine() { BootOptionListFreeAll(); }
  emu::DiskDevice *Disk(const std::string &image, const DevicePath &path, bool removable) {
    emu::DiskConfig cfg;
    cfg.imagePath = image;
    cfg.path = path;
    cfg.removable = removable;
    emu::DiskDevice *d = emu::AddDisk(m, cfg);
    // The recursive connect lets the drivers also bind to the partitions they create. Without it
    // there would be no file systems to search for loaders.
    EXPECT_EQ(m.BootServices()->ConnectController(d->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    return d;
  }
};

// Makes no check of its own: the caller must know that the list starts with a hard drive node.
const HARDDRIVE_DEVICE_PATH *HardDriveOf(const BootOptionRecord *r) {
  return reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(r->FilePathList);
}

// Looks at the second node, so it fits short-form paths, where the file node directly follows the
// hard drive node. Anything else gives a text that no expected file name equals.
std::u16string FileOf(const BootOptionRecord *r) {
  const EFI_DEVICE_PATH_PROTOCOL *file = DevPathNextNode(r->FilePathList);
  if (DevPathNodeType(file) != MEDIA_DEVICE_PATH || DevPathNodeSubType(file) != MEDIA_FILEPATH_DP) return u"<no file node>";
  std::u16string s;
  const UINT8 *b = reinterpret_cast<const UINT8 *>(file) + 4;
  // The name starts behind the 4-byte header and is put together byte by byte, as nodes in a
  // device path have no guaranteed alignment. The loop stops at the end of the node even if the
  // name has no NUL, and skips an odd last byte.
  for (size_t i = 0; i + 1 < DevPathNodeLength(file) - 4; i += 2) {
    const char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    if (c == 0) break;
    s += c;
  }
  return s;
}

// Cuts each UTF-16 unit to one byte. That is enough for the ASCII names used here and makes failed
// comparisons readable.
std::string Narrow(const std::u16string &s) { return std::string(s.begin(), s.end()); }

// Options of the list per partition number, as (description, file).
std::map<uint32_t, std::vector<std::pair<std::u16string, std::u16string>>> OptionsByPartition() {
  std::map<uint32_t, std::vector<std::pair<std::u16string, std::u16string>>> out;
  for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next) {
    // HardDriveOf and FileOf rely on this check, so options that do not start with a hard drive
    // node are left out. Within a partition the options keep the order of the list.
    if (DevPathNodeType(r->FilePathList) != MEDIA_DEVICE_PATH || DevPathNodeSubType(r->FilePathList) != MEDIA_HARDDRIVE_DP)
      continue;
    out[HardDriveOf(r)->PartitionNumber].push_back({r->Description, FileOf(r)});
  }
  return out;
}

DevicePath PathOf(const BootOptionRecord *r) {
  const auto *b = reinterpret_cast<const uint8_t *>(r->FilePathList);
  return DevicePath(b, b + r->FilePathListLength);
}

// A record as another writer leaves it in the list (owns pool copies of what it is given).
BootOptionRecord *AddRecord(const std::u16string &description, const DevicePath &path, uint32_t attributes, bool tagged) {
  // The new record is already part of the boot option list, so nothing has to link it. The
  // description and path are pool copies because the record's own pointers are freed with it.
  BootOptionRecord *r = BootOptionCreate();
  r->Attributes = attributes;
  // The size includes the NUL, and each character takes two bytes.
  r->Description = static_cast<CHAR16 *>(PoolAllocCopy((description.size() + 1) * 2, description.c_str()));
  r->FilePathList = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(path.size(), path.data()));
  r->FilePathListLength = path.size();
  r->FwTagged = tagged ? 1 : 0;
  // Any number other than 0xFFFF marks the record as already stored, which sets it apart from the
  // options that the steps create.
  r->OptionNumber = 0x0007;
  return r;
}

}  // namespace

TEST(OsLoaderOptions, EachFixedVolumeGetsTheOptionsOfItsLoaders) {
  LoaderMachine lm;
  lm.Disk(EspDisk(), kFixedDisk, false);
  OsLoaderOptionsStep();

  const auto got = OptionsByPartition();
  const auto &cases = VolumeCases();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // Partition numbers start at 1. A partition missing from the map has no options, which is the
    // expected result for the last two cases.
    const auto it = got.find(static_cast<uint32_t>(i + 1));
    const auto options = it == got.end() ? decltype(cases[i].options){} : it->second;
    // Stops the test on a different count, because the loop below indexes both lists with the same
    // k.
    ASSERT_EQ(options.size(), cases[i].options.size());
    for (size_t k = 0; k < options.size(); k++) {
      EXPECT_EQ(Narrow(options[k].first), Narrow(cases[i].options[k].first));
      EXPECT_EQ(Narrow(options[k].second), Narrow(cases[i].options[k].second));
    }
  }
  // Every option is firmware-maintained and named by its short form alone: the partition's
  // hard drive node (GPT signature) and the loader file.
  size_t n = 0;
  for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next, n++) {
    EXPECT_TRUE(r->FwTagged);
    EXPECT_EQ(r->Attributes, LOAD_OPTION_ACTIVE);
    // The step gives no option number yet: 0xFFFF means that the option is not numbered.
    EXPECT_EQ(r->OptionNumber, 0xFFFF);
    EXPECT_EQ(r->DeviceHandle, nullptr);
    EXPECT_EQ(DevPathNodeLength(r->FilePathList), sizeof(HARDDRIVE_DEVICE_PATH));
    EXPECT_EQ(HardDriveOf(r)->SignatureType, SIGNATURE_TYPE_GUID);
    // The list length equals the size of the first path, so there is no second path behind it.
    EXPECT_EQ(r->FilePathListLength, DevPathSize(r->FilePathList));
    // The third node must be the end: a hard drive node, a file node and nothing more.
    EXPECT_TRUE(DevPathIsEnd(DevPathNextNode(DevPathNextNode(r->FilePathList))));
  }
  // The walk along the links and the stored count have to agree.
  EXPECT_EQ(n, BootOptions()->Count);
  // Every root and file that was opened was closed again.
  EXPECT_EQ(emu::FindStorageDrivers(lm.m)->OpenFileCount(), 0u);
}

TEST(OsLoaderOptions, RemovableAndUnpartitionedVolumesGetNone) {
  LoaderMachine lm;
  lm.Disk(WindowsWholeFat(), kFixedWholeFat, false);  // no hard drive node: no short form
  // The same image gives options when attached as a fixed disk in the test above, so the loaders
  // are present and the volume is passed over for its medium.
  lm.Disk(EspDisk(), kUsbStick, true);                // removable media
  OsLoaderOptionsStep();
  EXPECT_EQ(BootOptions()->Count, 0u);
}

TEST(OsLoaderOptions, NoFileSystemsNoOptions) {
  LoaderMachine lm;
  // No disk is attached, so the search for file systems comes back empty and the step has to
  // accept that as a normal result.
  OsLoaderOptionsStep();
  EXPECT_EQ(BootOptions()->Count, 0u);
}

// An existing option with the same short form stops a new one, with one exception: a hidden option
// that is not firmware-tagged does not count. The firmware then adds its own option beside it and
// leaves the other in place.
TEST(OsLoaderOptions, AnExistingOptionForTheSameLoaderIsKeptUnlessHiddenAndForeign) {
  struct Case {
    const char *name;
    uint32_t attributes;
    bool tagged;
    bool newOption;  // a firmware option for partition 1 is made beside the existing one
  };
  const Case cases[] = {
      {"visible option written by the OS", LOAD_OPTION_ACTIVE, false, false},
      {"hidden option written by the OS", LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, false, true},
      {"hidden firmware option", LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, true, false},
  };
  // The short form the firmware makes for partition 1, then the path the OS tools write for the
  // same partition with the loader's name in capitals (libefiboot, as efibootmgr makes it).
  DevicePath firmwarePath;
  {
    // The inner block frees this machine and its records before the cases build their own. PathOf
    // returns a copy, so the path outlives them.
    LoaderMachine lm;
    lm.Disk(EspDisk(), kFixedDisk, false);
    OsLoaderOptionsStep();
    ASSERT_NE(BootOptions()->First, nullptr);
    firmwarePath = PathOf(BootOptions()->First);
  }
  HARDDRIVE_DEVICE_PATH hd;
  // Copied into a local structure, as the bytes in the vector have no guaranteed alignment for it.
  std::memcpy(&hd, firmwarePath.data(), sizeof hd);
  efiboot_options::HardDriveFile where;
  where.partition = hd.PartitionNumber;
  where.startLba = hd.PartitionStart;
  where.sizeLba = hd.PartitionSize;
  where.signature.assign(hd.Signature, hd.Signature + 16);
  where.file = "\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI";
  // It has the same partition number, extent and signature as the firmware's path and differs in
  // the letter case of the file name. A bytewise comparison would take it for another loader.
  const DevicePath osPath = efiboot_options::ShortFormPath(where);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoaderMachine lm;
    lm.Disk(EspDisk(), kFixedDisk, false);
    // Added before the step runs, as the step compares the loaders it finds with the options
    // already in the list.
    BootOptionRecord *existing = AddRecord(u"Windows Boot Manager", osPath, c.attributes, c.tagged);
    OsLoaderOptionsStep();
    size_t windows = 0;
    // The existing option is skipped, so the count covers just what the step made for partition 1.
    // Reading the partition number is valid for each record here, as they all start with a hard
    // drive node.
    for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next)
      if (r != existing && HardDriveOf(r)->PartitionNumber == 1) windows++;
    EXPECT_EQ(windows, c.newOption ? 1u : 0u);
    // The existing record stays at the head of the list, and new options come behind it.
    EXPECT_EQ(BootOptions()->First, existing);
    // Other partitions are not affected.
    EXPECT_EQ(OptionsByPartition()[3].size(), 1u);
  }
}

namespace {

// Builds a single node with no end node behind it, to be combined through Dp. The signature is one
// byte repeated 16 times, so two calls with other bytes give different partitions.
DevicePath HardDriveNode(uint32_t partition, uint8_t signatureByte, uint16_t length = sizeof(HARDDRIVE_DEVICE_PATH)) {
  HARDDRIVE_DEVICE_PATH hd{};
  hd.Header.Type = MEDIA_DEVICE_PATH;
  hd.Header.SubType = MEDIA_HARDDRIVE_DP;
  hd.PartitionNumber = partition;
  hd.PartitionStart = 2048;
  hd.PartitionSize = 4096;
  std::memset(hd.Signature, signatureByte, sizeof hd.Signature);
  hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  hd.SignatureType = SIGNATURE_TYPE_GUID;
  DevicePath node(reinterpret_cast<uint8_t *>(&hd), reinterpret_cast<uint8_t *>(&hd) + sizeof hd);
  // Cuts or zero-pads the node and then writes the new length into its header, so that the node
  // stays well formed. A length of 8 leaves the 4-byte header and the partition number, without
  // extent or signature.
  node.resize(length, 0);
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  return node;
}

const DevicePath kPrefix = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});

}  // namespace

// Two paths are equal when the partition matches and the whole file name matches apart from letter
// case. Nodes before the hard drive node are ignored, so a full path can equal its short form.
TEST(ShortFormEqual, ComparesPartitionAndFileWithoutLetterCase) {
  const DevicePath loader = Dp({HardDriveNode(1, 0xA5), emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")});
  struct Case {
    const char *name;
    DevicePath a, b;
    bool equal;
  };
  // The ".bak" name is tried on both sides, because a comparison bounded by one length would
  // accept a mere prefix. In "x[y]" and "X{Y}" the letters differ in case alone. The brackets also
  // lie 0x20 apart, just like upper and lower case, so folding by that bit without a range check
  // would make them equal.
  const std::vector<Case> cases = {
      {"identical", loader, loader, true},
      {"file name in capitals", loader, Dp({HardDriveNode(1, 0xA5), emu::DpFile(u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI")}), true},
      {"full path before the hard drive node", Dp({kPrefix, loader}), loader, true},
      {"other partition number", loader, Dp({HardDriveNode(2, 0xA5), emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")}), false},
      {"other signature", loader, Dp({HardDriveNode(1, 0x5A), emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")}), false},
      {"other file", loader, Dp({HardDriveNode(1, 0xA5), emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgr.efi")}), false},
      {"a longer than b: a prefix of the file name is not the file",
       Dp({HardDriveNode(1, 0xA5), emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi.bak")}), loader, false},
      {"a shorter than b", loader, Dp({HardDriveNode(1, 0xA5), emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi.bak")}), false},
      {"a hard drive node alone", Dp({HardDriveNode(1, 0xA5)}), loader, false},
      {"no hard drive node", Dp({emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")}), loader, false},
      {"short hard drive node in a",
       Dp({HardDriveNode(1, 0xA5, 8), emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")}), loader, false},
      {"short hard drive node in b", loader,
       Dp({HardDriveNode(1, 0xA5, 8), emu::DpFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")}), false},
      {"non-letters are not folded", Dp({HardDriveNode(1, 0xA5), emu::DpFile(u"\\EFI\\x[y]")}),
       Dp({HardDriveNode(1, 0xA5), emu::DpFile(u"\\EFI\\X{Y}")}), false},
      {"hard drive node after the first end node does not count",
       Dp({emu::DpPciRoot(0)}), loader, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortFormEqual(emu::DpPtr(c.a), emu::DpPtr(c.b)) != FALSE, c.equal);
  }
  // A null path on either side is unequal and must not be read.
  EXPECT_FALSE(ShortFormEqual(nullptr, emu::DpPtr(loader)));
  EXPECT_FALSE(ShortFormEqual(emu::DpPtr(loader), nullptr));
}

TEST(IsRecognisedLoaderOption, KnownDescriptionAndAShortFormFirstElement) {
  EngineMachine em;
  em.Bind();
  BootListsEmpty();
  const DevicePath shortForm = Dp({HardDriveNode(1, 0xA5), emu::DpFile(u"\\EFI\\x.efi")});
  const DevicePath fullPath = Dp({kPrefix, shortForm});
  const DevicePath noFile = Dp({kPrefix, HardDriveNode(1, 0xA5)});
  const DevicePath noDrive = Dp({kPrefix, emu::DpFile(u"\\EFI\\x.efi")});
  // The first element ends after the hard drive node, and the file node follows in a second path
  // behind that end node. A search that ran on past the end node would wrongly find both.
  DevicePath secondElementHasFile = noFile;
  const DevicePath file = Dp({emu::DpFile(u"\\EFI\\x.efi")});
  secondElementHasFile.insert(secondElementHasFile.end(), file.begin(), file.end());
  struct Case {
    std::u16string description;
    DevicePath path;
    bool recognised;
  };
  // The description must match in full and in letter case: a trailing space, a shortened name and
  // lower case are each refused. A known description is not enough either, as the first path needs
  // both the hard drive node and the file node.
  const std::vector<Case> cases = {
      {u"Windows Boot Manager", shortForm, true},
      {u"UEFI OS", fullPath, true},
      {u"sles12-secureboot", shortForm, true},
      {u"openSUSE", shortForm, true},
      {u"CentOS", shortForm, true},
      {u"Windows Boot Manager ", shortForm, false},
      {u"Windows Boot", shortForm, false},
      {u"windows boot manager", shortForm, false},
      {u"Windows Boot Manager", noFile, false},
      {u"Windows Boot Manager", noDrive, false},
      {u"Windows Boot Manager", secondElementHasFile, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Narrow(c.description) + " " + emu::DpText(c.path));
    BootOptionRecord *r = AddRecord(c.description, c.path, LOAD_OPTION_ACTIVE, true);
    EXPECT_EQ(IsRecognisedLoaderOption(r) != FALSE, c.recognised);
    // Removes the record again, so each case runs with a single option in the list.
    BootOptionDelete(r);
  }
  // Records without a description or a path are not loader options.
  BootOptionRecord *r = AddRecord(u"Windows Boot Manager", shortForm, LOAD_OPTION_ACTIVE, true);
  PoolFree(r->Description);
  // The pointer is cleared after the pool copy is freed. Otherwise the final BootOptionListFreeAll
  // would meet a pointer to memory already released.
  r->Description = nullptr;
  EXPECT_FALSE(IsRecognisedLoaderOption(r));
  // Gives the record a known description again, so that the missing path alone decides the next
  // check. The size of the literal includes its NUL.
  r->Description = static_cast<CHAR16 *>(PoolAllocCopy(sizeof(u"UEFI OS"), u"UEFI OS"));
  PoolFree(r->FilePathList);
  r->FilePathList = nullptr;
  r->FilePathListLength = 0;
  EXPECT_FALSE(IsRecognisedLoaderOption(r));
  BootOptionListFreeAll();
}

// Shell options are told by their path: either the built-in image device alone or that device
// followed by the shell's file. The two removed records differ in description and firmware tag as
// well, and the record for another file on the same device stays.
TEST(BuiltinShellSecureBoot, EveryShellOptionGoesUnderSecureBootOnly) {
  const DevicePath device = emu::DpCopy(BuiltinImageDevicePath());
  const DevicePath shell = Dp({device, emu::DpFvFile(gBuiltinShellFileGuid)});
  const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  const DevicePath otherImage = Dp({device, emu::DpFvFile(other)});
  for (uint8_t secureBoot : {0, 1}) {
    SCOPED_TRACE(secureBoot);
    EngineMachine em;
    // Set before the steps run, because the Secure Boot state is read once on first use and then
    // kept.
    optiontest::SetGlobal(em.m, u"SecureBoot", {secureBoot}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    em.Bind();
    BootListsEmpty();
    BootOptionRecord *a = AddRecord(u"UEFI: Built-in EFI Shell", shell, LOAD_OPTION_ACTIVE, true);
    BootOptionRecord *keep = AddRecord(u"Other built-in image", otherImage, LOAD_OPTION_ACTIVE, true);
    BootOptionRecord *b = AddRecord(u"Shell", device, LOAD_OPTION_ACTIVE, false);
    // The numbers tie the two records to the variables "Boot0001" and "Boot0002" created below,
    // while the kept record has the number 7 and no variable.
    a->OptionNumber = 1;
    b->OptionNumber = 2;
    for (uint16_t n : {1, 2}) {
      CHAR16 name[] = u"Boot0000";
      // Replaces the last digit of "Boot0000", which works for numbers up to 9.
      name[7] = static_cast<CHAR16>(u'0' + n);
      em.m.SetVariable(name, gEfiGlobalVariableGuid, optiontest::kNvBsRt, {1, 0, 0, 0});
    }
    BuiltinShellSecureBootStep();
    EXPECT_EQ(BootOptions()->Count, secureBoot ? 1u : 3u);
    // The kept record is the second of three, so it becomes the last one only when the record
    // behind it is removed.
    EXPECT_EQ(BootOptions()->Last == keep, secureBoot == 1);
    // Removing an option under Secure Boot also deletes its variable. If the variable stayed, the
    // option could be read back from it later.
    EXPECT_EQ(em.m.GetVariable(u"Boot0001", gEfiGlobalVariableGuid).has_value(), secureBoot == 0);
    EXPECT_EQ(em.m.GetVariable(u"Boot0002", gEfiGlobalVariableGuid).has_value(), secureBoot == 0);
    BootOptionListFreeAll();
  }
}

// Runs all 2 * 2 * 3 = 12 combinations of shell image, Secure Boot and stored options. A new
// option appears in exactly one of them: image present, Secure Boot off, nothing stored.
TEST(BuiltinShellOption, MadeOnceWhenTheShellIsThereAndSecureBootIsOff) {
  const DevicePath device = emu::DpCopy(BuiltinImageDevicePath());
  const DevicePath shell = Dp({device, emu::DpFvFile(gBuiltinShellFileGuid)});
  for (bool inVolume : {false, true}) {
    for (uint8_t secureBoot : {0, 1}) {
      for (size_t stored : {0, 1, 2}) {
        SCOPED_TRACE(std::string(inVolume ? "shell in a volume" : "no shell") + ", SecureBoot " +
                     std::to_string(secureBoot) + ", stored shell options " + std::to_string(stored));
        EngineMachine em;
        optiontest::SetGlobal(em.m, u"SecureBoot", {secureBoot}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
        em.Bind();
        std::vector<uint8_t> strings = disk_images::ReadFileBytes(std::string(HOST_DRIVER_DIR) + "/BootSelectDriver.hpk");
        // The protocol gets the raw pointer into strings, so the vector must stay in scope while
        // the steps below use it. The list is installed before StringPackageRegister runs.
        em.m.Install(&em.image, gEfiHiiPackageListProtocolGuid, strings.data());
        StringPackageRegister(BootStringPackageSlot());
        BootListsEmpty();
        emu::FvDescription fv;
        emu::FvFile file;
        // Without the shell the volume still holds an application under another name. The result
        // then depends on the file name and not on an empty volume.
        file.name = inVolume ? gBuiltinShellFileGuid : EFI_GUID{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
        file.type = EFI_FV_FILETYPE_APPLICATION;
        file.sections.push_back(emu::FvSection::Pe32({'M', 'Z', 0, 0}));
        fv.files.push_back(file);
        emu::AddFirmwareVolume(em.m, fv);
        em.m.RunOnFirmwareStack([] {
          EndOfDxeStep();
          BuiltinLoadFileStep();
        });
        // Stored options get the numbers 1 and 2. That keeps them apart from an option made by the
        // step, which has 0xFFFF.
        for (size_t i = 0; i < stored; i++) {
          BootOptionRecord *r = AddRecord(u"UEFI: Built-in EFI Shell", shell, LOAD_OPTION_ACTIVE, true);
          r->OptionNumber = static_cast<uint16_t>(i + 1);
        }
        // The creating step runs before the removing one, so under Secure Boot the check covers
        // their joint result: nothing new and nothing stored remains.
        BuiltinShellOptionStep();
        BuiltinShellSecureBootStep();

        size_t shells = 0;
        const BootOptionRecord *made = nullptr;
        for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next) {
          if (!IsBuiltinShellOption(r)) continue;
          shells++;
          if (r->OptionNumber == 0xFFFF) made = r;
        }
        // Under Secure Boot no shell option is made or kept; otherwise the stored ones stay and
        // one is made only when there is none and the image is there.
        const size_t want = secureBoot ? 0 : stored != 0 ? stored : inVolume ? 1 : 0;
        EXPECT_EQ(shells, want);
        EXPECT_EQ(made != nullptr, secureBoot == 0 && stored == 0 && inVolume);
        if (made != nullptr) {
          EXPECT_EQ(Narrow(made->Description), "UEFI: Built-in EFI Shell");
          EXPECT_TRUE(made->FwTagged);
          EXPECT_EQ(made->DeviceHandle, nullptr);
          // The new option names the built-in image device alone, without a file node.
          // IsBuiltinShellOption has accepted this form in the loop above, so a later run finds
          // the option and makes no second one.
          EXPECT_EQ(PathOf(made), device);
        }
        BootOptionListFreeAll();
      }
    }
  }
}

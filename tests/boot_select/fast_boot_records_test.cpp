// The records of the last boot: the path classification, the recorder at ready-to-boot on disks
// made with sgdisk, mkfs.fat and mcopy and options made with libefiboot (short forms expanded,
// the removable-media file appended only when it opens, paths that give no record), the rewrite
// of an existing record, and the invalidation.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_select/fast_boot/records.h"
#include "emulator/platform/legacy_bios.h"
#include "emulator/storage/storage.h"
#include "fast_boot_fixture.h"
#include "support/disk_images.h"
#include "support/efiboot_options.h"
#include "support/host_entry_image.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using fastboottest::FastBootMachine;
using fastboottest::kNvBsRt;
using fastboottest::LastBoot;

// GptImage gives this GUID to the partition and ShortForm puts the same one into the option, so
// both must change together or the short path matches no partition.
const char *const kEspGuid = "7A3C39D2-1E6A-4F43-9C5E-7A1D2B3C4D61";
const DevicePath kUsbDisk = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});
const DevicePath kSataDisk = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});

// The payload leaves out the 4-byte node header, so 33 gives a MAC address node of 37 bytes. Its
// bytes are filler, as the cases here turn on type and subtype alone.
DevicePath Node(uint8_t type, uint8_t subType, size_t payload) {
  std::vector<uint8_t> bytes(payload, 0x11);
  return emu::DpNode(type, subType, bytes.data(), bytes.size());
}

// ---- Classification ----------------------------------------------------------------------------

TEST(FastBootRecords, ClassifyPathByItsFirstDecisiveNode) {
  const DevicePath hd = emu::DpHardDrive(1, 2048, 4096, EFI_GUID{});
  struct Case {
    const char *name;
    DevicePath path;
    size_t size;  // 0: the whole path
    bool eligible, usb, hardDriveFile;
  } cases[] = {
      {"end only", Dp({}), 0, true, false, false},
      {"PCI and SATA to the end", kSataDisk, 0, true, false, false},
      {"hard drive alone", Dp({hd}), 0, true, false, false},
      {"hard drive then file", Dp({hd, emu::DpFile(u"\\a.efi")}), 0, true, false, true},
      {"USB then hard drive", Dp({kUsbDisk, hd}), 0, true, true, false},
      {"BBS", Dp({Node(BBS_DEVICE_PATH, BBS_BBS_DP, 4)}), 0, false, false, false},
      {"USB then MAC address", Dp({kUsbDisk, Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 33)}), 0, false, true, false},
      {"CD-ROM", Dp({kSataDisk, Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 20)}), 0, false, false, false},
      {"hard drive decides before a later CD-ROM",
       Dp({hd, Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 20)}), 0, true, false, false},
      {"cut before its end node", kSataDisk, kSataDisk.size() - 4, false, false, false},
      {"node running past the size", kSataDisk, 10, false, false, false},
  };
  // The two cut cases rest on node sizes. Taking 4 bytes off the SATA path removes exactly its end
  // node, and a size of 10 ends inside the first node, which is a 12-byte ACPI node.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BOOLEAN usb = FALSE, hdf = FALSE;
    EXPECT_EQ(ClassifyFastBootPath(emu::DpPtr(c.path), c.size ? c.size : c.path.size(), &usb, &hdf) == TRUE,
              c.eligible);
    // The USB flag is independent of the verdict: USB followed by a MAC address is refused, yet
    // the flag must still be set by the node already passed.
    EXPECT_EQ(usb == TRUE, c.usb);
    EXPECT_EQ(hdf == TRUE, c.hardDriveFile);
  }
  // The USB node claims a length of 2, less than its own header. A walk that stepped over the 4
  // header bytes anyway would land on the valid end node and accept the path, so the length itself
  // has to be rejected. The null outputs must be tolerated too.
  DevicePath shortNode = {MESSAGING_DEVICE_PATH, MSG_USB_DP, 2, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_FALSE(ClassifyFastBootPath(emu::DpPtr(shortNode), shortNode.size(), nullptr, nullptr));
  EXPECT_FALSE(ClassifyFastBootPath(nullptr, 100, nullptr, nullptr));
}

// The index of the smallest BootPriority is expected, and an equal later one does not replace it:
// {4, 2, 2, 9} gives 1. Index 0 can also mean that no priority was usable, so a caller still has
// to look at the entry it gets.
TEST(FastBootRecords, BbsChoiceAndDescriptionChecksum) {
  BBS_TABLE table[4] = {};
  struct Case {
    const char *name;
    uint16_t priorities[4];
    size_t count;
    size_t chosen;
  } cases[] = {
      {"lowest wins", {5, 2, 7, 3}, 4, 1},
      {"first of a tie", {4, 2, 2, 9}, 4, 1},
      {"0xFFFC and above never win", {0xFFFC, 0xFFFD, 6, 0xFFFF}, 4, 2},
      {"none usable: entry 0", {0xFFFC, 0xFFFF, 0xFFFE, 0xFFFD}, 4, 0},
      {"no entries", {0, 0, 0, 0}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The table is shared by the cases, so all four priorities are rewritten each time, even when
    // the count passed is 0.
    for (size_t i = 0; i < 4; i++) table[i].BootPriority = c.priorities[i];
    EXPECT_EQ(BbsFirstBootEntry(table, c.count), c.chosen);
  }
  // Without a table the result equals the count, one past the last valid index of 2, so callers
  // can tell it from a real entry.
  EXPECT_EQ(BbsFirstBootEntry(nullptr, 3), 3u) << "no table";
}

// The legacy record: only a hard disk as the first boot entry gives one, with its path and the
// checksum of its description.
TEST(FastBootRecords, LegacyRecordOnlyForAHardDiskFirst) {
  struct Case {
    const char *name;
    std::vector<std::pair<uint16_t, uint16_t>> entries;  // device type, boot priority
    EFI_STATUS status;
  } cases[] = {
      {"hard disk first", {{BBS_CDROM, 1}, {BBS_HARDDISK, 0}}, EFI_SUCCESS},
      {"a CD-ROM first", {{BBS_CDROM, 0}, {BBS_HARDDISK, 1}}, EFI_UNSUPPORTED},
      {"a boot entry vector first", {{BBS_BEV_DEVICE, 0}, {BBS_HARDDISK, 3}}, EFI_UNSUPPORTED},
      {"nothing below 0xFFFC: entry 0, a floppy", {{BBS_FLOPPY, 0xFFFC}, {BBS_HARDDISK, 0xFFFF}}, EFI_UNSUPPORTED},
      {"no entries", {}, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FastBootMachine f;
    f.InstallPolicy();
    f.UsePolicy();
    EFI_HANDLE disk = nullptr;
    // The machine keeps the path bytes because the installed protocol is only a pointer to them
    // and has to stay valid as long as the handle does.
    f.m.Install(&disk, gEfiDevicePathProtocolGuid, f.m.Keep(kSataDisk));
    emu::LegacyBiosConfig bios;
    for (size_t i = 0; i < c.entries.size(); i++) {
      emu::BbsEntryConfig e;
      e.index = static_cast<uint16_t>(i);
      e.deviceType = c.entries[i].first;
      e.bootPriority = c.entries[i].second;
      // The terminating NUL matters: the checksum sums bytes up to it, here 68 + 105 + 115 + 107 =
      // 395, which no longer fits in one byte.
      e.description = std::vector<uint8_t>{'D', 'i', 's', 'k', 0};
      e.devicePath = kSataDisk;
      bios.bbs.push_back(e);
    }
    emu::AddLegacyBios(f.m, bios);
    LAST_BOOT_RECORD record = {};
    EXPECT_EQ(RecordLegacyBootDevice(&record), c.status);
    auto written = f.FastVar(u"FastBootOption");
    // Any failing status must leave the variable unwritten, so a refused first entry leaves no
    // path behind.
    EXPECT_EQ(written.has_value(), c.status == EFI_SUCCESS);
    if (written) {
      // The legacy form is the bare device path. Unlike the UEFI form it has no length field or
      // optional data after the end node.
      EXPECT_EQ(written->data, kSataDisk);
      // EXPECT_EQ takes its arguments by reference, and a reference cannot bind to a packed field,
      // hence the local copy.
      const uint16_t checksum = record.LegacyDescriptionChecksum;  // a packed field
      EXPECT_EQ(checksum, 'D' + 'i' + 's' + 'k');
    }
  }
}

// The description sits at a real-mode segment:offset: a page of conventional memory is mapped
// where the legacy BIOS keeps such texts.
TEST(FastBootRecords, DescriptionChecksumStopsAtNulOrFiftyBytes) {
  // The address must lie below 1 MiB to be reachable by segment and offset. MAP_FIXED_NOREPLACE
  // makes the call fail if something is already mapped there, where plain MAP_FIXED would silently
  // replace it.
  void *page = mmap(reinterpret_cast<void *>(0xE0000), 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page == MAP_FAILED) GTEST_SKIP() << "conventional memory page not mappable here";
  auto *text = static_cast<uint8_t *>(page);
  BBS_TABLE e = {};
  // Segment 0xE000 times 16 plus offset 0x10 is 0xE0010, the same byte as text + 0x10.
  e.DescStringSegment = 0xE000;
  e.DescStringOffset = 0x10;
  // The length of 5 copies the bytes behind the NUL as well. They must not count, so the sum is 65
  // + 66 = 131.
  std::memcpy(text + 0x10, "AB\0CD", 5);
  EXPECT_EQ(BbsDescriptionChecksum(&e), 'A' + 'B');
  // Eighty bytes without a NUL leave only the length limit to stop the sum: 50 times 255 is 12750.
  std::memset(text + 0x10, 0xFF, 80);
  EXPECT_EQ(BbsDescriptionChecksum(&e), static_cast<uint16_t>(50 * 0xFF)) << "wraps at 16 bits, 50 bytes";
  munmap(page, 4096);
  // A zero segment and offset mean that there is no text. Address 0 must not be read, since
  // nothing is mapped there for the test.
  e.DescStringSegment = 0;
  e.DescStringOffset = 0;
  EXPECT_EQ(BbsDescriptionChecksum(&e), 0) << "no description";
}

// ---- The recorder ------------------------------------------------------------------------------

disk_images::FatSpec BootFiles(bool withDefault) {
  disk_images::FatSpec fat;
  // The loader below is present either way, so the two images differ only in the removable-media
  // file, and a missing record can be traced to that file alone.
  if (withDefault) fat.files.push_back({"EFI/BOOT/BOOTX64.EFI", testpe::ReturningImage(EFI_SUCCESS, 10)});
  fat.files.push_back({"EFI/os/loader.efi", testpe::ReturningImage(EFI_SUCCESS, 10)});
  return fat;
}

// EF00 is the sgdisk code for an EFI system partition. The disk is 8 MiB larger than the
// partition, which leaves room for the GPT structures at both ends.
std::string GptImage() {
  disk_images::GptPartitionSpec esp;
  esp.sizeBytes = 16ull << 20;
  esp.typeCode = "EF00";
  esp.name = "ESP";
  esp.uniqueGuid = kEspGuid;
  esp.fat = BootFiles(true);
  return disk_images::CachedGptDisk(24ull << 20, {esp});
}

struct Recorder : FastBootMachine {
  // The order counts: UsePolicy hands on the pointer that InstallPolicy sets, and that pointer is
  // null before.
  Recorder() {
    InstallPolicy();
    UsePolicy();
  }
  emu::DiskDevice *AddDisk(const std::string &image, const DevicePath &path, bool removable) {
    emu::DiskConfig disk;
    disk.imagePath = image;
    disk.path = path;
    disk.removable = removable;
    emu::DiskDevice *d = emu::AddDisk(m, disk);
    // The recursive connection also starts drivers on the child handles, so partitions and file
    // systems are there before the recorder looks for them. EXPECT is used because ASSERT cannot
    // return from a function with a result.
    EXPECT_EQ(m.BootServices()->ConnectController(d->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    return d;
  }
  void SetOption(uint16_t number, const std::vector<uint8_t> &record) {
    char name[16];
    // UEFI names boot options with four upper-case hex digits, so 0x0007 becomes Boot0007. The
    // name is plain ASCII and can be widened character by character.
    std::snprintf(name, sizeof name, "Boot%04X", number);
    std::u16string n(name, name + std::strlen(name));
    optiontest::SetGlobal(m, n, record);
  }
  // Registers the recorder as the fast path does and signals ready-to-boot twice.
  void ReadyToBoot() {
    EFI_EVENT e = nullptr;
    ASSERT_EQ(m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LastBootRecorder, nullptr,
                                              &gEfiEventReadyToBootGuid, &e),
              EFI_SUCCESS);
    // The second signal checks that the recorder acts once per registration. If it ran again it
    // would find the record it had just written and raise the count, and the tests expecting 0 or
    // 42 would fail.
    for (int i = 0; i < 2; i++) {
      EFI_EVENT signal = nullptr;
      // An event group is signalled through a member event, so a temporary one is created and
      // closed each round. This event type needs a notify function, which is why EmptyNotify
      // exists.
      m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr,
                                      &gEfiEventReadyToBootGuid, &signal);
      m.BootServices()->SignalEvent(signal);
      m.BootServices()->CloseEvent(signal);
    }
  }
  static VOID EFIAPI EmptyNotify(EFI_EVENT, VOID *) {}
};

std::vector<uint8_t> OptionalData() { return {0x61, 0x62, 0x63}; }

struct UefiCase {
  const char *name;
  bool gpt;            // the GPT disk on SATA, else a whole FAT disk on USB
  bool defaultFile;    // the whole disk holds EFI\BOOT\BOOTX64.EFI
  // A function pointer delays building the path until its case runs; the lambdas in the table
  // convert to it because they capture nothing.
  DevicePath (*path)();
  const char *recorded;  // text of the recorded path (nullptr: no record)
};

// The path starts at the hard drive node and names no controller or disk. The recorder has to find
// the partition by its GUID and put the full SATA path in front.
DevicePath ShortForm() {
  efiboot_options::HardDriveFile where;
  where.partition = 1;
  where.signature = disk_images::GuidBytes(kEspGuid);
  where.file = "\\EFI\\os\\loader.efi";
  return efiboot_options::ShortFormPath(where);
}

TEST(FastBootRecords, RecorderWritesTheFirstActiveUefiOption) {
  const UefiCase cases[] = {
      {"short-form hard drive path expanded", true, true, ShortForm, "Sata(0x0,0xFFFF,0x0)/HD(1,"},
      {"removable disk: default file appended", false, true, [] { return kUsbDisk; },
       "USB(0x3,0x0)/EFI\\BOOT\\BOOTx64.EFI"},
      {"removable disk without the default file", false, false, [] { return kUsbDisk; }, nullptr},
      {"CD-ROM", true, true, [] { return Dp({kSataDisk, Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 20)}); }, nullptr},
      {"network", true, true,
       [] { return Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 6), Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 33)}); },
       nullptr},
      {"BBS (no legacy BIOS)", true, true, [] { return Dp({Node(BBS_DEVICE_PATH, BBS_BBS_DP, 4)}); }, nullptr},
  };
  for (const UefiCase &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    const std::string image = c.gpt ? GptImage() : disk_images::CachedFatImage(disk_images::kFat12Bytes, BootFiles(c.defaultFile));
    r.AddDisk(image, c.gpt ? kSataDisk : kUsbDisk, !c.gpt);
    // Attributes of 0 leave out the active bit, so this option must be passed over although it
    // comes first in BootOrder and has a full disk path.
    r.SetOption(0x0000, optiontest::Record(0, u"inactive", {kSataDisk}));
    r.SetOption(0x0007, optiontest::Record(LOAD_OPTION_ACTIVE, u"os", {c.path()}, OptionalData()));
    optiontest::SetGlobal(r.m, u"BootOrder", optiontest::Order({0x0000, 0x0007}));
    r.ReadyToBoot();

    auto lastBoot = r.FastVar(u"LastBoot");
    auto option = r.FastVar(u"FastBootOption");
    if (c.recorded == nullptr) {
      EXPECT_FALSE(lastBoot.has_value());
      continue;
    }
    ASSERT_TRUE(lastBoot.has_value());
    EXPECT_EQ(lastBoot->attributes, kNvBsRt);
    // The expected record holds number 7, flags 1 and count 0, with zero in the other bytes. A new
    // record starts at 0 and the boot that creates it is not counted.
    EXPECT_EQ(lastBoot->data, LastBoot(0x0007, 0, 1));
    ASSERT_TRUE(option.has_value());
    EXPECT_EQ(option->attributes, kNvBsRt);
    const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(option->data.data());
    size_t size = emu::DpSize(path, option->data.size());
    ASSERT_NE(size, 0u);
    // The match is case-sensitive and follows the spelling the recorder appends, BOOTx64.EFI. The
    // file on the disk is BOOTX64.EFI, which still opens because FAT lookups ignore case.
    EXPECT_NE(emu::DpText(path).find(c.recorded), std::string::npos) << emu::DpText(path);
    std::vector<uint8_t> tail(option->data.begin() + static_cast<long>(size), option->data.end());
    // The size of the path gives the start of the tail, which is the length as a little-endian u32
    // and then the data: 03 00 00 00 61 62 63.
    std::vector<uint8_t> expected = fastboottest::U32(3);
    expected.insert(expected.end(), {0x61, 0x62, 0x63});
    EXPECT_EQ(tail, expected);
  }
}

TEST(FastBootRecords, MalformedFirstActiveOptionGivesNoRecord) {
  Recorder r;
  std::vector<uint8_t> bad = optiontest::Record(LOAD_OPTION_ACTIVE, u"os", {kUsbDisk});
  // Offset 4, behind the 32-bit Attributes, is the low byte of the 16-bit length, so the list
  // claims at least 240 bytes.
  bad[4] = 0xF0;  // FilePathListLength past the record
  r.SetOption(0x0001, bad);
  r.SetOption(0x0002, optiontest::Record(LOAD_OPTION_ACTIVE, u"next", {kUsbDisk}));
  optiontest::SetGlobal(r.m, u"BootOrder", optiontest::Order({1, 2}));
  r.ReadyToBoot();
  EXPECT_FALSE(r.FastVar(u"LastBoot").has_value());
}

TEST(FastBootRecords, ExistingRecordIsCountedAndKeepsItsOtherBytes) {
  Recorder r;
  // With a record present the number comes from the policy, and the test sets no boot options at
  // all. Number 3 becomes 9 and count 41 becomes 42, while flags 0xFD and the 0xA5 filler stay.
  r.policy->BootOptionNumber = 0x0009;
  r.SetFastVar(u"LastBoot", LastBoot(0x0003, 41, 0xFD, 0xA5));
  r.ReadyToBoot();
  auto v = r.FastVar(u"LastBoot");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->data, LastBoot(0x0009, 42, 0xFD, 0xA5));
}

TEST(FastBootRecords, WrongSizeRecordIsReplacedAndPopupDeletesTheRecord) {
  {
    SCOPED_TRACE("39-byte record replaced by a new one");
    Recorder r;
    r.AddDisk(disk_images::CachedFatImage(disk_images::kFat12Bytes, BootFiles(true)), kUsbDisk, true);
    r.SetOption(0x0004, optiontest::Record(LOAD_OPTION_ACTIVE, u"usb", {kUsbDisk}));
    optiontest::SetGlobal(r.m, u"BootOrder", optiontest::Order({4}));
    // One byte too many makes the record count as absent. The new one takes number 4 from
    // BootOrder and count 0, and none of the 0x5A bytes survive.
    r.SetFastVar(u"LastBoot", std::vector<uint8_t>(39, 0x5A));
    r.ReadyToBoot();
    auto v = r.FastVar(u"LastBoot");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data, LastBoot(0x0004, 0, 1));
  }
  {
    SCOPED_TRACE("popup used: record deleted, none written");
    Recorder r;
    r.SetFastVar(u"LastBoot", LastBoot(0x0004, 3));
    r.SetFastVar(u"BbsPopupCalled", fastboottest::U32(BBS_POPUP_CALLED));
    // The attributes lack runtime access, unlike those of the other variables, so the check below
    // shows that clearing the value keeps the attributes the variable already had.
    r.SetFastVar(u"LastBootFailed", fastboottest::U32(1), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    r.ReadyToBoot();
    EXPECT_FALSE(r.FastVar(u"LastBoot").has_value());
    auto failed = r.FastVar(u"LastBootFailed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->data, fastboottest::U32(0));
    EXPECT_EQ(failed->attributes, uint32_t{EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS});
  }
}

TEST(FastBootRecords, InvalidationDeletesOnlyAUsableRecordOfAnySize) {
  struct Case {
    const char *name;
    uint8_t valid;
    size_t size;
    bool deleted;
  } cases[] = {
      {"usable record", 1, 38, true},
      {"usable record of the wrong size", 1, 39, true},
      {"no usable record", 0, 38, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.policy->LastBootRecordValid = c.valid;
    r.SetFastVar(u"LastBoot", std::vector<uint8_t>(c.size, 1));
    // Two bytes instead of four show that the value is zeroed at its existing size. This must
    // happen in every case, even when the record itself is kept.
    r.SetFastVar(u"LastBootFailed", {1, 0}, kNvBsRt);
    // Set beforehand so that the check after the call proves that the invalidation clears the
    // launching state.
    FastBootLaunchingSet(TRUE);
    InvalidateLastBoot();
    EXPECT_EQ(r.FastVar(u"LastBoot").has_value(), !c.deleted);
    EXPECT_FALSE(FastBootLaunching());
    auto failed = r.FastVar(u"LastBootFailed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->data, (std::vector<uint8_t>{0, 0}));
  }
  // With neither variable present, the call must cope with having nothing to delete and must not
  // create LastBootFailed just to clear it.
  Recorder r;
  InvalidateLastBoot();
  EXPECT_FALSE(r.FastVar(u"LastBootFailed").has_value()) << "never created";
}

}  // namespace

// Launching a UEFI boot option on disks made with sgdisk, mkfs.fat and mcopy (the removable-media
// fallback on a whole disk, the short-form hard drive expansion on GPT and MBR disks), the boot
// attempt announcement over several attempts, the refusal of a driver image, and the load-file
// device of the built-in images (step 46).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_select/context/boot_state.h"
#include "boot_select/engine/engine_steps.h"
#include "boot_select/options/launch.h"
#include "emulator/storage/storage.h"
#include "engine_fixture.h"
#include "option_fixture.h"
#include "support/disk_images.h"
#include "support/host_entry_image.h"
#include "uefi/protocol/load_file.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using enginetest::EngineMachine;

// The subsystem in a PE header decides how the image is treated: LaunchUefiOption starts an
// application and refuses a boot service driver.
constexpr uint16_t kApp = testpe::kSubsystemApplication;
constexpr uint16_t kDriver = testpe::kSubsystemBootServiceDriver;

// The unique GUID of the first partition. Layout() writes it to the disk and the hard drive nodes
// in the cases below refer to it, so the two must agree.
const char *const kEspGuid = "5B4C39D2-1E6A-4F43-9C5E-7A1D2B3C4D5E";

// A machine that runs applications and is bound for direct calls into the launch code.
struct LaunchMachine : EngineMachine {
  // Config() is static because it runs before the base class, and so before the machine, is
  // constructed.
  LaunchMachine() : EngineMachine(Config()) { Bind(); }
  static emu::MachineConfig Config() {
    emu::MachineConfig cfg;
    cfg.runApplications = true;
    return cfg;
  }
  // Runs one launch on the firmware stack and returns its status. The optional data is passed as a
  // pointer to the caller's vector, so that vector must stay alive and unchanged while the image
  // may use it.
  EFI_STATUS Launch(DevicePath path, uint16_t number, std::vector<uint8_t> *optional = nullptr) {
    // Keeps its value if the run ends before LaunchUefiOption returns, so an aborted launch does
    // not look like a success.
    EFI_STATUS s = EFI_NOT_STARTED;
    m.RunOnFirmwareStack([&] {
      s = LaunchUefiOption(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), number,
                           optional ? optional->data() : nullptr, optional ? static_cast<UINT32>(optional->size()) : 0);
    });
    return s;
  }
  // Counts ReadyToBoot signals and notes "BootCurrent" at each.
  void WatchReadyToBoot() {
    m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, this, &gEfiEventReadyToBootGuid,
                                    &readyToBootEvent);
  }
  // An event notification is a plain function, so the machine comes in through the context pointer
  // given when the event was created.
  static VOID EFIAPI ReadyToBootNotify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<LaunchMachine *>(context);
    auto v = self->m.GetVariable(u"BootCurrent", gEfiGlobalVariableGuid);
    // Marks a signal at which "BootCurrent" was missing or not two bytes long. No test here
    // launches an option with this number.
    uint16_t n = 0xEEEE;
    if (v && v->data.size() == 2) std::memcpy(&n, v->data.data(), 2);
    self->bootCurrentAtReadyToBoot.push_back(n);
  }
  // The image loaded most recently, or null if there is none. It need not have been started.
  const emu::ImageRec *LastImage() const { return m.Images().empty() ? nullptr : m.Images().back().get(); }

  EFI_EVENT readyToBootEvent = nullptr;
  std::vector<uint16_t> bootCurrentAtReadyToBoot;
};

// ---- Disks -----------------------------------------------------------------------------------

const DevicePath kUsbDisk = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(2, 0)});
const DevicePath kSataDisk = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});

// Two loaders with the same behavior but different names, so a test tells by the file name whether
// the named loader or the default file of the medium was loaded.
disk_images::FatSpec BootFiles() {
  disk_images::FatSpec fat;
  fat.files.push_back({"EFI/BOOT/BOOTX64.EFI", testpe::ReturningImage(EFI_SUCCESS, kApp)});
  fat.files.push_back({"EFI/os/loader.efi", testpe::ReturningImage(EFI_SUCCESS, kApp)});
  return fat;
}

// A boot partition of 16 MiB and a data partition of 4 MiB, which leaves room for the partition
// tables on the 32 MiB disk. The second one has no file system; it is there so that partition
// number 2 exists in the case where the number does not fit the signature.
std::vector<disk_images::GptPartitionSpec> Layout() {
  disk_images::GptPartitionSpec esp;
  esp.sizeBytes = 16ull << 20;
  esp.typeCode = "EF00";
  esp.name = "ESP";
  esp.uniqueGuid = kEspGuid;
  esp.fat = BootFiles();
  disk_images::GptPartitionSpec data;
  data.sizeBytes = 4ull << 20;
  data.typeCode = "8300";
  data.name = "data";
  data.uniqueGuid = "0C1D2E3F-4A5B-4C6D-8E9F-A0B1C2D3E4F5";
  return {esp, data};
}

enum class DiskKind { kWholeFat, kGpt, kMbr };

// The whole-FAT disk has no partition table: its file system starts at the first sector. The other
// two kinds share one layout and differ in the table around it.
std::string DiskImage(DiskKind kind) {
  switch (kind) {
    case DiskKind::kWholeFat: return disk_images::CachedFatImage(disk_images::kFat12Bytes, BootFiles());
    case DiskKind::kGpt: return disk_images::CachedGptDisk(32ull << 20, Layout());
    case DiskKind::kMbr: return disk_images::CachedMbrDisk(32ull << 20, Layout());
  }
  // Reached just for a value outside the enumeration; each named kind returns from the switch.
  return {};
}

// A hard drive node as an OS installer writes it in a short-form option: partition number and
// signature; the start and size are left 0 (they are not compared).
DevicePath HardDrive(uint32_t partition, const std::vector<uint8_t> &signature, uint8_t signatureType) {
  HARDDRIVE_DEVICE_PATH hd{};
  hd.Header.Type = MEDIA_DEVICE_PATH;
  hd.Header.SubType = MEDIA_HARDDRIVE_DP;
  // The node is 42 bytes long, so the length fits in the low byte. The high byte is already 0 from
  // the initialization.
  hd.Header.Length[0] = sizeof hd;
  hd.PartitionNumber = partition;
  // An MBR signature has 4 bytes and a GUID 16. The field holds 16, so a longer signature must not
  // be passed, and the unused rest stays zero.
  std::memcpy(hd.Signature, signature.data(), signature.size());
  // The table type follows from the signature type, so a node built with the wrong signature type
  // also names the wrong kind of partition table.
  hd.MBRType = signatureType == SIGNATURE_TYPE_GUID ? MBR_TYPE_EFI_PARTITION_TABLE_HEADER : MBR_TYPE_PCAT;
  hd.SignatureType = signatureType;
  // Returns the bare node without an end node. Dp() puts it together with any nodes that follow
  // and ends the path.
  return DevicePath(reinterpret_cast<uint8_t *>(&hd), reinterpret_cast<uint8_t *>(&hd) + sizeof hd);
}

// Reads the disk signature from its place at offset 440 of the master boot record. It is taken
// from the finished image, so the tests do not depend on a particular value.
std::vector<uint8_t> MbrSignature(const std::string &image) {
  std::vector<uint8_t> sig(4);
  disk_images::ReadAt(image, 440, sig.data(), sig.size());
  return sig;
}

struct DiskCase {
  const char *name;
  DiskKind kind;
  // The option's device path, given the disk image.
  DevicePath (*path)(const std::string &image);
  // What LaunchUefiOption returns. The started images return success, so another status means that
  // nothing was started.
  EFI_STATUS status;
  const char *loadedFile;  // the file the started image came from (nullptr: none started)
  // How many LoadImage calls the launch makes in total, failed ones included. It shows the route
  // taken: a hard drive node with an existing loader needs 2, and ending up at the partition's
  // default file needs 3.
  size_t loadImageCalls;
};

const std::vector<DiskCase> &DiskCases() {
  // Built once, on the first call. The paths are functions because an MBR signature is known only
  // after the disk image has been made.
  static const std::vector<DiskCase> cases = {
      {"whole removable disk: default file through the fallback", DiskKind::kWholeFat,
       [](const std::string &) { return kUsbDisk; }, EFI_SUCCESS, "BOOTX64.EFI", 2},
      {"GPT, hard drive node alone: default file of the partition", DiskKind::kGpt,
       [](const std::string &) { return Dp({HardDrive(1, disk_images::GuidBytes(kEspGuid), SIGNATURE_TYPE_GUID)}); },
       EFI_SUCCESS, "BOOTX64.EFI", 3},
      {"GPT, hard drive node and loader file: the loader on the partition", DiskKind::kGpt,
       [](const std::string &) {
         return Dp({HardDrive(1, disk_images::GuidBytes(kEspGuid), SIGNATURE_TYPE_GUID),
                    emu::DpFile(u"\\EFI\\os\\loader.efi")});
       },
       EFI_SUCCESS, "loader.efi", 2},
      {"GPT, hard drive node and a missing file: default file of the partition", DiskKind::kGpt,
       [](const std::string &) {
         return Dp({HardDrive(1, disk_images::GuidBytes(kEspGuid), SIGNATURE_TYPE_GUID),
                    emu::DpFile(u"\\EFI\\os\\missing.efi")});
       },
       EFI_SUCCESS, "BOOTX64.EFI", 3},
      {"MBR, hard drive node alone: default file of the partition", DiskKind::kMbr,
       [](const std::string &image) { return Dp({HardDrive(1, MbrSignature(image), SIGNATURE_TYPE_MBR)}); },
       EFI_SUCCESS, "BOOTX64.EFI", 3},
      {"GPT, no partition with that signature", DiskKind::kGpt,
       [](const std::string &) {
         std::vector<uint8_t> other = disk_images::GuidBytes(kEspGuid);
         // Flips a single bit in the last byte, so the signature is refused only if all 16 bytes
         // are compared.
         other[15] ^= 1;
         return Dp({HardDrive(1, other, SIGNATURE_TYPE_GUID)});
       },
       EFI_NOT_FOUND, nullptr, 2},
      {"GPT, signature right but partition number wrong", DiskKind::kGpt,
       [](const std::string &) { return Dp({HardDrive(2, disk_images::GuidBytes(kEspGuid), SIGNATURE_TYPE_GUID)}); },
       EFI_NOT_FOUND, nullptr, 2},
      {"MBR signature given as a GPT signature type", DiskKind::kMbr,
       [](const std::string &image) { return Dp({HardDrive(1, MbrSignature(image), SIGNATURE_TYPE_GUID)}); },
       EFI_NOT_FOUND, nullptr, 2},
  };
  return cases;
}

TEST(Launch, RemovableMediaFallbackAndShortFormHardDrivePaths) {
  for (const DiskCase &c : DiskCases()) {
    SCOPED_TRACE(c.name);
    const std::string image = DiskImage(c.kind);
    LaunchMachine lm;
    emu::DiskConfig disk;
    disk.imagePath = image;
    // The unpartitioned disk is a removable USB device and the partitioned ones are fixed SATA
    // disks. The option paths for the latter begin at the hard drive node, so the launch has to
    // find the disk itself.
    disk.path = c.kind == DiskKind::kWholeFat ? kUsbDisk : kSataDisk;
    disk.removable = c.kind == DiskKind::kWholeFat;
    emu::DiskDevice *d = emu::AddDisk(lm.m, disk);
    // Connects recursively, so that the partitions and file systems below the disk have handles
    // before the launch looks for them.
    ASSERT_EQ(lm.m.BootServices()->ConnectController(d->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    // Has to be in place before the launch, because the event is signaled during it.
    lm.WatchReadyToBoot();

    EXPECT_EQ(lm.Launch(c.path(image), 0x0004), c.status);
    EXPECT_EQ(lm.m.GetTrace().Count("LoadImage"), c.loadImageCalls);
    const emu::ImageRec *img = lm.LastImage();
    if (c.loadedFile == nullptr) {
      // When nothing could be loaded, the attempt is not announced: no ReadyToBoot signal and no
      // "BootCurrent".
      EXPECT_TRUE(lm.bootCurrentAtReadyToBoot.empty());
      EXPECT_FALSE(lm.m.GetVariable(u"BootCurrent", gEfiGlobalVariableGuid).has_value());
      continue;
    }
    ASSERT_NE(img, nullptr);
    EXPECT_TRUE(img->started);
    EXPECT_NE(emu::DpText(img->filePath).find(c.loadedFile), std::string::npos) << emu::DpText(img->fullPath);
    // Loaded from the disk itself (whole disk) or from its first partition.
    ASSERT_NE(img->loaded.DeviceHandle, nullptr);
    EXPECT_EQ(img->loaded.DeviceHandle == d->handle, c.kind == DiskKind::kWholeFat);
    // One entry means one signal, and its value shows that "BootCurrent" already held the option
    // number when the event fired.
    EXPECT_EQ(lm.bootCurrentAtReadyToBoot, std::vector<uint16_t>{0x0004});
  }
}

// ---- Attempts --------------------------------------------------------------------------------

const EFI_GUID kFiles[] = {
    {0x6a1f0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}},
    {0x6a1f0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}},
    {0x6a1f0003, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}},
    {0x6a1f0004, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x04}},
};

// Wraps the image as the single PE32 section of a firmware file. The file type is given separately
// from the image's subsystem, so a driver needs both set.
emu::FvFile PeFile(const EFI_GUID &name, std::vector<uint8_t> image, EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION) {
  emu::FvFile f;
  f.name = name;
  f.type = type;
  f.sections.push_back(emu::FvSection::Pe32(std::move(image)));
  return f;
}

// The volume's own path followed by the file's name node, which is the form of a boot option for a
// file in a firmware volume.
DevicePath FileIn(const emu::FirmwareVolumeDevice *fv, const EFI_GUID &file) {
  return Dp({fv->devicePath, emu::DpFvFile(file)});
}

// Counts the reported status codes with exactly this value; other codes reported during the boot
// do not disturb the result.
size_t ProgressCount(const emu::Machine &m, uint32_t value) {
  size_t n = 0;
  for (const emu::StatusCodeRecord &r : m.StatusCodes())
    if (r.value == value) n++;
  return n;
}

TEST(Launch, EveryAttemptAnnouncesItselfBeforeTheImageStarts) {
  LaunchMachine lm;
  emu::FvDescription fv;
  // Three images that return different statuses, so each result below can be traced to its own
  // image. The first two fail, which shows that a failed attempt does not keep the next one from
  // being announced.
  fv.files.push_back(PeFile(kFiles[0], testpe::ReturningImage(EFI_LOAD_ERROR, kApp)));
  fv.files.push_back(PeFile(kFiles[1], testpe::ReturningImage(EFI_ABORTED, kApp)));
  fv.files.push_back(PeFile(kFiles[2], testpe::ReturningImage(EFI_SUCCESS, kApp)));
  emu::FirmwareVolumeDevice *vol = emu::AddFirmwareVolume(lm.m, fv);
  lm.WatchReadyToBoot();

  std::vector<uint8_t> optional = {0xA1, 0xA2, 0xA3};
  EXPECT_EQ(lm.Launch(FileIn(vol, kFiles[0]), 0x0001), EFI_LOAD_ERROR);
  EXPECT_EQ(lm.Launch(FileIn(vol, kFiles[1]), 0x0002), EFI_ABORTED);
  EXPECT_EQ(lm.Launch(FileIn(vol, kFiles[2]), 0x0003, &optional), EFI_SUCCESS);

  EXPECT_EQ(lm.bootCurrentAtReadyToBoot, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(ProgressCount(lm.m, 0x03051001), 3u);
  auto bootCurrent = lm.m.GetVariable(u"BootCurrent", gEfiGlobalVariableGuid);
  ASSERT_TRUE(bootCurrent.has_value());
  EXPECT_EQ(bootCurrent->attributes, uint32_t{EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS});
  // The option number as two little-endian bytes. The 3 of the last attempt has replaced the 1 and
  // 2 before it.
  EXPECT_EQ(bootCurrent->data, (std::vector<uint8_t>{3, 0}));
  // The last image had the optional data as its load options; the others none.
  const emu::ImageRec *last = lm.LastImage();
  ASSERT_NE(last, nullptr);
  // The pointers themselves are compared: the image sees the caller's buffer and not a copy of it.
  EXPECT_EQ(last->loaded.LoadOptions, optional.data());
  EXPECT_EQ(last->loaded.LoadOptionsSize, optional.size());
  // Image records are in load order and each launch added one, so the third from the end belongs
  // to the first launch.
  const emu::ImageRec *first = lm.m.Images()[lm.m.Images().size() - 3].get();
  EXPECT_EQ(first->loaded.LoadOptions, nullptr);
  EXPECT_EQ(first->loaded.LoadOptionsSize, 0u);

  // In each attempt: "BootCurrent", then ReadyToBoot, then the progress code, then StartImage.
  const auto &entries = lm.m.GetTrace().Entries();
  std::vector<std::string> order;
  // Reduces the trace to the four services of interest and drops the rest. SignalEvent is not
  // filtered by event, so one extra signal in an attempt would also make the comparison fail.
  for (const emu::TraceEntry &e : entries) {
    if (e.service == "SetVariable" && e.args.find("BootCurrent") != std::string::npos) order.push_back("BootCurrent");
    if (e.service == "SignalEvent") order.push_back("Signal");
    if (e.service == "ReportStatusCode") order.push_back("Progress");
    if (e.service == "StartImage") order.push_back("Start");
  }
  std::vector<std::string> one = {"BootCurrent", "Signal", "Progress", "Start"};
  std::vector<std::string> expected;
  // The lists are compared as a whole, so a step that is missing, repeated or out of place in one
  // of the three attempts is caught.
  for (int i = 0; i < 3; i++) expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(order, expected);
}

TEST(Launch, NoOptionNumberLeavesBootCurrentAlone) {
  LaunchMachine lm;
  lm.WatchReadyToBoot();
  // Calls the announcement directly, without an image. The missing number skips the variable and
  // nothing else.
  lm.m.RunOnFirmwareStack([&] { EXPECT_EQ(BootAttemptAnnounce(BOOT_OPTION_NUMBER_NONE), EFI_SUCCESS); });
  EXPECT_FALSE(lm.m.GetVariable(u"BootCurrent", gEfiGlobalVariableGuid).has_value());
  // Just the number of signals is checked. The recorded value would be 0xEEEE, since "BootCurrent"
  // does not exist.
  EXPECT_EQ(lm.bootCurrentAtReadyToBoot.size(), 1u);
  EXPECT_EQ(ProgressCount(lm.m, 0x03051001), 1u);
}

TEST(Launch, ADriverImageIsRefusedAndStaysLoaded) {
  LaunchMachine lm;
  emu::FvDescription fv;
  fv.files.push_back(PeFile(kFiles[3], testpe::ReturningImage(EFI_SUCCESS, kDriver), EFI_FV_FILETYPE_DRIVER));
  emu::FirmwareVolumeDevice *vol = emu::AddFirmwareVolume(lm.m, fv);
  lm.WatchReadyToBoot();
  // The image loads without error and is turned down afterwards, so the launch reports
  // EFI_UNSUPPORTED and not a load error.
  EXPECT_EQ(lm.Launch(FileIn(vol, kFiles[3]), 0x0009), EFI_UNSUPPORTED);
  const emu::ImageRec *img = lm.LastImage();
  ASSERT_NE(img, nullptr);
  EXPECT_FALSE(img->started);
  EXPECT_FALSE(img->unloaded);
  // Boot service drivers are loaded into memory of this type and applications into EfiLoaderCode,
  // so the value confirms that the image really was loaded as a driver.
  EXPECT_EQ(img->loaded.ImageCodeType, EfiBootServicesCode);
  // The refusal comes before the announcement, so neither the event nor "BootCurrent" shows a
  // trace of the attempt.
  EXPECT_TRUE(lm.bootCurrentAtReadyToBoot.empty());
  EXPECT_FALSE(lm.m.GetVariable(u"BootCurrent", gEfiGlobalVariableGuid).has_value());
}

// ---- Built-in images -------------------------------------------------------------------------

struct LoadFileCase {
  const char *name;
  DevicePath filePath;  // empty: NULL
  bool nullSize;
  // Goes in as the buffer size offered. After a call that found the file it holds the file's size.
  UINTN size;           // SIZE_MAX: the file's size
  bool withBuffer;
  EFI_STATUS status;
  size_t expectFile;    // index into the volume's images (SIZE_MAX: no data expected)
};

TEST(BuiltinImages, LoadFileReadsThePe32SectionFromTheRecordedVolumes) {
  LaunchMachine lm;
  const std::vector<uint8_t> shell = testpe::ReturningImage(EFI_SUCCESS, kApp);
  const std::vector<uint8_t> other = testpe::ReturningImage(EFI_ABORTED, kApp);
  // Despite its name this volume has a file, but not the shell. It is added first, so the search
  // has to go on to the second volume.
  emu::FvDescription empty;
  empty.files.push_back(PeFile(kFiles[0], testpe::ReturningImage(EFI_LOAD_ERROR, kApp)));
  emu::FvDescription full;
  full.files.push_back(PeFile(gBuiltinShellFileGuid, shell));
  full.files.push_back(PeFile(kFiles[1], other));
  emu::AddFirmwareVolume(lm.m, empty);
  emu::AddFirmwareVolume(lm.m, full);
  // Must run after both volumes have been added, because the load function searches the volumes
  // recorded here.
  lm.m.RunOnFirmwareStack([] { EndOfDxeStep(); });  // records the volumes

  const std::vector<const std::vector<uint8_t> *> files = {&shell, &other};
  // The two names have the same value but belong to different fields, kSize to the size and kNone
  // to the expected file, so they cannot be confused.
  const size_t kSize = SIZE_MAX, kNone = SIZE_MAX;
  const LoadFileCase cases[] = {
      {"size query for the shell", {}, false, 0, false, EFI_BUFFER_TOO_SMALL, kNone},
      {"shell into a buffer of its size", {}, false, kSize, true, EFI_SUCCESS, 0},
      {"end node means the shell", emu::DpEnd(), false, kSize, true, EFI_SUCCESS, 0},
      {"buffer too small", {}, false, 16, true, EFI_BUFFER_TOO_SMALL, kNone},
      {"a file named by a firmware file node", Dp({emu::DpFvFile(kFiles[1])}), false, kSize, true, EFI_SUCCESS, 1},
      {"a file no volume has", Dp({emu::DpFvFile(kFiles[2])}), false, 0, false, EFI_NOT_FOUND, kNone},
      {"another node type", Dp({emu::DpFile(u"\\shell.efi")}), false, 0, false, EFI_INVALID_PARAMETER, kNone},
      {"no size pointer", {}, true, 0, false, EFI_INVALID_PARAMETER, kNone},
      {"a size without a buffer", {}, false, 64, false, EFI_INVALID_PARAMETER, kNone},
  };
  // A null buffer counts as a size query when the size is 0 and gives EFI_BUFFER_TOO_SMALL; with a
  // size of 64 it is an invalid parameter. A missing path and a path with just an end node both
  // mean the shell. A node that is not a firmware file node is invalid, while a well-formed name
  // that no volume has is not found.
  for (const LoadFileCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Without an expected file this falls back to the shell, which then serves just to size the
    // buffer.
    const std::vector<uint8_t> &want = *files[c.expectFile == kNone ? 0 : c.expectFile];
    UINTN size = c.size == kSize ? want.size() : c.size;
    // The buffer is 64 bytes longer than the file and filled with 0xEE, so a write past the end of
    // the file changes the byte checked at the end of the loop.
    std::vector<uint8_t> buffer(want.size() + 64, 0xEE);
    DevicePath path = c.filePath;
    EFI_STATUS s = EFI_NOT_STARTED;
    lm.m.RunOnFirmwareStack([&] {
      s = BuiltinImageLoadFile(nullptr, path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                               TRUE, c.nullSize ? nullptr : &size, c.withBuffer ? buffer.data() : nullptr);
    });
    EXPECT_EQ(s, c.status);
    if (c.status == EFI_BUFFER_TOO_SMALL) {
      // Both cases with this status ask for the shell, so the size reported as needed is the
      // shell's.
      EXPECT_EQ(size, shell.size());
    }
    if (c.expectFile != kNone) {
      EXPECT_EQ(size, want.size());
      // The buffer is longer than the file, so just the part that should have been filled is
      // compared.
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(want.size())), want);
      EXPECT_EQ(buffer[want.size()], 0xEE);
    }
  }
}

TEST(BuiltinImages, Step46InstallsTheDeviceAndTheShellLoadsThroughIt) {
  // The Secure Boot variable is set before the boot, so the engine sees it from its first step.
  // The shell must load through the device in both rounds.
  for (bool secureBoot : {false, true}) {
    SCOPED_TRACE(secureBoot ? "Secure Boot enforced" : "Secure Boot off");
    EngineMachine em;
    if (secureBoot)
      optiontest::SetGlobal(em.m, u"SecureBoot", {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    const std::vector<uint8_t> shell = testpe::ReturningImage(EFI_SUCCESS, kApp);
    emu::FvDescription fv;
    fv.files.push_back(PeFile(gBuiltinShellFileGuid, shell));
    emu::AddFirmwareVolume(em.m, fv);
    // Runs the whole engine instead of calling the step directly, so the device is found as it
    // stands after a complete boot.
    emu::RunResult r = em.Boot();
    // The device is a boot device too: its option may start the shell (the hand-off of the boot).
    if (r.outcome.kind == emu::OutcomeKind::kHandoff)
      EXPECT_NE(r.outcome.detail.find("VenMedia(5023B95C"), std::string::npos) << r.outcome.detail;
    else
      ASSERT_EQ(r.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.outcome.detail;

    // One handle with the 24-byte vendor path and the load file protocol.
    DevicePath builtin = Dp({emu::DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, gBuiltinImageMediaGuid)});
    // 20 bytes for the vendor node, of which 16 are the GUID, and 4 for the end node.
    ASSERT_EQ(builtin.size(), 24u);
    EXPECT_EQ(std::memcmp(BuiltinImageDevicePath(), builtin.data(), builtin.size()), 0);
    // The locate call moves this pointer and leaves the path itself unchanged, so the same path
    // can be used again for LoadImage.
    EFI_DEVICE_PATH_PROTOCOL *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(builtin.data());
    EFI_HANDLE device = nullptr;
    ASSERT_EQ(em.m.BootServices()->LocateDevicePath(&gEfiLoadFileProtocolGuid, &remaining, &device), EFI_SUCCESS);
    // Nothing is left of the path, so the handle found carries exactly this path and is not that
    // of a parent device.
    EXPECT_TRUE(emu::DpIsEnd(remaining));

    EFI_HANDLE image = nullptr;
    // No source buffer is given, so the firmware has to read the image through the device. The
    // path stops at the device, which leaves the load function an empty remainder, and that
    // selects the shell.
    ASSERT_EQ(em.m.BootServices()->LoadImage(TRUE, em.m.CoreImageHandle(),
                                             reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(builtin.data()), nullptr, 0,
                                             &image),
              EFI_SUCCESS);
    const emu::ImageRec *img = em.m.ImageOf(image);
    ASSERT_NE(img, nullptr);
    // The image records the handle found above, so it came through the load file protocol of this
    // device and not directly from the firmware volume.
    EXPECT_EQ(img->loaded.DeviceHandle, device);
    EXPECT_EQ(img->loaded.ImageCodeType, EfiLoaderCode);
  }
}

}  // namespace

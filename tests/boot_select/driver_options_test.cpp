// Connect-all (step 34) and the Driver#### and SysPrep#### passes (steps 37 and 41): the Setup
// gate, image kinds, load options during the entry point, the force-reconnect rule, the settle
// wait with and without a boot delay or devices reported by the connection list service, and the
// ISA floppy controller check.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot_select/context/setup_variables.h"
#include "boot_select/connection/connect_all.h"
#include "boot_select/options/driver_options.h"
#include "emulator/usb/usb_stack.h"
#include "emulator/isa/isa_bridge.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/step_hook.h"
#include "emulator/storage/storage.h"
#include "engine_fixture.h"
#include "option_fixture.h"
#include "support/disk_images.h"
#include "support/efiboot_options.h"
#include "support/host_entry_image.h"
#include "uefi/protocol/loaded_image.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using enginetest::EngineMachine;
using optiontest::Order;
using optiontest::Record;
using optiontest::SetGlobal;

// ---- Images that run test code ---------------------------------------------------------------

struct EntryRecord {
  int id;
  std::vector<uint8_t> loadOptions;  // as seen during the entry point
  // Kept apart from the bytes because an empty vector alone can't tell a null pointer from options
  // of size 0.
  bool loadOptionsNull;
};
// An image entry point receives only its handle and the system table, so the records have to be
// global. The OptionsMachine constructor clears them, which allows one such machine at a time.
std::vector<EntryRecord> gEntries;
// Status that each id returns; an id without an entry returns success. Fill it after constructing
// the OptionsMachine, whose constructor empties it.
std::map<int, EFI_STATUS> gEntryStatus;

// One function is generated per id, since the entry point has no parameter that could carry the
// id. It finds its own loaded image protocol through its handle and notes the load options as they
// are at that moment.
template <int Id>
EFI_STATUS EFIAPI RecordingEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  VOID *iface = nullptr;
  EntryRecord r{Id, {}, true};
  if (!EFI_ERROR(st->BootServices->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &iface))) {
    auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(iface);
    r.loadOptionsNull = li->LoadOptions == nullptr;
    // The bytes are copied rather than pointed to, because the driver takes the load options away
    // again after the entry point returns.
    if (li->LoadOptions != nullptr)
      r.loadOptions.assign(static_cast<uint8_t *>(li->LoadOptions),
                           static_cast<uint8_t *>(li->LoadOptions) + li->LoadOptionsSize);
  }
  // Recorded before the status is chosen, so an image that reports failure still counts as
  // entered.
  gEntries.push_back(r);
  return gEntryStatus.count(Id) ? gEntryStatus[Id] : EFI_SUCCESS;
}

std::vector<int> EntryIds() {
  std::vector<int> ids;
  for (const EntryRecord &r : gEntries) ids.push_back(r.id);
  return ids;
}

// The id is added to the first field, so each id names a different file in the volume and a device
// path can be traced back to its image.
EFI_GUID FileGuid(int id) {
  return {0x7b2e0000u + static_cast<uint32_t>(id), 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x00}};
}

constexpr uint16_t kApp = testpe::kSubsystemApplication;
constexpr uint16_t kDriver = testpe::kSubsystemBootServiceDriver;
constexpr uint16_t kRuntime = testpe::kSubsystemRuntimeDriver;

struct ImageSpec {
  int id;
  EFI_IMAGE_ENTRY_POINT entry;
  uint16_t subsystem;
};

// A machine with a firmware volume of test images (file GUID FileGuid(id)), "Setup" with the
// option gate and boot delay, and a step hook that notes where each step starts in the trace.
struct OptionsMachine : EngineMachine {
  // Sets up everything before Boot: the image volume, "Setup" and the step hook. `setupSize`
  // shortens the variable, while `setup` false leaves it out altogether.
  explicit OptionsMachine(const std::vector<ImageSpec> &images, bool setup = true, uint8_t optionsGate = 1,
                          uint8_t bootDelay = 1, size_t setupSize = SETUP_VARIABLE_SIZE)
      : EngineMachine(Config()) {
    gEntries.clear();
    gEntryStatus.clear();
    emu::FvDescription fv;
    for (const ImageSpec &i : images) {
      emu::FvFile f;
      f.name = FileGuid(i.id);
      // Both driver subsystems share the driver file type; only applications get their own.
      f.type = i.subsystem == kApp ? EFI_FV_FILETYPE_APPLICATION : EFI_FV_FILETYPE_DRIVER;
      f.sections.push_back(emu::FvSection::Pe32(testpe::HostEntryImage(i.entry, i.subsystem)));
      fv.files.push_back(f);
    }
    volume = emu::AddFirmwareVolume(m, fv);
    if (setup) {
      std::vector<uint8_t> s(SETUP_VARIABLE_SIZE, 0);
      s[offsetof(SETUP_VARIABLE, LoadOptionsEnabled)] = optionsGate;
      s[offsetof(SETUP_VARIABLE, BootDelaySeconds)] = bootDelay;
      // Cut only after both fields are written, so a size that ends before a field really loses
      // it. 3000 is 0xBB8, which lies before the boot delay byte at 0xDB7 and the gate byte at
      // 0xECA.
      s.resize(setupSize);
      m.SetVariable(u"Setup", gSetupVariableGuid, optiontest::kNvBsRt, s);
    }
    // The hook notes the trace length before each step, so stepStart[0] belongs to step 1. It
    // captures `this`, so the machine must stay where it was constructed.
    emu::AddStepHook(m, [this](size_t) { stepStart.push_back(m.GetTrace().Entries().size()); });
  }
  // Static because it is called to build the base class, before any member exists. Applications
  // have to be run for real here, or the SysPrep entry points would leave no record.
  static emu::MachineConfig Config() {
    emu::MachineConfig cfg;
    cfg.runApplications = true;
    return cfg;
  }
  DevicePath ImagePath(int id) const { return Dp({volume->devicePath, emu::DpFvFile(FileGuid(id))}); }
  // With no optional data the record ends after the device path, and the image is expected to see
  // a null LoadOptions pointer.
  void Option(const std::u16string &name, uint32_t attributes, int id, const std::vector<uint8_t> &optional = {}) {
    SetGlobal(m, name, Record(attributes, u"test option", {ImagePath(id)}, optional));
  }
  // Trace entries of `service` made during step `step` (1-based).
  std::vector<const emu::TraceEntry *> CallsInStep(size_t step, const std::string &service) const {
    std::vector<const emu::TraceEntry *> out;
    // Step 0 or a step that was not reached gives an empty list, so a test that expects no calls
    // also passes when the boot ended early.
    if (step == 0 || step > stepStart.size()) return out;
    const auto &entries = const_cast<emu::Machine &>(m).GetTrace().Entries();
    // A step ends where the next one starts: step 37 covers the entries from stepStart[36] up to
    // but not including stepStart[37]. The last step runs to the end of the trace.
    size_t end = step < stepStart.size() ? stepStart[step] : entries.size();
    for (size_t i = stepStart[step - 1]; i < end; i++)
      if (entries[i].service == service) out.push_back(&entries[i]);
    return out;
  }
  // Compares the text of the file node alone, since an image's file path leaves out the volume's
  // part. Null means that no image was loaded from that file.
  const emu::ImageRec *ImageFrom(int id) const {
    const std::string file = emu::DpText(Dp({emu::DpFvFile(FileGuid(id))}));
    for (const auto &img : m.Images())
      if (emu::DpText(img->filePath) == file) return img.get();
    return nullptr;
  }

  emu::FirmwareVolumeDevice *volume = nullptr;
  std::vector<size_t> stepStart;  // trace length when the hook ran before each step
};

constexpr uint32_t kActive = LOAD_OPTION_ACTIVE;
constexpr uint32_t kReconnect = LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT;

// ---- The Setup gate --------------------------------------------------------------------------

TEST(OptionSteps, SetupByteEcaGatesBothPasses) {
  struct Case {
    const char *name;
    bool setup;
    uint8_t gate;
    bool runs;
    // The gate is the byte at 0xECA, so a variable of 0xECB bytes just includes it and still
    // works. At 3,000 bytes the gate can't be read, which counts as closed even though 1 was
    // written.
    size_t setupSize = SETUP_VARIABLE_SIZE;
  } cases[] = {{"no Setup", false, 0, false},
               {"gate 0", true, 0, false},
               {"gate 1", true, 1, true},
               {"gate 0x80", true, 0x80, true},
               {"Setup ending at the gate byte", true, 1, true, 0xECB},
               {"short Setup (3,000 bytes): unreadable", true, 1, false, 3000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both options carry the number 0001 but lead to different images, so the recorded ids tell
    // the two passes apart.
    OptionsMachine om({{1, RecordingEntry<1>, kDriver}, {2, RecordingEntry<2>, kApp}}, c.setup, c.gate, 1,
                      c.setupSize);
    SetGlobal(om.m, u"DriverOrder", Order({1}));
    SetGlobal(om.m, u"SysPrepOrder", Order({1}));
    om.Option(u"Driver0001", kActive, 1);
    om.Option(u"SysPrep0001", kActive, 2);
    emu::RunResult r = om.Boot();
    ASSERT_EQ(r.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.outcome.detail;
    EXPECT_EQ(EntryIds(), c.runs ? (std::vector<int>{1, 2}) : std::vector<int>{});
    // With the gate closed the order variables must not even be read, which is stricter than
    // starting nothing.
    EXPECT_EQ(om.CallsWith("GetVariable", "DriverOrder") != 0, c.runs);
    EXPECT_EQ(om.CallsWith("GetVariable", "SysPrepOrder") != 0, c.runs);
    if (c.runs) {
      // The driver starts in step 37, the application in step 41.
      EXPECT_EQ(om.CallsInStep(37, "StartImage").size(), 1u);
      EXPECT_EQ(om.CallsInStep(41, "StartImage").size(), 1u);
    }
  }
}

// ---- Driver#### ------------------------------------------------------------------------------

TEST(DriverOptions, ImageKindsInactiveAndUnreadableOptions) {
  OptionsMachine om({{1, RecordingEntry<1>, kDriver},
                     {2, RecordingEntry<2>, kRuntime},
                     {3, RecordingEntry<3>, kApp},
                     {4, RecordingEntry<4>, kDriver}});
  // 7 is missing, 8 is malformed, 4 is inactive, 3 is an application; the order has an odd byte.
  std::vector<uint8_t> order = Order({7, 8, 4, 3, 1, 2});
  // Makes the order 13 bytes long: six whole 16-bit numbers and one byte left over, which must be
  // dropped without losing the six.
  order.push_back(0x05);
  SetGlobal(om.m, u"DriverOrder", order);
  std::vector<uint8_t> malformed = Record(kActive, u"bad", {om.ImagePath(1)});
  // Ten bytes hold the attributes (4), the path length (2) and only the first two characters of
  // the description, so its terminator and the device path are gone.
  malformed.resize(10);
  SetGlobal(om.m, u"Driver0008", malformed);
  om.Option(u"Driver0004", 0, 4);
  om.Option(u"Driver0003", kActive, 3);
  om.Option(u"Driver0001", kActive, 1);
  om.Option(u"Driver0002", kActive, 2);
  om.Boot();
  EXPECT_EQ(EntryIds(), (std::vector<int>{1, 2}));
  // The application was loaded, left loaded and not started; the inactive option was not loaded.
  const emu::ImageRec *app = om.ImageFrom(3);
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->started);
  EXPECT_FALSE(app->unloaded);
  EXPECT_EQ(om.ImageFrom(4), nullptr);
  // The three loads are options 3, 1 and 2. The missing, malformed and inactive ones must not get
  // as far as LoadImage.
  EXPECT_EQ(om.CallsInStep(37, "LoadImage").size(), 3u);
}

TEST(DriverOptions, LoadOptionsDuringTheEntryPointOnly) {
  OptionsMachine om({{1, RecordingEntry<1>, kDriver}, {2, RecordingEntry<2>, kDriver}, {3, RecordingEntry<3>, kDriver}});
  // Image 3 reports failure from its entry point, to show that it was still given its load options
  // first.
  gEntryStatus[3] = EFI_DEVICE_ERROR;
  SetGlobal(om.m, u"DriverOrder", Order({1, 2, 3}));
  const std::vector<uint8_t> data1 = {0x10, 0x20, 0x30, 0x40, 0x50};
  const std::vector<uint8_t> data3 = {0x99};
  om.Option(u"Driver0001", kActive, 1, data1);
  om.Option(u"Driver0002", kActive, 2);
  om.Option(u"Driver0003", kActive, 3, data3);
  om.Boot();
  ASSERT_EQ(gEntries.size(), 3u);
  EXPECT_EQ(gEntries[0].loadOptions, data1);
  EXPECT_TRUE(gEntries[1].loadOptionsNull);
  EXPECT_EQ(gEntries[2].loadOptions, data3);
  const emu::ImageRec *first = om.ImageFrom(1);
  ASSERT_NE(first, nullptr);
  // The same image saw five bytes during its entry point, so both the pointer and the size were
  // cleared after it returned.
  EXPECT_EQ(first->loaded.LoadOptions, nullptr);
  EXPECT_EQ(first->loaded.LoadOptionsSize, 0u);
}

TEST(DriverOptions, ForceReconnectAfterASuccessfulStartOnly) {
  struct Case {
    const char *name;
    uint32_t firstAttributes;
    EFI_STATUS firstStatus;
    // Reconnecting needs one option that is active, has the flag and starts successfully. In the
    // first case option 1 has the flag but fails and option 2 starts without it, and the two
    // halves must not add up to a reconnect.
    bool reconnect;
  } cases[] = {
      {"force reconnect, start fails; second starts without it", kReconnect, EFI_DEVICE_ERROR, false},
      {"force reconnect, start succeeds", kReconnect, EFI_SUCCESS, true},
      {"no force reconnect", kActive, EFI_SUCCESS, false},
      {"force reconnect on an inactive option", LOAD_OPTION_FORCE_RECONNECT, EFI_SUCCESS, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OptionsMachine om({{1, RecordingEntry<1>, kDriver}, {2, RecordingEntry<2>, kDriver}});
    gEntryStatus[1] = c.firstStatus;
    SetGlobal(om.m, u"DriverOrder", Order({1, 2}));
    om.Option(u"Driver0001", c.firstAttributes, 1);
    om.Option(u"Driver0002", kActive, 2);
    om.Boot();
    auto disconnects = om.CallsInStep(37, "DisconnectController");
    auto connects = om.CallsInStep(37, "ConnectController");
    if (!c.reconnect) {
      EXPECT_TRUE(disconnects.empty());
      EXPECT_TRUE(connects.empty());
      continue;
    }
    // Every handle of the Entry snapshot is disconnected, in order, then connected again
    // recursively, as connect-all of step 34 did.
    auto step34 = om.CallsInStep(34, "ConnectController");
    // Without this check an empty step 34 would let the loop below pass without comparing
    // anything.
    ASSERT_FALSE(step34.empty());
    ASSERT_EQ(disconnects.size(), step34.size());
    ASSERT_EQ(connects.size(), step34.size());
    for (size_t i = 0; i < step34.size(); i++) {
      // The handle is the first argument in the trace text, up to the first comma. The disconnect
      // call must name the same handle with a null driver and a null child, which removes all
      // drivers from it.
      const std::string handle = step34[i]->args.substr(0, step34[i]->args.find(','));
      EXPECT_EQ(disconnects[i]->args, handle + ", NULL, NULL");
      EXPECT_EQ(connects[i]->args, step34[i]->args);
    }
  }
}

// ---- SysPrep#### -----------------------------------------------------------------------------

TEST(SysPrepOptions, ApplicationsOnlyWithTheirLoadOptions) {
  OptionsMachine om({{1, RecordingEntry<1>, kApp}, {2, RecordingEntry<2>, kDriver}, {3, RecordingEntry<3>, kApp}});
  // The driver comes first in the order, so passing over it must not end the pass before
  // applications 1 and 3.
  SetGlobal(om.m, u"SysPrepOrder", Order({2, 1, 3}));
  const std::vector<uint8_t> data = {1, 2, 3};
  om.Option(u"SysPrep0001", kActive, 1, data);
  om.Option(u"SysPrep0002", kActive, 2);
  // Force reconnect means nothing here.
  om.Option(u"SysPrep0003", kReconnect, 3);
  om.Boot();
  EXPECT_EQ(EntryIds(), (std::vector<int>{1, 3}));
  EXPECT_EQ(gEntries[0].loadOptions, data);
  const emu::ImageRec *driver = om.ImageFrom(2);
  ASSERT_NE(driver, nullptr);
  // As with an application in the driver pass, the image of the wrong kind is loaded but not
  // started.
  EXPECT_FALSE(driver->started);
  EXPECT_TRUE(om.CallsInStep(41, "DisconnectController").empty());
}

// ---- Options as the operating system's tools write them --------------------------------------

// `efibootmgr -r` (libefiboot) writes the short form: a hard drive node naming the partition by
// its signature, then the file. Each pass expands it to the partition's full path when the
// short form does not load as it stands.
TEST(ShortFormOptions, DriverAndSysPrepOptionsFromTheHardDriveNode) {
  const char *const kEspGuid = "3E1D7A40-5C2B-4F19-8A6D-0B9C8E7F6A51";
  const std::string dir = disk_images::ScratchDir(TEST_WORK_DIR);
  const std::string image = dir + "/esp.img";
  disk_images::GptPartitionSpec esp;
  esp.sizeBytes = 16ull << 20;
  esp.typeCode = "EF00";
  esp.name = "ESP";
  esp.uniqueGuid = kEspGuid;
  // Gives the partition a FAT file system, which the two files below need to live in.
  esp.fat.emplace();
  esp.fat->files.push_back({"EFI/drivers/x.efi", testpe::HostEntryImage(RecordingEntry<5>, kDriver)});
  esp.fat->files.push_back({"EFI/prep/p.efi", testpe::HostEntryImage(RecordingEntry<6>, kApp)});
  disk_images::MakeGptDisk(image, 32ull << 20, {esp});
  // The partition's position is read back from the finished image, because the hard drive node has
  // to match what the partition table really says.
  const std::vector<disk_images::SgdiskPartition> parts = disk_images::SgdiskReport(image);
  ASSERT_FALSE(parts.empty());

  // The last sector is part of the partition, hence the + 1 in the size. With 512-byte sectors,
  // sectors 2048 to 34815 make 34815 - 2048 + 1 = 32768 sectors, or 16 MiB.
  efiboot_options::HardDriveFile where;
  where.partition = 1;
  where.startLba = parts[0].firstSector;
  where.sizeLba = parts[0].lastSector - parts[0].firstSector + 1;
  where.signature = disk_images::GuidBytes(kEspGuid);

  struct Case {
    const char *name;
    bool matchingSignature;
    std::vector<int> started;
  } cases[] = {
      {"the partition is found: both images start", true, {5, 6}},
      {"no partition carries the signature: nothing starts", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // No images go into the firmware volume, so whatever starts must have come from the disk.
    OptionsMachine om({});
    emu::DiskConfig disk;
    disk.imagePath = image;
    disk.path = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
    emu::AddDisk(om.m, disk);
    efiboot_options::HardDriveFile at = where;
    // Flips one bit in the last signature byte, 0x51 to 0x50. Start and size still match the
    // partition, so the signature alone has to rule it out.
    if (!c.matchingSignature) at.signature[15] ^= 1;
    // The text "quiet" in UTF-16 without a terminator; the image must receive exactly these ten
    // bytes.
    const std::vector<uint8_t> data = {'q', 0, 'u', 0, 'i', 0, 'e', 0, 't', 0};
    at.file = "\\EFI\\drivers\\x.efi";
    SetGlobal(om.m, u"Driver0000", efiboot_options::LoadOption(kActive, "short-form driver", at));
    at.file = "\\EFI\\prep\\p.efi";
    SetGlobal(om.m, u"SysPrep0000", efiboot_options::LoadOption(kActive, "short-form sysprep", at, data));
    // Zero is a valid option number and must not be taken for the end of the list.
    SetGlobal(om.m, u"DriverOrder", Order({0}));
    SetGlobal(om.m, u"SysPrepOrder", Order({0}));
    emu::RunResult r = om.Boot();
    ASSERT_EQ(r.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.outcome.detail;
    EXPECT_EQ(EntryIds(), c.started);
    if (c.started.empty()) continue;
    // The driver in step 37, the application in step 41 with its optional data.
    EXPECT_EQ(om.CallsInStep(37, "StartImage").size(), 1u);
    EXPECT_EQ(om.CallsInStep(41, "StartImage").size(), 1u);
    ASSERT_EQ(gEntries.size(), 2u);
    EXPECT_TRUE(gEntries[0].loadOptionsNull);
    EXPECT_EQ(gEntries[1].loadOptions, data);
  }
}

// ---- Connect-all -----------------------------------------------------------------------------

struct WaitCase {
  const char *name;
  size_t setupSize;  // 0: no "Setup"
  uint8_t bootDelay;
  bool service;
  // What the connection list service reports, in byte order. Byte 2 goes into a reserved field and
  // must not count as a device.
  uint8_t counts[4];
  bool waits;
};

TEST(ConnectAll, SettleWaitWithoutBootDelayOrReportedDevices) {
  // The wait happens only when the boot delay is 0 or unreadable and no devices are reported. The
  // counts are added in a single byte: 0x80 + 0x40 + 0x40 = 0x100 leaves 0, so that case waits as
  // if nothing had been reported. A "Setup" of 0xDB8 bytes still includes the delay byte at 0xDB7.
  const WaitCase cases[] = {
      {"no Setup, no service", 0, 0, false, {}, true},
      {"no boot delay, no service", SETUP_VARIABLE_SIZE, 0, false, {}, true},
      {"boot delay set", SETUP_VARIABLE_SIZE, 3, false, {}, false},
      {"boot delay set in a Setup ending at it", 0xDB8, 3, false, {}, false},
      {"short Setup (3,000 bytes): unreadable", 3000, 3, false, {}, true},
      {"devices reported", SETUP_VARIABLE_SIZE, 0, true, {0, 0, 0, 1}, false},
      {"byte 2 is not a count", SETUP_VARIABLE_SIZE, 0, true, {0, 0, 7, 0}, true},
      {"counts add up to 256", SETUP_VARIABLE_SIZE, 0, true, {0x80, 0x40, 0, 0x40}, true},
      {"no Setup, devices reported", 0, 0, true, {2, 0, 0, 0}, false},
  };
  for (const WaitCase &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    if (c.setupSize != 0) {
      std::vector<uint8_t> s(SETUP_VARIABLE_SIZE, 0);
      s[offsetof(SETUP_VARIABLE, BootDelaySeconds)] = c.bootDelay;
      s.resize(c.setupSize);
      em.m.SetVariable(u"Setup", gSetupVariableGuid, optiontest::kNvBsRt, s);
    }
    emu::UsbStack *list = nullptr;
    if (c.service) {
      emu::UsbStackConfig cfg;
      cfg.counts.Count0 = c.counts[0];
      cfg.counts.Count1 = c.counts[1];
      cfg.counts.Reserved2 = c.counts[2];
      cfg.counts.Count3 = c.counts[3];
      list = emu::AddUsbStack(em.m, cfg);
    }
    const uint64_t before = em.m.Ev().Now();
    // Called directly instead of through a whole boot, so the time measured is that of connect-all
    // alone.
    em.m.RunOnFirmwareStack([] { ConnectAllDevices(); });
    const uint64_t elapsed = em.m.Ev().Now() - before;
    // The wait is announced by one POST code 0x33, so its count shows whether the wait was entered
    // independently of the clock.
    size_t posts = 0;
    for (const emu::PostCode &p : em.m.Hw().PostCodes())
      if (p.value == 0x33) posts++;
    EXPECT_EQ(posts, c.waits ? 1u : 0u);
    EXPECT_EQ(elapsed >= 1000000000ull, c.waits) << elapsed;
    // The upper limit holds for all cases and rules out a second full wait.
    EXPECT_LT(elapsed, 2000000000ull);
    if (list != nullptr) {
      // The service is asked exactly once, whether or not its answer leads to a wait.
      EXPECT_EQ(list->countsCalls, 1u);
    }
  }
}

TEST(ConnectAll, Step34ConnectsTheEntrySnapshotRecursively) {
  disk_images::GptPartitionSpec esp;
  esp.sizeBytes = 8ull << 20;
  esp.typeCode = "EF00";
  esp.fat = disk_images::FatSpec{};
  esp.fat->files.push_back({"EFI/BOOT/BOOTX64.EFI", testpe::ReturningImage(EFI_SUCCESS, kApp)});
  const std::string image = disk_images::CachedGptDisk(16ull << 20, {esp});
  OptionsMachine om({});
  emu::DiskConfig disk;
  disk.imagePath = image;
  disk.path = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(1, 0xFFFF, 0)});
  emu::DiskDevice *d = emu::AddDisk(om.m, disk);
  om.Boot();
  bool diskConnected = false;
  for (const emu::TraceEntry *e : om.CallsInStep(34, "ConnectController")) {
    // A null driver list, a null remaining path and TRUE ask for a recursive connect with any
    // driver that fits.
    EXPECT_NE(e->args.find(", NULL, NULL, TRUE"), std::string::npos) << e->args;
    // The comma is part of the match, so a handle whose name merely begins with the disk's name
    // doesn't count.
    if (e->args.rfind(om.m.Sym(d->handle) + ",", 0) == 0) diskConnected = true;
  }
  EXPECT_TRUE(diskConnected);
  // The recursion reached the partition and its file system.
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(om.m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &count,
                                                    &handles),
            EFI_SUCCESS);
  // The partition on this disk holds the one file system in the machine, so a count of 1 means
  // that it was connected and not published twice.
  EXPECT_EQ(count, 1u);
  om.m.BootServices()->FreePool(handles);
}

struct FloppyCase {
  const char *name;
  std::vector<emu::IsaDeviceConfig> devices;
  // Whether the ISA bus driver is started on the bridge. If not, the bridge has no child handles
  // for the check to find.
  bool connectBridge;
  bool record;
  // Hardware ids of the devices that must be stopped, in order; empty when everything is to be
  // left alone.
  std::vector<uint32_t> stopped;
};

TEST(ConnectAll, IsaFloppyControllerWithoutBlockIoIsDisconnected) {
  const uint32_t kFdc = EISA_PNP_ID(0x0604), kFdc2 = EISA_PNP_ID(0x0700), kKbd = EISA_PNP_ID(0x0303);
  // PNP0604 is looked for before PNP0700, and the search ends at the first one found, even when
  // that one has block I/O and is kept. Only UID 0 matches. At most one controller is therefore
  // stopped per call, as the case with both ids shows.
  const FloppyCase cases[] = {
      {"PNP0604 without block I/O", {{kFdc, 0, false, false}}, true, true, {kFdc}},
      {"PNP0700 without block I/O", {{kFdc2, 0, false, false}}, true, true, {kFdc2}},
      {"PNP0604 with block I/O: PNP0700 not tried", {{kFdc, 0, true, false}, {kFdc2, 0, false, false}}, true, true, {}},
      {"only the first of the two", {{kKbd, 0, false, false}, {kFdc, 0, false, false}, {kFdc2, 0, false, false}}, true,
       true, {kFdc}},
      {"UID other than 0", {{kFdc, 1, false, false}}, true, true, {}},
      {"bridge not connected: no child node", {{kFdc, 0, false, false}}, false, true, {}},
      {"no bridge recorded", {{kFdc, 0, false, false}}, true, false, {}},
  };
  for (const FloppyCase &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    std::vector<uint8_t> s(SETUP_VARIABLE_SIZE, 0);
    // A boot delay other than 0 keeps the settle wait out of this test.
    s[offsetof(SETUP_VARIABLE, BootDelaySeconds)] = 1;
    em.m.SetVariable(u"Setup", gSetupVariableGuid, optiontest::kNvBsRt, s);
    emu::PciRootBridge *root = emu::AddPciRootBridge(em.m);
    emu::IsaBridgeConfig cfg;
    cfg.devices = c.devices;
    emu::IsaBridgeModel *bridge = emu::AddIsaBridge(em.m, cfg);
    // The PCI bus driver makes the bridge's handle; the ISA bus driver is started on it or not.
    ASSERT_EQ(em.m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
    ASSERT_NE(bridge->Pci(), nullptr);
    EFI_HANDLE bridgeHandle = bridge->Pci()->handle;
    if (c.connectBridge) {
      ASSERT_EQ(em.m.BootServices()->ConnectController(bridgeHandle, nullptr, nullptr, FALSE), EFI_SUCCESS);
    }
    VOID *path = nullptr;
    ASSERT_EQ(em.m.BootServices()->HandleProtocol(bridgeHandle, &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
    // The floppy check starts from the recorded bridge. In the last case the bridge and its child
    // both exist, but without this call nothing is looked up or stopped.
    if (c.record) IsaBridgeRecord(bridgeHandle, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path));
    em.m.RunOnFirmwareStack([] { ConnectAllDevices(); });
    EXPECT_EQ(bridge->stoppedHids, c.stopped);
    for (const emu::IsaDeviceConfig &dev : c.devices) {
      bool stopped = false;
      // A device counts as stopped only with UID 0, the same condition as in the search.
      for (uint32_t hid : c.stopped) stopped = stopped || (hid == dev.hid && dev.uid == 0);
      // A child must exist exactly when the bridge was connected and the device was not stopped.
      // This also catches a neighbour, such as the keyboard, being removed along with the
      // controller.
      EXPECT_EQ(bridge->LiveChild(dev.hid, dev.uid) != nullptr, c.connectBridge && !stopped);
    }
  }
}

}  // namespace

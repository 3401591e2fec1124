// Whole runs: dispatch order and dependencies, the BDS entry, the ways a run ends (reset, halt,
// hand-off, Exit), image loading with the security protocols, the leak report, and fault
// injection at every allocation of a run.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/emu_test_util.h"
#include "support/pe_image_builder.h"
#include "uefi/pi/bds_arch.h"
#include "uefi/pi/dxe_services.h"
#include "uefi/pi/security_arch.h"
#include "uefi/protocol/load_file.h"

namespace {

using emu::Machine;
using emu::OutcomeKind;
using emutest::TestGuid;

// Boots emulated machines with native C++ drivers and checks how each run went. A test registers
// drivers, sets callbacks in the shared world and calls Run; the dispatcher enters the drivers,
// and the one that installs the BDS protocol gives the run a BDS entry, which calls the test's
// body. Drivers and body append to one log, so the order of entries, or a missing one, shows where
// control went. Other tests skip Run and call the boot services directly or on the firmware stack.
// This GUID serves as a driver dependency, a protocol to watch and a variable namespace.
const EFI_GUID kSignal = TestGuid(0x41);

// State the test drivers share with the test body (reset by each test).
struct World {
  std::vector<std::string> log;
  // May stay empty: BdsEntry then logs its two lines and returns.
  std::function<void()> bdsBody;
  // May stay empty: PlainDriver then returns EFI_SUCCESS.
  std::function<EFI_STATUS(EFI_HANDLE)> driverBody;
  // Only its address matters, as a non-null interface pointer to install under kSignal.
  int dummy = 0;
};
// Firmware entry points have fixed signatures with no room for a context argument, so they reach
// the test's state through this pointer. It is set only between SetUp and TearDown.
World *gWorld = nullptr;

// Looked up afresh on each call, because some tests build several machines one after another.
EFI_SYSTEM_TABLE *ST() { return Machine::Current()->SystemTable(); }
EFI_BOOT_SERVICES *BS() { return ST()->BootServices; }

// "bds-end" is logged only if the body returns. When a reset, hang or watchdog ends the run inside
// the body, "bds" or an entry from the body stays last, and the tests check for that.
VOID EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *) {
  gWorld->log.push_back("bds");
  if (gWorld->bdsBody) gWorld->bdsBody();
  gWorld->log.push_back("bds-end");
}
// Has static storage because the installed interface is used after the driver's entry point has
// returned.
EFI_BDS_ARCH_PROTOCOL gBds = {BdsEntry};

// The null handle asks for a new one to carry the protocol. A run in which no driver installs this
// protocol ends as kNoBds.
EFI_STATUS EFIAPI BdsDriver(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  gWorld->log.push_back("BdsDriver");
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(st, ST());
  EXPECT_NE(Machine::Current()->ImageOf(image), nullptr);
  return st->BootServices->InstallProtocolInterface(&h, &gEfiBdsArchProtocolGuid, EFI_NATIVE_INTERFACE, &gBds);
}

EFI_STATUS EFIAPI PlainDriver(EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
  gWorld->log.push_back("PlainDriver");
  return gWorld->driverBody ? gWorld->driverBody(image) : EFI_SUCCESS;
}

EFI_STATUS EFIAPI LateDriver(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gWorld->log.push_back("LateDriver");
  return EFI_SUCCESS;
}

// The test framework builds a new fixture for each test, so the log and callbacks start empty.
// Tests that run several machines share one world between them and must clear or replace what they
// reuse.
struct RunTest : ::testing::Test {
  World world;
  void SetUp() override { gWorld = &world; }
  void TearDown() override { gWorld = nullptr; }
};

// Searches the configuration table by GUID, as the system table has no direct field for the DXE
// services. Returns null when no entry matches.
EFI_DXE_SERVICES *Dxe() {
  for (UINTN i = 0; i < ST()->NumberOfTableEntries; i++)
    if (GuidEqual(ST()->ConfigurationTable[i].VendorGuid, gEfiDxeServicesTableGuid))
      return static_cast<EFI_DXE_SERVICES *>(ST()->ConfigurationTable[i].VendorTable);
  return nullptr;
}

TEST_F(RunTest, DispatchesInOrderHonoursDependenciesAndCallsBds) {
  Machine m;
  m.AddNativeDriver("PlainDriver", PlainDriver);
  m.AddNativeDriver("LateDriver", LateDriver, {kSignal});
  m.AddNativeDriver("BdsDriver", BdsDriver);
  world.bdsBody = [&] {
    EXPECT_EQ(Dxe()->Dispatch(), EFI_NOT_FOUND);  // nothing new is dispatchable
    EFI_HANDLE h = nullptr;
    // Installing the protocol satisfies LateDriver's dependency, so the next Dispatch finds work.
    // That call runs LateDriver while the BDS body is still active, which puts its log entry
    // between "bds" and "bds-end".
    BS()->InstallProtocolInterface(&h, &kSignal, EFI_NATIVE_INTERFACE, &world.dummy);
    EXPECT_EQ(Dxe()->Dispatch(), EFI_SUCCESS);
  };
  emu::RunResult r = m.Run();
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kBdsReturned);
  EXPECT_EQ(world.log, (std::vector<std::string>{"PlainDriver", "BdsDriver", "bds", "LateDriver", "bds-end"}));
  EXPECT_TRUE(r.leaks.empty());
  // Every driver got a loaded image with its firmware volume file path.
  ASSERT_GE(m.Images().size(), 4u);
  // PlainDriver was registered first yet sits at index 1: entry 0 is not one of the three drivers,
  // which is why at least four images are expected.
  const emu::ImageRec *img = m.Images()[1].get();
  EXPECT_EQ(img->name, "PlainDriver");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(emu::DpText(img->fullPath).rfind("Fv(", 0), 0u);
  EXPECT_EQ(img->loaded.ImageCodeType, EfiBootServicesCode);
}

TEST_F(RunTest, NoBdsProtocol) {
  Machine m;
  m.AddNativeDriver("PlainDriver", PlainDriver);
  EXPECT_EQ(m.Run().outcome.kind, OutcomeKind::kNoBds);
}

// Everything after ResetSystem must stay unexecuted, including the body's last log line and the
// "bds-end" in BdsEntry. The reset type and the three data bytes must come back in the outcome.
TEST_F(RunTest, ResetSystemEndsTheRunWithoutReturning) {
  Machine m;
  m.AddNativeDriver("BdsDriver", BdsDriver);
  world.bdsBody = [&] {
    void *keep = nullptr;
    // Left unfreed on purpose, so that the leak report has exactly one entry, with this size and
    // service name.
    BS()->AllocatePool(EfiBootServicesData, 40, &keep);
    uint8_t data[3] = {1, 2, 3};
    ST()->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, sizeof data, data);
    world.log.push_back("after reset");
  };
  emu::RunResult r = m.Run();
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kReset);
  EXPECT_EQ(r.outcome.resetType, EfiResetWarm);
  EXPECT_EQ(r.outcome.resetData, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(world.log, (std::vector<std::string>{"BdsDriver", "bds"}));
  ASSERT_EQ(r.leaks.size(), 1u);
  EXPECT_EQ(r.leaks[0].size, 40u);
  EXPECT_EQ(r.leaks[0].service, "AllocatePool");
}

TEST_F(RunTest, HaltThroughTheHardwareBus) {
  Machine m;
  m.AddNativeDriver("PlainDriver", PlainDriver);
  // Takes the bus from the configuration table, as firmware code would. The lambda captures
  // nothing and therefore logs through gWorld.
  world.driverBody = [](EFI_HANDLE) {
    HOST_HARDWARE_BUS *bus = nullptr;
    for (UINTN i = 0; i < ST()->NumberOfTableEntries; i++)
      if (GuidEqual(ST()->ConfigurationTable[i].VendorGuid, gHostHardwareBusGuid))
        bus = static_cast<HOST_HARDWARE_BUS *>(ST()->ConfigurationTable[i].VendorTable);
    if (bus == nullptr) return EFI_NOT_FOUND;
    // Port 0x80 is the POST code port, so this one-byte write must turn up as the single recorded
    // code, 0x33.
    bus->IoWrite(0x80, 1, 0x33);
    bus->Halt();
    gWorld->log.push_back("after halt");
    return EFI_SUCCESS;
  };
  emu::RunResult r = m.Run();
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kHalt);
  EXPECT_EQ(world.log, (std::vector<std::string>{"PlainDriver"}));
  ASSERT_EQ(m.Hw().PostCodes().size(), 1u);
  EXPECT_EQ(m.Hw().PostCodes()[0].value, 0x33u);
  // The bus is not among the tables reports show.
  for (const auto &t : m.ConfigurationTables()) EXPECT_FALSE(GuidEqual(t.VendorGuid, gHostHardwareBusGuid));
}

// Calls Exit from a few frames down.
EFI_STATUS Deep(EFI_HANDLE image, int depth) {
  if (depth == 0) {
    CHAR16 *data = nullptr;
    BS()->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void **>(&data));
    // Eight bytes are three CHAR16 letters plus the terminator, (3 + 1) * 2, which is also the
    // size passed to Exit.
    std::memcpy(data, u"why", 8);
    EFI_STATUS s = BS()->Exit(image, EFI_ABORTED, 8, data);
    gWorld->log.push_back("after exit");
    return s;
  }
  // Called with depth 5, this makes six nested frames, 5 down to 0, that Exit has to abandon. A
  // normal return through them would first log "after exit".
  return Deep(image, depth - 1);
}

// Exit's status must become the driver's own result, in the image record and in the trace. The
// outcome is kNoBds because the only driver installs no BDS protocol.
TEST_F(RunTest, ExitReturnsToStartImageAndAFailedDriverIsUnloaded) {
  Machine m;
  m.AddNativeDriver("PlainDriver", PlainDriver);
  world.driverBody = [](EFI_HANDLE image) { return Deep(image, 5); };
  emu::RunResult r = m.Run();
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kNoBds);
  EXPECT_EQ(world.log, (std::vector<std::string>{"PlainDriver"}));
  const emu::ImageRec *img = m.Images()[1].get();
  EXPECT_EQ(img->exitStatus, EFI_ABORTED);
  EXPECT_TRUE(img->unloaded);
  EXPECT_TRUE(r.leaks.empty());  // the dispatcher takes no exit data: the core frees it
  auto starts = m.GetTrace().Calls("StartDriver");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->result, "EFI_ABORTED");
}

// Provides both security protocols and records each call as text, so a test can compare which one
// was asked, in what order and with which arguments. The callbacks are static and find the object
// through gSelf.
struct Security {
  EFI_SECURITY_ARCH_PROTOCOL sec{};
  EFI_SECURITY2_ARCH_PROTOCOL sec2{};
  // Returned by FileAuthentication only; FileAuthenticationState succeeds whatever is set here.
  EFI_STATUS answer = EFI_SUCCESS;
  std::vector<std::string> calls;
  static Security *gSelf;
  static EFI_STATUS EFIAPI State(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32 auth, const EFI_DEVICE_PATH_PROTOCOL *dp) {
    gSelf->calls.push_back("state " + std::to_string(auth) + " " + emu::DpText(dp));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Auth(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *dp, VOID *buf,
                                UINTN size, BOOLEAN boot) {
    gSelf->calls.push_back(std::string("auth ") + (dp ? emu::DpText(dp) : "NULL") + (buf ? " buffer " : " none ") +
                           std::to_string(size) + (boot ? " boot" : ""));
    return gSelf->answer;
  }
  // The machine is given pointers to the members sec and sec2, so the object has to stay in place
  // while the machine can call it. Each call also redirects gSelf, so a fresh object per machine
  // collects its own calls.
  void Install(Machine &m) {
    gSelf = this;
    sec.FileAuthenticationState = State;
    sec2.FileAuthentication = Auth;
    EFI_HANDLE h = nullptr;
    m.BootServices()->InstallMultipleProtocolInterfaces(&h, &gEfiSecurityArchProtocolGuid, &sec,
                                                        &gEfiSecurity2ArchProtocolGuid, &sec2, nullptr);
  }
};
Security *Security::gSelf = nullptr;

std::vector<uint8_t> Application() {
  testpe::BuiltImage img = testpe::MinimalDriver(10);
  return img.bytes;
}

// The two refusals differ. A security violation still yields an image handle, but StartImage then
// answers with the same violation. Access denied yields no handle, so StartImage is given null and
// reports an invalid parameter.
TEST_F(RunTest, LoadImageConsultsTheSecurityProtocols) {
  struct Case {
    EFI_STATUS answer;
    EFI_STATUS load;
    bool handle;
    EFI_STATUS start;
  };
  const Case cases[] = {
      {EFI_SUCCESS, EFI_SUCCESS, true, EFI_SUCCESS},
      {EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, true, EFI_SECURITY_VIOLATION},
      {EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, false, EFI_INVALID_PARAMETER},
  };
  std::vector<uint8_t> app = Application();
  for (const auto &c : cases) {
    Machine m;
    Security sec;
    sec.answer = c.answer;
    sec.Install(m);
    emu::DevicePath path = emu::Dp({emu::DpPciRoot(0), emu::DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    EFI_HANDLE image = &world;  // not NULL on the way in
    // Starting the accepted application ends the run instead of returning to this lambda, so the
    // outcome is taken from the call's result. In the two refused cases the lambda runs to its end
    // and the outcome is kNone.
    emu::Outcome o = m.RunOnFirmwareStack([&] {
      EXPECT_EQ(BS()->LoadImage(FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                app.data(), app.size(), &image),
                c.load);
      EXPECT_EQ(image != nullptr, c.handle);
      EXPECT_EQ(BS()->StartImage(image, nullptr, nullptr), c.start);
    });
    // A buffer from outside a firmware volume: FileAuthentication only, with the path and buffer.
    ASSERT_EQ(sec.calls.size(), 1u);
    EXPECT_EQ(sec.calls[0], "auth PciRoot(0x0)/\\EFI\\BOOT\\BOOTX64.EFI buffer " + std::to_string(app.size()));
    if (c.answer == EFI_SUCCESS) {
      // An application from a disk does not run here: starting it hands the machine over.
      EXPECT_EQ(o.kind, OutcomeKind::kHandoff);
      EXPECT_EQ(emu::DpText(o.handoffPath), "PciRoot(0x0)/\\EFI\\BOOT\\BOOTX64.EFI");
    } else {
      EXPECT_EQ(o.kind, OutcomeKind::kNone);
    }
  }
}

// For a driver from a firmware volume both protocols are asked, FileAuthentication first and
// FileAuthenticationState second, the latter with authentication status 0. One driver therefore
// makes two calls, in contrast to the single call for a buffer loaded from elsewhere.
TEST_F(RunTest, DispatchedDriversAreAuthenticatedWithTheirVolumeState) {
  Machine m;
  Security sec;
  sec.Install(m);
  m.AddNativeDriver("PlainDriver", PlainDriver);
  m.Run();
  ASSERT_EQ(sec.calls.size(), 2u);
  EXPECT_EQ(sec.calls[0].rfind("auth Fv(", 0), 0u);
  EXPECT_EQ(sec.calls[1].rfind("state 0 Fv(", 0), 0u);
}

// Offers the same file through Load File and Load File 2 and logs which was called, with the path
// and the boot flag it received.
struct LoadFileDevice {
  EFI_LOAD_FILE_PROTOCOL lf{};
  EFI_LOAD_FILE2_PROTOCOL lf2{};
  std::vector<uint8_t> file;
  std::vector<std::string> calls;
  static LoadFileDevice *gSelf;
  // Follows the usual two-call pattern: with no buffer, or one too small, it stores the needed
  // size and returns EFI_BUFFER_TOO_SMALL; the second call copies the file. Calls are logged
  // before that check, so one successful load leaves two entries.
  static EFI_STATUS Serve(const char *which, EFI_DEVICE_PATH_PROTOCOL *fp, BOOLEAN boot, UINTN *size, VOID *buf) {
    gSelf->calls.push_back(std::string(which) + " " + emu::DpText(fp) + (boot ? " boot" : ""));
    if (*size < gSelf->file.size() || buf == nullptr) {
      *size = gSelf->file.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buf, gSelf->file.data(), gSelf->file.size());
    *size = gSelf->file.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Lf(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *fp, BOOLEAN boot, UINTN *size,
                              VOID *buf) {
    return Serve("lf", fp, boot, size, buf);
  }
  static EFI_STATUS EFIAPI Lf2(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *fp, BOOLEAN boot, UINTN *size,
                               VOID *buf) {
    return Serve("lf2", fp, boot, size, buf);
  }
};
LoadFileDevice *LoadFileDevice::gSelf = nullptr;

TEST_F(RunTest, LoadImageFromLoadFileDevices) {
  Machine m;
  LoadFileDevice dev;
  LoadFileDevice::gSelf = &dev;
  dev.file = Application();
  dev.lf.LoadFile = LoadFileDevice::Lf;
  dev.lf2.LoadFile = LoadFileDevice::Lf2;
  EFI_HANDLE net = m.AddDevice(emu::Dp({emu::DpPciRoot(0), emu::DpPci(4, 0)}));
  m.Install(&net, gEfiLoadFileProtocolGuid, &dev.lf);
  m.Install(&net, gEfiLoadFile2ProtocolGuid, &dev.lf2);
  // The device's own path plus a file node. The device is matched on the first two nodes and gets
  // only the remainder, which is why the log shows just File(x.efi).
  emu::DevicePath path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(4, 0), emu::DpFile(u"x.efi")});
  EFI_HANDLE a = nullptr, b = nullptr;
  m.RunOnFirmwareStack([&] {
    auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
    // The two loads differ only in the boot policy flag, so that flag alone decides which protocol
    // is asked.
    EXPECT_EQ(BS()->LoadImage(TRUE, m.CoreImageHandle(), dp, nullptr, 0, &a), EFI_SUCCESS);
    EXPECT_EQ(BS()->LoadImage(FALSE, m.CoreImageHandle(), dp, nullptr, 0, &b), EFI_SUCCESS);
  });
  // Boot policy goes to Load File; otherwise Load File 2 is asked first. Each asks for the size.
  EXPECT_EQ(dev.calls, (std::vector<std::string>{"lf File(x.efi) boot", "lf File(x.efi) boot", "lf2 File(x.efi)", "lf2 File(x.efi)"}));
  ASSERT_NE(m.ImageOf(a), nullptr);
  EXPECT_EQ(m.ImageOf(a)->loaded.DeviceHandle, net);
  EXPECT_EQ(emu::DpText(m.ImageOf(a)->loaded.FilePath), "File(x.efi)");
  void *li = nullptr;
  EXPECT_EQ(BS()->HandleProtocol(b, &gEfiLoadedImageDevicePathProtocolGuid, &li), EFI_SUCCESS);
  EXPECT_EQ(emu::DpText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(li)), "PciRoot(0x0)/Pci(0x4,0x0)/File(x.efi)");
  // Not a PE file at all.
  dev.file.assign(100, 0x41);
  // The device still serves the file, now 100 bytes of 0x41, so the failure comes from the image
  // format and not from finding the file.
  EFI_HANDLE c = nullptr;
  EXPECT_EQ(BS()->LoadImage(FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                            nullptr, 0, &c),
            EFI_LOAD_ERROR);
  EFI_HANDLE d = nullptr;
  // No device was added under root bridge 9, so no handle can supply the file.
  emu::DevicePath nowhere = emu::Dp({emu::DpPciRoot(9), emu::DpFile(u"x.efi")});
  EXPECT_EQ(BS()->LoadImage(FALSE, m.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(nowhere.data()),
                            nullptr, 0, &d),
            EFI_NOT_FOUND);
  // The parent is an ordinary address and not an image handle. The buffer is also no PE file, yet
  // the answer is an invalid parameter and not a load error.
  EXPECT_EQ(BS()->LoadImage(FALSE, &world, nullptr, dev.file.data(), dev.file.size(), &d), EFI_INVALID_PARAMETER);
}

// A driver that allocates in several ways, checks each result and frees what it got.
EFI_STATUS EFIAPI CarefulDriver(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  void *a = nullptr, *b = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  EFI_HANDLE *handles = nullptr;
  UINTN n = 0;
  // A failed request leaves its variable null or zero, and the driver carries on. All four
  // requests are thus made in every run, and the cleanup below frees only what was obtained.
  if (bs->AllocatePool(EfiBootServicesData, 64, &a) != EFI_SUCCESS) a = nullptr;
  if (bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages) != EFI_SUCCESS) pages = 0;
  if (bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &handles) != EFI_SUCCESS) handles = nullptr;
  if (bs->AllocatePool(EfiRuntimeServicesData, 16, &b) != EFI_SUCCESS) b = nullptr;
  if (a) bs->FreePool(a);
  if (b) bs->FreePool(b);
  if (handles) bs->FreePool(handles);
  if (pages) bs->FreePages(pages, 2);
  EFI_HANDLE h = nullptr;
  // Installed even when a request failed, so each run with a fault still reaches BDS.
  return bs->InstallProtocolInterface(&h, &gEfiBdsArchProtocolGuid, EFI_NATIVE_INTERFACE, &gBds);
}

// A first run without faults counts the requests. The test then repeats the run once per request,
// failing a different one each time, and finally fails them all.
TEST_F(RunTest, FaultAtEveryAllocationEndsCleanly) {
  uint64_t total = 0;
  {
    Machine m;
    m.AddNativeDriver("CarefulDriver", CarefulDriver);
    // Captures nothing, so it stays valid for the later machines after this block ends. It resets
    // whether or not its own allocation worked, which is why kReset is expected throughout.
    world.bdsBody = [] {
      void *p = nullptr;
      if (BS()->AllocatePool(EfiBootServicesData, 8, &p) == EFI_SUCCESS) BS()->FreePool(p);
      ST()->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    };
    emu::RunResult r = m.Run();
    ASSERT_EQ(r.outcome.kind, OutcomeKind::kReset);
    EXPECT_TRUE(r.leaks.empty());
    total = m.Mem().RequestCount();
  }
  // Four requests from CarefulDriver (two pools, one page range, one handle buffer) and one from
  // the BDS body. Adding an allocation to either changes this number.
  ASSERT_EQ(total, 5u);
  for (uint64_t n = 1; n <= total; n++) {
    emu::MachineConfig cfg;
    // Requests are numbered from 1, so the loop covers 1 to 5, and the failure report must carry
    // the same number.
    cfg.faults.failNth = n;
    Machine m(cfg);
    m.AddNativeDriver("CarefulDriver", CarefulDriver);
    emu::RunResult r = m.Run();
    EXPECT_EQ(r.outcome.kind, OutcomeKind::kReset) << n;
    ASSERT_EQ(r.failedAllocations.size(), 1u) << n;
    EXPECT_EQ(r.failedAllocations[0].index, n);
    EXPECT_TRUE(r.leaks.empty()) << n;
  }
  emu::MachineConfig cfg;
  // Nothing is allowed to succeed here. All five requests are still attempted, since neither the
  // driver nor the body stops at a failure, so the failed list is as long as the total.
  cfg.faults.failAfter = 0;
  Machine m(cfg);
  m.AddNativeDriver("CarefulDriver", CarefulDriver);
  emu::RunResult r = m.Run();
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kReset);
  EXPECT_EQ(r.failedAllocations.size(), total);
}

// The first machine waits on an event that nobody signals and must be reported as hung. The second
// has a hook that signals the event, so the wait ends and the run goes on until the watchdog
// fires.
TEST_F(RunTest, WaitsThatCannotEndAndTheWatchdog) {
  {
    Machine m;
    m.AddNativeDriver("BdsDriver", BdsDriver);
    world.bdsBody = [] {
      EFI_EVENT e;
      BS()->CreateEvent(0, 0, nullptr, nullptr, &e);
      UINTN i;
      BS()->WaitForEvent(1, &e, &i);
      gWorld->log.push_back("woke");
    };
    emu::RunResult r = m.Run();
    EXPECT_EQ(r.outcome.kind, OutcomeKind::kHang);
    EXPECT_EQ(world.log.back(), "bds");
  }
  {
    // An idle hook (a keyboard model) ends the wait; the watchdog fires during a long stall.
    Machine m;
    m.AddNativeDriver("BdsDriver", BdsDriver);
    EFI_EVENT key = nullptr;
    int idles = 0;
    // Captures key by reference because the event is created later, inside the BDS body. Each look
    // moves the clock on by 1,000,000 ns, so the wait takes 3 ms.
    m.OnIdle([&] {
      // The key arrives on the third look, a millisecond apart.
      m.Ev().Advance(1'000'000);
      if (++idles == 3) BS()->SignalEvent(key);
      return true;
    });
    world.bdsBody = [&] {
      BS()->CreateEvent(0, 0, nullptr, nullptr, &key);
      UINTN i = 9;
      EXPECT_EQ(BS()->WaitForEvent(1, &key, &i), EFI_SUCCESS);
      BS()->SetWatchdogTimer(5, 0x10000, 0, nullptr);
      // Stall counts microseconds. The watchdog is armed for 5 s, so this 4 s stall completes and
      // logs, while the next 2 s would pass the limit and is cut short before "6 s".
      BS()->Stall(4'000'000);
      gWorld->log.push_back("4 s");
      BS()->Stall(2'000'000);
      gWorld->log.push_back("6 s");
    };
    emu::RunResult r = m.Run();
    EXPECT_EQ(r.outcome.kind, OutcomeKind::kWatchdog);
    EXPECT_EQ(world.log.back(), "4 s");
    EXPECT_EQ(idles, 3);
    // In nanoseconds: 3 looks of 1,000,000 each, then the 5 s limit counted from when the watchdog
    // was set, giving 3,000,000 + 5,000,000,000.
    EXPECT_EQ(m.Ev().Now(), 5'003'000'000ull);
  }
}

TEST_F(RunTest, ExitBootServicesChecksTheMapKey) {
  Machine m;
  EFI_HANDLE image = m.AddTestImage("loader");
  std::vector<std::string> order;
  emutest::NotifyProbe probe, before;
  // Both probes write to the same vector, which records their order relative to each other as well
  // as their separate counts.
  probe.name = "exit", probe.order = &order;
  before.name = "before", before.order = &order;
  EFI_EVENT e, eb;
  BS()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, emutest::NotifyProbe::Fn, &probe, &e);
  // The Before Exit Boot Services group is told of every call, before the map key is checked.
  BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, emutest::NotifyProbe::Fn, &before,
                      &gEfiEventBeforeExitBootServicesGuid, &eb);
  const uint8_t b = 1;
  ST()->RuntimeServices->SetVariable(u"BsOnly", &kSignal, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &b);
  UINTN size = 0, key = 0, ds = 0;
  UINT32 ver = 0;
  // With size 0 this call only reports the space needed and the descriptor size. The buffer then
  // gets room for four more descriptors in case the map grows before the second call.
  BS()->GetMemoryMap(&size, nullptr, &key, &ds, &ver);
  std::vector<uint8_t> map(size + 4 * ds);
  size = map.size();
  ASSERT_EQ(BS()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &ds, &ver),
            EFI_SUCCESS);
  ASSERT_EQ(BS()->SetWatchdogTimer(300, 0, 0, nullptr), EFI_SUCCESS);
  // A wrong key must leave the boot services working: the exit event is not signalled and the
  // watchdog stays armed. The Before Exit group has already been told once, so the successful
  // retry makes its second entry in the order.
  EXPECT_EQ(BS()->ExitBootServices(image, key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(before.calls, 1);
  EXPECT_TRUE(m.WatchdogAt().has_value());
  ASSERT_EQ(BS()->ExitBootServices(image, key), EFI_SUCCESS);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_FALSE(m.WatchdogAt().has_value());  // the watchdog belongs to the boot services
  EXPECT_EQ(order, (std::vector<std::string>{"before", "before", "exit"}));
  uint8_t out = 0;
  UINTN n = 1;
  // The variable was written without runtime access, so it can no longer be seen once the boot
  // services are gone.
  EXPECT_EQ(ST()->RuntimeServices->GetVariable(u"BsOnly", &kSignal, nullptr, &n, &out), EFI_NOT_FOUND);
  EXPECT_EQ(ST()->RuntimeServices->SetVariable(u"Vol", &kSignal, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                               1, &b),
            EFI_INVALID_PARAMETER);  // only non-volatile runtime variables can be written now
}

// The run ends deep inside the core: BDS -> ConnectController -> Start -> InstallProtocolInterface
// -> the notify function of a registration -> ResetSystem. Nothing is left behind (the process
// runs under the leak checker).
TEST_F(RunTest, ResetFromANotifyInsideStartLeavesNothingBehind) {
  Machine m;
  m.AddNativeDriver("BdsDriver", BdsDriver);
  // Statics outlive the test body, so the driver is set back to a blank one before use and again
  // at the end, which drops the callbacks it holds.
  static emutest::TestDriver driver;
  static std::vector<std::string> log;
  world.bdsBody = [&] {
    EFI_HANDLE dev = m.AddDevice(emu::Dp({emu::DpPciRoot(0)}));
    driver = emutest::TestDriver{};
    EFI_HANDLE self = driver.Install(m, 1, "d", &log);
    driver.supported = [](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_SUCCESS; };
    driver.start = [self](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
      // Starts from the controller's handle, so the protocol is added to the device itself and not
      // to a new handle.
      EFI_HANDLE h = c;
      (void)self;
      return BS()->InstallProtocolInterface(&h, &kSignal, EFI_NATIVE_INTERFACE, nullptr);
    };
    struct Reset {
      static VOID EFIAPI Fn(EFI_EVENT, VOID *) {
        ST()->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
      }
    };
    EFI_EVENT e;
    // The event has to exist and be registered for kSignal before ConnectController runs;
    // otherwise the install inside Start would notify nobody and no reset would follow.
    BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Reset::Fn, nullptr, &e);
    void *reg;
    BS()->RegisterProtocolNotify(&kSignal, e, &reg);
    BS()->ConnectController(dev, nullptr, nullptr, TRUE);
    gWorld->log.push_back("connected");
  };
  emu::RunResult r = m.Run();
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kReset);
  EXPECT_EQ(r.outcome.resetType, EfiResetShutdown);
  EXPECT_EQ(world.log.back(), "bds");
  // The install call never returned, yet the trace must still show it.
  EXPECT_NE(m.GetTrace().Text().find("bs InstallProtocolInterface"), std::string::npos);
  driver = emutest::TestDriver{};
}

// Builds and runs two separate machines in one process and compares their trace text, so anything
// that varies between runs, such as a pointer value, would show up as a difference.
TEST_F(RunTest, TraceIsSymbolicAndRepeatable) {
  auto once = [&] {
    // Both runs log into the same world, so the entries of the previous one are dropped first.
    world.log.clear();
    Machine m;
    m.AddNativeDriver("CarefulDriver", CarefulDriver);
    m.Run();
    return m.GetTrace().Text();
  };
  std::string a = once(), b = once();
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("bs LocateHandleBuffer(AllHandles, NULL) = EFI_SUCCESS [H"), std::string::npos) << a;
  EXPECT_EQ(a.find("0x7f"), std::string::npos);  // no host addresses
  // Matches any hexadecimal value that begins with 5, not just addresses: a traced argument such
  // as 0x50 would also fail this check.
  EXPECT_EQ(a.find("0x5"), std::string::npos);
}

}  // namespace

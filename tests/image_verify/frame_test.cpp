// The frame of the image verification driver: the handler list (order, eligibility, stop on
// error, growth), the deferral of images from outside the firmware until End of DXE with the
// deferred image load protocol, the ready-to-lock check, and the device path policy handler.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/platform/deferred_images.h"
#include "emulator/platform/image_measure.h"
#include "frame_fixture.h"
#include "uefi/protocol/device_load_policy.h"

namespace {

using ivframe::Bytes;
using ivframe::FrameMachine;

// ---- Recording handlers -----------------------------------------------------------------------

std::string gCalls;                 // one letter per handler call, in call order
std::map<char, EFI_STATUS> gAnswer;  // what each handler answers (EFI_SUCCESS when absent)

template <char Name>
EFI_STATUS EFIAPI Recorder(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) {
  gCalls += Name;
  auto it = gAnswer.find(Name);
  return it == gAnswer.end() ? EFI_SUCCESS : it->second;
}

class HandlerList : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gAnswer.clear();
    fm.Bind();
  }
  EFI_STATUS RunWithBuffer(UINT32 op = 0x0F) {
    return RunSecurityHandlers(op, 0, ivframe::PathOf(path), file.data(), file.size(), FALSE);
  }
  FrameMachine fm;
  Bytes path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 2)});
  Bytes file = Bytes(64, 0x5A);
};

TEST_F(HandlerList, MeasureHandlersStayBehindTheOthersInRegistrationOrder) {
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'A'>, AUTH_OP_VERIFY_IMAGE), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'M'>, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_MEASURE_IMAGE), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'B'>, AUTH_OP_VERIFY_IMAGE), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'N'>, AUTH_OP_MEASURE_IMAGE), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'C'>, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_VERIFY_IMAGE), EFI_SUCCESS);
  EXPECT_EQ(RunWithBuffer(), EFI_SUCCESS);
  EXPECT_EQ(gCalls, "ABCMN");
}

TEST_F(HandlerList, GrowsPastSixteenEntriesKeepingTheOrder) {
  // 40 handlers: every fourth a measure handler. Only two recorders exist, so the call string
  // shows the two blocks.
  for (int i = 0; i < 40; i++) {
    bool measure = i % 4 == 3;
    ASSERT_EQ(RegisterSecurityHandler(measure ? Recorder<'m'> : Recorder<'v'>,
                                      measure ? AUTH_OP_MEASURE_IMAGE : AUTH_OP_VERIFY_IMAGE),
              EFI_SUCCESS);
  }
  EXPECT_EQ(RunWithBuffer(), EFI_SUCCESS);
  EXPECT_EQ(gCalls, std::string(30, 'v') + std::string(10, 'm'));
}

TEST_F(HandlerList, EligibilityByBufferAndOperation) {
  struct Case {
    const char *name;
    UINT32 mask;
    bool withBuffer;
    UINT32 operation;
    bool runs;
  };
  const Case cases[] = {
      {"verify with a buffer", 0x01, true, 0x0F, true},
      {"verify without a buffer", 0x01, false, 0x0F, false},
      {"measure, image required, with a buffer", 0x80000004, true, 0x0F, true},
      {"connect policy without a buffer", 0x08, false, 0x0F, true},
      {"connect policy with a buffer", 0x08, true, 0x0F, false},
      {"verify and connect, with a buffer", 0x09, true, 0x0F, true},
      {"verify and connect, without a buffer", 0x09, false, 0x0F, true},
      {"authentication state, its own operation", 0x10, false, 0x10, true},
      {"authentication state, load operation", 0x10, false, 0x0F, false},
      {"verify, authentication state operation", 0x01, true, 0x10, false},
      {"image-required bit alone", 0x80000000, true, 0x0F, false},
      {"defer, verify-only operation", 0x02, true, 0x01, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ModuleStateReset();
    fm.Bind();
    gCalls.clear();
    ASSERT_EQ(RegisterSecurityHandler(Recorder<'x'>, c.mask), EFI_SUCCESS);
    EXPECT_EQ(RunSecurityHandlers(c.operation, 0, ivframe::PathOf(path), c.withBuffer ? file.data() : nullptr,
                                  c.withBuffer ? file.size() : 0, FALSE),
              EFI_SUCCESS);
    EXPECT_EQ(gCalls, c.runs ? "x" : "");
  }
}

TEST_F(HandlerList, AnErrorStopsTheDispatchAndWarningsDoNot) {
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'A'>, AUTH_OP_VERIFY_IMAGE), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'M'>, AUTH_OP_MEASURE_IMAGE), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'B'>, AUTH_OP_VERIFY_IMAGE), EFI_SUCCESS);
  gAnswer['A'] = EFI_WARN_STALE_DATA;
  gAnswer['B'] = EFI_ACCESS_DENIED;
  EXPECT_EQ(RunWithBuffer(), EFI_ACCESS_DENIED);
  EXPECT_EQ(gCalls, "AB");
}

TEST_F(HandlerList, RefusesARunWithoutPathAndBuffer) {
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'A'>, AUTH_OP_VERIFY_IMAGE | AUTH_OP_CONNECT_POLICY), EFI_SUCCESS);
  EXPECT_EQ(RunSecurityHandlers(0x0F, 0, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gCalls, "");
  EXPECT_EQ(RegisterSecurityHandler(nullptr, AUTH_OP_VERIFY_IMAGE), EFI_INVALID_PARAMETER);
}

TEST(HandlerListGrowth, AFailedGrowthLeavesTheListAsItWas) {
  auto fail = std::make_shared<bool>(false);
  emu::MachineConfig cfg = FrameMachine::Config();
  cfg.faults.predicate = [fail](const emu::AllocationRecord &) { return *fail; };
  FrameMachine fm(cfg);
  fm.Bind();
  gCalls.clear();
  gAnswer.clear();
  *fail = true;
  EXPECT_EQ(RegisterSecurityHandler(Recorder<'A'>, AUTH_OP_VERIFY_IMAGE), EFI_OUT_OF_RESOURCES);
  *fail = false;
  for (int i = 0; i < 16; i++) ASSERT_EQ(RegisterSecurityHandler(Recorder<'A'>, AUTH_OP_VERIFY_IMAGE), EFI_SUCCESS);
  *fail = true;  // the seventeenth needs the list to grow
  EXPECT_EQ(RegisterSecurityHandler(Recorder<'B'>, AUTH_OP_VERIFY_IMAGE), EFI_OUT_OF_RESOURCES);
  *fail = false;
  Bytes path = emu::Dp({emu::DpPciRoot(0)});
  Bytes file(16, 1);
  EXPECT_EQ(RunSecurityHandlers(0x0F, 0, ivframe::PathOf(path), file.data(), file.size(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(gCalls, std::string(16, 'A'));
}

// ---- Deferral and the deferred image load protocol ----------------------------------------------

// Paths that name no device of the machine: of no known origin, so deferred before End of DXE.
Bytes UsbFile(const char16_t *name) {
  return emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(1, 0), emu::DpFile(name)});
}

struct ImageInfo {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  Bytes pathBytes;
  void *image = reinterpret_cast<void *>(1);
  UINTN size = 99;
  BOOLEAN bootOption = 7;
};

ImageInfo Info(FrameMachine &fm, UINTN index) {
  ImageInfo i;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *d = fm.Deferred();
  i.status = d->GetImageInfo(d, index, &i.path, &i.image, &i.size, &i.bootOption);
  if (i.status == EFI_SUCCESS) i.pathBytes = emu::DpCopy(i.path);
  return i;
}

class Deferral : public ::testing::Test {
 protected:
  void SetUp() override { fm.Boot(); }
  FrameMachine fm;
  Bytes pe = FrameMachine::Pe();
};

TEST_F(Deferral, BeforeEndOfDxeAnOutsideImageIsRecordedOnceAndRefused) {
  Bytes a = UsbFile(u"\\a.efi");
  Bytes aAgain = a;  // the same path in another buffer
  EXPECT_EQ(fm.Authenticate(a, pe, true), EFI_ACCESS_DENIED);
  EXPECT_EQ(fm.Authenticate(aAgain, pe, true), EFI_ACCESS_DENIED);

  ImageInfo first = Info(fm, 0);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(first.pathBytes, a);
  EXPECT_NE(static_cast<void *>(first.path), static_cast<void *>(a.data()));  // the list's own copy
  EXPECT_EQ(first.bootOption, TRUE);
  EXPECT_EQ(first.image, nullptr);
  EXPECT_EQ(first.size, 0u);
  EXPECT_EQ(Info(fm, 1).status, EFI_NOT_FOUND);
}

TEST_F(Deferral, AfterEndOfDxeTheImagePassesAndIsDroppedAtIndexZero) {
  Bytes a = UsbFile(u"\\a.efi");
  Bytes b = UsbFile(u"\\b.efi");
  EXPECT_EQ(fm.Authenticate(a, pe, true), EFI_ACCESS_DENIED);
  EXPECT_EQ(fm.Authenticate(b, pe, false), EFI_ACCESS_DENIED);
  ASSERT_EQ(Info(fm, 1).pathBytes, b);

  fm.SignalEndOfDxe();
  // Loaded again from the path the list handed out (the same pointer) it passes.
  ImageInfo first = Info(fm, 0);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(fm.Security2()->FileAuthentication(fm.Security2(), first.path, pe.data(), pe.size(), TRUE), EFI_SUCCESS);
  // Released entries stay until the next query of index 0.
  EXPECT_EQ(Info(fm, 1).pathBytes, b);
  ImageInfo again = Info(fm, 0);
  ASSERT_EQ(again.status, EFI_SUCCESS);
  EXPECT_EQ(again.pathBytes, b);
  EXPECT_EQ(again.bootOption, FALSE);
  EXPECT_EQ(Info(fm, 1).status, EFI_NOT_FOUND);
  // An image first seen after End of DXE is judged at once and never recorded.
  Bytes c = UsbFile(u"\\c.efi");
  EXPECT_EQ(fm.Authenticate(c, pe), EFI_SUCCESS);
  EXPECT_EQ(Info(fm, 1).status, EFI_NOT_FOUND);
}

TEST_F(Deferral, ImagesWithoutADevicePathAreNotDeferred) {
  Bytes none;
  EXPECT_EQ(fm.Authenticate(none, pe), EFI_SUCCESS);
  EXPECT_EQ(Info(fm, 0).status, EFI_NOT_FOUND);
}

TEST_F(Deferral, AFirmwareImageIsNeverDeferredAndNeverCountsAsLate) {
  // The built-in image device: firmware origin through its load file protocol.
  Bytes builtin = emu::Dp({emu::DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, gBuiltinImageMediaGuid)});
  emu::AddLoadFileImage(fm.m, builtin, pe);
  ASSERT_EQ(ClassifyImageOrigin(ivframe::PathOf(builtin)), IMAGE_ORIGIN_FIRMWARE);
  EXPECT_EQ(fm.Authenticate(builtin, pe), EFI_SUCCESS);
  EXPECT_EQ(Info(fm, 0).status, EFI_NOT_FOUND);
  fm.SignalEndOfDxe();
  EXPECT_EQ(fm.Authenticate(builtin, pe), EFI_SUCCESS);
  emu::Outcome o = fm.InstallOnNewHandle(gEfiDxeSmmReadyToLockProtocolGuid);
  EXPECT_EQ(o.kind, emu::OutcomeKind::kNone);
  EXPECT_TRUE(fm.m.StatusCodes().empty());
}

TEST_F(Deferral, GetImageInfoChecksItsArguments) {
  Bytes a = UsbFile(u"\\a.efi");
  EXPECT_EQ(fm.Authenticate(a, pe), EFI_ACCESS_DENIED);
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *d = fm.Deferred();
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  void *image = nullptr;
  UINTN size = 0;
  BOOLEAN boot = FALSE;
  EXPECT_EQ(d->GetImageInfo(nullptr, 0, &path, &image, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, nullptr, &image, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, nullptr, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, &image, nullptr, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, &image, &size, &boot), EFI_SUCCESS);
}

TEST_F(Deferral, AuthenticationStateNeverRefusesAFile) {
  Bytes a = UsbFile(u"\\a.efi");
  EXPECT_EQ(fm.Security()->FileAuthenticationState(fm.Security(), 0, ivframe::PathOf(a)), EFI_SUCCESS);
  EXPECT_EQ(fm.Security()->FileAuthenticationState(fm.Security(), EFI_AUTH_STATUS_TEST_FAILED, ivframe::PathOf(a)),
            EFI_SUCCESS);
  EXPECT_EQ(fm.Security()->FileAuthenticationState(fm.Security(), 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fm.Security2()->FileAuthentication(fm.Security2(), nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
}

// ---- Ready-to-lock ------------------------------------------------------------------------------

TEST_F(Deferral, AnImageApprovedAfterEndOfDxeHaltsThePlatformAtReadyToLock) {
  Bytes a = UsbFile(u"\\a.efi");
  fm.SignalEndOfDxe();
  EXPECT_EQ(fm.Authenticate(a, pe), EFI_SUCCESS);
  emu::Outcome o = emu::InstallDxeSmmReadyToLock(fm.m);
  EXPECT_EQ(o.kind, emu::OutcomeKind::kHalt);
  ASSERT_EQ(fm.m.StatusCodes().size(), 1u);
  const emu::StatusCodeRecord &r = fm.m.StatusCodes()[0];
  EXPECT_EQ(r.type, 0x90000002u);
  EXPECT_EQ(r.value, 0x03050007u);
  EXPECT_EQ(r.instance, 0u);
  EXPECT_TRUE(r.hasCallerId);
  EXPECT_TRUE(GuidEqual(r.callerId, gImageVerifyDriverId));
  EXPECT_TRUE(r.data.empty());
}

TEST_F(Deferral, ReadyToLockWithoutALateImageChangesNothingAndIsWatchedOnce) {
  // The platform's end of DXE, back to back, with only deferred images so far.
  Bytes early = UsbFile(u"\\early.efi");
  EXPECT_EQ(fm.Authenticate(early, pe), EFI_ACCESS_DENIED);
  EXPECT_EQ(emu::EndDxePhase(fm.m).kind, emu::OutcomeKind::kNone);
  // The notification is closed: a late image and a second installation change nothing.
  Bytes a = UsbFile(u"\\a.efi");
  EXPECT_EQ(fm.Authenticate(a, pe), EFI_SUCCESS);
  EXPECT_EQ(fm.InstallOnNewHandle(gEfiDxeSmmReadyToLockProtocolGuid).kind, emu::OutcomeKind::kNone);
  EXPECT_TRUE(fm.m.StatusCodes().empty());
}

TEST(ReadyToLock, AProtocolInstalledBeforeTheDriverIsSeenAtStart) {
  FrameMachine fm;
  ASSERT_EQ(fm.InstallOnNewHandle(gEfiDxeSmmReadyToLockProtocolGuid).kind, emu::OutcomeKind::kNone);
  fm.Boot();
  // The start-up signal found the protocol and closed the watch: nothing halts later.
  fm.SignalEndOfDxe();
  Bytes a = UsbFile(u"\\a.efi");
  Bytes pe = FrameMachine::Pe();
  EXPECT_EQ(fm.Authenticate(a, pe), EFI_SUCCESS);
  EXPECT_EQ(fm.InstallOnNewHandle(gEfiDxeSmmReadyToLockProtocolGuid).kind, emu::OutcomeKind::kNone);
  EXPECT_TRUE(fm.m.StatusCodes().empty());
}

// ---- Device path policy -------------------------------------------------------------------------

// A DeviceLoadPolicyProtocol with a fixed answer per device path.
struct PolicyTable {
  DEVICE_LOAD_POLICY_PROTOCOL protocol{};  // first: the interface
  std::map<Bytes, std::pair<EFI_STATUS, UINT32>> answers;
  size_t queries = 0;

  PolicyTable() {
    protocol.Revision = DEVICE_LOAD_POLICY_PROTOCOL_REVISION;
    protocol.GetDevicePolicy = Get;
  }
  static EFI_STATUS EFIAPI Get(DEVICE_LOAD_POLICY_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 *Policy) {
    auto *self = reinterpret_cast<PolicyTable *>(This);
    self->queries++;
    auto it = self->answers.find(emu::DpCopy(Path));
    if (it == self->answers.end()) {
      *Policy = 0;
      return EFI_SUCCESS;
    }
    *Policy = it->second.second;
    return it->second.first;
  }
};

TEST_F(Deferral, DevicePolicyOneRefusesLoadsAndConnectsBeforeTheOtherHandlersRun) {
  gCalls.clear();
  gAnswer.clear();
  emu::ImageMeasureRecorder measure;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(fm.m.Install(&h, gImageMeasureProtocolGuid, measure.protocol()), EFI_SUCCESS);
  PolicyTable policy;
  Bytes refused = UsbFile(u"\\refused.efi");
  Bytes failing = UsbFile(u"\\failing.efi");
  Bytes open = UsbFile(u"\\open.efi");
  Bytes other = UsbFile(u"\\two.efi");
  policy.answers[refused] = {EFI_SUCCESS, 1};
  policy.answers[failing] = {EFI_DEVICE_ERROR, 1};
  policy.answers[other] = {EFI_SUCCESS, 2};
  // A verify handler registered late lands in front of the measurement handler.
  ASSERT_EQ(RegisterSecurityHandler(Recorder<'V'>, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_VERIFY_IMAGE), EFI_SUCCESS);
  fm.SignalEndOfDxe();

  // Without the protocol nothing is refused; the lookup is tried again later.
  EXPECT_EQ(fm.Authenticate(refused, pe), EFI_SUCCESS);
  ASSERT_EQ(fm.m.Install(&h, gDeviceLoadPolicyProtocolGuid, &policy.protocol), EFI_SUCCESS);
  gCalls.clear();
  size_t measured = measure.images().size();

  EXPECT_EQ(fm.Authenticate(refused, pe), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(fm.ConnectPolicy(refused), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gCalls, "");
  EXPECT_EQ(measure.images().size(), measured);

  struct Case {
    const char *name;
    const Bytes *path;
  };
  for (const Case &c : {Case{"policy 1 with an error status", &failing}, Case{"no entry", &open},
                        Case{"policy 2", &other}}) {
    SCOPED_TRACE(c.name);
    gCalls.clear();
    EXPECT_EQ(fm.Authenticate(*c.path, pe), EFI_SUCCESS);
    EXPECT_EQ(fm.ConnectPolicy(*c.path), EFI_SUCCESS);
    EXPECT_EQ(gCalls, "V");  // the connect query runs no image handler
  }
  EXPECT_EQ(measure.images().size(), measured + 3);
  EXPECT_EQ(policy.queries, 8u);
}

TEST(HandlerListAtStart, SecureBootHandlerArrivesWithTheBootSelectionSignal) {
  // With Secure Boot on (no "SecureBoot" variable) and no signature service every outside image
  // is refused by the Secure Boot handler, which comes before measurement.
  FrameMachine fm;
  fm.Boot();
  emu::ImageMeasureRecorder measure;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(fm.m.Install(&h, gImageMeasureProtocolGuid, measure.protocol()), EFI_SUCCESS);
  fm.SignalEndOfDxe();
  Bytes pe = FrameMachine::Pe();
  Bytes a = UsbFile(u"\\a.efi");
  EXPECT_EQ(fm.Authenticate(a, pe), EFI_SUCCESS);
  EXPECT_EQ(measure.images().size(), 1u);

  // Boot device selection starts: the signal GUID is installed and removed at once.
  fm.m.RunOnFirmwareStack([&] {
    EFI_HANDLE signal = nullptr;
    fm.m.BootServices()->InstallProtocolInterface(&signal, &gBdsStartedSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
    fm.m.BootServices()->UninstallProtocolInterface(signal, &gBdsStartedSignalGuid, nullptr);
  });
  EXPECT_EQ(fm.Authenticate(a, pe), EFI_ACCESS_DENIED);
  EXPECT_EQ(measure.images().size(), 1u);
}

}  // namespace

// ---- Start-up that cannot be completed ------------------------------------------------------

// Each allocation of the entry refused in turn: the entry either completes (all three protocols
// installed) or says why, with nothing installed, no event of its left to fire into the
// unloaded image and nothing of its pool kept.
TEST(ModuleEntryFaults, AStartUpThatCannotCompleteIsUndoneAndReported) {
  bool sawFailure = false;
  for (uint64_t n = 1;; n++) {
    SCOPED_TRACE(n);
    FrameMachine fm;
    // A device policy that refuses one path shows whether the first handler is in the list.
    PolicyTable policy;
    Bytes refused = UsbFile(u"\\refused.efi");
    policy.answers[refused] = {EFI_SUCCESS, 1};
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(fm.m.Install(&h, gDeviceLoadPolicyProtocolGuid, &policy.protocol), EFI_SUCCESS);
    fm.image = fm.m.AddTestImage("ImageVerifyDriver");
    const size_t poolBefore = fm.m.Mem().Outstanding().size();
    const size_t eventsBefore = fm.m.Ev().LiveCount();
    emu::FaultPlan plan;
    plan.failNth = fm.m.Mem().RequestCount() + n;
    fm.m.Mem().SetFaultPlan(plan);
    EFI_STATUS status = EFI_NOT_STARTED;
    fm.m.RunOnFirmwareStack([&] { status = ImageVerifyDriverEntry(fm.image, fm.m.SystemTable()); });
    fm.m.Mem().SetFaultPlan(emu::FaultPlan{});
    const bool injected = !fm.m.Mem().Failed().empty();
    if (!EFI_ERROR(status)) {
      EXPECT_NE(fm.Security2(), nullptr);
      EXPECT_NE(fm.Security(), nullptr);
      EXPECT_NE(fm.Deferred(), nullptr);
      if (fm.Security2() != nullptr) {
        EXPECT_EQ(fm.ConnectPolicy(refused), EFI_SECURITY_VIOLATION);
      }
      if (!injected) break;  // past the last allocation of the entry
      continue;
    }
    sawFailure = true;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fm.Security2(), nullptr);
    EXPECT_EQ(fm.Security(), nullptr);
    EXPECT_EQ(fm.Deferred(), nullptr);
    EXPECT_EQ(fm.m.Ev().LiveCount(), eventsBefore);
    EXPECT_EQ(fm.m.Mem().Outstanding().size(), poolBefore);
    ASSERT_LT(n, 1000u);
  }
  EXPECT_TRUE(sawFailure);
}

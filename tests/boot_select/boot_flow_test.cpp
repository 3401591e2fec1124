// The module entry and the boot flow engine of the boot selection driver, booted through the
// emulator: what the module entry publishes, Entry's own work, the step table with the step
// hook, and the steps the engine owns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "boot_select/console/trusted_device.h"
#include "boot_select/engine/boot_flow.h"
#include "boot_select/context/device_load_policy.h"
#include "boot_select/engine/engine_steps.h"
#include "emulator/platform/boot_performance.h"
#include "emulator/platform/deferred_images.h"
#include "emulator/platform/s3_save.h"
#include "emulator/platform/smm_lock.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/step_hook.h"
#include "engine_fixture.h"
#include "support/pe_image_builder.h"
#include "uefi/pi/bds_arch.h"
#include "uefi/pi/firmware_volume.h"
#include "uefi/pi/security_arch.h"
#include "uefi/protocol/boot_flow_step_hook.h"

namespace {

using enginetest::EngineMachine;

// Position of each hook call in the trace and in the status code record, by call number.
struct HookLog {
  // The leading 0 makes hook call k sit at index k. Index 0 stands for the time before the first
  // call, so work done by Entry itself counts as step 0.
  std::vector<size_t> trace{0};
  std::vector<size_t> codes{0};
};

// Each call notes how long the trace and the status code list are at that moment. Whatever step k
// adds therefore has an index of at least the size noted at call k and below the size noted at
// call k + 1. The lambda keeps references to the machine and the log, so both must stay alive
// while the hook can still be called.
emu::StepHookModel *LoggingHook(emu::Machine &m, HookLog &log) {
  return emu::AddStepHook(m, [&m, &log](size_t) {
    log.trace.push_back(m.GetTrace().Entries().size());
    log.codes.push_back(m.StatusCodes().size());
  });
}

// The step (1-based) during which the trace entry at `index` was made: the last hook call
// before it.
size_t StepOfTraceIndex(const HookLog &log, size_t index) {
  // The noted sizes never shrink, so the last match is the right one. With sizes {0, 40, 55},
  // index 39 gives step 0, index 47 gives step 1 and index 55 gives step 2: an entry at exactly
  // the noted size is the first one made after that call.
  size_t step = 0;
  for (size_t k = 1; k < log.trace.size(); k++)
    if (log.trace[k] <= index) step = k;
  return step;
}

// Gives one step number for each matching call, in trace order. Repeats are kept, so {16, 16, 16}
// means three calls in step 16, and an empty result means no such call was made. The service name
// must match exactly, while argText may stand anywhere in the arguments; an empty argText matches
// every call of the service.
std::vector<size_t> StepsOfCalls(emu::Machine &m, const HookLog &log, const std::string &service,
                                 const std::string &argText) {
  std::vector<size_t> steps;
  const auto &entries = m.GetTrace().Entries();
  for (size_t i = 0; i < entries.size(); i++)
    if (entries[i].service == service && entries[i].args.find(argText) != std::string::npos)
      steps.push_back(StepOfTraceIndex(log, i));
  return steps;
}

TEST(ModuleEntry, PublishesVendorRevisionAndTheThreeProtocols) {
  EngineMachine em;
  emu::RunResult r = em.Boot();
  EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.outcome.detail;
  EFI_SYSTEM_TABLE *st = em.m.SystemTable();
  ASSERT_NE(st->FirmwareVendor, nullptr);
  EXPECT_EQ(std::u16string(st->FirmwareVendor), u"Korvanthe");
  EXPECT_EQ(st->FirmwareRevision, 0x0005001Bu);
  // The vendor string has to outlive boot services, so its address is looked up among the
  // outstanding allocations and the memory type is checked there. The size must be exact,
  // terminator included: 10 characters of 2 bytes, 20 bytes.
  bool vendorInRuntimePool = false;
  for (const emu::AllocationRecord &a : em.m.Mem().Outstanding())
    if (a.address == reinterpret_cast<uint64_t>(st->FirmwareVendor))
      vendorInRuntimePool = a.type == EfiRuntimeServicesData && a.size == sizeof(u"Korvanthe");
  EXPECT_TRUE(vendorInRuntimePool);

  // A set keeps equal handles once, so a final size of 1 proves that the three protocols share one
  // handle.
  std::set<EFI_HANDLE> handles;
  for (const EFI_GUID *g : {&gEfiBdsArchProtocolGuid, &gDeviceLoadPolicyProtocolGuid, &gResetRequestProtocolGuid}) {
    UINTN count = 0;
    EFI_HANDLE *buffer = nullptr;
    ASSERT_EQ(em.m.BootServices()->LocateHandleBuffer(ByProtocol, g, nullptr, &count, &buffer), EFI_SUCCESS);
    ASSERT_EQ(count, 1u);
    handles.insert(buffer[0]);
    // LocateHandleBuffer allocates the buffer and leaves it to the caller to free.
    em.m.BootServices()->FreePool(buffer);
  }
  EXPECT_EQ(handles.size(), 1u);
  EXPECT_EQ(em.CallsWith("InstallMultipleProtocolInterfaces", emu::GuidName(&gEfiBdsArchProtocolGuid)), 1u);

  VOID *iface = nullptr;
  ASSERT_EQ(em.m.BootServices()->LocateProtocol(&gDeviceLoadPolicyProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(static_cast<DEVICE_LOAD_POLICY_PROTOCOL *>(iface)->Revision, 0x00010000u);

  // The system table's CRC covers the new vendor and revision.
  EFI_SYSTEM_TABLE copy = *st;
  // The CRC is calculated with its own field taken as zero. Working on a copy leaves the live
  // table, whose stored value is compared below, unchanged.
  copy.Hdr.CRC32 = 0;
  UINT32 crc = 0;
  ASSERT_EQ(em.m.BootServices()->CalculateCrc32(&copy, st->Hdr.HeaderSize, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, st->Hdr.CRC32);
}

// Has the variadic signature of the boot service it replaces, and installs nothing.
EFI_STATUS EFIAPI RefusingInstallMultiple(EFI_HANDLE *, ...) { return EFI_OUT_OF_RESOURCES; }

TEST(ModuleEntry, FailedInstallationUndoesTheStartup) {
  EngineMachine em;
  // The service is swapped before the boot, so the module entry meets the failure at the moment it
  // publishes its protocols.
  em.m.BootServices()->InstallMultipleProtocolInterfaces = RefusingInstallMultiple;
  emu::RunResult r = em.Boot();
  EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::kNoBds);
  // What stays is the vendor string the system table points to; the BIOS Guard buffer and every
  // boot services buffer are given back.
  ASSERT_EQ(r.leaks.size(), 1u);
  EXPECT_EQ(r.leaks[0].address, reinterpret_cast<uint64_t>(em.m.SystemTable()->FirmwareVendor));
  // The trusted-device notification is closed: a later installation reaches no driver code.
  static uint8_t info[16] = {1};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(em.m.Install(&h, gTrustedDeviceInfoProtocolGuid, info), EFI_SUCCESS);
  EXPECT_EQ(TrustedDeviceData(), nullptr);
}

// Calls FirmwareVendorPublish directly, without a boot. The limit of 200 includes the terminator,
// so 250 characters come out as 199 and a null.
TEST(ModuleEntry, VendorStringIsCutTo200CharactersWithItsTerminator) {
  EngineMachine em;
  em.Bind();
  std::u16string longName(250, u'k');
  ASSERT_EQ(FirmwareVendorPublish(longName.c_str()), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(em.m.SystemTable()->FirmwareVendor), std::u16string(199, u'k'));

  // When the allocation fails the field keeps what it had.
  CHAR16 *before = em.m.SystemTable()->FirmwareVendor;
  emu::FaultPlan plan;
  // The number of requests so far plus one picks the very next allocation, the one made for the
  // new string.
  plan.failNth = em.m.Mem().RequestCount() + 1;
  em.m.Mem().SetFaultPlan(plan);
  EXPECT_EQ(FirmwareVendorPublish(u"Korvanthe"), EFI_OUT_OF_RESOURCES);
  // Compares the pointers, not the text: the field must still refer to the earlier allocation.
  EXPECT_EQ(em.m.SystemTable()->FirmwareVendor, before);
}

// An existing variable must come through the boot with its attributes and bytes unchanged, even
// when its size is not that of a 16-bit value. The default is written just when there is no
// variable at all.
TEST(BootFlowEntry, TimeoutDefaultOnlyWhenMissing) {
  struct Case {
    const char *name;
    // Attributes and data of the variable set before the boot; nullopt leaves it missing.
    std::optional<std::pair<uint32_t, std::vector<uint8_t>>> existing;
  } cases[] = {
      {"missing", std::nullopt},
      {"two bytes", std::make_pair(7u, std::vector<uint8_t>{5, 0})},
      {"odd size and other attributes", std::make_pair(6u, std::vector<uint8_t>{9, 9, 9})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    if (c.existing) em.m.SetVariable(u"Timeout", gEfiGlobalVariableGuid, c.existing->first, c.existing->second);
    em.Boot();
    std::optional<emu::Variable> v = em.m.GetVariable(u"Timeout", gEfiGlobalVariableGuid);
    ASSERT_TRUE(v.has_value());
    if (c.existing) {
      EXPECT_EQ(v->attributes, c.existing->first);
      EXPECT_EQ(v->data, c.existing->second);
    } else {
      EXPECT_EQ(v->attributes, 7u);
      // The default is a 16-bit 1 in little-endian order, stored as non-volatile with boot service
      // and runtime access (attributes 7).
      EXPECT_EQ(v->data, (std::vector<uint8_t>{1, 0}));
    }
  }
}

// ---- The step table and the hook ---------------------------------------------------------

std::vector<int> gRunLog;
// A table entry is a plain function without a context argument, so each step carries its number as
// a template argument and reports it through the global gRunLog. Tests clear that log before each
// run.
template <int N>
void RecordingStep() {
  gRunLog.push_back(N);
}
// The index sequence counts from 0 and the steps from 1, hence the + 1: indices 0, 1, 2 become
// steps 1, 2, 3. A null entry closes the table.
template <size_t... I>
std::vector<BOOT_FLOW_STEP> RecordingTable(std::index_sequence<I...>) {
  return {RecordingStep<static_cast<int>(I) + 1>..., nullptr};
}
// Logs 0, a number no step uses, so hook calls and steps can be told apart in one list.
VOID EFIAPI RecordingHook(BOOT_FLOW_STEP_HOOK_PROTOCOL *) { gRunLog.push_back(0); }

TEST(BootFlowTable, HookBeforeEveryStepInTableOrder) {
  gRunLog.clear();
  std::vector<BOOT_FLOW_STEP> table = RecordingTable(std::make_index_sequence<BOOT_FLOW_STEP_COUNT>());
  BOOT_FLOW_STEP_HOOK_PROTOCOL hook{RecordingHook};
  BootFlowRun(table.data(), &hook);
  // The expected log alternates between hook and step: 0, 1, 0, 2, 0, 3 and so on to the last
  // step.
  std::vector<int> expected;
  for (int n = 1; n <= BOOT_FLOW_STEP_COUNT; n++) {
    expected.push_back(0);
    expected.push_back(n);
  }
  EXPECT_EQ(gRunLog, expected);

  // Without a hook the same table must still run in full, leaving one entry per step and no zeros.
  gRunLog.clear();
  BootFlowRun(table.data(), nullptr);
  EXPECT_EQ(gRunLog.size(), static_cast<size_t>(BOOT_FLOW_STEP_COUNT));
}

TEST(BootFlowEntry, HookRunsOnceBeforeEachStepOfTheRealTable) {
  EngineMachine em;
  HookLog log;
  emu::StepHookModel *hook = LoggingHook(em.m, log);
  em.Boot();
  EXPECT_EQ(hook->calls, static_cast<size_t>(BOOT_FLOW_STEP_COUNT));

  // Each progress code comes from the step that owns it.
  const std::vector<std::pair<uint32_t, size_t>> expected = {
      {0x03051005, 6}, {0x03051005, 15}, {0x01030000, 23}, {0x01010000, 27}};
  std::vector<std::pair<uint32_t, size_t>> seen;
  const auto &codes = em.m.StatusCodes();
  for (size_t i = 0; i < codes.size(); i++) {
    // Same rule as StepOfTraceIndex, applied to the status code record. Steps that report nothing
    // are passed over: with sizes {0, 0, 0, 1}, code 0 belongs to step 2, because the record was
    // still empty when step 2 began.
    size_t step = 0;
    for (size_t k = 1; k < log.codes.size(); k++)
      if (log.codes[k] <= i) step = k;
    // Codes of other types are left out of the comparison but still count in the index, since the
    // hook noted the size of the whole record.
    if (codes[i].type == EFI_PROGRESS_CODE) seen.emplace_back(codes[i].value, step);
  }
  EXPECT_EQ(seen, expected);

  // The start of boot device selection is signalled in step 6, the end of DXE in step 15.
  EXPECT_EQ(StepsOfCalls(em.m, log, "InstallProtocolInterface", emu::GuidName(&gBdsStartedSignalGuid)),
            std::vector<size_t>{6});
  // The signal protocol is removed in the same step that installs it; what matters to listeners is
  // the notification.
  EXPECT_EQ(StepsOfCalls(em.m, log, "UninstallProtocolInterface", emu::GuidName(&gBdsStartedSignalGuid)),
            std::vector<size_t>{6});
  EXPECT_EQ(StepsOfCalls(em.m, log, "InstallProtocolInterface", emu::GuidName(&gEfiDxeSmmReadyToLockProtocolGuid)),
            std::vector<size_t>{15});
}

// Context of the notification below. A null hook means that the notification has not run yet.
struct LateHook {
  emu::Machine *m = nullptr;
  emu::StepHookModel *hook = nullptr;
};
VOID EFIAPI InstallLateHook(EFI_EVENT, VOID *Context) {
  auto *late = static_cast<LateHook *>(Context);
  // The event can be signalled more than once; the check keeps a second signal from adding another
  // hook and replacing the pointer the test looks at.
  if (late->hook == nullptr) late->hook = emu::AddStepHook(*late->m);
}

TEST(BootFlowEntry, HookInstalledDuringTheFlowIsNeverCalled) {
  EngineMachine em;
  // A platform driver that installs its hook when boot device selection announces itself
  // (step 6): Entry looked for the hook before step 1.
  LateHook late{&em.m, nullptr};
  EFI_EVENT event = nullptr;
  VOID *registration = nullptr;
  // The event must exist and be registered before the boot, because the protocol it waits for is
  // installed during step 6.
  ASSERT_EQ(em.m.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InstallLateHook, &late, &event),
            EFI_SUCCESS);
  ASSERT_EQ(em.m.BootServices()->RegisterProtocolNotify(&gBdsStartedSignalGuid, event, &registration), EFI_SUCCESS);
  em.Boot();
  // Proves that the notification ran. Without it, a count of zero calls could not be told from a
  // hook that was never installed.
  ASSERT_NE(late.hook, nullptr);
  EXPECT_EQ(late.hook->calls, 0u);
}

// ---- Step 19 -----------------------------------------------------------------------------

TEST(BootFlowEntry, MemoryTypeCheckArmedExceptInS4FlashUpdateAndRecovery) {
  struct Case {
    const char *name;
    std::optional<EFI_BOOT_MODE> mode;  // nullopt: no HOB list
    bool armed;
  } cases[] = {
      {"full configuration", BOOT_WITH_FULL_CONFIGURATION, true},
      {"S3 resume", BOOT_ON_S3_RESUME, true},
      {"S4 resume", BOOT_ON_S4_RESUME, false},
      {"flash update", BOOT_ON_FLASH_UPDATE, false},
      {"recovery", BOOT_IN_RECOVERY_MODE, false},
      {"no HOB list (boot mode 0)", std::nullopt, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    if (c.mode) em.m.Hobs().SetBootMode(*c.mode);
    else em.m.OnBeforeRun([&em] { em.m.SetConfigurationTable(gEfiHobListGuid, nullptr); });
    HookLog log;
    LoggingHook(em.m, log);
    em.Boot();
    // Arming shows as two calls, a protocol notification and a legacy boot event, both in step 19.
    // The empty list for the other modes means that neither call is made in any step.
    std::vector<size_t> expected = c.armed ? std::vector<size_t>{19} : std::vector<size_t>{};
    EXPECT_EQ(StepsOfCalls(em.m, log, "RegisterProtocolNotify", emu::GuidName(&gMemoryInfoReadyProtocolGuid)), expected);
    EXPECT_EQ(StepsOfCalls(em.m, log, "CreateEventEx", emu::GuidName(&gEfiEventLegacyBootGuid)), expected);
  }
}

TEST(BootFlowEntry, MemoryTypeCheckClosesTheEventThatFired) {
  EngineMachine em;
  em.Boot();
  // Legacy boot fires the group member: the check runs and closes it.
  size_t live = em.m.Ev().LiveCount();
  emu::Outcome o = em.m.RunOnFirmwareStack([&] { em.m.Ev().SignalGroup(gEfiEventLegacyBootGuid); });
  // No reset was requested in this boot, so the check returns normally instead of ending the run
  // as in the next test.
  EXPECT_EQ(o.kind, emu::OutcomeKind::kNone);
  EXPECT_EQ(em.m.Ev().LiveCount(), live - 1);
}

TEST(BootFlowEntry, ResetRequestEndsTheBootAtTheMemoryTypeCheck) {
  EngineMachine em;
  // A platform driver asks for a reset before step 20, then the memory information becomes
  // ready: the check armed in step 19 resets at once.
  emu::StepHookModel *hook = emu::AddStepHook(em.m, [&em](size_t call) {
    // Call 20 comes before step 20, so step 19 is complete and its notification is registered.
    if (call != 20) return;
    VOID *iface = nullptr;
    ASSERT_EQ(em.m.BootServices()->LocateProtocol(&gResetRequestProtocolGuid, nullptr, &iface), EFI_SUCCESS);
    auto *reset = static_cast<RESET_REQUEST_PROTOCOL *>(iface);
    ASSERT_EQ(reset->RequestReset(reset), EFI_SUCCESS);
    EFI_HANDLE h = nullptr;
    // The interface is null because the installation itself is the signal. It fires the
    // notification armed in step 19, which resets the machine from within this hook call.
    em.m.BootServices()->InstallProtocolInterface(&h, &gMemoryInfoReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  });
  emu::RunResult r = em.Boot();
  EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::kReset);
  EXPECT_EQ(r.outcome.resetType, EfiResetCold);
  EXPECT_EQ(r.outcome.resetStatus, EFI_SUCCESS);
  // The boot stopped inside call 20: neither step 20 nor a further hook call followed.
  EXPECT_EQ(hook->calls, 20u);
}

// ---- Loader start timestamp ----------------------------------------------------------------

TEST(LoaderStartTimestamp, WrittenOnlyIntoAUsableBasicBootRecord) {
  struct Case {
    const char *name;
    emu::BootPerformanceConfig cfg;
    bool written;
  };
  // Starts from the default configuration, which is the usable one, and applies a single change,
  // so each failing case has one cause.
  auto with = [](auto change) {
    emu::BootPerformanceConfig cfg;
    change(cfg);
    return cfg;
  };
  const Case cases[] = {
      {"usable record", {}, true},
      {"other table signature", with([](auto &c) { c.signature = 0x54534554; }), false},
      {"first record not a basic boot record", with([](auto &c) { c.recordType = 1; }), false},
      {"no FPDT_Volatile", with([](auto &c) { c.publishVariable = false; }), false},
      {"non-volatile FPDT_Volatile", with([](auto &c) { c.variableAttributes = 7; }), false},
      {"record without a table", with([](auto &c) { c.nullTable = true; }), false},
      {"zero multiplier", with([](auto &c) { c.tscMultiplier = 0; }), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    emu::BootPerformanceModel *perf = emu::AddBootPerformanceRecord(em.m, c.cfg);
    em.Boot();
    // The counter is read on both sides of the signal, so the stamp must lie between the two
    // converted values. The conversion is ticks times multiplier divided by 1000000, rounded down:
    // 3000000 ticks with a multiplier of 500 give 1500.
    uint64_t before = em.m.Hw().Tsc();
    ASSERT_EQ(emu::SignalLoaderStart(em.m), EFI_SUCCESS);
    uint64_t after = em.m.Hw().Tsc();
    uint64_t stamp = perf->table.BasicBoot.OsLoaderStartImageStart;
    if (c.written) {
      EXPECT_GE(stamp, before * c.cfg.tscMultiplier / 1000000);
      EXPECT_LE(stamp, after * c.cfg.tscMultiplier / 1000000);
      EXPECT_NE(stamp, 0u);
    } else {
      // The field starts at zero, so zero here means that the record was left alone.
      EXPECT_EQ(stamp, 0u);
    }
    // The neighbouring timestamps must stay zero in every case, including the one where the loader
    // start is written.
    EXPECT_EQ(perf->table.BasicBoot.OsLoaderLoadImageStart, 0u);
    EXPECT_EQ(perf->table.BasicBoot.ExitBootServicesEntry, 0u);
  }
}

// A failed lookup must not be remembered: the variable is looked for again at each signal. The
// first signal finds none and writes nothing, the second finds the address and writes the stamp.
TEST(LoaderStartTimestamp, RecordPublishedAfterTheFirstSignalIsFoundByTheNext) {
  EngineMachine em;
  emu::BootPerformanceConfig cfg;
  cfg.publishVariable = false;
  emu::BootPerformanceModel *perf = emu::AddBootPerformanceRecord(em.m, cfg);
  em.Boot();
  ASSERT_EQ(emu::SignalLoaderStart(em.m), EFI_SUCCESS);
  EXPECT_EQ(perf->table.BasicBoot.OsLoaderStartImageStart, 0u);
  std::vector<uint8_t> address(8);
  std::memcpy(address.data(), &perf->recordAddress, 8);
  // Attributes 6 leave out the non-volatile bit; the cases above show that a non-volatile variable
  // is refused.
  em.m.SetVariable(u"FPDT_Volatile", gPlatformVariableGuid, 6, address);
  ASSERT_EQ(emu::SignalLoaderStart(em.m), EFI_SUCCESS);
  EXPECT_NE(perf->table.BasicBoot.OsLoaderStartImageStart, 0u);
}

TEST(LoaderStartTimestamp, ARecordAtAnyByteAddressIsRead) {
  // The variable holds a plain address; nothing makes it 8-byte aligned.
  for (size_t offset : {size_t{0}, size_t{1}, size_t{4}, size_t{7}}) {
    SCOPED_TRACE(offset);
    EngineMachine em;
    emu::BootPerformanceConfig cfg;
    cfg.publishVariable = false;
    emu::BootPerformanceModel *perf = emu::AddBootPerformanceRecord(em.m, cfg);
    // The 8 spare bytes leave room for the largest shift, 7. The buffer must live until the
    // signal, because the variable holds just its address.
    std::vector<uint8_t> record(sizeof(PLATFORM_PERFORMANCE_RECORD) + 8, 0);
    std::memcpy(record.data() + offset, &perf->record, sizeof(perf->record));
    uint64_t address = reinterpret_cast<uintptr_t>(record.data() + offset);
    em.m.SetVariable(u"FPDT_Volatile", gPlatformVariableGuid, 6, enginetest::BytesOf(address));
    em.Boot();
    ASSERT_EQ(emu::SignalLoaderStart(em.m), EFI_SUCCESS);
    // The moved record is a copy that still refers to the model's table, so the stamp appears
    // there.
    EXPECT_NE(perf->table.BasicBoot.OsLoaderStartImageStart, 0u);
  }
}

// ---- Steps 9, 15, 16, 17, 47 ---------------------------------------------------------------

TEST(EngineSteps, RootBridgesConnectedInSteps9And17) {
  EngineMachine em;
  emu::PciRootBridge *a = emu::AddPciRootBridge(em.m, {});
  // The second bridge gets its own uid and first bus number, so that the two are distinct devices.
  emu::PciRootBridgeConfig second;
  second.uid = 1;
  second.busFirst = 0x80;
  emu::PciRootBridge *b = emu::AddPciRootBridge(em.m, second);
  HookLog log;
  LoggingHook(em.m, log);
  em.Boot();
  // Not recursive, no driver list, no remaining path (connect-all of step 34 connects them
  // again, recursively).
  for (emu::PciRootBridge *bridge : {a, b}) {
    // The text pins all four arguments, starting with the bridge's handle. The trailing FALSE is
    // what keeps the recursive connect of step 34 out of the result.
    std::vector<size_t> steps =
        StepsOfCalls(em.m, log, "ConnectController", em.m.Sym(bridge->handle) + ", NULL, NULL, FALSE");
    EXPECT_EQ(steps, (std::vector<size_t>{9, 17}));
  }
}

TEST(EngineSteps, EndOfDxeSavesS3ThenLocksRightAfterTheEventGroup) {
  EngineMachine em;
  emu::S3SaveModel *s3 = emu::AddS3Save(em.m);
  emu::SmmLockModel *smm = emu::AddSmmLockWatcher(em.m);
  // Static, because the machine keeps pointers to these interfaces after the loop that installs
  // them.
  static EFI_FIRMWARE_VOLUME2_PROTOCOL fv[2];
  for (auto &v : fv) {
    v = enginetest::EmptyVolume();
    // The position in the array, 0 or 1, becomes the last byte of the volume's GUID, so each
    // volume has a different device path.
    EFI_HANDLE h = em.m.AddDevice(emu::Dp({emu::DpFvVol({0x11112222, 0x3333, 0x4444, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(&v - fv)}})}));
    em.m.Install(&h, gEfiFirmwareVolume2ProtocolGuid, &v);
  }
  em.Boot();
  ASSERT_EQ(s3->saves.size(), 1u);
  EXPECT_EQ(s3->saves[0], nullptr);
  EXPECT_EQ(smm->endOfDxeCount, 1u);
  EXPECT_EQ(smm->lockCount, 1u);
  EXPECT_LT(s3->saveTrace[0], smm->endOfDxeTrace);
  // An ASSERT, because the loop below runs from one position to the other and would check nothing
  // if they were reversed.
  ASSERT_LT(smm->endOfDxeTrace, smm->lockTrace);
  const auto &entries = em.m.GetTrace().Entries();
  // Goes through every trace entry from the end of DXE up to the lock: no image may be loaded or
  // started, no controller connected and no driver dispatched in between.
  for (size_t i = smm->endOfDxeTrace; i < smm->lockTrace; i++)
    for (const char *forbidden : {"LoadImage", "StartImage", "ConnectController", "Dispatch"})
      EXPECT_NE(entries[i].service, forbidden) << entries[i].service;

  // A fresh lookup after the boot must give the same handles in the same order as the list the
  // driver recorded. The test frees just its own buffer.
  UINTN expected = 0;
  EFI_HANDLE *all = nullptr;
  ASSERT_EQ(em.m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &expected,
                                                    &all),
            EFI_SUCCESS);
  UINTN recorded = 0;
  EFI_HANDLE *handles = FirmwareVolumeHandles(&recorded);
  ASSERT_EQ(recorded, expected);
  EXPECT_TRUE(std::equal(handles, handles + recorded, all));
  em.m.BootServices()->FreePool(all);
}

// A security handler that refuses one image with EFI_SECURITY_VIOLATION.
struct RefusingSecurity {
  EFI_SECURITY2_ARCH_PROTOCOL protocol{};
  emu::DevicePath refused;
  // Path and boot policy of each deferred image the handler was asked about, in order, whether it
  // was refused or not.
  std::vector<std::pair<emu::DevicePath, BOOLEAN>> asked;
};
// Lets the plain callback reach the object with the refused path and the record. It has to be set
// before the boot, since RefuseOne uses it without a check.
RefusingSecurity *gSecurity = nullptr;
EFI_STATUS EFIAPI RefuseOne(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                            VOID *FileBuffer, UINTN, BOOLEAN BootPolicy) {
  // Requests without a file buffer or a path do not concern an image from a device; they are
  // allowed and not recorded.
  if (FileBuffer == nullptr || DevicePath == nullptr) return EFI_SUCCESS;
  // The path is copied into a byte vector, so it can be compared and kept after the call. The
  // first two bytes of a device path node are its type and subtype, which the next check reads.
  emu::DevicePath path = emu::DpCopy(DevicePath);
  // Only the deferred images (hardware vendor paths); the driver's own load is not of interest.
  if (path.size() < 2 || path[0] != HARDWARE_DEVICE_PATH || path[1] != HW_VENDOR_DP) return EFI_SUCCESS;
  gSecurity->asked.emplace_back(path, BootPolicy);
  return path == gSecurity->refused ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

TEST(EngineSteps, DeferredImagesStartedOrUnloadedWhenRefused) {
  EngineMachine em;
  // The paths differ in the last byte of the vendor GUID.
  auto vendorPath = [](uint8_t n) {
    return emu::Dp({emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP,
                                  {0x6d0e8f31, 0x9a2b, 0x4c1d, {0x8e, 0x7f, 0x60, 0x51, 0x42, 0x33, 0x24, n}})});
  };
  // No device is added for the third path, so its load has no source and fails before the security
  // handler is asked.
  emu::DevicePath allowed = vendorPath(1), refused = vendorPath(2), missing = vendorPath(3);
  std::vector<uint8_t> image = testpe::MinimalDriver().bytes;
  emu::LoadFileImageDevice *allowedDev = emu::AddLoadFileImage(em.m, allowed, image);
  emu::LoadFileImageDevice *refusedDev = emu::AddLoadFileImage(em.m, refused, image);
  emu::DeferredImageLoadModel *deferred =
      emu::AddDeferredImageLoad(em.m, {{allowed, image, true}, {refused, image, false}, {missing, image, false}});
  auto *security = em.m.Make<RefusingSecurity>();
  security->protocol.FileAuthentication = RefuseOne;
  security->refused = refused;
  gSecurity = security;
  EFI_HANDLE h = nullptr;
  em.m.Install(&h, gEfiSecurity2ArchProtocolGuid, &security->protocol);

  // The boot ends before step 17: the load-file devices are boot devices too, and the boot
  // options made for them later would load from them again.
  HookLog log;
  // Notes the same sizes as LoggingHook, so StepsOfCalls works on this log too. They are noted
  // before the run is ended, which closes step 16 at call 17.
  emu::AddStepHook(em.m, [&em, &log](size_t call) {
    log.trace.push_back(em.m.GetTrace().Entries().size());
    log.codes.push_back(em.m.StatusCodes().size());
    if (call == 17) {
      emu::Outcome end;
      end.kind = emu::OutcomeKind::kHalt;
      end.detail = "the test ends the boot after step 16";
      em.m.EndRun(std::move(end));
    }
  });
  em.Boot();

  // Three images are listed, at 0 to 2; the query for 3 is the one that meets the end of the list.
  EXPECT_EQ(deferred->queries, (std::vector<UINTN>{0, 1, 2, 3}));
  EXPECT_EQ(allowedDev->reads, 1u);
  // The refused image is read as well: the security handler judges the file's contents, so they
  // must be loaded first.
  EXPECT_EQ(refusedDev->reads, 1u);
  // The boot-option flag is the boot policy of the load.
  std::vector<std::pair<emu::DevicePath, BOOLEAN>> expectedAsks = {{allowed, TRUE}, {refused, FALSE}};
  EXPECT_EQ(security->asked, expectedAsks);
  // Three loads, one start and one unload: the allowed image is started, and the missing one gives
  // nothing to start or unload. A load refused with EFI_SECURITY_VIOLATION still leaves an image
  // handle behind, so the refused image must be unloaded explicitly.
  EXPECT_EQ(StepsOfCalls(em.m, log, "LoadImage", ""), (std::vector<size_t>{16, 16, 16}));
  EXPECT_EQ(StepsOfCalls(em.m, log, "StartImage", ""), std::vector<size_t>{16});
  EXPECT_EQ(StepsOfCalls(em.m, log, "UnloadImage", ""), std::vector<size_t>{16});
  // The trace shows the calls; the image records show that they reached the right images.
  size_t started = 0, unloaded = 0;
  for (const auto &img : em.m.Images()) {
    if (img->fullPath == allowed) started += img->started ? 1 : 0;
    if (img->fullPath == refused) unloaded += img->unloaded ? 1 : 0;
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(unloaded, 1u);
  // The security object belongs to this test's machine, so the global must not keep pointing to
  // it.
  gSecurity = nullptr;
}

TEST(EngineSteps, DxeDispatchInStep47) {
  EngineMachine em;
  HookLog log;
  LoggingHook(em.m, log);
  em.Boot();
  // StepsOfCalls does not look at the kind of an entry, so the loop is written out here to count
  // DXE services alone.
  std::vector<size_t> steps;
  const auto &entries = em.m.GetTrace().Entries();
  for (size_t i = 0; i < entries.size(); i++)
    if (entries[i].kind == emu::TraceKind::kDxeService && entries[i].service == "Dispatch")
      steps.push_back(StepOfTraceIndex(log, i));
  EXPECT_EQ(steps, std::vector<size_t>{47});
}

TEST(EngineSteps, HandleListsOfEntryAndSteps1And2) {
  EngineMachine em;
  HookLog log;
  LoggingHook(em.m, log);
  em.Boot();
  // Step 0 is Entry's own lookup, made before the first hook call.
  EXPECT_EQ(StepsOfCalls(em.m, log, "LocateHandleBuffer", "AllHandles"), (std::vector<size_t>{0, 1, 2}));
  UINTN entryCount = 0;
  EXPECT_NE(BootFlowEntryHandles(&entryCount), nullptr);
  EXPECT_GT(entryCount, 0u);
  UINTN fastCount = 0;
  // Taking the list hands its buffer to the caller, which is why the test frees it.
  EFI_HANDLE *fast = FastBootHandleListTake(&fastCount);
  ASSERT_NE(fast, nullptr);
  // The list is taken later than Entry's, and handles added in between can make it longer.
  EXPECT_GE(fastCount, entryCount);
  em.m.BootServices()->FreePool(fast);
  // Taken over once.
  EXPECT_EQ(FastBootHandleListTake(&fastCount), nullptr);
  // fastCount still held the first list's count, so this shows that the second call writes a zero.
  EXPECT_EQ(fastCount, 0u);
}

}  // namespace

/*
 * Runs boot device selection as one ordered table of steps. Entry first prepares what the steps
 * build on: the "Timeout" default, a notification for the loader start, and the boot mode with a
 * list of handles. It then walks the table and calls an optional platform hook before each step.
 * Steps take no arguments and their results are dropped, so what one step leaves for another has
 * to travel through shared state. The order of the table is therefore part of the logic, and
 * moving a step can change what later steps find.
 */
#include "boot_select/engine/boot_flow.h"

#include "boot_select/boot/boot_sequence.h"
#include "boot_select/boot/legacy_boot.h"
#include "boot_select/boot_options/boot_order.h"
#include "boot_select/boot_options/enumeration.h"
#include "boot_select/boot_options/legacy_order.h"
#include "boot_select/boot_options/loader_options.h"
#include "boot_select/connection/rom_policy.h"
#include "boot_select/connection/usb_prepare.h"
#include "boot_select/console/console_connect.h"
#include "boot_select/console/graphics_output.h"
#include "boot_select/console/trusted_device.h"
#include "boot_select/context/boot_state.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/engine/engine_steps.h"
#include "boot_select/fast_boot/fast_boot.h"
#include "boot_select/flash/bios_guard.h"
#include "boot_select/connection/connect_all.h"
#include "boot_select/options/driver_options.h"
#include "boot_select/options/launch.h"
#include "boot_select/platform/memory_capsule.h"
#include "boot_select/platform/security_setup.h"
#include "boot_select/platform/setup_steps.h"
#include "foundation/module_state.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/protocol/boot_flow_step_hook.h"

namespace {

// Kept at namespace scope because the installed interface must outlive the call that hands it out.
MODULE_STATE EFI_BDS_ARCH_PROTOCOL gBdsArch;

// A step of the table: calls F and discards its result, whatever its type.
template <auto F>
void Step() {
  (void)F();
}

// The boot flow, in order. Each step belongs to the subsystem that declares it.
constexpr BOOT_FLOW_STEP kSteps[] = {
    Step<HandleListStep>,                 // 1
    Step<FastBootHandleListStep>,         // 2
    Step<StartOfBootPlatformStep>,        // 3
    Step<ManufacturingWindowStep>,        // 4
    Step<SecureBootRequestStep>,          // 5
    Step<BdsStartedSignalStep>,           // 6
    Step<EmptyStep>,                      // 7
    Step<TrustedDevicePass0Step>,         // 8
    Step<RootBridgesConnectStep>,         // 9
    Step<GopPlatformNotifyStep>,          // 10
    Step<IntegratedGraphicsStep>,         // 11
    Step<IsaBridgesConnectStep>,          // 12
    Step<UsbHostPrepareStep>,             // 13
    Step<TrustedDevicePass2Step>,         // 14
    Step<EndOfDxeStep>,                   // 15
    Step<DeferredImagesStep>,             // 16
    Step<RootBridgesConnectStep>,         // 17
    Step<TrustedDeviceSupportStep>,       // 18
    Step<MemoryTypeInfoArmStep>,          // 19
    Step<GopOutputRestoreStep>,           // 20
    Step<GopDriverHookStep>,              // 21
    Step<FastBootStep>,                   // 22
    Step<LocalConsoleProgressStep>,       // 23
    Step<DisplayControllersConnectStep>,  // 24
    Step<ConOutConnectStep>,              // 25
    Step<ConOutStartedStep>,              // 26
    Step<KeyboardProgressStep>,           // 27
    Step<UsbHostConnectStep>,             // 28
    Step<ConInConnectStep>,               // 29
    Step<ConInHookOnStep>,                // 30
    Step<ConInStartedStep>,               // 31
    Step<TrustedConsoleDoneStep>,         // 32
    Step<BootDelayStep>,                  // 33
    Step<ConnectAllStep>,                 // 34
    Step<BootStateConsoleHookStep>,       // 35
    Step<ConInHookOffStep>,               // 36
    Step<DriverOptionsStep>,              // 37
    Step<ConsolesPersistStep>,            // 38
    Step<RaidReleaseStep>,                // 39
    Step<EnumerationHookOnStep>,          // 40
    Step<SysPrepOptionsStep>,             // 41
    Step<EnumerationHookOffStep>,         // 42
    Step<LegacyOpromShadowStep>,          // 43
    Step<TrustedDeviceConnectStep>,       // 44
    Step<LegacyRomPhaseEndStep>,          // 45
    Step<BuiltinLoadFileStep>,            // 46
    Step<DxeDispatchStep>,                // 47
    Step<BootListsResetStep>,             // 48
    Step<BootOrderCleanStep>,             // 49
    Step<BootOptionsLoadStep>,            // 50
    Step<BootNextClassStep>,              // 51
    Step<AbsentMarkerStripStep>,          // 52
    Step<DeviceConnectionListStep>,       // 53
    Step<PreEnumerationHookStep>,         // 54
    Step<BootDevicesCollectStep>,         // 55
    Step<BootDevicesFilterStep>,          // 56
    Step<OsLoaderOptionsStep>,            // 57
    Step<BuiltinShellOptionStep>,         // 58
    Step<BootDevicesMatchStep>,           // 59
    Step<FixedDevicesDropStep>,           // 60
    Step<NewDeviceOptionsStep>,           // 61
    Step<NoPriorOrderStep>,               // 62
    Step<BuiltinShellSecureBootStep>,     // 63
    Step<BootGroupStep>,                  // 64
    Step<OptionsRefreshStep>,             // 65
    Step<ProtectedOptionsAsideStep>,      // 66
    Step<AbsentOptionsDeleteStep>,        // 67
    Step<ProtectedOptionsRestoreStep>,    // 68
    Step<NewOptionsNumberStep>,           // 69
    Step<NetworkDropStep>,                // 70
    Step<EmptyGroupsStep>,                // 71
    Step<DefaultOrderStep>,               // 72
    Step<NewOptionPolicyStep>,            // 73
    Step<LegacyAbsentMarkStep>,           // 74
    Step<LegacyDevOrderStep>,             // 75
    Step<BootNextRedirectStep>,           // 76
    Step<DefaultOrdersWriteStep>,         // 77
    Step<BootOptionsWriteStep>,           // 78
    Step<BiosGuardFmpHookStep>,           // 79
    Step<CapsuleUpdateDataCleanup>,       // 80
    Step<BeforeBootPlatformCall>,         // 81
    Step<ReservedMemoryRelease>,          // 82
    Step<BootManagerPublish>,             // 83
    Step<BootStep>,                       // 84
    nullptr,
};

// The + 1 is the nullptr terminator: 84 steps make 85 entries. Adding or removing a step must
// change BOOT_FLOW_STEP_COUNT too, or the build stops here.
static_assert(sizeof(kSteps) / sizeof(kSteps[0]) == BOOT_FLOW_STEP_COUNT + 1,
              "the boot flow has 84 steps and a terminator");

// "Timeout" gets its default of one second only when it does not exist at all.
void TimeoutDefault(void) {
  // With size 0 and no buffer, an existing non-empty variable answers EFI_BUFFER_TOO_SMALL, so the
  // call tests for existence without reading the value.
  UINTN Size = 0;
  EFI_STATUS Status = RuntimeServices()->GetVariable(u"Timeout", &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
  // Other errors also end here: a timeout that exists but can't be read must not be replaced by
  // the default.
  if (Status != EFI_NOT_FOUND) return;
  UINT16 Seconds = 1;
  // Non-volatile, so once the write succeeds the next boot finds the variable and returns at the
  // check above.
  RuntimeServices()->SetVariable(u"Timeout", &gEfiGlobalVariableGuid,
                                 EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS,
                                 sizeof(Seconds), &Seconds);
}

}  // namespace

// Entry is stored on each call with the same value, so repeated calls return the same, already
// filled interface.
EFI_BDS_ARCH_PROTOCOL *BdsArchInterface(void) {
  gBdsArch.Entry = BootFlowEntry;
  return &gBdsArch;
}

const BOOT_FLOW_STEP *BootFlowStepTable(void) { return kSteps; }

// Stops at the nullptr entry, so a table without one would be read past its end. A table holding
// just nullptr runs nothing and doesn't call the hook.
void BootFlowRun(const BOOT_FLOW_STEP *Steps, BOOT_FLOW_STEP_HOOK_PROTOCOL *Hook) {
  for (const BOOT_FLOW_STEP *Next = Steps; *Next != nullptr; Next++) {
    // The hook gets no step number and has to count its own calls: with kSteps, the fifth call
    // comes just before step 5, SecureBootRequestStep. There is no call after the last step.
    if (Hook != nullptr && Hook->BeforeStep != nullptr) Hook->BeforeStep(Hook);
    (*Next)();
  }
}

// The preparation must be complete before BootFlowRun, because steps read the state it sets;
// MemoryTypeInfoArmStep, for example, decides by the boot mode.
VOID EFIAPI BootFlowEntry(EFI_BDS_ARCH_PROTOCOL *) {
  TimeoutDefault();

  EFI_EVENT LoaderStart = nullptr;
  // Registered before the first step, so a loader start marker installed during any step reaches
  // LoaderStartTimestampNotify. The event isn't closed here and stays armed while the steps run.
  CreateProtocolNotifyEvent(&gLoaderStartMarkerProtocolGuid, LoaderStartTimestampNotify, &LoaderStart, nullptr);

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // A search for AllHandles uses neither a protocol nor a search key, hence the two null
  // arguments.
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles)) ||
      Handles == nullptr) {
    // Both are reset together so that the count and the pointer agree: a failed search becomes an
    // empty list and the boot goes on.
    Count = 0;
    Handles = nullptr;
  }
  // The list is a snapshot from before the first step; handles that the steps create later by
  // connecting controllers or starting drivers are not in it.
  BootFlowStateSet(HobBootMode(), Count, Handles);

  // The hook is optional: a failed lookup becomes null, which BootFlowRun takes as no hook. The
  // lookup happens once, so a hook protocol installed by a step isn't picked up.
  VOID *Hook = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gBootFlowStepHookGuid, nullptr, &Hook))) Hook = nullptr;

  BootFlowRun(kSteps, static_cast<BOOT_FLOW_STEP_HOOK_PROTOCOL *>(Hook));
}

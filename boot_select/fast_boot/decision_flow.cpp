/*
 * Decides whether this boot may take the fast path and runs it. FastBootStep publishes the policy
 * that the rest reads through FastBootPolicy, then asks the checks in kChecks; the first refusal
 * leads straight to the clean-up. Otherwise FastBootPathRun works through kFlow until an operation
 * returns an error, which here means "leave the fast path" and not necessarily that something
 * broke. A launch that returns ends the flow the same way, and the clean-up follows.
 */
#include "boot_select/fast_boot/decision_flow.h"

#include "boot_select/boot/legacy_boot.h"
#include "boot_select/boot_options/description.h"
#include "boot_select/connection/rom_policy.h"
#include "boot_select/console/console_connect.h"
#include "boot_select/console/fast_boot_console.h"
#include "boot_select/console/graphics_output.h"
#include "boot_select/console/trusted_device.h"
#include "boot_select/context/boot_state.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/context/load_option.h"
#include "boot_select/fast_boot/connection.h"
#include "boot_select/fast_boot/fast_boot.h"
#include "boot_select/fast_boot/fast_boot_state.h"
#include "boot_select/fast_boot/launch.h"
#include "boot_select/fast_boot/records.h"
#include "boot_select/platform/memory_capsule.h"
#include "foundation/device_path.h"
#include "foundation/hob.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "foundation/variables.h"
#include "uefi/guids.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/vendor_guids.h"

namespace {

// The HII handle of the string package the fast path publishes (removed by its clean-up).
MODULE_STATE EFI_HII_HANDLE gFastBootStrings;

// A boolean PCD token: when it reads TRUE, PlatformSettingCheck refuses the fast path.
constexpr UINTN kFastBootForbiddenPcd = 400;
// Compared with the first byte of the trusted device data; a match sends the boot down the normal
// flow.
constexpr UINT8 kTrustedPlatformVeto = 0x16;
constexpr UINT8 kClassMassStorage = 0x01;
constexpr UINT8 kSubClassNvme = 0x08;
constexpr UINT8 kSubClassUfs = 0x09;
constexpr UINT64 kOsIndicationsFileCapsule = 0x4;  // file capsule delivery pending

// ---- Checks ------------------------------------------------------------------------------------

BOOLEAN PolicyAndBootModeCheck(const SETUP_VARIABLE *) {
  const FAST_BOOT_POLICY *Policy = FastBootPolicy();
  if (Policy->FastBootEnable == 0) return FALSE;
  EFI_BOOT_MODE Mode = HobBootMode();
  // This drops the record but does not refuse by itself; PlatformStateCheck turns down the flash
  // update mode later.
  if (Mode == BOOT_ON_FLASH_UPDATE) InvalidateLastBoot();
  // For an S4 resume with a valid record the policy decides at once and "BootNext" is not looked
  // at. If the rule is disabled or there is no valid record, the resume is treated like any other
  // boot.
  if (Policy->S4RuleDisabled == 0 && Mode == BOOT_ON_S4_RESUME && Policy->LastBootRecordValid != 0)
    return Policy->S4ResumeAllowed != 0;
  // A "BootNext" of any size is a request for another device.
  UINT16 BootNext = 0;
  UINTN Size = sizeof(BootNext);
  EFI_STATUS Status = RuntimeServices()->GetVariable(u"BootNext", &gEfiGlobalVariableGuid, nullptr, &Size, &BootNext);
  if (!EFI_ERROR(Status) || Status == EFI_BUFFER_TOO_SMALL) return FALSE;
  return Policy->FastBootEnable != 0;
}

// Refuses when a capsule is waiting, either handed over in a HOB or announced by the operating
// system. An "OsIndications" of 0x5 contains the 0x4 bit and refuses; 0x1 passes, and so does a
// variable that cannot be read.
BOOLEAN CapsuleCheck(const SETUP_VARIABLE *) {
  for (const EFI_HOB_GENERIC_HEADER *Hob = HobFirst(HobListGet()); Hob != nullptr; Hob = HobNext(Hob))
    if (Hob->HobType == EFI_HOB_TYPE_UEFI_CAPSULE) return FALSE;
  UINT64 Indications = 0;
  UINTN Size = sizeof(Indications);
  if (!EFI_ERROR(RuntimeServices()->GetVariable(u"OsIndications", &gEfiGlobalVariableGuid, nullptr, &Size,
                                                &Indications)) &&
      (Indications & kOsIndicationsFileCapsule) != 0)
    return FALSE;
  return TRUE;
}

BOOLEAN PlatformSettingCheck(const SETUP_VARIABLE *) { return !PcdBoolGet(kFastBootForbiddenPcd); }

BOOLEAN PlatformStateCheck(const SETUP_VARIABLE *) {
  EFI_BOOT_MODE Mode = HobBootMode();
  if (Mode == BOOT_ON_FLASH_UPDATE || Mode == BOOT_IN_RECOVERY_MODE) return FALSE;
  auto *Query = ProtocolLocate<PLATFORM_STATE_QUERY_PROTOCOL>(gPlatformStateQueryProtocolGuid);
  // The second query is made only when the first is absent or reports no change. Without the
  // protocol the trusted device data alone decides.
  if (Query != nullptr) {
    BOOLEAN Changed = Query->ConfigurationChanged != nullptr && Query->ConfigurationChanged();
    if (!Changed) Changed = Query->Member10 != nullptr && Query->Member10();
    if (Changed) {
      BootFlowWrite(BOOT_FLOW_NORMAL);
      return FALSE;
    }
  }
  const UINT8 *Trusted = TrustedDeviceData();
  // Missing data is no veto.
  if (Trusted == nullptr || Trusted[0] != kTrustedPlatformVeto) return TRUE;
  BootFlowWrite(BOOT_FLOW_NORMAL);
  return FALSE;
}

typedef BOOLEAN (*FAST_BOOT_CHECK)(const SETUP_VARIABLE *Setup);
// Run in this order up to the NULL entry, which must stay last. The policy check comes first
// because it also drops the last boot record on a flash update, which a refusal by an earlier
// check would prevent.
constexpr FAST_BOOT_CHECK kChecks[] = {PolicyAndBootModeCheck, CapsuleCheck, PlatformSettingCheck, PlatformStateCheck,
                                       nullptr};

// ---- Flow operations ---------------------------------------------------------------------------

EFI_STATUS BootFlowCheckOp(void) {
  UINT32 Flow = 0;
  EFI_STATUS Status = FastBootVariableRead(u"BootFlow", &gBootFlowVariableGuid, &Flow, sizeof(Flow), nullptr);
  // Only a missing variable or the normal flow lets the fast path go on. Another flow value, or a
  // failure to read it, stops it.
  if (Status == EFI_NOT_FOUND || (!EFI_ERROR(Status) && Flow == BOOT_FLOW_NORMAL)) return EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}

// The recorder is registered before the record is tested. A boot without a valid record leaves the
// fast path here, yet LastBootRecorder still runs at ready to boot. The event is not closed by the
// clean-up.
EFI_STATUS RecorderRegisterOp(void) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LastBootRecorder, nullptr,
                                                    &gEfiEventReadyToBootGuid, &Event);
  if (EFI_ERROR(Status)) return Status;
  return FastBootPolicy()->LastBootRecordValid != 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS BootOrderAgreementOp(void) {
  return FastBootPolicy()->CheckBootOrder != 0 ? BootOrderAgreement() : EFI_SUCCESS;
}

EFI_STATUS GraphicsNotifyOp(void) { return GopPlatformNotifyRegister(); }

// The console result is not passed on, so a console that fails to connect does not end the fast
// path.
EFI_STATUS ConsoleConnectOp(void) {
  FastBootConsoleConnect(FastBootPolicy());
  return EFI_SUCCESS;
}

EFI_STATUS StringPackageOp(void) {
  StringPackageRegister(&gFastBootStrings);
  return EFI_SUCCESS;
}

// Root bridges get the filtered PCI connection, every other handle of the early snapshot a
// recursive one; then the console devices.
EFI_STATUS ConnectionPassOp(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = FastBootHandleListTake(&Count);
  // ConnectPciFiltered does not take the root bridge as an argument, so two root bridges in the
  // list run the same filtered pass twice.
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *RootBridge = nullptr;
    if (!EFI_ERROR(BootServices()->HandleProtocol(Handles[Index], &gEfiPciRootBridgeIoProtocolGuid, &RootBridge)))
      ConnectPciFiltered();
    else
      BootServices()->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  PoolFree(Handles);
  ConsoleVariableConnect(u"ConOut");
  ConsoleVariableConnect(u"ConIn");
  return EFI_SUCCESS;
}

EFI_STATUS StorageConnectOp(void) { return ConnectStorageController(); }

// Connects by class alone, without the skip table. NVMe controllers that the filtered pass left
// out are therefore connected here when the policy asks.
EFI_STATUS NvmeConnectOp(void) {
  if (FastBootPolicy()->ConnectNvme != 0) ConnectPciClass(kClassMassStorage, kSubClassNvme);
  return EFI_SUCCESS;
}

EFI_STATUS UfsConnectOp(void) {
  if (FastBootPolicy()->ConnectUfs != 0) ConnectPciClass(kClassMassStorage, kSubClassUfs);
  return EFI_SUCCESS;
}

// Any value of UefiBoot but 1 means legacy. DirectLaunchOp makes the same test, and the two must
// agree so that the device verified is the one launched.
EFI_STATUS VerifyOp(void) {
  return FastBootPolicy()->UefiBoot == 1 ? VerifyUefiBootDevice() : VerifyLegacyBootDevice();
}

EFI_STATUS ConnectionHooksOp(void) {
  TrustedDeviceConnectStep();
  LegacyRomPhaseEndStep();
  return EFI_SUCCESS;
}

// A missing services table is tolerated, and the dispatcher's result is ignored.
EFI_STATUS DispatchOp(void) {
  EFI_DXE_SERVICES *Dxe = nullptr;
  if (!EFI_ERROR(DxeServicesTableGet(&Dxe)) && Dxe != nullptr && Dxe->Dispatch != nullptr) Dxe->Dispatch();
  return EFI_SUCCESS;
}

EFI_STATUS ReservedMemoryOp(void) {
  ReservedMemoryRelease();
  return EFI_SUCCESS;
}

// Only EFI_ABORTED from the front end ends the flow. With any other result, or when the policy
// asks for a direct launch, DirectLaunchOp is next.
EFI_STATUS FrontEndLaunchOp(void) {
  if (FastBootPolicy()->LaunchDirect != 0) return EFI_SUCCESS;
  return LaunchViaFrontEnd() == EFI_ABORTED ? EFI_ABORTED : EFI_SUCCESS;
}

// Reaching the return means that the launch came back. The error ends the flow, so the clean-up
// runs.
EFI_STATUS DirectLaunchOp(void) {
  FastBootHookCall(&FAST_BOOT_HOOK_PROTOCOL::BeforeLaunch);
  if (FastBootPolicy()->UefiBoot == 1)
    LaunchUefi();
  else
    LaunchLegacy();
  return EFI_ABORTED;
}

typedef EFI_STATUS (*FAST_BOOT_OPERATION)(void);
// The order carries dependencies: controllers are connected before VerifyOp looks for the device,
// and VerifyOp stores the legacy disk handle before a launch can use it. The NULL entry ends the
// loop.
constexpr FAST_BOOT_OPERATION kFlow[] = {
    BootFlowCheckOp,   RecorderRegisterOp, BootOrderAgreementOp, GraphicsNotifyOp, ConsoleConnectOp, StringPackageOp,
    ConnectionPassOp,  StorageConnectOp,   NvmeConnectOp,        UfsConnectOp,     VerifyOp,         ConnectionHooksOp,
    DispatchOp,        ReservedMemoryOp,   FrontEndLaunchOp,     DirectLaunchOp,   nullptr,
};

// ---- Clean-up ----------------------------------------------------------------------------------

void UsbRestoreCleanup(void) {
  if (FastBootPolicy()->UsbSupportMode == FAST_BOOT_USB_PARTIAL) FastBootUsbRestore();
}

typedef void (*FAST_BOOT_CLEANUP)(void);
// Also runs when a check refuses and the flow did not start, so each entry must cope with nothing
// having been set up.
constexpr FAST_BOOT_CLEANUP kCleanup[] = {InvalidateLastBoot, UsbRestoreCleanup, StringPackageUnregister, nullptr};

}  // namespace

// Slides along the nodes of Long and compares ShortSize bytes wherever type and subtype agree with
// the first node of Short. With 60 bytes in Long and 40 in Short, a node at offset 20 can still
// match; one at 24 has 36 bytes left and ends the search.
BOOLEAN DevPathTailMatch(const EFI_DEVICE_PATH_PROTOCOL *Short, UINTN ShortSize, const EFI_DEVICE_PATH_PROTOCOL *Long,
                         UINTN LongSize) {
  if (Short == nullptr || Long == nullptr || ShortSize < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Long);
  UINTN Attempts = 0;
  UINTN Offset = 0;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= LongSize) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    // The size test keeps the comparison below inside Long.
    if (DevPathIsEndType(Node) || LongSize - Offset < ShortSize) return FALSE;
    if (Node->Type == Short->Type && Node->SubType == Short->SubType) {
      if (MemCompare(Node, Short, ShortSize) == 0) return TRUE;
      // Only nodes that agree in type and subtype but differ in content count towards the limit.
      if (++Attempts >= TAIL_MATCH_ATTEMPTS) return FALSE;
    }
    UINTN Length = DevPathNodeLength(Node);
    // A length below the header size, such as 0, would keep the walk from moving on.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
    Offset += Length;
  }
  return FALSE;
}

// If the first active option has the recorded number, it agrees without a path comparison. If the
// number differs but the device is the same, the policy takes over the new number. A failure to
// find an active option is returned as it is.
EFI_STATUS BootOrderAgreement(void) {
  FAST_BOOT_POLICY *Policy = FastBootPolicy();
  OPTION_BUFFER Option = {};
  UINT16 Number = 0;
  UINTN OptionSize = 0;
  EFI_STATUS Status = FirstActiveBootOption(&Number, &Option, &OptionSize);
  if (!EFI_ERROR(Status) && Number != Policy->BootOptionNumber) {
    // Another number: the same device when the option's path is a tail of the recorded one.
    LOAD_OPTION_VIEW View;
    EFI_DEVICE_PATH_PROTOCOL *Recorded = FastBootLastPath();
    Status = EFI_UNSUPPORTED;
    if (!EFI_ERROR(LoadOptionParse(Option.Data, OptionSize, &View)) && Recorded != nullptr &&
        DevPathTailMatch(View.FilePathList, DevPathSizeUnchecked(View.FilePathList), Recorded,
                         DevPathSizeUnchecked(Recorded))) {
      Policy->BootOptionNumber = Number;
      Status = EFI_SUCCESS;
    }
  }
  OptionBufferFree(&Option);
  return Status;
}

// Stops at the first refusal, so the side effects of later checks, such as writing the boot flow,
// do not happen.
BOOLEAN FastBootChecksPass(const SETUP_VARIABLE *Setup) {
  for (const FAST_BOOT_CHECK *Check = kChecks; *Check != nullptr; Check++)
    if (!(*Check)(Setup)) return FALSE;
  return TRUE;
}

void FastBootCleanup(void) {
  for (const FAST_BOOT_CLEANUP *Cleanup = kCleanup; *Cleanup != nullptr; Cleanup++) (*Cleanup)();
}

// Without the hook protocol nothing runs, not even the clean-up. FlowActive is cleared only after
// the clean-up, which therefore still sees it set.
void FastBootPathRun(void) {
  auto *Hooks = ProtocolLocate<FAST_BOOT_HOOK_PROTOCOL>(gFastBootHookProtocolGuid);
  if (Hooks == nullptr) return;
  FastBootHooksSet(Hooks);
  FAST_BOOT_POLICY *Policy = FastBootPolicy();
  Policy->FlowActive = 1;
  for (const FAST_BOOT_OPERATION *Operation = kFlow; *Operation != nullptr; Operation++)
    if (EFI_ERROR((*Operation)())) break;
  FastBootCleanup();
  Policy->FlowActive = 0;
}

EFI_STATUS FastBootStep(void) {
  FAST_BOOT_POLICY *Policy = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gFastBootPolicyProtocolGuid, nullptr, (VOID **)&Policy);
  if (EFI_ERROR(Status)) return Status;
  if (Policy == nullptr) return EFI_NOT_FOUND;
  // Must come before the checks and the clean-up, which use FastBootPolicy without testing it for
  // NULL. It is set even when fast boot turns out to be disabled.
  FastBootPolicySet(Policy);
  if (Policy->FastBootEnable == 0) return EFI_SUCCESS;
  // Without the setup data neither the checks nor the clean-up run.
  SETUP_VARIABLE *Setup = SetupVariableReadAlloc(0);
  if (Setup == nullptr) return EFI_NOT_FOUND;
  if (FastBootChecksPass(Setup))
    FastBootPathRun();
  else
    FastBootCleanup();
  PoolFree(Setup);
  // Returned whether the checks refused or the fast path ran and came back, so the caller cannot
  // tell the two apart from the status.
  return EFI_SUCCESS;
}

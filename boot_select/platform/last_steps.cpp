// The platform's last steps before the boot options are tried: capsule update clean-up, the
// before-boot hook, the release of tagged reserved memory, and what the boot manager publishes
// for the operating system.
#include "boot_select/boot_options/boot_order.h"
#include "boot_select/console/console_connect.h"
#include "boot_select/context/boot_option_list.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/context/load_option.h"
#include "boot_select/platform/memory_capsule.h"
#include "foundation/format.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/protocol/platform_boot_hooks.h"

namespace {

// Lives for the whole boot, so a second call of the clean-up finds it set and returns at once.
MODULE_STATE BOOLEAN gCapsuleCleanupDone;

const CHAR16 kCapsuleUpdateData[] = u"CapsuleUpdateData";
// Room for 30 characters: the 17 of the base name, up to 12 digits and the terminator.
constexpr UINTN kCapsuleNameBytes = 60;

// Capability bits 56-58 tag a reserved range for release; 3 asks for it. Bits 56-58 and 63 are
// the platform's own and are cleared when the range becomes system memory.
constexpr UINT64 kReleaseTagMask = 0x0700000000000000ULL;
// The whole three-bit field is compared, so bits 56 and 57 must be set and bit 58 clear; a range
// with all three set does not match.
constexpr UINT64 kReleaseTagRelease = 0x0300000000000000ULL;
constexpr UINT64 kReleasedCapabilitiesMask = 0x78FFFFFFFFFFFFFFULL;

// Without the non-volatile attribute these variables vanish at reset, so they have to be written
// again on each boot.
constexpr UINT32 kVolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Key, application and system-preparation options; three keys at most.
constexpr UINT32 kBootOptionSupport = 0x313;
// Firmware UI, timestamp revocation, file capsule delivery, FMP capsules, capsule result variables.
constexpr UINT64 kOsIndicationsSupported = 0x1F;

// SetVariable with size 0 deletes the variable, and a name that does not exist gives an error,
// which callers can use as an end mark.
EFI_STATUS VariableDelete(const CHAR16 *Name) {
  return RuntimeServices()->SetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(&gCapsuleVendorGuid), 0, 0,
                                        nullptr);
}

// Success with a null interface becomes EFI_NOT_FOUND, so callers may use the pointer after
// checking the status alone. On failure *Interface keeps its old value.
template <typename T>
EFI_STATUS Locate(const EFI_GUID &Guid, T **Interface) {
  VOID *Found = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(const_cast<EFI_GUID *>(&Guid), nullptr, &Found);
  if (EFI_ERROR(Status)) return Status;
  if (Found == nullptr) return EFI_NOT_FOUND;
  *Interface = static_cast<T *>(Found);
  return EFI_SUCCESS;
}

}  // namespace

void CapsuleUpdateDataCleanup(void) {
  if (gCapsuleCleanupDone) return;
  // Set before the work starts, so a step that fails is not tried again by a later call.
  gCapsuleCleanupDone = TRUE;
  if (!EFI_ERROR(VariableDelete(kCapsuleUpdateData))) {
    CHAR16 Name[kCapsuleNameBytes / sizeof(CHAR16)];
    // The numbered names are tried only after the plain one was deleted, and the first failure
    // ends the loop: with 1, 2 and 4 present, 4 stays.
    for (UINTN Index = 1;; Index++) {
      FormatUcs2(Name, sizeof(Name), u"%s%d", kCapsuleUpdateData, Index);
      if (EFI_ERROR(VariableDelete(Name))) break;
    }
  }
  CAPSULE_DONE_PROTOCOL *Done = nullptr;
  // The protocol is optional; the capsule tables are published with or without it.
  if (!EFI_ERROR(Locate(gCapsuleDoneProtocolGuid, &Done))) Done->CapsuleDone(Done, 0);
  CapsuleTablesPublish();
}

EFI_STATUS BeforeBootPlatformCall(void) {
  BEFORE_BOOT_HOOK_PROTOCOL *Hook = nullptr;
  EFI_STATUS Status = Locate(gBeforeBootHookProtocolGuid, &Hook);
  if (EFI_ERROR(Status)) return Status;
  return Hook->BeforeBoot();
}

void ReservedMemoryRelease(void) {
  EFI_DXE_SERVICES *Dxe = nullptr;
  if (EFI_ERROR(DxeServicesTableGet(&Dxe))) return;
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  if (EFI_ERROR(Dxe->GetMemorySpaceMap(&Count, &Map)) || Map == nullptr) return;
  // The map is a snapshot in a pool buffer, so changing the memory space inside the loop does not
  // disturb the walk.
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Range = &Map[Index];
    if (Range->GcdMemoryType != EfiGcdMemoryTypeReserved || (Range->Capabilities & kReleaseTagMask) != kReleaseTagRelease)
      continue;
    // The range must leave the memory space before it can be added with another type. When removal
    // fails it simply stays reserved.
    if (EFI_ERROR(Dxe->RemoveMemorySpace(Range->BaseAddress, Range->Length))) continue;
    // The tag must not survive into the new range: capabilities 0x830000000000000F become 0xF.
    Dxe->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, Range->BaseAddress, Range->Length,
                        Range->Capabilities & kReleasedCapabilitiesMask);
  }
  PoolFree(Map);
}

EFI_STATUS BootFrontEndCall(void) {
  BOOT_FRONT_END_PROTOCOL *FrontEnd = nullptr;
  EFI_STATUS Status = Locate(gBootFrontEndProtocolGuid, &FrontEnd);
  if (EFI_ERROR(Status)) return Status;
  return FrontEnd->Run();
}

EFI_STATUS BootManagerPublish(void) {
  const UINT32 Support = kBootOptionSupport;
  const UINT64 Indications = kOsIndicationsSupported;
  VarWriteReplacing(u"BootOptionSupport", &gEfiGlobalVariableGuid, kVolatileAttributes, sizeof(Support), &Support);
  VarWriteReplacing(u"OsIndicationsSupported", &gEfiGlobalVariableGuid, kVolatileAttributes, sizeof(Indications),
                    &Indications);
  // A null handle makes the firmware create a new one for the protocol.
  EFI_HANDLE Handle = nullptr;
  BootServices()->InstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(&gEfiBootManagerPolicyProtocolGuid),
                                           EFI_NATIVE_INTERFACE, BootManagerPolicyInterface());
  // Freed before the front end runs, since control may not come back from it.
  BootOptionListFreeAll();
  NewOptionPathsFree();
  return BootFrontEndCall();
}

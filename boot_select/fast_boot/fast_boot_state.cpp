/*
 * Keeps the policy record, hook table and launching flag in module variables behind plain getters
 * and setters, and wraps the variable access that the fast boot code shares. The setters store the
 * pointer itself, so the table or record behind it must outlive its later uses.
 */
#include "boot_select/fast_boot/fast_boot_state.h"

#include "foundation/module_state.h"
#include "foundation/services.h"
#include "uefi/vendor_guids.h"

namespace {

MODULE_STATE FAST_BOOT_POLICY *gPolicy;
MODULE_STATE FAST_BOOT_HOOK_PROTOCOL *gHooks;
MODULE_STATE BOOLEAN gLaunching;

}  // namespace

FAST_BOOT_POLICY *FastBootPolicy(void) { return gPolicy; }
void FastBootPolicySet(FAST_BOOT_POLICY *Policy) { gPolicy = Policy; }
FAST_BOOT_HOOK_PROTOCOL *FastBootHooks(void) { return gHooks; }
void FastBootHooksSet(FAST_BOOT_HOOK_PROTOCOL *Hooks) { gHooks = Hooks; }
BOOLEAN FastBootLaunching(void) { return gLaunching; }
void FastBootLaunchingSet(BOOLEAN Launching) { gLaunching = Launching; }

void FastBootHookCall(FAST_BOOT_HOOK FAST_BOOT_HOOK_PROTOCOL::*Member) {
  if (gHooks != nullptr && gHooks->*Member != nullptr) (gHooks->*Member)();
}

EFI_STATUS FastBootVariableRead(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Buffer, UINTN Size,
                                UINT32 *Attributes) {
  // GetVariable overwrites the size it is given, so a copy goes in and Size stays for the
  // comparison: 2 stored bytes for a Size of 4 read without error but give EFI_BAD_BUFFER_SIZE.
  UINTN ReadSize = Size;
  EFI_STATUS Status = RuntimeServices()->GetVariable(Name, Guid, Attributes, &ReadSize, Buffer);
  if (EFI_ERROR(Status)) return Status;
  return ReadSize == Size ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS BootFlowWrite(UINT32 Value) {
  return RuntimeServices()->SetVariable(u"BootFlow", &gBootFlowVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                        sizeof(Value), &Value);
}

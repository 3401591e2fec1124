// Protocols of other platform drivers that the last steps before boot call: the capsule done
// notification, the before-boot hook and the boot manager front end. Only the members called
// here are given; the others are pointer-sized slots of their drivers.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

// CapsuleDoneProtocol (gCapsuleDoneProtocolGuid): first member, called with the interface and 0
// once the capsule update variables are gone.
struct CAPSULE_DONE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *CAPSULE_DONE_NOTIFY)(CAPSULE_DONE_PROTOCOL *This, UINTN Reserved);
struct CAPSULE_DONE_PROTOCOL {
  CAPSULE_DONE_NOTIFY CapsuleDone;
};

// BeforeBootHookProtocol (gBeforeBootHookProtocolGuid): fifth member, no arguments.
typedef EFI_STATUS(EFIAPI *BEFORE_BOOT_HOOK_RUN)(void);
struct BEFORE_BOOT_HOOK_PROTOCOL {
  VOID *Member[4];
  BEFORE_BOOT_HOOK_RUN BeforeBoot;
};
static_assert(sizeof(BEFORE_BOOT_HOOK_PROTOCOL) == 40, "before-boot hook layout");

// BootFrontEndProtocol (gBootFrontEndProtocolGuid): first member, no arguments. It may boot an
// option itself and not return.
typedef EFI_STATUS(EFIAPI *BOOT_FRONT_END_RUN)(void);
struct BOOT_FRONT_END_PROTOCOL {
  BOOT_FRONT_END_RUN Run;
};

// Protocols of other platform drivers that graphics output selection calls: the platform's
// graphics setting protocol and the console hook, each by the members used here.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

// GopPlatformProtocol: a revision, then the maximum and current value of the platform graphics
// setting and the member that sets it.
struct GOP_PLATFORM_PROTOCOL {
  UINT32 Revision;
  EFI_STATUS(EFIAPI *GetMaximum)(GOP_PLATFORM_PROTOCOL *This, UINT32 *Maximum);
  EFI_STATUS(EFIAPI *GetCurrent)(GOP_PLATFORM_PROTOCOL *This, UINT32 *Current);
  EFI_STATUS(EFIAPI *SetValue)(GOP_PLATFORM_PROTOCOL *This, UINT32 Value);
};

// ConsoleHookProtocol: the second member is called, with no arguments, before the consoles are
// made persistent.
struct CONSOLE_HOOK_PROTOCOL {
  VOID *Member1;
  VOID(EFIAPI *BeforeConsoles)(void);
};

// Legacy boot through the compatibility support module: booting a BBS option by making its
// device the first of the BBS table, shadowing the legacy option ROMs, and the end of the legacy
// option ROM phase.
#pragma once
#include "uefi/uefi.h"
#include "uefi/csm/legacy_bios.h"

// Boots the legacy option FilePath (beginning with a BBS node of at least 6 bytes) numbered
// OptionNumber: among the usable BBS entries (priority neither 0xFFFF nor 0xFFFC) of the node's
// DeviceType the one with the lowest priority becomes priority 0, the entry that had 0 takes its
// old priority, the attempt is announced and LegacyBoot is called; its status is returned (a
// successful legacy boot does not return). Without the legacy BIOS protocol its lookup error;
// with no BBS table, a failed GetBbsInfo or no usable entry of that type EFI_NOT_FOUND, before
// anything is changed or announced.
EFI_STATUS LegacyBootOption(EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT16 OptionNumber);

// The BBS table entry to boot for DeviceType: the usable entry with the lowest priority (the first
// on ties), or Count when none. *PriorityZero gets the first usable entry of priority 0 (Count
// when none).
UINTN LegacyBootChoose(const BBS_TABLE *Table, UINTN Count, UINT16 DeviceType, UINTN *PriorityZero);

// Boot flow steps.
void LegacyOpromShadowStep(void);  // shadows every legacy option ROM not yet shadowed
void LegacyRomPhaseEndStep(void);  // signals the end of the legacy option ROM phase

// Legacy device order: absent legacy options marked for the next boot, the per-type order of the
// legacy devices ("LegacyDevOrder", "OldLegacyDevOrder") and the default orders
// ("DefaultLegacyDevOrder", "DefaultBootOrder") published for the platform's setup screens.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_option_list.h"

// Boot flow steps.
void LegacyAbsentMarkStep(void);
void LegacyDevOrderStep(void);
void DefaultOrdersWriteStep(void);

// The legacy device order of the list in its current order: for every run of legacy records
// (group headers left out) with one option number, the BBS device type (u32), the length (u16:
// 2 + 2 per entry) and one u16 entry per record, its BBS index, with the high byte 0xFF when the
// option is not active. *Buffer is pool memory the caller frees; *Size may be 0.
// EFI_OUT_OF_RESOURCES when the buffer cannot be had.
EFI_STATUS LegacyOrderBuild(UINT8 **Buffer, UINTN *Size);

// Puts the absent-device marker path in front of Record's file path list (the record is written
// so and loses the marker again when loaded at the next boot). Unchanged when pool runs out.
void AbsentMark(BootOptionRecord *Record);

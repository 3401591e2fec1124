#include "boot_select/boot_options/boot_order.h"

// Not part of this driver yet: each step does nothing.
void BootOrderCleanStep(void) {}
void NoPriorOrderStep(void) {}
void NewOptionsNumberStep(void) {}
void EmptyGroupsStep(void) {}
void DefaultOrderStep(void) {}
void NewOptionPolicyStep(void) {}
void BootOptionsWriteStep(void) {}
INTN OrderByGroup(const BootOptionRecord *, const BootOptionRecord *) { return 0; }
INTN OrderByPriority(const BootOptionRecord *, const BootOptionRecord *) { return 0; }
INTN OrderByBbsIndex(const BootOptionRecord *, const BootOptionRecord *) { return 0; }
void BootOptionSort(BOOT_OPTION_COMPARE) {}
void NewOptionPathAdd(const BootOptionRecord *) {}
void NewOptionPathForget(const BootOptionRecord *) {}
void NewOptionPathsFree(void) {}

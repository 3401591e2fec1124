#include "boot_select/boot_options/boot_order.h"

// Not part of this driver yet: each step does nothing.
void BootOrderCleanStep(void) {}
void NoPriorOrderStep(void) {}
void NewOptionsNumberStep(void) {}
void EmptyGroupsStep(void) {}
void DefaultOrderStep(void) {}
void NewOptionPolicyStep(void) {}
void BootOptionsWriteStep(void) {}

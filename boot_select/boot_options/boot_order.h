// Boot order maintenance.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void BootOrderCleanStep(void);    // step 49
void NoPriorOrderStep(void);      // step 62
void NewOptionsNumberStep(void);  // step 69
void EmptyGroupsStep(void);       // step 71
void DefaultOrderStep(void);      // step 72
void NewOptionPolicyStep(void);   // step 73
void BootOptionsWriteStep(void);  // step 78

// Boot order maintenance: cleaning the stored options, numbering and placing new ones, the
// default order of a first boot, and writing the options and "BootOrder" back.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_option_list.h"

// Boot flow steps.
void BootOrderCleanStep(void);
void NoPriorOrderStep(void);
void NewOptionsNumberStep(void);
void EmptyGroupsStep(void);
void DefaultOrderStep(void);
void NewOptionPolicyStep(void);
void BootOptionsWriteStep(void);

// TRUE when no record came from "BootOrder" this boot (set by NoPriorOrderStep).
BOOLEAN NoPriorOrder(void);
// TRUE when the write-back stores Record: it has a file path list and a number, and its order
// key is not kPriorityNone (a record left out of "BootOrder", whose variable stays as it is).
BOOLEAN BootOptionIsWritable(const BootOptionRecord *Record);

// Record comparisons: negative, zero or positive.
typedef INTN (*BOOT_OPTION_COMPARE)(const BootOptionRecord *A, const BootOptionRecord *B);
INTN OrderByGroup(const BootOptionRecord *A, const BootOptionRecord *B);
INTN OrderByPriority(const BootOptionRecord *A, const BootOptionRecord *B);
INTN OrderByBbsIndex(const BootOptionRecord *A, const BootOptionRecord *B);
// Stable bottom-up merge sort of the boot option list.
void BootOptionSort(BOOT_OPTION_COMPARE Compare);


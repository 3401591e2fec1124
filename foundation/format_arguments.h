// The arguments a formatter consumes: a Microsoft x64 variable-argument list, or an array of
// 64-bit slots (the form the argument-array entry points and the fuzz targets use). Reading past
// the last slot gives 0, never a read outside the array.
#pragma once
#include "uefi/base.h"

struct ArgumentSource {
  EFI_VA_LIST *List;
  const UINT64 *Slots;
  UINTN SlotCount;
  UINTN Next;
};

inline UINT64 NextArgument(ArgumentSource &Arguments) {
  if (Arguments.List != nullptr) return EFI_VA_ARG(*Arguments.List, UINT64);
  if (Arguments.Next < Arguments.SlotCount) return Arguments.Slots[Arguments.Next++];
  return 0;
}

#include "foundation/variables.h"

#include "foundation/pool.h"
#include "foundation/services.h"

EFI_STATUS VarReadGrow(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID **Buffer) {
  if (Size == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Capacity = *Buffer == nullptr ? 0 : *Size;
  for (;;) {
    *Size = Capacity;
    EFI_STATUS Status = RuntimeServices()->GetVariable(Name, Guid, Attributes, Size, *Buffer);
    if (Status == EFI_SUCCESS) return Status;
    // A failed read leaves the size of the buffer the caller holds, never one a store reported.
    if (Status != EFI_BUFFER_TOO_SMALL || *Size <= Capacity) {
      *Size = Capacity;
      return Status;
    }
    // The variable may grow again before the next read (a notification that writes it runs in
    // between): retry with the size each read reports until one fits. The store is bounded and
    // each round is larger than the last, so this ends.
    UINTN Needed = *Size;
    PoolFree(*Buffer);
    *Buffer = PoolAlloc(Needed);
    if (*Buffer == nullptr) {
      *Size = 0;
      return EFI_OUT_OF_RESOURCES;
    }
    Capacity = Needed;
  }
}

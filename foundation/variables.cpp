#include "foundation/variables.h"

#include "foundation/pool.h"
#include "foundation/services.h"

EFI_STATUS VarReadGrow(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID **Buffer) {
  if (Size == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (*Buffer == nullptr) *Size = 0;
  EFI_STATUS Status = RuntimeServices()->GetVariable(Name, Guid, Attributes, Size, *Buffer);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  PoolFree(*Buffer);
  *Buffer = PoolAlloc(*Size);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  return RuntimeServices()->GetVariable(Name, Guid, Attributes, Size, *Buffer);
}

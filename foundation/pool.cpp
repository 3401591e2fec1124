/*
 * Wraps boot services pool memory and supplies byte compare, copy and fill. The zeroing, copying
 * and resizing allocators all go through PoolAlloc, so their refusals add to one shared counter.
 * ServicesBind must have run before memory is requested or freed.
 */
#include "foundation/pool.h"

#include "foundation/module_state.h"
#include "foundation/services.h"

namespace {
MODULE_STATE UINTN gPoolFailures;
}  // namespace

VOID *PoolAlloc(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(BootServices()->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    gPoolFailures++;
    return nullptr;
  }
  return Buffer;
}

UINTN PoolFailureCount(void) { return gPoolFailures; }

VOID *PoolAllocZero(UINTN Size) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) MemFill(Buffer, Size, 0);
  return Buffer;
}

VOID *PoolAllocCopy(UINTN Size, const VOID *Source) {
  // Returns before PoolAlloc, so an absent source does not count as a pool failure.
  if (Source == nullptr) return nullptr;
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) MemCopy(Buffer, Source, Size);
  return Buffer;
}

VOID *PoolRealloc(UINTN OldSize, UINTN NewSize, VOID *Old) {
  // The new buffer is obtained before Old is touched, which is what keeps Old valid on failure.
  // Growing from 16 to 24 bytes leaves the last 8 zero.
  VOID *Buffer = PoolAllocZero(NewSize);
  if (Buffer == nullptr) return nullptr;
  if (Old != nullptr) {
    MemCopy(Buffer, Old, OldSize < NewSize ? OldSize : NewSize);
    PoolFree(Old);
  }
  return Buffer;
}

void PoolFree(VOID *Buffer) {
  if (Buffer != nullptr) BootServices()->FreePool(Buffer);
}

namespace {
// A word read that may alias any object.
typedef UINT64 __attribute__((may_alias)) AliasedWord;

// Signed reading makes 0x80 against 0x01 give -129, so 0x80 sorts below 0x01.
INTN ByteDifference(const UINT8 *A, const UINT8 *B) { return (INTN)(INT8)*A - (INTN)(INT8)*B; }
}  // namespace

INTN MemCompare(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = static_cast<const UINT8 *>(A);
  const UINT8 *Y = static_cast<const UINT8 *>(B);
  if (X == Y || Length == 0) return 0;
  // Words only when both pointers reach 8-byte alignment together; the differing word is then
  // searched byte by byte, so the result is the same as a plain byte walk.
  if ((((UINTN)X ^ (UINTN)Y) & 7) == 0) {
    // Addresses ending in 5 and D take three single bytes to reach alignment together.
    for (; Length > 0 && ((UINTN)X & 7) != 0; Length--, X++, Y++)
      if (*X != *Y) return ByteDifference(X, Y);
    // A mismatch leaves X, Y and Length at the differing word for the byte loop, which also
    // handles a tail below 8 bytes.
    for (; Length >= 8; Length -= 8, X += 8, Y += 8)
      if (*(const AliasedWord *)X != *(const AliasedWord *)Y) break;
  }
  for (; Length > 0; Length--, X++, Y++)
    if (*X != *Y) return ByteDifference(X, Y);
  return 0;
}

void MemCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length != 0) __builtin_memmove(Destination, Source, Length);
}

void MemFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length != 0) __builtin_memset(Buffer, Value, Length);
}

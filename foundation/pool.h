// Boot services pool memory (EfiBootServicesData) and byte comparison. Every buffer returned
// here belongs to the caller, who frees it with PoolFree.
#pragma once
#include "uefi/uefi.h"

// NULL on failure.
VOID *PoolAlloc(UINTN Size);
// Zeroed; NULL on failure.
VOID *PoolAllocZero(UINTN Size);
// A buffer holding Size bytes of Source; NULL on failure or for a NULL Source.
VOID *PoolAllocCopy(UINTN Size, const VOID *Source);
// A zeroed buffer of NewSize bytes holding the first min(OldSize, NewSize) bytes of Old (when
// given); Old is freed on success. On failure NULL, and Old stays allocated.
VOID *PoolRealloc(UINTN OldSize, UINTN NewSize, VOID *Old);
// Allocations refused so far in this driver: code that must not act on a picture built while
// pool ran out compares the count before and after.
UINTN PoolFailureCount(void);
// Boot services FreePool; NULL is ignored.
void PoolFree(VOID *Buffer);

// 0 when the first Length bytes are equal; otherwise the first differing byte of A minus that of
// B, both read as signed 8-bit values. Compares eight bytes at a time once both pointers share
// alignment.
INTN MemCompare(const VOID *A, const VOID *B, UINTN Length);

// Byte copy and fill (overlap allowed for MemCopy), for freestanding code.
void MemCopy(VOID *Destination, const VOID *Source, UINTN Length);
void MemFill(VOID *Buffer, UINTN Length, UINT8 Value);

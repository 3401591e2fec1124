// Device path helpers: node access, a validating set that checks the whole path before it uses
// it, and a trusting set that follows the node lengths as they are.
//
// The validating set (DevPathIsValid, DevPathSize, DevPathDuplicate, DevPathAppend,
// DevPathNextInstance, DevPathFromFileName) answers NULL, 0 or false for a path that fails
// DevPathIsValid. The trusting set (DevPathIsWellFormed, DevPathSizeUnchecked,
// DevPathDuplicateUnchecked, DevPathAppendNode, DevPathAppendInstance, DevPathLastNode) assumes
// a path that is well formed; callers check outside data with DevPathIsWellFormed first.
//
// Nodes carry no alignment: lengths are read as two bytes. Every returned path is pool memory
// owned by the caller (PoolFree).
#pragma once
#include "uefi/uefi.h"

// The shared read-only End Entire node (7F FF 04 00): the empty device path.
extern const EFI_DEVICE_PATH_PROTOCOL gEmptyDevicePath;

// ---- Node access (no checks: the caller guarantees a node) ----------------------------------

// The 16-bit node length, header included, read byte-wise (low byte at offset 2).
constexpr UINTN DevPathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
}
// Writes a 16-bit node length byte-wise.
constexpr void DevPathSetNodeLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length) {
  Node->Length[0] = (UINT8)(Length & 0xFF);
  Node->Length[1] = (UINT8)((Length >> 8) & 0xFF);
}

constexpr UINT8 DevPathNodeType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type; }
constexpr UINT8 DevPathNodeSubType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->SubType; }

// The node address plus its length.
inline const EFI_DEVICE_PATH_PROTOCOL *DevPathNextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + DevPathNodeLength(Node));
}
inline EFI_DEVICE_PATH_PROTOCOL *DevPathNextNode(EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Node + DevPathNodeLength(Node));
}

// True for type 0x7F (End Entire or End Instance).
constexpr bool DevPathIsEndType(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE;
}
// True for End Entire (type 0x7F, subtype 0xFF).
constexpr bool DevPathIsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
// Writes the 4-byte End Entire node at Node (nothing when Node is gEmptyDevicePath itself).
void DevPathSetEnd(EFI_DEVICE_PATH_PROTOCOL *Node);

// ---- Validating set --------------------------------------------------------------------------

// False for NULL, a node shorter than 4 bytes, a total that would pass 2^64-1-4, a file path
// node (4/4) whose last CHAR16 is not NUL, or a closing End Entire node whose length is not 4.
bool DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Bytes up to and including End Entire; 0 for NULL or an invalid path.
UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A pool copy; NULL when DevPathSize is 0 or the allocation fails.
EFI_DEVICE_PATH_PROTOCOL *DevPathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path);
// First then Second, Second written over First's End Entire node (so Second extends First's last
// instance). Either NULL: a copy of the other (of the empty path when both are NULL). NULL when
// a path is invalid or the allocation fails.
EFI_DEVICE_PATH_PROTOCOL *DevPathAppend(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);
// Returns a copy of the instance at *Cursor closed by End Entire, sets *Size to the instance's
// bytes including its end node, and moves *Cursor to the next instance (NULL after the last).
// NULL Cursor or *Cursor: *Size = 0, NULL. Invalid path: NULL, *Cursor and *Size untouched.
EFI_DEVICE_PATH_PROTOCOL *DevPathNextInstance(EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *Size);
EFI_DEVICE_PATH_PROTOCOL *DevPathNextInstance(const EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *Size);
// A media file path node holding Name (with its NUL) and End Entire; with a Device handle that
// has a device path, that path with the file node appended. NULL on allocation failure, for a
// NULL name or a name too long for one node.
EFI_DEVICE_PATH_PROTOCOL *DevPathFromFileName(EFI_HANDLE Device, const CHAR16 *Name);
// The UEFI text form of a path (pool string); NULL for a NULL path, a path that fails
// DevPathIsValid, or an allocation failure.
CHAR16 *DevPathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// ---- Trusting set ----------------------------------------------------------------------------

// EFI_SUCCESS when End Entire is reached; EFI_INVALID_PARAMETER for NULL, a node shorter than 4
// bytes, a node type other than 1-5 and 0x7F, or more than 0x10000 bytes of nodes before the end.
EFI_STATUS DevPathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path);
// TRUE when Path, read from a buffer of Size bytes, ends with an End Entire node inside the
// buffer and every node before it lies inside the buffer too (a variable's content, say).
BOOLEAN DevPathFitsBuffer(const VOID *Path, UINTN Size);
// Sum of the node lengths plus 4 for End Entire; 0 for NULL. A node of type 0 or length 0 ends
// the walk early and the sum so far is returned without the 4.
UINTN DevPathSizeUnchecked(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A pool copy of DevPathSizeUnchecked bytes; NULL on allocation failure.
EFI_DEVICE_PATH_PROTOCOL *DevPathDuplicateUnchecked(const EFI_DEVICE_PATH_PROTOCOL *Path);
// The nodes of Path (may be NULL) without its end, then Node, then End Entire. Node NULL: a copy
// of Path (of the empty path when Path is NULL too).
EFI_DEVICE_PATH_PROTOCOL *DevPathAppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);
// Path with its End Entire turned into End Instance, then Instance. NULL when Instance is NULL;
// a copy of Instance when Path is NULL.
EFI_DEVICE_PATH_PROTOCOL *DevPathAppendInstance(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                const EFI_DEVICE_PATH_PROTOCOL *Instance);
// The last node before the first end node (either subtype); NULL for NULL or when the first node
// is an end node.
const EFI_DEVICE_PATH_PROTOCOL *DevPathLastNode(const EFI_DEVICE_PATH_PROTOCOL *Path);
inline EFI_DEVICE_PATH_PROTOCOL *DevPathLastNode(EFI_DEVICE_PATH_PROTOCOL *Path) {
  return const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevPathLastNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path)));
}

/*
 * Measures, checks, copies and joins UEFI device paths, which are packed runs of variable-length
 * nodes closed by an End Entire node. Size and copy work rests on two walks: ValidatedSize rejects
 * a malformed path, while TrustedPrefixSize follows the lengths it finds. Joining functions take a
 * prefix without its end node, allocate the exact total, copy the pieces and make sure one End
 * Entire closes the result. Inputs are left unmodified, so callers may pass paths owned by
 * firmware and must free just the new copies.
 */
#include "foundation/device_path.h"

#include "foundation/pool.h"
#include "foundation/services.h"

// The length is stored low byte first, so {4, 0} means 4. When callers give no path, functions
// here duplicate this node, so even an empty result is a pool block that can be freed.
const EFI_DEVICE_PATH_PROTOCOL gEmptyDevicePath = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

namespace {
// Every node starts with this same 4-byte header, so the constant also serves as the minimum node
// length and as the offset of a node's data.
constexpr UINTN kEndNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// The trusting set's limit on the bytes of nodes before the end node.
constexpr UINTN kWellFormedMaxBytes = 0x10000;
// The validating set's limit on a path's running total, so that adding the end node cannot wrap.
constexpr UINT64 kValidMaxTotal = 0xFFFFFFFFFFFFFFFFULL - kEndNodeSize;

const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

// Writes single bytes because At may be an odd address, for instance after a 5-byte node. The
// caller must have reserved 4 bytes there.
void WriteEnd(UINT8 *At, UINT8 SubType) {
  At[0] = END_DEVICE_PATH_TYPE;
  At[1] = SubType;
  At[2] = (UINT8)kEndNodeSize;
  At[3] = 0;
}

// The validating walk: the path's size including End Entire, or 0 when it is invalid. FirstEnd,
// when given, receives the first end node of either subtype (the end of the first instance).
UINTN ValidatedSize(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL **FirstEnd = nullptr) {
  if (Path == nullptr) return 0;
  UINT64 Total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  const EFI_DEVICE_PATH_PROTOCOL *End = nullptr;
  for (;;) {
    UINTN Length = DevPathNodeLength(Node);
    // A length of 0 would keep the walk on the same node forever, and 1 to 3 would land inside the
    // header.
    if (Length < kEndNodeSize) return 0;
    // Subtracting from the limit avoids a sum that could wrap. Total never exceeds the limit,
    // because each earlier addition passed this same test.
    if (Length > kValidMaxTotal - Total) return 0;
    // An End Instance node is recorded but does not stop the walk, so later instances are
    // validated too.
    if (End == nullptr && DevPathIsEndType(Node)) End = Node;
    if (DevPathIsEnd(Node)) {
      if (Length != kEndNodeSize) return 0;
      if (FirstEnd != nullptr) *FirstEnd = End;
      return (UINTN)(Total + Length);
    }
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      // The file name must end in a NUL CHAR16 inside the node.
      if (Length < kEndNodeSize + sizeof(CHAR16)) return 0;
      if (Bytes(Node)[Length - 1] != 0 || Bytes(Node)[Length - 2] != 0) return 0;
    }
    Total += Length;
    Node = DevPathNextNode(Node);
  }
}

// The trusting walk: the bytes of the nodes before End Entire. A node of type 0 or length 0 ends
// the walk early; *Closed tells whether End Entire was reached.
UINTN TrustedPrefixSize(const EFI_DEVICE_PATH_PROTOCOL *Path, bool *Closed) {
  UINTN Total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (;;) {
    // This test comes before the length is read, so End Entire's own length field plays no part in
    // the result.
    if (DevPathIsEnd(Node)) {
      *Closed = true;
      return Total;
    }
    UINTN Length = DevPathNodeLength(Node);
    if (Node->Type == 0 || Length == 0) {
      *Closed = false;
      return Total;
    }
    // End Instance nodes count like others: nodes of 12, 4 (End Instance) and 6 bytes before End
    // Entire give 22.
    Total += Length;
    Node = DevPathNextNode(Node);
  }
}
}  // namespace

void DevPathSetEnd(EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The shared node is const and already holds these bytes; writing to it could fault if it sits
  // in read-only memory.
  if (Node == &gEmptyDevicePath) return;
  WriteEnd(reinterpret_cast<UINT8 *>(Node), END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

// ---- Validating set ----------------------------------------------------------------------------

bool DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path) { return ValidatedSize(Path) != 0; }

UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) { return ValidatedSize(Path); }

EFI_DEVICE_PATH_PROTOCOL *DevPathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = ValidatedSize(Path);
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(Size, Path));
}

EFI_DEVICE_PATH_PROTOCOL *DevPathAppend(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) return DevPathDuplicate(Second != nullptr ? Second : &gEmptyDevicePath);
  if (Second == nullptr) return DevPathDuplicate(First);
  UINTN FirstSize = ValidatedSize(First);
  UINTN SecondSize = ValidatedSize(Second);
  if (FirstSize == 0 || SecondSize == 0) return nullptr;
  // Both sizes are below 2^64 - 4 and each path is in memory, so the sum cannot wrap in practice;
  // check anyway.
  UINTN Size = FirstSize - kEndNodeSize;
  // For a First of 12 + 4 bytes and a Second of 6 + 4, Size is 12 and the result takes 22 bytes.
  // Second brings its own End Entire, so none is written separately.
  if (SecondSize > ~(UINTN)0 - Size) return nullptr;
  UINT8 *Result = static_cast<UINT8 *>(PoolAlloc(Size + SecondSize));
  if (Result == nullptr) return nullptr;
  MemCopy(Result, First, Size);
  MemCopy(Result + Size, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

// The cast is sound because the const overload changes the cursor but never the nodes it points
// to.
EFI_DEVICE_PATH_PROTOCOL *DevPathNextInstance(EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *Size) {
  return DevPathNextInstance(const_cast<const EFI_DEVICE_PATH_PROTOCOL **>(Cursor), Size);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathNextInstance(const EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *Size) {
  if (Cursor == nullptr || *Cursor == nullptr) {
    if (Size != nullptr) *Size = 0;
    return nullptr;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Start = *Cursor;
  const EFI_DEVICE_PATH_PROTOCOL *End = nullptr;
  // Everything from the cursor to End Entire must be valid, even though one instance is copied. A
  // nonzero result guarantees that End was set.
  if (ValidatedSize(Start, &End) == 0) return nullptr;
  UINTN Prefix = (UINTN)(Bytes(End) - Bytes(Start));
  // The copy is closed by End Entire whatever closed the instance in the source; the source is
  // not written.
  UINT8 *Copy = static_cast<UINT8 *>(PoolAlloc(Prefix + kEndNodeSize));
  // Neither *Size nor *Cursor has changed yet, so after a failed allocation the caller can retry
  // the same instance.
  if (Copy == nullptr) return nullptr;
  MemCopy(Copy, Start, Prefix);
  WriteEnd(Copy + Prefix, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  // This is the distance to the next instance in the source, not the size of the copy. With a
  // 12-byte prefix and an End Instance node of length 8, the copy has 16 bytes and *Size is 20.
  if (Size != nullptr) *Size = Prefix + DevPathNodeLength(End);
  *Cursor = DevPathIsEnd(End) ? nullptr : DevPathNextNode(End);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathFromFileName(EFI_HANDLE Device, const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  // The node length is 16 bits: at most (0xFFFF - 4) / 2 characters including the NUL.
  constexpr UINTN kMaxChars = (0xFFFF - kEndNodeSize) / sizeof(CHAR16);
  UINTN Chars = 0;
  while (Chars < kMaxChars && Name[Chars] != 0) Chars++;
  // kMaxChars is 32765, so the longest accepted name has 32764 characters and gives a node length
  // of 4 + 32765 * 2 = 65534. The bound also limits how far an unterminated name is read.
  if (Chars == kMaxChars) return nullptr;
  // A 5-character name gives 4 + 6 * 2 = 16 bytes, and the allocation adds 4 for End Entire.
  UINTN NodeLength = kEndNodeSize + (Chars + 1) * sizeof(CHAR16);
  UINT8 *FilePath = static_cast<UINT8 *>(PoolAlloc(NodeLength + kEndNodeSize));
  if (FilePath == nullptr) return nullptr;
  auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  DevPathSetNodeLength(Node, NodeLength);
  MemCopy(FilePath + kEndNodeSize, Name, (Chars + 1) * sizeof(CHAR16));
  WriteEnd(FilePath + NodeLength, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  if (Device == nullptr) return Node;

  VOID *DevicePath = nullptr;
  EFI_STATUS Status = BootServices()->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, &DevicePath);
  // A handle without a device path is not an error: the caller gets the file node on its own.
  if (EFI_ERROR(Status) || DevicePath == nullptr) return Node;
  // DevPathAppend copies both inputs, so the temporary Node is freed whether or not it succeeds.
  // The handle's path belongs to its protocol and is not freed. An invalid device path makes the
  // result NULL.
  EFI_DEVICE_PATH_PROTOCOL *Result = DevPathAppend(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath), Node);
  PoolFree(Node);
  return Result;
}

// ---- Trusting set ------------------------------------------------------------------------------

EFI_STATUS DevPathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Total = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEnd(Node); Node = DevPathNextNode(Node)) {
    UINTN Length = DevPathNodeLength(Node);
    if (Length < kEndNodeSize) return EFI_INVALID_PARAMETER;
    // Rejecting type 0 here, and length 0 above, rules out both conditions that stop
    // TrustedPrefixSize early.
    switch (Node->Type) {
      case HARDWARE_DEVICE_PATH:
      case ACPI_DEVICE_PATH:
      case MESSAGING_DEVICE_PATH:
      case MEDIA_DEVICE_PATH:
      case BBS_DEVICE_PATH:
      case END_DEVICE_PATH_TYPE:
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }
    Total += Length;
    // Nodes have at least 4 bytes, so this also bounds the walk: 16384 minimal nodes reach exactly
    // 0x10000 and pass, and one more fails.
    if (Total > kWellFormedMaxBytes) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

BOOLEAN DevPathFitsBuffer(const VOID *Path, UINTN Size) {
  if (Path == nullptr) return FALSE;
  const auto *Bytes = static_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    UINTN Length = DevPathNodeLength(Node);
    // The loop condition proved that the header fits, so Size - Offset cannot wrap. End Entire
    // must pass this test as well before TRUE is returned; bytes after it are ignored.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - Offset) return FALSE;
    if (DevPathIsEnd(Node)) return TRUE;
    Offset += Length;
  }
  return FALSE;
}

UINTN DevPathSizeUnchecked(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  bool Closed;
  UINTN Prefix = TrustedPrefixSize(Path, &Closed);
  return Closed ? Prefix + kEndNodeSize : Prefix;
}

// Path should reach End Entire, since the copy holds just the bytes the walk counted.
EFI_DEVICE_PATH_PROTOCOL *DevPathDuplicateUnchecked(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(DevPathSizeUnchecked(Path), Path));
}

EFI_DEVICE_PATH_PROTOCOL *DevPathAppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return DevPathDuplicateUnchecked(Path != nullptr ? Path : &gEmptyDevicePath);
  bool Closed;
  // Closed is not consulted, because a new End Entire is written after Node in either case.
  UINTN Prefix = Path != nullptr ? TrustedPrefixSize(Path, &Closed) : 0;
  UINTN NodeLength = DevPathNodeLength(Node);
  UINT8 *Result = static_cast<UINT8 *>(PoolAlloc(Prefix + NodeLength + kEndNodeSize));
  if (Result == nullptr) return nullptr;
  MemCopy(Result, Path, Prefix);
  MemCopy(Result + Prefix, Node, NodeLength);
  WriteEnd(Result + Prefix + NodeLength, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathAppendInstance(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (Instance == nullptr) return nullptr;
  if (Path == nullptr) return DevPathDuplicateUnchecked(Instance);
  bool Closed;
  UINTN Prefix = TrustedPrefixSize(Path, &Closed);
  UINTN InstanceSize = DevPathSizeUnchecked(Instance);
  // A Path of 12 + 4 bytes and an Instance of 6 + 4 need 12 + 4 + 10 = 26. Instances already in
  // Path stay in the prefix, and the end of Instance closes the whole result.
  UINT8 *Result = static_cast<UINT8 *>(PoolAlloc(Prefix + kEndNodeSize + InstanceSize));
  if (Result == nullptr) return nullptr;
  MemCopy(Result, Path, Prefix);
  WriteEnd(Result + Prefix, END_INSTANCE_DEVICE_PATH_SUBTYPE);
  MemCopy(Result + Prefix + kEndNodeSize, Instance, InstanceSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

// The result points into Path, so it must not be freed and lives no longer than Path. In a
// multi-instance path it is the last node of the first instance.
const EFI_DEVICE_PATH_PROTOCOL *DevPathLastNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || DevPathIsEndType(Path)) return nullptr;
  // A node of length 0 would never advance; it ends the walk as an end node would.
  if (DevPathNodeLength(Path) == 0) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Last = Path;
  // Last trails Node by one step, so it still holds a real node when Node reaches the end.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevPathNextNode(Path);
       !DevPathIsEndType(Node) && DevPathNodeLength(Node) != 0; Node = DevPathNextNode(Node))
    Last = Node;
  return Last;
}

/*
 * Finds operating system loaders on fixed file systems and offers each as a boot option, and does
 * the same for the shell built into the firmware. A volume is probed for the files of the loader
 * tables; a hit becomes a short path starting at its hard drive node, and a record is created only
 * if no comparable option in the shared list already has that path. The shell is recognised by its
 * device path alone, loader options by description and path together. The Secure Boot state
 * decides whether the shell option may be added or must be taken out of the list.
 */
#include "boot_select/boot_options/loader_options.h"

#include "boot_select/boot_options/boot_order.h"
#include "boot_select/boot_options/description.h"
#include "boot_select/boot_options/enumeration.h"
#include "boot_select/options/launch.h"
#include "boot_select/context/load_option.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/strings.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

// The node is packed to 42 bytes; less the 4-byte header, 38 bytes identify the partition.
constexpr UINTN kHardDriveNodeLength = sizeof(HARDDRIVE_DEVICE_PATH);
// Partition number, start, size, signature, MBR type and signature type.
constexpr UINTN kHardDriveIdentityBytes = kHardDriveNodeLength - sizeof(EFI_DEVICE_PATH_PROTOCOL);

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevPathNodeType(Node) == Type && DevPathNodeSubType(Node) == SubType;
}

// The first hard drive node before the first end node of Path; NULL when there is none or a node
// is shorter than its header (a path no walk can trust).
const EFI_DEVICE_PATH_PROTOCOL *FirstHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevPathIsEndType(Node); Node = DevPathNextNode(Node)) {
    // Checked before the step to the next node: a length of 0 would keep the walk on the same node
    // forever.
    if (DevPathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return Node;
  }
  return nullptr;
}

// Only a-z change, by 32: 0x61 becomes 0x41. Accented letters stay as they are, so names differing
// in their case compare unequal.
CHAR16 FoldUpper(CHAR16 C) { return C >= u'a' && C <= u'z' ? static_cast<CHAR16>(C - (u'a' - u'A')) : C; }

// Node by node from A and B up to End Entire: the same headers, the same bytes, the file names of
// file path nodes compared with a-z folded to upper case. The walks must end together.
bool TailsEqualFolded(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  // Tails of different size cannot match, so one count bounds the walk through both.
  UINTN Remaining = DevPathSizeUnchecked(A);
  if (Remaining == 0 || Remaining != DevPathSizeUnchecked(B)) return false;
  for (;;) {
    const UINTN Length = DevPathNodeLength(A);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Remaining) return false;
    // Equal headers mean equal node lengths, so from here on Length, taken from A, holds for B
    // too.
    if (MemCompare(A, B, sizeof(EFI_DEVICE_PATH_PROTOCOL)) != 0) return false;
    const auto *BytesA = reinterpret_cast<const UINT8 *>(A);
    const auto *BytesB = reinterpret_cast<const UINT8 *>(B);
    if (IsNode(A, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
      UINTN Offset = sizeof(EFI_DEVICE_PATH_PROTOCOL);
      // Characters are put together from single bytes because a node may start at an odd address.
      // With Length 10 the offsets are 4, 6 and 8.
      for (; Offset + 1 < Length; Offset += 2) {
        const CHAR16 CharA = static_cast<CHAR16>(BytesA[Offset] | (BytesA[Offset + 1] << 8));
        const CHAR16 CharB = static_cast<CHAR16>(BytesB[Offset] | (BytesB[Offset + 1] << 8));
        if (FoldUpper(CharA) != FoldUpper(CharB)) return false;
      }
      // An odd length leaves one byte over: with Length 7 the loop compares bytes 4 and 5, and
      // byte 6 is compared here.
      if (Offset < Length && BytesA[Offset] != BytesB[Offset]) return false;
    } else if (MemCompare(A, B, Length) != 0) {
      return false;
    }
    if (DevPathIsEnd(A)) return true;
    // Cannot wrap, since Length was checked against Remaining above.
    Remaining -= Length;
    A = DevPathNextNode(A);
    B = DevPathNextNode(B);
  }
}

// TRUE when Name opens for reading in Root and is a file, not a directory (a directory named like a
// loader cannot be booted). The file is closed again at once.
bool LoaderFilePresent(EFI_FILE_PROTOCOL *Root, const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(Root->Open(Root, &File, const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0)) || File == nullptr)
    return false;
  bool IsFile = false;
  UINTN Size = 0;
  // EFI_FILE_INFO ends in the file name and so varies in size. This first call has no buffer and
  // only asks for the size; any answer other than EFI_BUFFER_TOO_SMALL leaves the file counted as
  // not present.
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL && Size >= sizeof(EFI_FILE_INFO)) {
    auto *Info = static_cast<EFI_FILE_INFO *>(PoolAlloc(Size));
    if (Info != nullptr) {
      if (!EFI_ERROR(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info)))
        IsFile = (Info->Attribute & EFI_FILE_DIRECTORY) == 0;
      PoolFree(Info);
    }
  }
  File->Close(File);
  return IsFile;
}

// A handle without Block I/O or without media data counts as fixed, so its volume is still probed.
bool HasRemovableMedia(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, &Interface)) || Interface == nullptr)
    return false;
  const auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
  return BlockIo->Media != nullptr && BlockIo->Media->RemovableMedia;
}

// The options of the known loaders on one fixed file system.
void VolumeLoadersAdd(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, &Interface)) ||
      Interface == nullptr)
    return;
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root)) || Root == nullptr) return;

  // Counts table rows that have an option, including one that was in the list before, because
  // OsLoaderOptionCreate returns TRUE for those as well. Otherwise a volume whose loaders are
  // already listed would also get the fallback option below.
  UINTN Count = 0;
  for (const OS_LOADER_ENTRY &Row : OsLoaderTable)
    if (LoaderFilePresent(Root, Row.FilePath) && OsLoaderOptionCreate(Handle, Row.FilePath, Row.Description)) Count++;
  for (const SHIM_LOADER_ENTRY &Row : ShimLoaderTable) {
    // The shim comes first and the break ends the row, so a volume holding both files gets one
    // option, for the shim. The plain loader gets its turn when the shim is absent or its option
    // could not be created.
    const OS_LOADER_ENTRY *Entries[] = {&Row.Shim, &Row.Loader};
    for (const OS_LOADER_ENTRY *Entry : Entries) {
      if (LoaderFilePresent(Root, Entry->FilePath) && OsLoaderOptionCreate(Handle, Entry->FilePath, Entry->Description)) {
        Count++;
        break;
      }
    }
  }
  // The removable-media default file is often a copy of an installed loader, so it is used only
  // when no table row gave an option.
  if (Count == 0 && LoaderFilePresent(Root, RemovableDefaultLoader.FilePath))
    OsLoaderOptionCreate(Handle, RemovableDefaultLoader.FilePath, RemovableDefaultLoader.Description);
  Root->Close(Root);
}

// Description is read for Length characters only, and Text must end exactly there: for Length 3,
// "abc" matches but "ab" and "abcd" do not.
bool DescriptionIs(const CHAR16 *Description, UINTN Length, const CHAR16 *Text) {
  UINTN i = 0;
  for (; i < Length; i++)
    if (Text[i] == 0 || Text[i] != Description[i]) return false;
  return Text[i] == 0;
}

}  // namespace

// Whatever precedes the hard drive node is ignored, so a full path from the controller down equals
// the short form of the same file. The partition data must match byte for byte and a file path
// node must follow at once; only the file name is compared without regard to a-z case.
BOOLEAN ShortFormEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  if (A == nullptr || B == nullptr) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *DriveA = FirstHardDriveNode(A);
  const EFI_DEVICE_PATH_PROTOCOL *DriveB = FirstHardDriveNode(B);
  if (DriveA == nullptr || DriveB == nullptr) return FALSE;
  if (DevPathNodeLength(DriveA) != kHardDriveNodeLength || DevPathNodeLength(DriveB) != kHardDriveNodeLength)
    return FALSE;
  if (MemCompare(reinterpret_cast<const UINT8 *>(DriveA) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                 reinterpret_cast<const UINT8 *>(DriveB) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                 kHardDriveIdentityBytes) != 0)
    return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *FileA = DevPathNextNode(DriveA);
  const EFI_DEVICE_PATH_PROTOCOL *FileB = DevPathNextNode(DriveB);
  if (!IsNode(FileA, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) || !IsNode(FileB, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP))
    return FALSE;
  return TailsEqualFolded(FileA, FileB) ? TRUE : FALSE;
}

// TRUE means the loader has an option, new or already listed. FALSE covers a path without a hard
// drive node, for which no short form exists, and lack of pool.
BOOLEAN OsLoaderOptionCreate(EFI_HANDLE Handle, const CHAR16 *FilePath, const CHAR16 *Description) {
  if (FilePath == nullptr || Description == nullptr) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Full = DevPathFromFileName(Handle, FilePath);
  if (Full == nullptr) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Drive = nullptr;
  // The last hard drive node wins, so the short form starts at the partition nearest to the file.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Full; !DevPathIsEndType(Node); Node = DevPathNextNode(Node))
    if (IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) Drive = Node;
  // Drive points into Full, so the tail has to be copied before Full is freed.
  EFI_DEVICE_PATH_PROTOCOL *Short = Drive != nullptr ? DevPathDuplicate(Drive) : nullptr;
  PoolFree(Full);
  if (Short == nullptr) return FALSE;

  for (const BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next) {
    // A hidden option without the firmware tag does not count as a duplicate; the loader still
    // gets an option of its own.
    if (!Record->FwTagged && (Record->Attributes & LOAD_OPTION_HIDDEN) != 0) continue;
    if (Record->FilePathList == nullptr) continue;
    if (ShortFormEqual(Record->FilePathList, Short)) {
      PoolFree(Short);
      return TRUE;
    }
  }

  const UINTN DescriptionChars = Ucs2LenBounded(Description, STRING_MAX_CHARACTERS);
  auto *Copy = static_cast<CHAR16 *>(PoolAllocCopy((DescriptionChars + 1) * sizeof(CHAR16), Description));
  // The record is created only once its description exists, so running out of pool leaves no
  // half-filled record behind.
  BootOptionRecord *Record = Copy != nullptr ? BootOptionCreate() : nullptr;
  if (Record == nullptr) {
    PoolFree(Copy);
    PoolFree(Short);
    return FALSE;
  }
  Record->FwTagged = 1;
  // Copy and Short pass to the record here and are no longer freed by this function.
  Record->Description = Copy;
  Record->FilePathList = Short;
  Record->FilePathListLength = DevPathSize(Short);
  NewOptionPathAdd(Record);
  return TRUE;
}

void OsLoaderOptionsStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count,
                                                   &Handles)) ||
      Handles == nullptr)
    return;
  for (UINTN i = 0; i < Count; i++)
    if (!HasRemovableMedia(Handles[i])) VolumeLoadersAdd(Handles[i]);
  PoolFree(Handles);
}

// The description must equal a table entry exactly, case included, and the first path element must
// hold both a hard drive node and a file path node. The order of the two nodes and the file name
// are not checked.
BOOLEAN IsRecognisedLoaderOption(const BootOptionRecord *Record) {
  if (Record == nullptr || Record->Description == nullptr || Record->FilePathList == nullptr ||
      Record->FilePathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL))
    return FALSE;
  const UINTN Length = Ucs2LenBounded(Record->Description, STRING_MAX_CHARACTERS);
  bool Known = false;
  for (const OS_LOADER_ENTRY &Row : OsLoaderTable) Known = Known || DescriptionIs(Record->Description, Length, Row.Description);
  Known = Known || DescriptionIs(Record->Description, Length, RemovableDefaultLoader.Description);
  for (const SHIM_LOADER_ENTRY &Row : ShimLoaderTable)
    Known = Known || DescriptionIs(Record->Description, Length, Row.Shim.Description) ||
            DescriptionIs(Record->Description, Length, Row.Loader.Description);
  if (!Known) return FALSE;

  // The first element, bounded by the list's length.
  bool File = false, Drive = false;
  // Lowered before each step, so a header is read only if it lies wholly inside the list. For
  // nodes of 42, 30 and 4 bytes it runs 76, 34, 4, and the end node stops the walk.
  UINTN Remaining = Record->FilePathListLength;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Record->FilePathList; Remaining >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
       Node = DevPathNextNode(Node)) {
    const UINTN NodeLength = DevPathNodeLength(Node);
    if (DevPathIsEndType(Node) || NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLength > Remaining) break;
    File = File || IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
    Drive = Drive || IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
    Remaining -= NodeLength;
  }
  return File && Drive ? TRUE : FALSE;
}

// Two forms match: the built-in image's device node followed directly by an end node, or followed
// by a firmware file node with the shell's GUID. Nodes after that file node are not looked at.
BOOLEAN IsBuiltinShellPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  if (Path == nullptr) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Device = BuiltinImageDevicePath();
  const UINTN DeviceLength = DevPathNodeLength(Device);
  // Room for the device node and one more header, so that the type of the next node can be read.
  if (Size < DeviceLength + sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  if (MemCompare(Path, Device, DeviceLength) != 0) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Next = DevPathNextNode(Path);
  if (DevPathIsEndType(Next)) return TRUE;
  // The GUID is compared only when the 20 bytes of header and GUID fit both the remaining size and
  // the node's own length.
  if (!IsNode(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      Size - DeviceLength < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) ||
      DevPathNodeLength(Next) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return FALSE;
  return MemCompare(reinterpret_cast<const UINT8 *>(Next) + sizeof(EFI_DEVICE_PATH_PROTOCOL), &gBuiltinShellFileGuid,
                    sizeof(EFI_GUID)) == 0
             ? TRUE
             : FALSE;
}

BOOLEAN IsBuiltinShellOption(const BootOptionRecord *Record) {
  if (Record == nullptr) return FALSE;
  return IsBuiltinShellPath(Record->FilePathList, static_cast<UINTN>(Record->FilePathListLength));
}

void BuiltinShellOptionStep(void) {
  for (const BootOptionRecord *Record = BootOptions()->First; Record != nullptr; Record = Record->Next)
    if (IsBuiltinShellOption(Record)) return;
  if (SecureBootEnforced()) return;
  // LocateDevicePath moves this pointer past the part it matched; the path itself is not written,
  // which is why the cast is acceptable.
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(BuiltinImageDevicePath());
  EFI_HANDLE Device = nullptr;
  if (EFI_ERROR(BootServices()->LocateDevicePath(&gEfiLoadFileProtocolGuid, &Remaining, &Device)) || Device == nullptr)
    return;
  // The shell image must be in a firmware volume: a size query answers EFI_BUFFER_TOO_SMALL.
  UINTN Size = 0;
  if (BuiltinImageLoadFile(nullptr, nullptr, FALSE, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return;

  BootOptionRecord *Record = BootOptionCreate();
  if (Record == nullptr) return;
  // The handle is set just for the two builders below: BootOptionPathsBuild makes one of its path
  // elements from the bound handle.
  Record->DeviceHandle = Device;
  Record->FwTagged = 1;
  DescriptionBuild(Record);
  BootOptionPathsBuild(Record);
  // Bound in the binding pass like every other option.
  Record->DeviceHandle = nullptr;
}

// BuiltinShellOptionStep adds nothing under Secure Boot but leaves a shell option that is already
// listed; removing those is done here.
void BuiltinShellSecureBootStep(void) {
  if (!SecureBootEnforced()) return;
  // Every shell option goes: one left behind would still boot the unverified shell.
  BootOptionRecord *Record = BootOptions()->First;
  while (Record != nullptr) {
    // Taken before the delete, after which the record's own link must not be read.
    BootOptionRecord *Next = Record->Next;
    if (IsBuiltinShellOption(Record)) BootOptionDelete(Record);
    Record = Next;
  }
}

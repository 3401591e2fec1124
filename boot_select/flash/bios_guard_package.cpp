/*
 * Turns the text header of an update package into a region table and locates the blocks behind it
 * by stepping over their sizes. BiosGuardPackageParse sets Image, Limit and HeaderLength before it
 * reads lines, because the block walk takes its start and bounds from them;
 * BiosGuardSelectionDecode later works on the same parsed package. The package keeps a pointer to
 * the caller's image, which must therefore outlive it. Only the region names are copies, and they
 * need BiosGuardPackageRelease.
 */
#include "boot_select/flash/bios_guard_package.h"

#include "foundation/pool.h"
#include "foundation/strings.h"

namespace {

constexpr UINT64 kSignatureOffset = 8, kTypeOffset = 16, kSelectionOffset = BIOS_GUARD_PACKAGE_HEADER_MIN;
constexpr CHAR8 kSignature[] = "_KVTPFAT";
// Skips the binary length field, whose bytes could look like a line end: a length of 0x0A0D is
// stored as 0D 0A 00 00.
constexpr UINT64 kLineSearchStart = 4;
constexpr UINT64 kScriptSizeOffset = 28, kDataSizeOffset = 32;

UINT32 ReadU32(const UINT8 *Bytes) {
  return UINT32(Bytes[0]) | UINT32(Bytes[1]) << 8 | UINT32(Bytes[2]) << 16 | UINT32(Bytes[3]) << 24;
}

bool IsCrLf(const UINT8 *Text, UINT64 At, UINT64 End) { return At + 1 < End && Text[At] == '\r' && Text[At + 1] == '\n'; }

// Offset of the first CR LF in [From, End); End when there is none.
UINT64 CrLfFind(const UINT8 *Text, UINT64 From, UINT64 End) {
  for (UINT64 At = From; At + 1 < End; At++)
    if (IsCrLf(Text, At, End)) return At;
  // End cannot be confused with a match, since a pair inside the range starts at End - 2 at the
  // latest.
  return End;
}

struct RegionLine {
  UINT8 Number;
  UINT64 NameStart, NameLength;
  UINT32 Blocks;
  UINT64 Next;  // offset after the line's CR LF
};

// One region line at *At within [At, End): digit, separator, name, spaces, block count, space,
// the ignored rest, CR LF.
EFI_STATUS RegionLineRead(const UINT8 *Text, UINT64 At, UINT64 End, RegionLine *Line) {
  if (At + 2 > End) return EFI_INVALID_PARAMETER;
  if (Text[At] < '0' || Text[At] > '9') return EFI_INVALID_PARAMETER;
  Line->Number = UINT8(Text[At] - '0');
  // The separator's value is not checked. For "1:BIOS  12 x" and CR LF at offset 0, Number is 1,
  // NameStart 2, NameLength 4, Blocks 12 and Next 14.
  UINT64 Pos = At + 2;
  Line->NameStart = Pos;
  while (Pos < End && Text[Pos] != ' ' && !IsCrLf(Text, Pos, End)) Pos++;
  if (Pos >= End || Text[Pos] != ' ') return EFI_INVALID_PARAMETER;  // name past the length, or no space
  Line->NameLength = Pos - Line->NameStart;
  while (Pos < End && Text[Pos] == ' ') Pos++;
  UINT64 Digits = 0, Count = 0;
  for (; Pos < End && Text[Pos] >= '0' && Text[Pos] <= '9'; Pos++, Digits++) {
    Count = Count * 10 + UINT64(Text[Pos] - '0');
    // Testing after each digit keeps Count at 1009 or less, so a long digit string cannot overflow
    // it.
    if (Count > BIOS_GUARD_BLOCKS_MAX) return EFI_INVALID_PARAMETER;
  }
  // The space after the count is required even if nothing follows it, so "12" directly before CR
  // LF is malformed.
  if (Digits == 0 || Pos >= End || Text[Pos] != ' ') return EFI_INVALID_PARAMETER;
  UINT64 LineEnd = CrLfFind(Text, Pos, End);
  if (LineEnd == End) return EFI_INVALID_PARAMETER;
  Line->Blocks = UINT32(Count);
  Line->Next = LineEnd + 2;
  return EFI_SUCCESS;
}

// Walks from the first block to block Number; *Offset is its offset and *DataBefore the data
// bytes of the blocks before it.
EFI_STATUS BlockFind(const BIOS_GUARD_PACKAGE *Package, UINT32 Number, UINT64 *Offset, UINT64 *DataBefore) {
  UINT64 At = Package->HeaderLength, Data = 0;
  for (UINT32 i = 0; i < Number; i++) {
    BIOS_GUARD_BLOCK Block;
    EFI_STATUS Status = BiosGuardBlockAt(Package, At, &Block);
    if (EFI_ERROR(Status)) return Status;
    At += Block.Size;
    Data += Block.DataSize;
  }
  BIOS_GUARD_BLOCK Block;
  // The target block is checked as well, so a returned offset belongs to a block that fits
  // completely.
  EFI_STATUS Status = BiosGuardBlockAt(Package, At, &Block);
  if (EFI_ERROR(Status)) return Status;
  *Offset = At;
  *DataBefore = Data;
  return EFI_SUCCESS;
}

}  // namespace

UINT8 BiosGuardPackageType(const VOID *Image, UINTN Size) {
  if (Image == nullptr || Size < BIOS_GUARD_PACKAGE_HEADER_MIN) return 0;
  return static_cast<const UINT8 *>(Image)[kTypeOffset];
}

EFI_STATUS BiosGuardBlockAt(const BIOS_GUARD_PACKAGE *Package, UINT64 Offset, BIOS_GUARD_BLOCK *Block) {
  // The first test keeps the subtraction from wrapping.
  if (Offset > Package->Limit || Package->Limit - Offset < BIOS_GUARD_BLOCK_HEADER_SIZE) return EFI_NOT_FOUND;
  const UINT8 *Header = Package->Image + Offset;
  Block->Offset = Offset;
  Block->ScriptSize = ReadU32(Header + kScriptSizeOffset);
  Block->DataSize = ReadU32(Header + kDataSizeOffset);
  // Both sizes are u32, so the sums cannot wrap in 64 bits.
  Block->CopySize = BIOS_GUARD_BLOCK_HEADER_SIZE + UINT64(Block->ScriptSize) + Block->DataSize;
  Block->Size = Block->CopySize + BIOS_GUARD_CERTIFICATE_SIZE;
  if (Package->Limit - Offset < Block->Size) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS BiosGuardPackageParse(const VOID *Image, UINTN Size, UINT64 BaseOffset, BIOS_GUARD_PACKAGE *Package) {
  // Zeroing comes before any return, so RegionCount is 0 and a release is harmless even after an
  // early failure.
  MemFill(Package, sizeof(*Package), 0);
  if (Image == nullptr || Size < kSelectionOffset) return EFI_INVALID_PARAMETER;
  const UINT8 *Text = static_cast<const UINT8 *>(Image);
  Package->Image = Text;
  Package->Limit = Size < BIOS_GUARD_PACKAGE_LIMIT ? Size : BIOS_GUARD_PACKAGE_LIMIT;
  Package->Type = Text[kTypeOffset];
  if (MemCompare(Text + kSignatureOffset, kSignature, sizeof(kSignature) - 1) != 0) return EFI_INVALID_PARAMETER;
  UINT64 Length = ReadU32(Text);
  if (Length > Package->Limit) return EFI_INVALID_PARAMETER;
  Package->HeaderLength = Length;

  UINT64 First = CrLfFind(Text, kLineSearchStart, Length);
  // A header that ends right after this first CR LF parses successfully with no regions;
  // BiosGuardUpdate then answers EFI_NOT_READY.
  if (First == Length) return EFI_INVALID_PARAMETER;
  UINT32 BlockNumber = 0;
  UINT64 DataBefore = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT64 At = First + 2; At < Length;) {
    if (Package->RegionCount == BIOS_GUARD_REGIONS_MAX) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    RegionLine Line;
    Status = RegionLineRead(Text, At, Length, &Line);
    if (EFI_ERROR(Status)) break;
    if (Package->TotalBlocks + Line.Blocks > BIOS_GUARD_BLOCKS_MAX) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    BIOS_GUARD_REGION *Region = &Package->Regions[Package->RegionCount];
    Region->Name = static_cast<CHAR8 *>(PoolAllocZero(Line.NameLength + 1));
    if (Region->Name == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // Counted as soon as the name exists, so the release below also frees it when BlockFind fails.
    Package->RegionCount++;
    MemCopy(Region->Name, Text + Line.NameStart, Line.NameLength);
    Region->Number = Line.Number;
    Region->BlockCount = Line.Blocks;
    Region->FirstBlock = BlockNumber;
    // This covers the blocks up to and including the region's first one. The later blocks of the
    // last region are not checked here; BiosGuardUpdate checks those it will run before running
    // any.
    Status = BlockFind(Package, BlockNumber, &Region->FirstBlockOffset, &DataBefore);
    if (EFI_ERROR(Status)) break;
    // With 0x300000 data bytes before the region and a base of 0x100000 the result is 0x200000. A
    // base above the data count is not subtracted, which avoids wrapping.
    Region->FlashOffset = DataBefore >= BaseOffset ? DataBefore - BaseOffset : DataBefore;
    Package->TotalBlocks += Line.Blocks;
    // A region without blocks still takes one block number, but adds nothing to TotalBlocks:
    // counts 2, 0, 3 give first blocks 0, 2, 3 and a total of 5.
    BlockNumber += Line.Blocks == 0 ? 1 : Line.Blocks;
    At = Line.Next;
  }
  if (EFI_ERROR(Status)) BiosGuardPackageRelease(Package);
  return Status;
}

void BiosGuardPackageRelease(BIOS_GUARD_PACKAGE *Package) {
  for (UINT32 i = 0; i < Package->RegionCount; i++) {
    PoolFree(Package->Regions[i].Name);
    Package->Regions[i].Name = nullptr;
  }
}

EFI_STATUS BiosGuardSelectionDecode(const BIOS_GUARD_PACKAGE *Package, BIOS_GUARD_SELECTION *Selection) {
  Selection->Count = 0;
  const UINT64 Length = Package->HeaderLength;
  // The parser accepts header lengths below 54, and the subtraction below would wrap for them.
  if (Length < kSelectionOffset) return EFI_ABORTED;
  const UINT64 Search = Length - kSelectionOffset < BIOS_GUARD_SELECTION_MAX + 2 ? Length
                                                                                 : kSelectionOffset + BIOS_GUARD_SELECTION_MAX + 2;
  // The window leaves room for 1,025 characters and the CR LF, so it ends at 54 + 1027 = 1081 at
  // the latest, and a longer list finds no line end.
  UINT64 End = CrLfFind(Package->Image, kSelectionOffset, Search);
  if (End == Search) return EFI_ABORTED;
  UINT64 Characters = End - kSelectionOffset;
  if (Characters > BIOS_GUARD_SELECTION_MAX) return EFI_ABORTED;
  if (Characters / 4 == 0) return EFI_UNSUPPORTED;
  if (EFI_ERROR(AsciiHexToBytes(reinterpret_cast<const CHAR8 *>(Package->Image + kSelectionOffset), Characters,
                                Selection->Bytes, sizeof(Selection->Bytes))))
    return EFI_UNSUPPORTED;
  // Four hex digits make one even and odd pair: "01000001" decodes to 01 00 00 01, so Count is 2,
  // the even list is 1, 0 and the odd list 0, 1.
  Selection->Count = UINT32(Characters / 4);
  return EFI_SUCCESS;
}

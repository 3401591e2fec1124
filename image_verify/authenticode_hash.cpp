// PE/COFF header validation and the Authenticode image digest.
#include "image_verify/authenticode_hash.h"

#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "uefi/guids.h"

namespace {

// Validates PE/COFF and TE headers through a bounded reader, and separately digests a PE file in
// place in its memory buffer. Validation fills an IMAGE_CONTEXT; hashing does not use that context
// but parses the headers again from the buffer and PE offset that ImageHashBind stored. HashImage
// picks a row of this table by its IMAGE_HASH_ index, so the row order must follow those
// constants; HashBoundImage then lists the file regions and passes them to the crypto service. The
// service and the image must both be set before HashImage, whose result replaces the one shared
// digest slot.
const IMAGE_HASH_ALGORITHM kHashAlgorithms[IMAGE_HASH_COUNT] = {
    {20, &gEfiHashAlgorithmSha1Guid, &gEfiCertSha1Guid},
    {32, &gEfiHashAlgorithmSha256Guid, &gEfiCertSha256Guid},
    {48, &gEfiHashAlgorithmSha384Guid, &gEfiCertSha384Guid},
    {64, &gEfiHashAlgorithmSha512Guid, &gEfiCertSha512Guid},
};

// The image digests are computed over, bound by the verification before it hashes.
struct HASH_INPUT {
  const UINT8 *File;
  UINTN FileSize;
  UINT32 PeHeaderOffset;
};

// Every HashImage call overwrites this slot, and ImageDigest hands out its address, so a caller
// that needs two digests at once must copy the first.
MODULE_STATE IMAGE_DIGEST gDigest;
// Holds a borrowed pointer to the file, not a copy; a null File makes HashBoundImage refuse to
// hash.
MODULE_STATE HASH_INPUT gInput;
MODULE_STATE SIGNATURE_CRYPTO_PROTOCOL *gCrypto;

// Machines whose images this firmware accepts.
const UINT16 kSupportedMachines[] = {EFI_IMAGE_MACHINE_IA32, EFI_IMAGE_MACHINE_X64, EFI_IMAGE_MACHINE_EBC,
                                     EFI_IMAGE_MACHINE_AARCH64};

bool MachineSupported(UINT16 Machine) {
  for (UINT16 Known : kSupportedMachines)
    if (Known == Machine) return true;
  return false;
}

// Reads Size bytes at Offset through the context's reader; a failure records a read error.
EFI_STATUS ReadAt(IMAGE_CONTEXT *Context, UINT64 Offset, UINTN Size, VOID *Buffer) {
  // Read goes in as the wanted size and comes back as the delivered size. Turning a short read
  // into an error keeps callers from parsing a partly filled structure.
  UINTN Read = Size;
  EFI_STATUS Status = Context->Read(Context->Handle, (UINTN)Offset, &Read, Buffer);
  if (!EFI_ERROR(Status) && Read != Size) Status = EFI_UNSUPPORTED;
  if (EFI_ERROR(Status)) Context->ImageError = IMAGE_ERROR_IMAGE_READ;
  return Status;
}

// The byte at Offset must be readable (the last byte of a range the headers claim).
EFI_STATUS CheckReadable(IMAGE_CONTEXT *Context, UINT64 Offset) {
  // Probing the last byte is enough to bound a whole range of a contiguous file. With
  // ImageFileRead and a file of 0x1000 bytes, offset 0xFFF passes and 0x1000 fails.
  UINT8 Byte;
  return ReadAt(Context, Offset, 1, &Byte);
}

// The status is the same for every Error, so the reason survives only in ImageError.
EFI_STATUS Fail(IMAGE_CONTEXT *Context, UINT32 Error) {
  Context->ImageError = Error;
  return EFI_UNSUPPORTED;
}

// Finds the debug directory's CodeView entry: Rva and Size are the debug data directory, the
// section table starts at SectionTable, and Adjust is subtracted from raw data pointers (TE).
EFI_STATUS FindCodeView(IMAGE_CONTEXT *Context, UINT64 SectionTable, UINTN Sections, UINT32 Rva, UINT32 Size,
                        UINT32 Adjust) {
  UINT64 FileOffset = 0;
  bool Found = false;
  for (UINTN Index = 0; Index < Sections; Index++) {
    EFI_IMAGE_SECTION_HEADER Section;
    EFI_STATUS Status = ReadAt(Context, SectionTable + Index * sizeof(Section), sizeof(Section), &Section);
    if (EFI_ERROR(Status)) return Status;
    // The end is summed in 64 bits, since VirtualAddress + VirtualSize could wrap in 32 bits and
    // hide a match.
    if (Rva >= Section.VirtualAddress && (UINT64)Rva < (UINT64)Section.VirtualAddress + Section.VirtualSize) {
      // Moves the address from memory to file terms: Rva 0x2010 in a section at VirtualAddress
      // 0x2000 with PointerToRawData 0x600 gives 0x610.
      UINT64 Raw = (UINT64)Rva - Section.VirtualAddress + Section.PointerToRawData;
      // A pointer that falls inside the stripped bytes has no place in the file; 0 marks it as not
      // found instead of letting the subtraction wrap.
      FileOffset = Raw >= Adjust ? Raw - Adjust : 0;
      Found = true;
      break;
    }
  }
  // Debug data is optional, so its absence is no error. CodeViewEntryOffset keeps the value it
  // had, which is 0 when ValidateImageBuffer cleared the context.
  if (!Found || FileOffset == 0) return EFI_SUCCESS;
  // Only whole entries are read: with 28-byte entries, a Size of 60 allows those at 0 and 28 and
  // ignores the last 4 bytes. The first CodeView entry wins.
  for (UINT64 Used = 0; Used + sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) <= Size;
       Used += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
    EFI_STATUS Status = ReadAt(Context, FileOffset + Used, sizeof(Entry), &Entry);
    if (EFI_ERROR(Status)) return Status;
    if (Entry.Type == EFI_IMAGE_DEBUG_TYPE_CODEVIEW) {
      Context->CodeViewEntryOffset = (UINT32)(FileOffset + Used);
      break;
    }
  }
  return EFI_SUCCESS;
}

// TE images: the section table follows the 40-byte header; raw data pointers still count the
// StrippedSize bytes that were removed, less the TE header that replaced them.
EFI_STATUS ValidateTe(IMAGE_CONTEXT *Context, const EFI_TE_IMAGE_HEADER &Te) {
  // Keeps the subtraction for Adjust from going below zero.
  if (Te.StrippedSize < sizeof(EFI_TE_IMAGE_HEADER)) return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);
  // Distance between original and actual file offsets. A StrippedSize of 0x200 gives 0x200 - 0x28
  // = 0x1D8, so a raw data pointer of 0x400 refers to file offset 0x228.
  const UINT32 Adjust = (UINT32)Te.StrippedSize - (UINT32)sizeof(EFI_TE_IMAGE_HEADER);
  const UINT64 SectionTable = Context->PeHeaderOffset + sizeof(EFI_TE_IMAGE_HEADER);
  const UINT64 HeaderEnd = SectionTable + (UINT64)Te.NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER);
  // Adding Adjust makes the value comparable with the section fields, which still count the
  // stripped bytes. With the TE header at offset 0, two sections and Adjust 0x1D8 it is 40 + 80 +
  // 472 = 592.
  const UINT64 SizeOfHeaders = HeaderEnd + Adjust;  // in the original image's terms
  if (SizeOfHeaders > 0xFFFFFFFFull) return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);

  Context->IsTe = TRUE;
  Context->Machine = Te.Machine;
  Context->ImageType = Te.Subsystem;
  Context->SizeOfHeaders = (UINT32)SizeOfHeaders;
  Context->ImageAddress = Te.ImageBase + Adjust;
  Context->RelocationsStripped =
      Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size == 0 ? TRUE : FALSE;
  if (!MachineSupported(Te.Machine)) return EFI_UNSUPPORTED;

  // A TE header carries no image size, so it is derived as the highest virtual end of any section,
  // and at least the end of the headers.
  UINT64 ImageEnd = SizeOfHeaders;
  for (UINTN Index = 0; Index < Te.NumberOfSections; Index++) {
    EFI_IMAGE_SECTION_HEADER Section;
    EFI_STATUS Status = ReadAt(Context, SectionTable + Index * sizeof(Section), sizeof(Section), &Section);
    if (EFI_ERROR(Status)) return Status;
    UINT64 VirtualEnd = (UINT64)Section.VirtualAddress + Section.VirtualSize;
    if (VirtualEnd > ImageEnd) ImageEnd = VirtualEnd;
    // A section without file data skips the raw checks, but only after its virtual range has
    // counted towards ImageEnd.
    if (Section.SizeOfRawData == 0) continue;
    if (Section.VirtualAddress < SizeOfHeaders || Section.PointerToRawData < SizeOfHeaders)
      return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);
    UINT64 RawEnd = (UINT64)Section.PointerToRawData + Section.SizeOfRawData;
    if (RawEnd > 0xFFFFFFFFull) return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);
    // This cannot go below zero: PointerToRawData is at least SizeOfHeaders, which already
    // includes Adjust, and the raw size is at least 1.
    Status = CheckReadable(Context, RawEnd - Adjust - 1);
    if (EFI_ERROR(Status)) return Status;
  }
  if (ImageEnd > 0xFFFFFFFFull) return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);
  Context->SizeOfImage = (UINT32)ImageEnd;

  const EFI_IMAGE_DATA_DIRECTORY &Debug = Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  return FindCodeView(Context, SectionTable, Te.NumberOfSections, Debug.VirtualAddress, Debug.Size, Adjust);
}

// One read fills all the views of the same bytes; the signature and then the optional header magic
// decide which view may be used.
union NT_HEADERS {
  EFI_IMAGE_NT_HEADERS32 Pe32;
  EFI_IMAGE_NT_HEADERS64 Pe64;
  EFI_TE_IMAGE_HEADER Te;
  UINT8 Raw[sizeof(EFI_IMAGE_NT_HEADERS64)];
};

// The fields of the two optional header layouts that validation and hashing use.
struct PE_FIELDS {
  UINT16 Magic;
  UINT32 NumberOfRvaAndSizes;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 SectionAlignment;
  UINT16 Subsystem;
  UINT64 ImageBase;
  UINT32 CertDirectoryEntryOffset;  // offset of data directory 4 from the PE header
  EFI_IMAGE_DATA_DIRECTORY CertDirectory;
  EFI_IMAGE_DATA_DIRECTORY DebugDirectory;
};

// Copies the chosen layout into one common form so that later code needs no branch on it. Both
// directories are copied even if the image declares fewer entries, so callers must check
// NumberOfRvaAndSizes before using them.
void ReadPeFields(const NT_HEADERS &Hdr, bool Pe64Layout, PE_FIELDS *Fields) {
  MemFill(Fields, sizeof(*Fields), 0);
  if (Pe64Layout) {
    const EFI_IMAGE_OPTIONAL_HEADER64 &Opt = Hdr.Pe64.OptionalHeader;
    Fields->Magic = Opt.Magic;
    Fields->NumberOfRvaAndSizes = Opt.NumberOfRvaAndSizes;
    Fields->SizeOfImage = Opt.SizeOfImage;
    Fields->SizeOfHeaders = Opt.SizeOfHeaders;
    Fields->SectionAlignment = Opt.SectionAlignment;
    Fields->Subsystem = Opt.Subsystem;
    Fields->ImageBase = Opt.ImageBase;
    // The offset depends on the layout: 4 + 20 + 112 + 4 * 8 = 168 for this one, and 152 for PE32,
    // whose fixed part is 96 bytes.
    Fields->CertDirectoryEntryOffset =
        (UINT32)offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
    Fields->CertDirectory = Opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY];
    Fields->DebugDirectory = Opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
  } else {
    const EFI_IMAGE_OPTIONAL_HEADER32 &Opt = Hdr.Pe32.OptionalHeader;
    Fields->Magic = Opt.Magic;
    Fields->NumberOfRvaAndSizes = Opt.NumberOfRvaAndSizes;
    Fields->SizeOfImage = Opt.SizeOfImage;
    Fields->SizeOfHeaders = Opt.SizeOfHeaders;
    Fields->SectionAlignment = Opt.SectionAlignment;
    Fields->Subsystem = Opt.Subsystem;
    Fields->ImageBase = Opt.ImageBase;
    Fields->CertDirectoryEntryOffset =
        (UINT32)offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
    Fields->CertDirectory = Opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY];
    Fields->DebugDirectory = Opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
  }
}

}  // namespace

EFI_STATUS ImageFileRead(VOID *Handle, UINTN Offset, UINTN *ReadSize, VOID *Buffer) {
  if (Handle == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const IMAGE_FILE_HANDLE *File = static_cast<const IMAGE_FILE_HANDLE *>(Handle);
  const UINT64 End = (UINT64)Offset + *ReadSize;
  // The first test catches a wrapped sum. For a file of 0x1000 bytes, 0x10 bytes at 0xFF0 end
  // exactly at the file's end and pass, while 0x11 bytes fail; a zero-length read at 0x1000 fails
  // too, as Offset must lie inside the file.
  if (End < Offset || End > 0xFFFFFFFFull || Offset >= File->Size || End > File->Size) {
    *ReadSize = 0;
    return EFI_INVALID_PARAMETER;
  }
  MemCopy(Buffer, File->Buffer + Offset, *ReadSize);
  return EFI_SUCCESS;
}

// Works from the outside in: DOS header, signature, optional header size, nesting of the header
// areas, certificate table, sections, and last the CodeView lookup. TE images branch off to
// ValidateTe after the signature. Each step relies on bounds proven by the ones before it, and an
// early return leaves the context only partly filled.
EFI_STATUS ValidateImageHeaders(IMAGE_CONTEXT *Context) {
  if (Context == nullptr || Context->Read == nullptr) return EFI_INVALID_PARAMETER;
  Context->ImageError = IMAGE_ERROR_SUCCESS;

  EFI_IMAGE_DOS_HEADER Dos;
  EFI_STATUS Status = ReadAt(Context, 0, sizeof(Dos), &Dos);
  if (EFI_ERROR(Status)) return Status;
  // A file without the DOS signature is taken to begin directly with its PE or TE header.
  Context->PeHeaderOffset = Dos.e_magic == EFI_IMAGE_DOS_SIGNATURE ? Dos.e_lfanew : 0;

  NT_HEADERS Hdr;
  // The read covers the largest layout before the real one is known, so a file that ends sooner
  // after PeHeaderOffset is refused as a read error.
  Status = ReadAt(Context, Context->PeHeaderOffset, sizeof(Hdr), &Hdr);
  if (EFI_ERROR(Status)) return Status;

  if (Hdr.Te.Signature == EFI_TE_IMAGE_HEADER_SIGNATURE) return ValidateTe(Context, Hdr.Te);
  if (Hdr.Pe32.Signature != EFI_IMAGE_NT_SIGNATURE) return Fail(Context, IMAGE_ERROR_UNSUPPORTED);

  const EFI_IMAGE_FILE_HEADER &FileHeader = Hdr.Pe32.FileHeader;
  const UINT16 Magic = Hdr.Pe32.OptionalHeader.Magic;
  UINT32 FixedSize;
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    FixedSize = EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE;
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    FixedSize = EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE;
  } else {
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED);
  }
  PE_FIELDS Pe;
  ReadPeFields(Hdr, Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC, &Pe);
  // The count is capped first, so the multiplication stays small and the directory array is not
  // overrun. A PE32+ image with 16 directories must state 112 + 16 * 8 = 240 bytes.
  if (Pe.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      FileHeader.SizeOfOptionalHeader != FixedSize + 8 * Pe.NumberOfRvaAndSizes)
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED);

  // The headers, the section table and the image must nest inside each other.
  const UINT64 HeaderEnd =
      (UINT64)Context->PeHeaderOffset + EFI_IMAGE_OPTIONAL_HEADER_OFFSET + FileHeader.SizeOfOptionalHeader;
  const UINT64 Sections = FileHeader.NumberOfSections;
  // Each HeaderEnd comparison comes before the subtraction that depends on it, so no difference
  // wraps. With HeaderEnd 0x188 and SizeOfHeaders 0x400, 632 bytes remain, which is room for 15
  // section headers of 40 bytes.
  if (HeaderEnd >= Pe.SizeOfImage || Sections >= (Pe.SizeOfImage - HeaderEnd) / sizeof(EFI_IMAGE_SECTION_HEADER) ||
      HeaderEnd >= Pe.SizeOfHeaders || Pe.SizeOfHeaders >= Pe.SizeOfImage ||
      (Pe.SizeOfHeaders - HeaderEnd) / sizeof(EFI_IMAGE_SECTION_HEADER) < Sections)
    return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);

  Status = CheckReadable(Context, (UINT64)Pe.SizeOfHeaders - 1);
  if (EFI_ERROR(Status)) return Status;

  // In the PE format this directory's VirtualAddress is a file offset, not a memory address, so it
  // is checked against the file without a section lookup. The nonzero size also keeps CertEnd - 1
  // from wrapping.
  if (Pe.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY && Pe.CertDirectory.Size != 0) {
    const UINT64 CertEnd = (UINT64)Pe.CertDirectory.VirtualAddress + Pe.CertDirectory.Size;
    if (CertEnd > 0xFFFFFFFFull) return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);
    Status = CheckReadable(Context, CertEnd - 1);
    if (EFI_ERROR(Status)) return Status;
  }

  // These fields are stored before the machine check, so a caller can still read them when the
  // machine is refused. ImageAddress and RelocationsStripped follow only after every section has
  // passed.
  Context->ImageType = Pe.Subsystem;
  Context->SizeOfImage = Pe.SizeOfImage;
  Context->SectionAlignment = Pe.SectionAlignment;
  Context->SizeOfHeaders = Pe.SizeOfHeaders;
  Context->Machine = FileHeader.Machine;
  if (!MachineSupported(FileHeader.Machine)) return EFI_UNSUPPORTED;

  for (UINT64 Index = 0; Index < Sections; Index++) {
    EFI_IMAGE_SECTION_HEADER Section;
    Status = ReadAt(Context, HeaderEnd + Index * sizeof(Section), sizeof(Section), &Section);
    if (EFI_ERROR(Status)) return Status;
    if (Section.SizeOfRawData == 0) continue;
    // A section that starts below SizeOfHeaders would overlap the headers in memory or in the
    // file.
    if (Section.VirtualAddress < Pe.SizeOfHeaders || Section.PointerToRawData < Pe.SizeOfHeaders)
      return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);
    const UINT64 RawEnd = (UINT64)Section.PointerToRawData + Section.SizeOfRawData;
    if (RawEnd > 0xFFFFFFFFull) return Fail(Context, IMAGE_ERROR_INCONSISTENT_HEADERS);
    Status = CheckReadable(Context, RawEnd - 1);
    if (EFI_ERROR(Status)) return Status;
  }

  Context->ImageAddress = Pe.ImageBase;
  Context->RelocationsStripped = (FileHeader.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) ? TRUE : FALSE;

  // PE raw data pointers are already file offsets, hence the Adjust of 0.
  if (Pe.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_DEBUG)
    return FindCodeView(Context, HeaderEnd, (UINTN)Sections, Pe.DebugDirectory.VirtualAddress,
                        Pe.DebugDirectory.Size, 0);
  return EFI_SUCCESS;
}

EFI_STATUS ValidateImageBuffer(const VOID *FileBuffer, UINTN FileSize, IMAGE_FILE_HANDLE *File,
                               IMAGE_CONTEXT *Context) {
  if (File == nullptr || Context == nullptr) return EFI_INVALID_PARAMETER;
  MemFill(Context, sizeof(*Context), 0);
  File->Buffer = static_cast<const UINT8 *>(FileBuffer);
  // A null buffer counts as an empty file, so the first read fails cleanly with
  // EFI_INVALID_PARAMETER and ImageError reports a read error.
  File->Size = FileBuffer == nullptr ? 0 : FileSize;
  Context->Read = ImageFileRead;
  Context->Handle = File;
  return ValidateImageHeaders(Context);
}

const IMAGE_HASH_ALGORITHM *ImageHashAlgorithm(UINTN Index) {
  return Index < IMAGE_HASH_COUNT ? &kHashAlgorithms[Index] : nullptr;
}

IMAGE_DIGEST *ImageDigest(void) { return &gDigest; }

void ImageDigestReset(void) {
  MemFill(&gDigest, sizeof(gDigest), 0);
  // Zero is the index of SHA-1, so clearing the bytes alone would not say that no algorithm was
  // used.
  gDigest.Algorithm = IMAGE_HASH_NONE;
}

void ImageHashSetCrypto(SIGNATURE_CRYPTO_PROTOCOL *Crypto) { gCrypto = Crypto; }
SIGNATURE_CRYPTO_PROTOCOL *ImageHashCrypto(void) { return gCrypto; }

// Binding leaves gDigest alone: the slot keeps the digest and Valid flag of the earlier image
// until HashImage or ImageDigestReset runs.
void ImageHashBind(const VOID *FileBuffer, UINTN FileSize, UINT32 PeHeaderOffset) {
  gInput.File = static_cast<const UINT8 *>(FileBuffer);
  gInput.FileSize = FileBuffer == nullptr ? 0 : FileSize;
  gInput.PeHeaderOffset = PeHeaderOffset;
}

namespace {

// The region list handed to HashRegions; one slot more than a digest may use.
struct REGION_LIST {
  const VOID *Address[IMAGE_HASH_MAX_REGIONS + 1];
  UINTN Length[IMAGE_HASH_MAX_REGIONS + 1];
  UINTN Count;
};

// Appends [Start, Start + Length) of the file; false for a 28th region or a range outside it.
bool AddRegion(REGION_LIST *List, UINT64 Start, UINT64 Length) {
  if (List->Count >= IMAGE_HASH_MAX_REGIONS) return false;
  // Comparing Length with the space left avoids a sum that could wrap, and is sound only because
  // Start was tested first. In a file of 0x1000 bytes, Start 0xF00 admits a Length of 0x100 but
  // not 0x101.
  if (Start > gInput.FileSize || Length > gInput.FileSize - Start) return false;
  List->Address[List->Count] = gInput.File + Start;
  List->Length[List->Count] = (UINTN)Length;
  List->Count++;
  return true;
}

// Adds the header region [Start, End); a region of length 0 (or negative) ends the digest.
bool AddHeaderRegion(REGION_LIST *List, UINT64 Start, UINT64 End) {
  // Must precede the unsigned subtraction, which would otherwise turn a reversed range into a huge
  // length.
  if (End <= Start) return false;
  return AddRegion(List, Start, End - Start);
}

// Copies the section headers into a pool table sorted by PointerToRawData. The sort is an
// insertion sort: a header whose key equals earlier ones goes after them (table order is kept).
EFI_IMAGE_SECTION_HEADER *SortedSections(UINT64 SectionTable, UINTN Count) {
  // On success the caller owns the table and must release it with PoolFree; a failure inside the
  // loop frees it here.
  EFI_IMAGE_SECTION_HEADER *Table =
      static_cast<EFI_IMAGE_SECTION_HEADER *>(PoolAllocZero(Count * sizeof(EFI_IMAGE_SECTION_HEADER)));
  if (Table == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    const UINT64 Offset = SectionTable + (UINT64)Index * sizeof(EFI_IMAGE_SECTION_HEADER);
    if (Offset > gInput.FileSize || gInput.FileSize - Offset < sizeof(EFI_IMAGE_SECTION_HEADER)) {
      PoolFree(Table);
      return nullptr;
    }
    EFI_IMAGE_SECTION_HEADER Section;
    MemCopy(&Section, gInput.File + Offset, sizeof(Section));
    UINTN Position = Index;
    // Strictly greater keeps equal keys in table order: pointers 0x600, 0x400, 0x400 end as
    // second, third, first.
    while (Position > 0 && Table[Position - 1].PointerToRawData > Section.PointerToRawData) {
      Table[Position] = Table[Position - 1];
      Position--;
    }
    Table[Position] = Section;
  }
  return Table;
}

// Lists the header pieces, the sections in file order and any trailing data, then hashes them in
// one service call. It keeps its own bounds checks, because nothing here requires that
// ValidateImageHeaders ran on the bound buffer.
bool HashBoundImage(const IMAGE_HASH_ALGORITHM *Algorithm) {
  if (gCrypto == nullptr || gInput.File == nullptr) return false;
  const UINT64 PeOffset = gInput.PeHeaderOffset;
  if (PeOffset > gInput.FileSize || gInput.FileSize - PeOffset < sizeof(EFI_IMAGE_NT_HEADERS32)) return false;

  NT_HEADERS Hdr;
  MemFill(&Hdr, sizeof(Hdr), 0);
  UINT64 Available = gInput.FileSize - PeOffset;
  // Copies only what the file holds; the rest stays zero from the fill above. With 250 bytes after
  // PeOffset, the last 14 of the 264-byte PE32+ layout read as zero.
  MemCopy(&Hdr, gInput.File + PeOffset, (UINTN)(Available < sizeof(Hdr) ? Available : sizeof(Hdr)));

  // Itanium images carry the PE32 magic with the PE32+ layout.
  const UINT16 Machine = Hdr.Pe32.FileHeader.Machine;
  const UINT16 Magic = Hdr.Pe32.OptionalHeader.Magic;
  bool Pe64Layout;
  if (Machine == EFI_IMAGE_MACHINE_IA64 && Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Pe64Layout = true;
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Pe64Layout = false;
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Pe64Layout = true;
  } else {
    return false;
  }
  PE_FIELDS Pe;
  ReadPeFields(Hdr, Pe64Layout, &Pe);
  if (Pe.SizeOfHeaders > gInput.FileSize) return false;

  REGION_LIST Regions;
  Regions.Count = 0;
  const UINT64 CheckSum = PeOffset + offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum);
  static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum) ==
                    offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum),
                "CheckSum sits at the same offset in both layouts");
  // The checksum, the certificate directory entry and the certificate table change when a
  // signature is added, so a digest covering them could not stay the same. For PeOffset 0x80 this
  // first region is [0, 0xD8) and hashing resumes at 0xDC.
  if (!AddHeaderRegion(&Regions, 0, CheckSum)) return false;
  const UINT64 AfterCheckSum = CheckSum + sizeof(UINT32);
  UINT64 CertificateSize = 0;
  // With four directories or fewer there is no certificate entry to leave out, so the rest of the
  // headers is one region and CertificateSize stays 0.
  if (Pe.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    if (!AddHeaderRegion(&Regions, AfterCheckSum, Pe.SizeOfHeaders)) return false;
  } else {
    // For a PE32+ image at PeOffset 0x80 the entry lies at 0x128, so the regions are [0xDC, 0x128)
    // and [0x130, SizeOfHeaders).
    const UINT64 CertEntry = PeOffset + Pe.CertDirectoryEntryOffset;
    if (!AddHeaderRegion(&Regions, AfterCheckSum, CertEntry)) return false;
    if (!AddHeaderRegion(&Regions, CertEntry + sizeof(EFI_IMAGE_DATA_DIRECTORY), Pe.SizeOfHeaders)) return false;
    CertificateSize = Pe.CertDirectory.Size;
  }

  const UINTN SectionCount = Hdr.Pe32.FileHeader.NumberOfSections;
  const UINT64 SectionTable = PeOffset + EFI_IMAGE_OPTIONAL_HEADER_OFFSET + Hdr.Pe32.FileHeader.SizeOfOptionalHeader;
  // Bounds the pool allocation in SortedSections by the file size before it is made.
  if ((UINT64)SectionCount * sizeof(EFI_IMAGE_SECTION_HEADER) > gInput.FileSize) return false;

  // Starts at the full header size, including the bytes left out of the digest, because the total
  // later serves as the file offset where trailing data begins.
  UINT64 BytesHashed = Pe.SizeOfHeaders;
  if (SectionCount != 0) {
    EFI_IMAGE_SECTION_HEADER *Sorted = SortedSections(SectionTable, SectionCount);
    if (Sorted == nullptr) return false;
    bool Ok = true;
    for (UINTN Index = 0; Ok && Index < SectionCount; Index++) {
      const EFI_IMAGE_SECTION_HEADER &Section = Sorted[Index];
      // An empty section adds nothing to the digest and must not use up one of the limited region
      // slots.
      if (Section.SizeOfRawData == 0) continue;
      if ((UINT64)Section.PointerToRawData + Section.SizeOfRawData > gInput.FileSize ||
          !AddRegion(&Regions, Section.PointerToRawData, Section.SizeOfRawData)) {
        Ok = false;
        break;
      }
      BytesHashed += Section.SizeOfRawData;
      // Overlapping sections can each fit in the file while their sizes add up to more than it
      // holds; such an image is refused.
      if (BytesHashed > gInput.FileSize) Ok = false;
    }
    // Freed before Ok is tested, so both outcomes release it. The region list points into the file
    // buffer, not into this table, and stays usable.
    PoolFree(Sorted);
    if (!Ok) return false;
  }

  // Bytes after the sections, except the certificate table at the end of the file.
  if (gInput.FileSize > BytesHashed) {
    // With BytesHashed 0xC00 and a certificate size of 0x200, a file of 0x1200 bytes adds the
    // region [0xC00, 0x1000). A file of 0xE00 bytes has no extra data, and one of 0xD00 is too
    // short for its certificate table and fails.
    if (gInput.FileSize > BytesHashed + CertificateSize) {
      if (!AddRegion(&Regions, BytesHashed, gInput.FileSize - CertificateSize - BytesHashed)) return false;
    } else if (gInput.FileSize < BytesHashed + CertificateSize) {
      return false;
    }
  }

  EFI_STATUS Status =
      gCrypto->HashRegions(Algorithm->HashAlgorithm, Regions.Count, Regions.Address, Regions.Length, gDigest.Digest);
  return !EFI_ERROR(Status);
}

}  // namespace

BOOLEAN HashImage(UINTN Index) {
  MemFill(gDigest.Digest, sizeof(gDigest.Digest), 0);
  // Valid is cleared first and set again only after the hash succeeds. The other fields do not
  // show success: a failed hash leaves the attempted algorithm's size and type, and a bad Index
  // leaves those of the earlier call, so readers must test Valid.
  gDigest.Valid = FALSE;
  const IMAGE_HASH_ALGORITHM *Algorithm = ImageHashAlgorithm(Index);
  if (Algorithm == nullptr) return FALSE;
  gDigest.DigestSize = Algorithm->DigestSize;
  gDigest.CertType = *Algorithm->CertType;
  gDigest.Algorithm = (UINT32)Index;
  if (!HashBoundImage(Algorithm)) return FALSE;
  gDigest.Valid = TRUE;
  return TRUE;
}

EFI_STATUS HashImageWithSignatureDigest(const UINT8 *Signature, UINTN SignatureSize) {
  if (gCrypto == nullptr) return EFI_NOT_READY;
  UINT8 AlgorithmIndex = SIGNATURE_CRYPTO_ALG_OTHER;
  // The answer is read back from AlgorithmIndex itself, so it counts only if the service writes
  // through this pointer rather than replacing it.
  UINT8 *Data = &AlgorithmIndex;
  UINTN DataSize = 0;
  EFI_STATUS Status = gCrypto->Pkcs7Operation(gCrypto, Signature, SignatureSize, nullptr, 0, &Data, &DataSize,
                                              SIGNATURE_CRYPTO_OP_DIGEST_ALGORITHM, SIGNATURE_CRYPTO_FLAG_AUTHENTICODE);
  if (EFI_ERROR(Status)) return Status;
  // The service's number is used unchanged as a row index of kHashAlgorithms, so both numberings
  // must agree: 1 selects the row with the 32-byte digest.
  if (AlgorithmIndex >= IMAGE_HASH_COUNT) return EFI_UNSUPPORTED;
  if (!HashImage(AlgorithmIndex)) return EFI_SECURITY_VIOLATION;
  return Status;
}

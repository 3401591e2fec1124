// PE/COFF image headers (Microsoft PE/COFF specification, revision 11) and the TE header of the
// PI specification (volume 1, section 15.2). Headers are read from file data at any alignment;
// code copies them into a local record before reading fields.
#pragma once
#include "uefi/base.h"

#define EFI_IMAGE_DOS_SIGNATURE 0x5A4D       // "MZ"
#define EFI_IMAGE_NT_SIGNATURE 0x00004550    // "PE\0\0"
// Both this and the MZ value are 16 bits at offset 0, so the first word of a file tells a TE image
// from one with a DOS header.
#define EFI_TE_IMAGE_HEADER_SIGNATURE 0x5A56  // "VZ"

#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x10B
// The optional header's Magic, not Machine, selects the 32-bit or 64-bit header layout.
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x20B

#define EFI_IMAGE_MACHINE_IA32 0x014C
#define EFI_IMAGE_MACHINE_IA64 0x0200
#define EFI_IMAGE_MACHINE_EBC 0x0EBC
#define EFI_IMAGE_MACHINE_X64 0x8664
#define EFI_IMAGE_MACHINE_ARMTHUMB_MIXED 0x01C2
#define EFI_IMAGE_MACHINE_AARCH64 0xAA64

// A bit of the file header's Characteristics. An image with it set has no base relocations and can
// run only at its ImageBase.
#define EFI_IMAGE_FILE_RELOCS_STRIPPED 0x0001

// This is the array capacity. An image may carry fewer directories, so compare an index with
// NumberOfRvaAndSizes before using the entry.
#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16
#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT 0
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT 1
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE 2
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION 3
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6

#define EFI_IMAGE_DEBUG_TYPE_CODEVIEW 2

#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12

// MS-DOS stub header; only e_magic and e_lfanew matter.
struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // File offset of the NT headers. With 0x80 the PE signature is at 0x80, the file header at 0x84
  // and the optional header at 0x98.
  UINT32 e_lfanew;
};
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64 && offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C, "DOS header");

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Needed to find the section table, which starts at e_lfanew + 24 + SizeOfOptionalHeader: 0x80 +
  // 24 + 240 = 0x188. Using sizeof instead would miss it when the image has fewer than 16
  // directories.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20, "COFF file header");

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;  // for the certificate directory: a file offset
  UINT32 Size;
};

struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Present just in PE32. PE32+ uses these 4 bytes as part of its 64-bit ImageBase, so both
  // layouts meet again at SectionAlignment, offset 32.
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  // At offset 64 in both layouts. An Authenticode hash skips this field and the certificate
  // directory entry, since signing changes both.
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224 && offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96,
              "PE32 optional header");

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  // The layouts part here, at offset 72: four 64-bit sizes replace four 32-bit ones, which moves
  // DataDirectory from 96 to 112.
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240 && offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112,
              "PE32+ optional header");

// The signature and file header match those of the 64-bit form, so code can read them and Magic
// before choosing between the two structures.
struct EFI_IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248 && sizeof(EFI_IMAGE_NT_HEADERS64) == 264, "NT headers");
// Offset of the optional header inside the NT headers (signature and file header before it).
#define EFI_IMAGE_OPTIONAL_HEADER_OFFSET 24
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == EFI_IMAGE_OPTIONAL_HEADER_OFFSET, "NT headers");
// Sizes of the optional headers without their data directories.
#define EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE 96
// With n directories the optional header needs 112 + 8 * n bytes: 6 directories take 160. Check
// SizeOfOptionalHeader against this before reading entries.
#define EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE 112

#define EFI_IMAGE_SIZEOF_SHORT_NAME 8
struct EFI_IMAGE_SECTION_HEADER {
  // A name of exactly 8 characters has no terminating NUL, so bound any comparison or print by the
  // array size.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  // Size in memory, which can differ from SizeOfRawData. With VirtualSize 0x1200 and 0x1000 bytes
  // of raw data, the last 0x200 bytes are zero-filled on loading.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40, "section header");

// The debug directory is an array of these, and its Size is in bytes: 56 means 2 entries. RVA
// locates the data in the loaded image, FileOffset in the file.
struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 RVA;
  UINT32 FileOffset;
};
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28, "debug directory entry");

// Terse executable header: replaces the DOS, NT and optional headers; StrippedSize bytes of the
// original image were removed in front of the section table.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  // One byte here but 16 bits in the COFF header, so a TE image can hold at most 255 sections.
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Offsets in the section table still refer to the original file, so subtract StrippedSize and
  // add the 40 bytes of this header. With StrippedSize 0x188, raw data at 0x400 is found at 0x400
  // - 0x188 + 0x28 = 0x2A0.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocations, debug
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40, "TE header");
// TE images number their two directories anew: base relocations move from index 5 to 0 and debug
// from 6 to 1. The PE indexes would run past the array.
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC 0
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG 1

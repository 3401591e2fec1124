// Firmware volumes and the firmware file system (PI 1.8 volume 3, chapters 2 and 3): the volume
// header and its extended header found at the base of every volume, FFS file and section
// headers with their types and attributes, and EFI_FIRMWARE_VOLUME2_PROTOCOL with its members in
// published order.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

// ---- Volume header (PI 1.8 volume 3, 3.2.1) -----------------------------------------------
typedef UINT32 EFI_FVB_ATTRIBUTES_2;

// Capability bits say what the volume can be switched to and the status bits say what is in force,
// so a read-enabled volume has both the CAP and the STATUS bit.
#define EFI_FVB2_READ_DISABLED_CAP 0x00000001
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002
#define EFI_FVB2_READ_STATUS 0x00000004
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010
#define EFI_FVB2_WRITE_STATUS 0x00000020
#define EFI_FVB2_LOCK_CAP 0x00000040
#define EFI_FVB2_LOCK_STATUS 0x00000080
#define EFI_FVB2_STICKY_WRITE 0x00000200
#define EFI_FVB2_MEMORY_MAPPED 0x00000400
// Gives the value erased flash bits read as. When it is set, erased bytes are 0xFF and file state
// bytes are stored inverted.
#define EFI_FVB2_ERASE_POLARITY 0x00000800
#define EFI_FVB2_READ_LOCK_CAP 0x00001000
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000
// Mask for the exponent: 0x000C0000 masked and shifted right by 16 is 12, and 2^12 is 4 KiB.
#define EFI_FVB2_ALIGNMENT 0x001F0000
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000
// Alignment n (bits 16-20) means 2^n bytes.
#define EFI_FVB2_ALIGNMENT_1 0x00000000
#define EFI_FVB2_ALIGNMENT_8 0x00030000
#define EFI_FVB2_ALIGNMENT_16 0x00040000
#define EFI_FVB2_ALIGNMENT_4K 0x000C0000
#define EFI_FVB2_ALIGNMENT_64K 0x00100000

#define EFI_FVH_SIGNATURE 0x4856465FU  // "_FVH"
#define EFI_FVH_REVISION 0x02

// One run of equally sized blocks. The runs add up to the volume: 16 blocks of 0x1000 bytes
// describe 64 KiB.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

// The block map is a list of entries closed by {0, 0}; HeaderLength covers it.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  // Identifies the format of the files in the volume, so check it before walking them as FFS; it
  // also tells whether large files can occur.
  EFI_GUID FileSystemGuid;
  // Size of the whole volume in bytes, header included.
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the header, over HeaderLength bytes, sum to zero. Any
  // change to a header field, the attributes included, needs a new value.
  UINT16 Checksum;
  // Byte offset from the volume base to the extended header; zero means there is none.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // Declared with one entry but longer in the volume, so sizeof does not give the header size. One
  // run plus the terminator makes HeaderLength 56 + 2 * 8 = 72.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "volume header layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "volume header layout");

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  // Counts this header and the extension entries behind it. The first file starts after that size,
  // rounded up to 8 bytes.
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "extended volume header");

// Common start of each extension entry. ExtEntrySize includes these four bytes and leads to the
// next entry, so a walk must reject a size below 4 or it may not advance.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
#define EFI_FV_EXT_TYPE_OEM_TYPE 0x01
#define EFI_FV_EXT_TYPE_GUID_TYPE 0x02
#define EFI_FV_EXT_TYPE_USED_SIZE_TYPE 0x03

// ---- FFS files (PI 1.8 volume 3, 2.2.3 and 3.2.3) -----------------------------------------
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;

// A search wildcard for GetNextFile, not the type of a stored file.
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF
// Pad files fill gaps, for example to align the data of the next file. The value equals
// EFI_FV_FILETYPE_FFS_MIN.
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02
#define FFS_ATTRIB_FIXED 0x04
// A three-bit table index, not an exponent: 0x28 >> 3 is 5, which stands for 4 KiB.
// FFS_ATTRIB_DATA_ALIGNMENT_2 selects a second table that starts at 128 KiB.
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
#define FFS_ATTRIB_CHECKSUM 0x40
// Stored as the file checksum when FFS_ATTRIB_CHECKSUM is clear, so the data is then not covered
// by a sum.
#define FFS_FIXED_CHECKSUM 0xAA

// File states: the highest bit set (after erase polarity is applied) is the state.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
// Each step sets one more bit, so a state can advance in flash without an erase. With erase
// polarity 1, a stored 0xF8 inverts to 0x07, whose highest bit is EFI_FILE_DATA_VALID.
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

struct EFI_FFS_INTEGRITY_CHECK_BYTES {
  // Makes the bytes of the header sum to zero, with State and the File checksum counted as zero;
  // State can thus change later without a new checksum.
  UINT8 Header;
  UINT8 File;
};
union EFI_FFS_INTEGRITY_CHECK {
  EFI_FFS_INTEGRITY_CHECK_BYTES Checksum;
  UINT16 Checksum16;
};

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  // Little-endian 24-bit size including the header: {0x34, 0x12, 0x00} is 0x1234, which leaves
  // 0x121C bytes after the 24-byte header. The next header starts at the following 8-byte
  // boundary.
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "FFS file header");

// The header of a file with FFS_ATTRIB_LARGE_FILE (FFS3 volumes only): Size is zero and
// ExtendedSize holds the whole file size.
struct EFI_FFS_FILE_HEADER2 {
  // The fields up to State match the short header, so code can read Attributes first and then
  // decide whether the data starts at offset 24 or 32.
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32, "FFS large file header");

// First size that no longer fits the 24-bit Size field; the largest that does is 0xFFFFFF.
#define MAX_FFS_SIZE 0x1000000

// ---- Sections (PI 1.8 volume 3, 2.2.4 and 3.2.5) ------------------------------------------
typedef UINT8 EFI_SECTION_TYPE;

#define EFI_SECTION_ALL 0x00
// This type, EFI_SECTION_GUID_DEFINED and EFI_SECTION_DISPOSABLE encapsulate further sections, so
// a search has to descend into them; the types from 0x10 on are leaves.
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C

// Sections are 4-byte aligned in the file; Size counts the header. A section of 16 MiB or more
// has Size 0xFFFFFF and the common header 2 with ExtendedSize.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4 && sizeof(EFI_COMMON_SECTION_HEADER2) == 8, "section headers");

#define EFI_NOT_COMPRESSED 0x00
#define EFI_STANDARD_COMPRESSION 0x01

#pragma pack(push, 1)
// Packed because the compressed data starts right at offset 9; natural alignment would round the
// size up to 12.
struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
#pragma pack(pop)
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9, "compression section");

#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02

struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // Counted from the start of the section. Bytes between offset 24 and DataOffset belong to the
  // format the GUID names. With common header 2 the fields after the header lie four bytes later
  // than declared here.
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24, "GUID-defined section");

struct EFI_FREEFORM_SUBTYPE_GUID_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
};
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20, "freeform subtype GUID section");

// A user interface section: the header, then a NUL-terminated UCS-2 file name.
struct EFI_USER_INTERFACE_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
};

// A version section: the header, a build number, then a NUL-terminated UCS-2 version string.
struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
};

// Authentication status bits reported by ReadFile and ReadSection.
#define EFI_AUTH_STATUS_PLATFORM_OVERRIDE 0x01
// Set alone, this means signed and verified; with NOT_TESTED (0x06) the signature was not checked,
// and with TEST_FAILED (0x0A) it did not verify. security_arch.h defines the same four macros, so
// both must stay identical to be included together.
#define EFI_AUTH_STATUS_IMAGE_SIGNED 0x02
#define EFI_AUTH_STATUS_NOT_TESTED 0x04
#define EFI_AUTH_STATUS_TEST_FAILED 0x08

// ---- EFI_FIRMWARE_VOLUME2_PROTOCOL (PI 1.8 volume 3, 3.4.1) -------------------------------
typedef UINT64 EFI_FV_ATTRIBUTES;

// The bits shared with EFI_FVB2 attributes have the same positions, but the type is 64 bits wide.
// Bit 8, the reliable write policy, has no EFI_FVB2 macro here.
#define EFI_FV2_READ_DISABLE_CAP 0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP 0x0000000000000002ULL
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP 0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP 0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP 0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS 0x0000000000000080ULL
#define EFI_FV2_WRITE_POLICY_RELIABLE 0x0000000000000100ULL
#define EFI_FV2_READ_LOCK_CAP 0x0000000000001000ULL
#define EFI_FV2_READ_LOCK_STATUS 0x0000000000002000ULL
#define EFI_FV2_WRITE_LOCK_CAP 0x0000000000004000ULL
#define EFI_FV2_WRITE_LOCK_STATUS 0x0000000000008000ULL
#define EFI_FV2_ALIGNMENT 0x00000000001F0000ULL

typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
// Holds the exponent directly, unlike the FFS header's table index: 4 KiB is 12 here and index 5
// there.
#define EFI_FV_FILE_ATTRIB_ALIGNMENT 0x0000001F
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200

typedef UINT32 EFI_FV_WRITE_POLICY;
#define EFI_FV_UNRELIABLE_WRITE 0x00000000
#define EFI_FV_RELIABLE_WRITE 0x00000001

struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
};

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// If *Buffer is NULL the callee allocates the result and the caller frees it; otherwise
// *BufferSize gives the room available, and a short buffer receives truncated data with a warning
// status. A NULL Buffer asks for the size and attributes alone.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                             VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                             EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
// SectionInstance counts from zero among sections of the requested type, so 1 asks for the second
// match. The returned data leaves out the section header.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                              EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
// Key is a caller's buffer of KeySize bytes, zeroed before the first call and passed back
// unchanged to continue. FileType is a filter on entry and the found type on return, so reset it
// before each call.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                 EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            const EFI_GUID *InformationType, UINTN BufferSize,
                                            const VOID *Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
// KeySize is four bytes at offset 48 with four bytes of padding, so ParentHandle lands at 56,
// GetInfo at 64 and SetInfo at 72.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72, "FV2 protocol layout");

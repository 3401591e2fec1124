// Firmware volume images in the PI 1.8 firmware file system format: a builder that lays out a
// volume from a list of files (volume header, extended header with the volume name, FFS file
// headers with their checksums, sections), and a checking parser that reads any volume image
// back into an index of files and sections without reading outside the image.
//
// The firmware volume device (firmware_volume.h) serves EFI_FIRMWARE_VOLUME2_PROTOCOL from the
// parsed bytes, so a volume built here and a volume image read from a file behave alike.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/pi/firmware_volume.h"

namespace emu {

// One section of a file. Leaf sections carry `data` (the bytes after the section header);
// encapsulation sections (compression, GUID-defined) carry `children`.
struct FvSection {
  EFI_SECTION_TYPE type = EFI_SECTION_RAW;
  std::vector<uint8_t> data;
  EFI_GUID guid{};                 // freeform subtype GUID, or the GUID-defined section's GUID
  uint16_t buildNumber = 0;        // version section
  uint16_t guidedAttributes = 0;   // GUID-defined section attributes
  std::vector<FvSection> children; // contents of an encapsulation section

  static FvSection Pe32(std::vector<uint8_t> image);
  static FvSection Te(std::vector<uint8_t> image);
  static FvSection Raw(std::vector<uint8_t> bytes);
  static FvSection DxeDepex(std::vector<uint8_t> expression);
  static FvSection UserInterface(const std::u16string &name);
  static FvSection Version(uint16_t buildNumber, const std::u16string &version);
  static FvSection FreeformSubtypeGuid(const EFI_GUID &subtype, std::vector<uint8_t> bytes);
  static FvSection FirmwareVolumeImage(std::vector<uint8_t> volume);
  // An EFI_NOT_COMPRESSED compression section around `inner`.
  static FvSection Uncompressed(std::vector<FvSection> inner);
  // A GUID-defined section whose data needs no processing (the contents are inline).
  static FvSection GuidDefined(const EFI_GUID &definition, std::vector<FvSection> inner);
};

// One FFS file. Files of type EFI_FV_FILETYPE_RAW carry `raw` (no sections); every other type
// carries `sections`.
struct FvFile {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_FREEFORM;
  EFI_FFS_FILE_ATTRIBUTES attributes = 0;  // FFS_ATTRIB_FIXED, FFS_ATTRIB_CHECKSUM, alignment bits
  std::vector<FvSection> sections;
  std::vector<uint8_t> raw;
  // Written in the deleted state (a volume keeps such files until it is reclaimed).
  bool deleted = false;
};

inline constexpr EFI_FVB_ATTRIBUTES_2 kDefaultFvAttributes =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_LOCK_CAP |
    EFI_FVB2_LOCK_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY |
    EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS |
    EFI_FVB2_ALIGNMENT_16;

struct FvDescription {
  // The volume name, stored in an extended header (inside a leading pad file). A volume without
  // a name gets no extended header.
  std::optional<EFI_GUID> name;
  std::vector<FvFile> files;
  EFI_FVB_ATTRIBUTES_2 attributes = kDefaultFvAttributes;
  uint32_t blockSize = 0x1000;
  uint64_t minimumSize = 0;  // the volume is padded with free space up to this size
  bool ffs3 = false;         // FFS3 file system GUID (large files); chosen anyway when one is needed
};

// Lays out the volume. Throws std::invalid_argument for a description that cannot be encoded
// (block size not a power of two of at least 8, a file too large for its volume kind, ...).
std::vector<uint8_t> BuildFirmwareVolume(const FvDescription &fv);

// ---- Parsed view of a volume image ----------------------------------------------------------

struct FvFileEntry {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = 0;
  EFI_FFS_FILE_ATTRIBUTES attributes = 0;
  size_t headerOffset = 0;  // offset of the FFS header in the volume
  size_t dataOffset = 0;    // offset of the file data (after the header)
  size_t dataSize = 0;      // file size less the header
};

struct FvLayout {
  EFI_GUID fileSystem{};
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  uint64_t length = 0;       // FvLength
  uint16_t headerLength = 0;
  std::optional<EFI_GUID> name;  // from the extended header
  std::vector<FvFileEntry> files;  // valid files in volume order, pad files left out
};

// Checks the volume header (signature, revision, checksum, lengths, block map, file system GUID,
// extended header) and walks the files (header checksums, sizes, states, data checksums).
// EFI_VOLUME_CORRUPTED with a reason in *why for anything malformed; EFI_UNSUPPORTED for a
// well-formed volume of another file system. Files in the deleted or under-construction state
// are left out; of two valid files with one name the one not marked for update wins.
EFI_STATUS ParseFirmwareVolume(const uint8_t *data, size_t size, FvLayout &out, std::string *why = nullptr);

// The file alignment that EFI_FV_FILE_ATTRIBUTES reports for FFS attributes (log2 of bytes).
uint32_t FfsAlignmentLog2(EFI_FFS_FILE_ATTRIBUTES attributes);

// A section found in a file's section stream.
struct FvSectionRef {
  EFI_SECTION_TYPE type = 0;
  size_t offset = 0;      // offset of the section header, relative to the stream start
  size_t headerSize = 0;  // common header plus the type's own header (GUID-defined: DataOffset)
  size_t size = 0;        // whole section size including the header
};

// Finds the `instance`-th (0-based) section of `type` in a section stream, looking into
// uncompressed compression sections and GUID-defined sections that need no processing, in
// stream order (depth first, an encapsulation before its contents). EFI_SECTION_ALL matches
// every section. EFI_NOT_FOUND when there is none, EFI_VOLUME_CORRUPTED for a malformed stream.
EFI_STATUS FindSection(const uint8_t *stream, size_t size, EFI_SECTION_TYPE type, size_t instance,
                       FvSectionRef &out);

}  // namespace emu

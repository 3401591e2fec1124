// Firmware volume layout: what the builder writes is what the parser and the section search read
// back, byte-exact headers and checksums, and damaged volumes refused.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "emulator/storage/fv_image.h"
#include "uefi/guids.h"

namespace emu {
namespace {

constexpr EFI_GUID kFileA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kFileB = {0xaaaaaaaa, 0xbbbb, 0xcccc, {0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}};
constexpr EFI_GUID kFileC = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
constexpr EFI_GUID kVolume = {0x5a5a5a5a, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
constexpr EFI_GUID kSubtype = {0xfeedf00d, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// Since 7 is odd, the bytes repeat only every 256, and different seeds and lengths let the tests
// tell one section body from another. Bytes(5, 9) is 9, 16, 23, 30, 37.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Recomputes the volume header checksum after a header field was changed on purpose.
void FixHeaderChecksum(std::vector<uint8_t> &vol) {
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, vol.data(), sizeof h);
  // The checksum field is part of the range being summed, so it must be zero before the sum is
  // taken or the old value would distort the new one.
  vol[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)] = 0;
  vol[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) + 1] = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i < h.HeaderLength; i += 2) sum = static_cast<uint16_t>(sum + (vol[i] | (vol[i + 1] << 8)));
  // Chosen so that all 16-bit words of the header add up to 0 modulo 0x10000. A sum of 0x1234
  // gives 0xEDCC; a sum of 0 gives 0x10000, which the cast turns back into 0.
  const uint16_t fix = static_cast<uint16_t>(0x10000 - sum);
  std::memcpy(&vol[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)], &fix, 2);
}

// Builds three files of different kinds, and the tests rely on their order. The first has ordinary
// sections, the second has section sizes that need padding, and the third holds raw bytes without
// sections.
FvDescription SampleVolume() {
  FvDescription fv;
  fv.name = kVolume;
  FvFile a;
  a.name = kFileA;
  a.type = EFI_FV_FILETYPE_APPLICATION;
  a.sections = {FvSection::Pe32(Bytes(301, 1)), FvSection::UserInterface(u"Shell"),
                FvSection::Version(7, u"1.0")};
  FvFile b;
  b.name = kFileB;
  b.type = EFI_FV_FILETYPE_FREEFORM;
  // Only this file asks for a checksum over its data. DamagedVolumesAreRefused depends on it:
  // without the attribute, a flipped data byte would not be covered by a real checksum.
  b.attributes = FFS_ATTRIB_CHECKSUM;
  b.sections = {FvSection::Raw(Bytes(5, 9)), FvSection::FreeformSubtypeGuid(kSubtype, Bytes(3, 2)),
                FvSection::Raw(Bytes(6, 4))};
  FvFile c;
  c.name = kFileC;
  c.type = EFI_FV_FILETYPE_RAW;
  c.raw = Bytes(17, 3);
  fv.files = {a, b, c};
  return fv;
}

TEST(StorageFvImage, HeaderFieldsAndChecksums) {
  const std::vector<uint8_t> vol = BuildFirmwareVolume(SampleVolume());
  ASSERT_GE(vol.size(), 0x1000u);
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, vol.data(), sizeof h);
  EXPECT_EQ(h.Signature, EFI_FVH_SIGNATURE);
  EXPECT_EQ(h.Revision, EFI_FVH_REVISION);
  EXPECT_TRUE(GuidEqual(h.FileSystemGuid, gEfiFirmwareFileSystem2Guid));
  EXPECT_EQ(h.FvLength, vol.size());
  EXPECT_EQ(h.FvLength % 0x1000, 0u);
  // The fixed fields take 56 bytes, followed by one block map entry of 8 and the 8-byte zero entry
  // that ends the map.
  EXPECT_EQ(h.HeaderLength, 72);
  // A single block map run must describe the whole volume, so count times block size has to equal
  // the volume length.
  EXPECT_EQ(h.BlockMap[0].NumBlocks * h.BlockMap[0].Length, h.FvLength);
  uint16_t sum = 0;
  for (size_t i = 0; i < h.HeaderLength; i += 2) sum = static_cast<uint16_t>(sum + (vol[i] | (vol[i + 1] << 8)));
  // The stored checksum is included in the sum, so an intact header adds up to exactly 0.
  EXPECT_EQ(sum, 0);
  // The extended header with the volume name lives in the pad file right after the header.
  ASSERT_EQ(h.ExtHeaderOffset, 72 + sizeof(EFI_FFS_FILE_HEADER));
  EXPECT_EQ(vol[72 + offsetof(EFI_FFS_FILE_HEADER, Type)], EFI_FV_FILETYPE_FFS_PAD);
  EFI_FIRMWARE_VOLUME_EXT_HEADER ext;
  std::memcpy(&ext, &vol[h.ExtHeaderOffset], sizeof ext);
  EXPECT_TRUE(GuidEqual(ext.FvName, kVolume));

  FvLayout layout;
  std::string why;
  ASSERT_EQ(ParseFirmwareVolume(vol.data(), vol.size(), layout, &why), EFI_SUCCESS) << why;
  ASSERT_TRUE(layout.name.has_value());
  EXPECT_TRUE(GuidEqual(*layout.name, kVolume));
  // The pad file checked above is in the volume too, but the parser is expected to list only the
  // three files that were described.
  ASSERT_EQ(layout.files.size(), 3u);
  for (const FvFileEntry &f : layout.files) {
    EFI_FFS_FILE_HEADER fh;
    std::memcpy(&fh, &vol[f.headerOffset], sizeof fh);
    EXPECT_EQ(f.headerOffset % 8, 0u);
    // State bits are stored inverted in this volume: a stage that has been reached has its bit
    // cleared. With the three lowest stages done, the byte is 0xF8.
    EXPECT_EQ(fh.State, static_cast<uint8_t>(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID |
                                               EFI_FILE_DATA_VALID)));
    uint8_t hs = 0;
    for (size_t i = 0; i < sizeof fh; i++) hs = static_cast<uint8_t>(hs + vol[f.headerOffset + i]);
    // The header checksum leaves out State and the data checksum, so both are taken off again
    // after summing the whole header. This is also why a test can change State later without
    // repairing the checksum.
    hs = static_cast<uint8_t>(hs - fh.State - fh.IntegrityCheck.Checksum.File);
    EXPECT_EQ(hs, 0);
  }
  EXPECT_TRUE(GuidEqual(layout.files[0].name, kFileA));
  EXPECT_EQ(layout.files[0].type, EFI_FV_FILETYPE_APPLICATION);
  EXPECT_TRUE(GuidEqual(layout.files[2].name, kFileC));
  EXPECT_EQ(layout.files[2].dataSize, 17u);
  EXPECT_EQ(std::memcmp(&vol[layout.files[2].dataOffset], Bytes(17, 3).data(), 17), 0);
}

// The body starts right after the common section header, so any type-specific header counts as
// part of it. For the freeform section that means the 16-byte subtype GUID comes before the
// payload.
struct SectionCase {
  const char *what;
  EFI_SECTION_TYPE type;
  size_t instance;
  EFI_STATUS status;
  std::vector<uint8_t> body;  // bytes after the common section header
};

TEST(StorageFvImage, FindSectionByTypeAndInstance) {
  const std::vector<uint8_t> vol = BuildFirmwareVolume(SampleVolume());
  FvLayout layout;
  ASSERT_EQ(ParseFirmwareVolume(vol.data(), vol.size(), layout), EFI_SUCCESS);
  const FvFileEntry &b = layout.files[1];
  std::vector<uint8_t> freeform(16);
  std::memcpy(freeform.data(), &kSubtype, 16);
  const auto payload = Bytes(3, 2);
  freeform.insert(freeform.end(), payload.begin(), payload.end());
  // File B's stream has the first raw section at 0 with 4 + 5 = 9 bytes, the freeform one at 12
  // with 4 + 16 + 3 = 23 bytes, and the second raw one at 36. Both gaps are padding that brings
  // the next section to a multiple of 4. Instances are counted per type, so the freeform section
  // does not use up a raw number.
  const SectionCase cases[] = {
      {"first raw", EFI_SECTION_RAW, 0, EFI_SUCCESS, Bytes(5, 9)},
      {"second raw, past the 4-byte padding", EFI_SECTION_RAW, 1, EFI_SUCCESS, Bytes(6, 4)},
      {"no third raw", EFI_SECTION_RAW, 2, EFI_NOT_FOUND, {}},
      {"freeform keeps its subtype GUID", EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, EFI_SUCCESS, freeform},
      {"absent type", EFI_SECTION_PE32, 0, EFI_NOT_FOUND, {}},
  };
  for (const SectionCase &c : cases) {
    SCOPED_TRACE(c.what);
    FvSectionRef ref;
    ASSERT_EQ(FindSection(&vol[b.dataOffset], b.dataSize, c.type, c.instance, ref), c.status);
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(ref.offset % 4, 0u);
    // `ref.size` includes the section header but not the padding after the section, so the
    // difference is the exact body length.
    ASSERT_EQ(ref.size - ref.headerSize, c.body.size());
    EXPECT_EQ(std::memcmp(&vol[b.dataOffset + ref.offset + ref.headerSize], c.body.data(), c.body.size()), 0);
  }
}

TEST(StorageFvImage, SectionsInsideEncapsulations) {
  FvDescription fv;
  FvFile f;
  f.name = kFileA;
  f.type = EFI_FV_FILETYPE_DRIVER;
  // Nests a PE32 section one level deep and a raw section two levels deep, with another raw
  // section after them at the top level. The two raw bodies have different lengths, 9 and 4, so
  // the checks below can tell which one was returned.
  f.sections = {FvSection::DxeDepex({0x06, 0x08}),
                FvSection::Uncompressed({FvSection::Pe32(Bytes(40, 5)),
                                         FvSection::GuidDefined(kSubtype, {FvSection::Raw(Bytes(9, 1))})}),
                FvSection::Raw(Bytes(4, 8))};
  fv.files = {f};
  const auto vol = BuildFirmwareVolume(fv);
  FvLayout layout;
  ASSERT_EQ(ParseFirmwareVolume(vol.data(), vol.size(), layout), EFI_SUCCESS);
  // The description was given no volume name, so the parser must report none rather than an
  // all-zero GUID.
  ASSERT_FALSE(layout.name.has_value());
  const FvFileEntry &e = layout.files.at(0);
  FvSectionRef ref;
  ASSERT_EQ(FindSection(&vol[e.dataOffset], e.dataSize, EFI_SECTION_PE32, 0, ref), EFI_SUCCESS);
  // Even for a nested section, `ref.offset` counts from the start of the file's data and not from
  // the enclosing section.
  EXPECT_EQ(std::memcmp(&vol[e.dataOffset + ref.offset + ref.headerSize], Bytes(40, 5).data(), 40), 0);
  // Raw instances in stream order: the one inside the GUID-defined section comes first.
  ASSERT_EQ(FindSection(&vol[e.dataOffset], e.dataSize, EFI_SECTION_RAW, 0, ref), EFI_SUCCESS);
  EXPECT_EQ(ref.size - ref.headerSize, 9u);
  ASSERT_EQ(FindSection(&vol[e.dataOffset], e.dataSize, EFI_SECTION_RAW, 1, ref), EFI_SUCCESS);
  EXPECT_EQ(ref.size - ref.headerSize, 4u);
  // EFI_SECTION_ALL matches every section, depth first: an encapsulation, then its contents.
  const EFI_SECTION_TYPE order[] = {EFI_SECTION_DXE_DEPEX, EFI_SECTION_COMPRESSION, EFI_SECTION_PE32,
                                    EFI_SECTION_GUID_DEFINED, EFI_SECTION_RAW, EFI_SECTION_RAW};
  for (size_t i = 0; i < std::size(order); i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(FindSection(&vol[e.dataOffset], e.dataSize, EFI_SECTION_ALL, i, ref), EFI_SUCCESS);
    EXPECT_EQ(ref.type, order[i]);
  }
  // One instance past the last section is an ordinary miss, not a damaged stream.
  EXPECT_EQ(FindSection(&vol[e.dataOffset], e.dataSize, EFI_SECTION_ALL, std::size(order), ref), EFI_NOT_FOUND);
  // A GUID-defined section whose contents need processing is not looked into.
  FvFile g = f;
  g.sections = {FvSection::GuidDefined(kSubtype, {FvSection::Pe32(Bytes(8, 1))})};
  // Without this attribute the search goes into GUID-defined sections, as the nested raw section
  // above showed; with it the PE32 section inside must stay hidden.
  g.sections[0].guidedAttributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  fv.files = {g};
  const auto vol2 = BuildFirmwareVolume(fv);
  // `layout` is filled anew, so the offsets below are read from `layout.files[0]` again and not
  // through `e`, which refers into the previous file list.
  ASSERT_EQ(ParseFirmwareVolume(vol2.data(), vol2.size(), layout), EFI_SUCCESS);
  EXPECT_EQ(FindSection(&vol2[layout.files[0].dataOffset], layout.files[0].dataSize, EFI_SECTION_PE32, 0, ref),
            EFI_NOT_FOUND);
}

TEST(StorageFvImage, MalformedSectionStreams) {
  struct Case {
    const char *what;
    std::vector<uint8_t> stream;
  };
  // A section starts with a 3-byte little-endian size and a type byte. Size 0 would keep a walk on
  // the same spot forever, 0x40 claims 64 bytes of a 4-byte stream, and FF FF FF announces a
  // 32-bit size that is not there. The last stream is a complete 28-byte section whose data offset
  // is 0xFF.
  const Case cases[] = {
      {"zero-size section", {0x00, 0x00, 0x00, EFI_SECTION_RAW, 0, 0, 0, 0}},
      {"size past the stream", {0x40, 0x00, 0x00, EFI_SECTION_RAW}},
      {"extended size missing", {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW}},
      {"GUID-defined data offset past the section",
       {28, 0, 0, EFI_SECTION_GUID_DEFINED, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFF, 0, 0, 0, 0,
        0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FvSectionRef ref;
    // None of the streams holds a PE32 section, so the search must tell damage apart from a plain
    // miss and not answer EFI_NOT_FOUND.
    EXPECT_EQ(FindSection(c.stream.data(), c.stream.size(), EFI_SECTION_PE32, 0, ref), EFI_VOLUME_CORRUPTED);
  }
}

TEST(StorageFvImage, FileStatesAndDuplicates) {
  FvDescription fv;
  FvFile gone;
  gone.name = kFileA;
  gone.type = EFI_FV_FILETYPE_RAW;
  gone.raw = {1, 2, 3};
  gone.deleted = true;
  // The live copy shares its name and type with the deleted one but has 4 bytes instead of 3, so
  // the size shows which of them the parser kept.
  FvFile live = gone;
  live.deleted = false;
  live.raw = {4, 5, 6, 7};
  fv.files = {gone, live};
  auto vol = BuildFirmwareVolume(fv);
  FvLayout layout;
  ASSERT_EQ(ParseFirmwareVolume(vol.data(), vol.size(), layout), EFI_SUCCESS);
  ASSERT_EQ(layout.files.size(), 1u);
  EXPECT_EQ(layout.files[0].dataSize, 4u);

  // A copy marked for update gives way to the valid copy of the same name.
  FvDescription two;
  two.files = {live, live};
  // One byte instead of four identifies the second copy once the first has been marked.
  two.files[1].raw = {9};
  vol = BuildFirmwareVolume(two);
  ASSERT_EQ(ParseFirmwareVolume(vol.data(), vol.size(), layout), EFI_SUCCESS);
  const size_t first = layout.files[0].headerOffset;
  // As State is stored inverted, clearing the bit is what sets the mark. The header checksum does
  // not cover State, so the file header remains valid.
  vol[first + offsetof(EFI_FFS_FILE_HEADER, State)] &= static_cast<uint8_t>(~EFI_FILE_MARKED_FOR_UPDATE);
  ASSERT_EQ(ParseFirmwareVolume(vol.data(), vol.size(), layout), EFI_SUCCESS);
  ASSERT_EQ(layout.files.size(), 1u);
  EXPECT_EQ(layout.files[0].dataSize, 1u);
}

TEST(StorageFvImage, DataAlignmentAndLargeFiles) {
  FvDescription fv;
  FvFile f;
  f.name = kFileA;
  f.type = EFI_FV_FILETYPE_RAW;
  // The index sits in bits 3 to 5 of the attributes: 0x28 >> 3 is 5.
  f.attributes = 0x28;  // data alignment index 5: 4 KiB
  f.raw = Bytes(64, 1);
  fv.files = {f};
  auto vol = BuildFirmwareVolume(fv);
  FvLayout layout;
  ASSERT_EQ(ParseFirmwareVolume(vol.data(), vol.size(), layout), EFI_SUCCESS);
  ASSERT_EQ(layout.files.size(), 1u);
  // The data, not the file header, has to land on the boundary. With a 24-byte header and data at
  // 4096, the header starts at 4072, so the builder must fill the space before it.
  EXPECT_EQ(layout.files[0].dataOffset % 4096, 0u);
  EXPECT_EQ(FfsAlignmentLog2(0x28), 12u);
  // The extra attribute bit switches the same index 5 to the table of larger alignments, giving
  // 2^22 bytes, or 4 MiB, instead of 2^12.
  EXPECT_EQ(FfsAlignmentLog2(0x28 | FFS_ATTRIB_DATA_ALIGNMENT_2), 22u);

  // A file past 16 MiB needs the large header, which only FFS3 volumes have.
  f.attributes = 0;
  // The normal header has a 24-bit size field that ends one byte short of 16 MiB, so this much
  // data cannot be expressed in it. The description does not ask for FFS3; the builder has to
  // choose that file system itself.
  f.raw.assign(MAX_FFS_SIZE, 0x5A);
  fv.files = {f};
  vol = BuildFirmwareVolume(fv);
  ASSERT_EQ(ParseFirmwareVolume(vol.data(), vol.size(), layout), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(layout.fileSystem, gEfiFirmwareFileSystem3Guid));
  ASSERT_EQ(layout.files.size(), 1u);
  EXPECT_EQ(layout.files[0].dataSize, size_t{MAX_FFS_SIZE});
  EXPECT_EQ(layout.files[0].dataOffset - layout.files[0].headerOffset, sizeof(EFI_FFS_FILE_HEADER2));
}

TEST(StorageFvImage, DamagedVolumesAreRefused) {
  const std::vector<uint8_t> good = BuildFirmwareVolume(SampleVolume());
  FvLayout layout;
  ASSERT_EQ(ParseFirmwareVolume(good.data(), good.size(), layout), EFI_SUCCESS);
  // Offsets are taken from the intact volume and stay valid for the copies, since each case
  // changes a byte in place and moves nothing.
  const size_t fileA = layout.files[0].headerOffset;
  const size_t fileB = layout.files[1].headerOffset;
  const size_t fileBData = layout.files[1].dataOffset;
  struct Case {
    const char *what;
    size_t offset;
    uint8_t xorMask;
    EFI_STATUS status;
  };
  // Each case flips bits in one byte. Mask 0x10 in the fourth byte of FvLength changes the length
  // by 256 MiB, and 0x40 in the top byte of a file's 24-bit size changes it by 4 MiB.
  const Case cases[] = {
      {"signature", offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 0x01, EFI_VOLUME_CORRUPTED},
      {"header checksum", offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), 0x01, EFI_VOLUME_CORRUPTED},
      {"volume length beyond the image", offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) + 3, 0x10,
       EFI_VOLUME_CORRUPTED},
      {"file header checksum", fileA + offsetof(EFI_FFS_FILE_HEADER, Type), 0x02, EFI_VOLUME_CORRUPTED},
      {"file size past the volume", fileA + offsetof(EFI_FFS_FILE_HEADER, Size) + 2, 0x40, EFI_VOLUME_CORRUPTED},
      {"file system GUID", offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), 0x01, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    bad[c.offset] ^= c.xorMask;
    // The GUID lies within the checksummed header. Unless the checksum is repaired, the parser
    // would refuse the volume as corrupted and the unknown file system would never be the reason.
    if (c.status == EFI_UNSUPPORTED) FixHeaderChecksum(bad);
    std::string why;
    EXPECT_EQ(ParseFirmwareVolume(bad.data(), bad.size(), layout, &why), c.status) << why;
  }
  // A file whose data checksum is wrong is left out; the others stay.
  std::vector<uint8_t> bad = good;
  // This is the first data byte of the file that has FFS_ATTRIB_CHECKSUM set. Its header is
  // untouched, so only the data checksum can reveal the change.
  bad[fileBData] ^= 0xFF;
  ASSERT_EQ(ParseFirmwareVolume(bad.data(), bad.size(), layout), EFI_SUCCESS);
  ASSERT_EQ(layout.files.size(), 2u);
  EXPECT_NE(layout.files[0].headerOffset, fileB);
  EXPECT_NE(layout.files[1].headerOffset, fileB);
  // Truncated images.
  EXPECT_EQ(ParseFirmwareVolume(good.data(), 40, layout), EFI_VOLUME_CORRUPTED);
  // A single missing byte is enough, because the length in the header then exceeds the size that
  // was passed in. The 40 bytes used above do not even hold the 72-byte header.
  EXPECT_EQ(ParseFirmwareVolume(good.data(), good.size() - 1, layout), EFI_VOLUME_CORRUPTED);
}

}  // namespace
}  // namespace emu

// The PE32+ loader: refusal of malformed files (table-driven), mapping, relocation, the HII
// resource, the entry call, and the shipped firmware images.
#include "emulator/host/pe_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "support/pe_image_builder.h"

namespace {

using testpe::BuiltImage;
using testpe::Put16;
using testpe::Put32;

// Ties a mapping to a scope: the constructor loads, the destructor unloads, so a test that leaves
// early through an ASSERT still releases its image. `img` must stay declared before `status`,
// because members are initialised in declaration order and the initialiser of `status` fills
// `img`. The destructor also runs after a refused load, so Unload has to accept an image that
// holds nothing.
struct Loaded {
  emu::pe::LoadedPe img;
  EFI_STATUS status;
  explicit Loaded(const std::vector<uint8_t> &bytes) : status(emu::pe::Load(bytes.data(), bytes.size(), img)) {}
  ~Loaded() { emu::pe::Unload(img); }
};

// One way to damage a valid image, with the status the loader must answer. `corrupt` edits the
// built bytes in place. `name` becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores.
struct MalformedCase {
  const char *name;
  std::function<void(BuiltImage &)> corrupt;
  EFI_STATUS expected;
};

// An image with code, data, relocations and a resource: every structure a corruption can hit.
BuiltImage FullImage() {
  testpe::ImageSpec def;
  // mov rax, rdx; ret: the entry returns its second argument.
  def.sections.push_back({".text", {0x48, 0x89, 0xd0, 0xc3}, 0, testpe::kText});
  def.sections.push_back({".data", std::vector<uint8_t>(0x20, 0), 0, testpe::kData});
  // Reads as section, offset, target section, target offset: .data+0 points to .data+0x10, and the
  // next one makes .data+8 point to the start of .text. The relocation type test depends on the
  // .data+0 address having the first relocation slot.
  def.absolutes.push_back({1, 0, 1, 0x10});
  def.absolutes.push_back({1, 8, 0, 0});
  const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // One package of 8 bytes: a 24-bit length of 8, the type byte 4, then four bytes of content.
  def.hiiPackageList = testpe::HiiPackageList(guid, {{8, 0, 0, 4, 'x', 'y', 'z', 0}});
  return Build(def);
}

// Changes the bytes only. The offsets in `layout` still describe the full image, so they can serve
// as cutting points.
void Truncate(BuiltImage &b, size_t size) { b.bytes.resize(size); }

// Damaged files give EFI_LOAD_ERROR, well-formed ones of a kind the loader does not run give
// EFI_UNSUPPORTED, and an image size too big to map gives EFI_OUT_OF_RESOURCES. Several values are
// chosen to wrap in 32-bit arithmetic: a header offset of 0xfffffffe plus a 4-byte signature gives
// 2, and 0x20000001 directories of 8 bytes give 8, so a bounds check done in 32 bits would let
// them through.
const MalformedCase kMalformed[] = {
    {"EmptyFile", [](BuiltImage &b) { Truncate(b, 0); }, EFI_LOAD_ERROR},
    {"TruncatedDosHeader", [](BuiltImage &b) { Truncate(b, 0x30); }, EFI_LOAD_ERROR},
    {"NoMzSignature", [](BuiltImage &b) { b.bytes[0] = 'X'; }, EFI_LOAD_ERROR},
    {"LfanewPastEnd", [](BuiltImage &b) { Put32(b.bytes, 0x3c, static_cast<uint32_t>(b.bytes.size()) - 2); }, EFI_LOAD_ERROR},
    {"LfanewOverflow", [](BuiltImage &b) { Put32(b.bytes, 0x3c, 0xfffffffe); }, EFI_LOAD_ERROR},
    {"NoPeSignature", [](BuiltImage &b) { b.bytes[0x41] = 'X'; }, EFI_LOAD_ERROR},
    {"TruncatedCoffHeader", [](BuiltImage &b) { Truncate(b, b.layout.coffHeader + 10); }, EFI_LOAD_ERROR},
    {"TruncatedOptionalHeader", [](BuiltImage &b) { Truncate(b, b.layout.optionalHeader + 60); }, EFI_LOAD_ERROR},
    {"TruncatedSectionTable", [](BuiltImage &b) { Truncate(b, b.layout.sectionTable + 50); }, EFI_LOAD_ERROR},
    {"OptionalHeaderTooSmall", [](BuiltImage &b) { Put16(b.bytes, b.layout.coffHeader + 16, 100); }, EFI_LOAD_ERROR},
    {"UnknownOptionalMagic", [](BuiltImage &b) { Put16(b.bytes, b.layout.optionalHeader, 0x107); }, EFI_LOAD_ERROR},
    {"DataDirectoryCountOverflows", [](BuiltImage &b) { Put32(b.bytes, b.layout.numberOfRvaAndSizes, 0x20000001); },
     EFI_LOAD_ERROR},
    {"TooManySections", [](BuiltImage &b) { Put16(b.bytes, b.layout.coffHeader + 2, 0xffff); }, EFI_LOAD_ERROR},
    {"SectionTablePastHeaders", [](BuiltImage &b) { Put16(b.bytes, b.layout.coffHeader + 2, 60); }, EFI_LOAD_ERROR},
    {"SectionDataPastEnd",
     [](BuiltImage &b) {
       // Starts the section's data four bytes before the end of the file, so its offset is valid
       // but its extent is not.
       Put32(b.bytes, b.layout.SectionField(1, testpe::kSecPointerToRawData), static_cast<uint32_t>(b.bytes.size()) - 4);
     },
     EFI_LOAD_ERROR},
    {"SectionDataOffsetOverflows",
     [](BuiltImage &b) { Put32(b.bytes, b.layout.SectionField(0, testpe::kSecPointerToRawData), 0xfffffff0); },
     EFI_LOAD_ERROR},
    {"FileCutInsideSectionData", [](BuiltImage &b) { Truncate(b, b.layout.rsrcFileOffset + 8); }, EFI_LOAD_ERROR},
    {"VirtualSizePastImage",
     [](BuiltImage &b) { Put32(b.bytes, b.layout.SectionField(1, testpe::kSecVirtualSize), 0xfffffff0); }, EFI_LOAD_ERROR},
    {"VirtualAddressOverflows",
     [](BuiltImage &b) { Put32(b.bytes, b.layout.SectionField(2, testpe::kSecVirtualAddress), 0xfffff000); },
     EFI_LOAD_ERROR},
    {"SectionsOverlap",
     [](BuiltImage &b) {
       // Gives .data the address of .text, so both sections claim the same memory.
       Put32(b.bytes, b.layout.SectionField(1, testpe::kSecVirtualAddress), b.sectionRva[0]);
     },
     EFI_LOAD_ERROR},
    {"SizeOfImageBeyondTheMemory", [](BuiltImage &b) { Put32(b.bytes, b.layout.sizeOfImage, 0xffffffff); },
     EFI_OUT_OF_RESOURCES},
    {"SizeOfImageZero", [](BuiltImage &b) { Put32(b.bytes, b.layout.sizeOfImage, 0); }, EFI_LOAD_ERROR},
    {"SizeOfHeadersPastFile", [](BuiltImage &b) { Put32(b.bytes, b.layout.sizeOfHeaders, 0x7ffffff0); }, EFI_LOAD_ERROR},
    {"SectionAlignmentNotPowerOfTwo", [](BuiltImage &b) { Put32(b.bytes, b.layout.sectionAlignment, 0x1800); },
     EFI_LOAD_ERROR},
    {"FileAlignmentZero", [](BuiltImage &b) { Put32(b.bytes, b.layout.fileAlignment, 0); }, EFI_LOAD_ERROR},
    {"EntryOutsideCode", [](BuiltImage &b) { Put32(b.bytes, b.layout.entryPoint, b.sectionRva[1]); }, EFI_LOAD_ERROR},
    {"EntryPastImage", [](BuiltImage &b) { Put32(b.bytes, b.layout.entryPoint, 0xfffffff0); }, EFI_LOAD_ERROR},
    {"RelocationDirectoryPastImage",
     [](BuiltImage &b) { Put32(b.bytes, b.layout.dataDirectories + 8 * 5 + 4, 0xfffffff0); }, EFI_LOAD_ERROR},
    {"RelocationBlockPastDirectory", [](BuiltImage &b) { Put32(b.bytes, b.layout.relocFileOffset + 4, 0x400); },
     EFI_LOAD_ERROR},
    {"RelocationBlockSizeZero", [](BuiltImage &b) { Put32(b.bytes, b.layout.relocFileOffset + 4, 0); }, EFI_LOAD_ERROR},
    {"RelocationTargetPastImage", [](BuiltImage &b) { Put32(b.bytes, b.layout.relocFileOffset, 0xfffff000); },
     EFI_LOAD_ERROR},
    {"RelocationTypeOfAnotherProcessor",
     [](BuiltImage &b) { Put16(b.bytes, b.layout.relocFileOffset + 8, static_cast<uint16_t>((5u << 12) | 0)); },
     EFI_LOAD_ERROR},
    {"HighAdjRelocationWithoutItsLowHalf",
     [](BuiltImage &b) {
       // The block's last slot becomes a HIGHADJ, whose low half would lie past the block.
       uint32_t blockSize = 0;
       // The block's size is the second dword of its header. Reading it from the file finds the
       // last slot whatever padding the builder added.
       std::memcpy(&blockSize, &b.bytes[b.layout.relocFileOffset + 4], 4);
       // A slot holds the type in its top four bits and the page offset in the lower twelve, so
       // this is type 4 at offset 0.
       Put16(b.bytes, b.layout.relocFileOffset + blockSize - 2, static_cast<uint16_t>(4u << 12));
     },
     EFI_LOAD_ERROR},
    {"MachineI386", [](BuiltImage &b) { Put16(b.bytes, b.layout.coffHeader, 0x014c); }, EFI_UNSUPPORTED},
    {"MachineArm64", [](BuiltImage &b) { Put16(b.bytes, b.layout.coffHeader, 0xaa64); }, EFI_UNSUPPORTED},
    {"SubsystemWindowsGui", [](BuiltImage &b) { Put16(b.bytes, b.layout.subsystem, 2); }, EFI_UNSUPPORTED},
    {"TerseImage", [](BuiltImage &b) { b.bytes[0] = 'V'; b.bytes[1] = 'Z'; }, EFI_UNSUPPORTED},
};

class MalformedImage : public ::testing::TestWithParam<MalformedCase> {};

// Loads the image once intact and once damaged, so a refusal can only come from the one corruption
// under test.
TEST_P(MalformedImage, IsRefusedWithAStatus) {
  BuiltImage b = FullImage();
  {
    // The inner scope unloads the intact image before its bytes are changed.
    Loaded ok(b.bytes);
    ASSERT_EQ(ok.status, EFI_SUCCESS) << emu::pe::LastError();
  }
  GetParam().corrupt(b);
  // A copy of exactly the file's size, so any read past the end is an out-of-bounds access.
  std::vector<uint8_t> exact(b.bytes.begin(), b.bytes.end());
  Loaded l(exact);
  EXPECT_EQ(l.status, GetParam().expected) << emu::pe::LastError();
  // A refused load must leave neither a mapping nor an entry to call, and must leave a message
  // that says why.
  EXPECT_EQ(l.img.base, nullptr);
  EXPECT_EQ(l.img.entry, nullptr);
  EXPECT_STRNE(emu::pe::LastError(), "");
}

// Names each instance after its table row instead of its index.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedImage, ::testing::ValuesIn(kMalformed),
                         [](const auto &info) { return std::string(info.param.name); });

// A complete 32-bit image is unsupported, but the same image cut short is malformed. The second
// result shows that the header's length is checked before the image is refused for its kind.
TEST(PeLoader, Pe32HeaderIsReadThenRefusedAsUnsupported) {
  testpe::ImageSpec def;
  def.pe32 = true;
  def.machine = 0x014c;
  def.sections.push_back({".text", {0xc3}, 0, testpe::kText});
  BuiltImage b = Build(def);
  {
    Loaded l(b.bytes);
    EXPECT_EQ(l.status, EFI_UNSUPPORTED);
  }
  // Ends the file 40 bytes into the optional header.
  b.bytes.resize(b.layout.optionalHeader + 40);
  Loaded cut(b.bytes);
  EXPECT_EQ(cut.status, EFI_LOAD_ERROR);
}

TEST(PeLoader, MapsSectionsAppliesDir64RelocationsAndCallsTheEntryWithTheMicrosoftConvention) {
  BuiltImage b = testpe::MinimalDriver();
  Loaded l(b.bytes);
  ASSERT_EQ(l.status, EFI_SUCCESS) << emu::pe::LastError();
  const emu::pe::LoadedPe &img = l.img;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(img.base) % 4096, 0u);
  // If the image landed at its preferred base the delta would be zero, and the pointer check below
  // would pass even with no relocation applied.
  EXPECT_NE(reinterpret_cast<uint64_t>(img.base), img.preferredBase);
  EXPECT_EQ(img.machine, emu::pe::kMachineX64);
  ASSERT_EQ(img.sections.size(), 3u);
  EXPECT_EQ(img.sections[0].name, ".text");
  EXPECT_EQ(img.sections[2].name, ".reloc");
  EXPECT_EQ(img.relocationsApplied, 1u);
  uint64_t pointer;
  std::memcpy(&pointer, img.base + b.sectionRva[1], 8);
  // The first eight bytes of .data hold the address of .data+8, which must now be relative to the
  // real base.
  EXPECT_EQ(pointer, reinterpret_cast<uint64_t>(img.base) + b.sectionRva[1] + 8);
  // Headers are in the mapping as in the file.
  EXPECT_EQ(std::memcmp(img.base, b.bytes.data(), 0x100), 0);
  // The entry returns its second argument: RDX under the Microsoft convention. `entry` is the
  // thunk beside the image; it reaches the image's own entry point.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(img.imageEntry), img.base + b.sectionRva[0]);
  EFI_SYSTEM_TABLE table{};
  // The handle is an arbitrary value different from the table's address, so an entry called with
  // its arguments swapped or in other registers would not return &table.
  EXPECT_EQ(img.entry(reinterpret_cast<EFI_HANDLE>(0x1000), &table), reinterpret_cast<EFI_STATUS>(&table));
  EXPECT_EQ(emu::pe::CallEntry(img, nullptr, &table), reinterpret_cast<EFI_STATUS>(&table));
}

// The generic relocation types apply to an x64 image as to any other: each fixes up the first
// absolute address of FullImage (data offset 0) in its own width.
TEST(PeLoader, GenericRelocationTypesAreApplied) {
  struct Case {
    const char *name;
    uint16_t type;
    // The 8 bytes at the target after loading, from the file's bytes and the load delta.
    std::function<uint64_t(uint64_t fileValue, uint64_t nextSlot, uint64_t delta)> expected;
  };
  // Each formula keeps the bits its type does not touch. LOW and HIGH change only the low 16 bits
  // of the target, HIGHLOW the low 32, and HIGH adds the upper half of the delta without a carry
  // from the lower half.
  const Case cases[] = {
      {"DIR64", 10, [](uint64_t v, uint64_t, uint64_t d) { return v + d; }},
      {"HIGHLOW", 3,
       [](uint64_t v, uint64_t, uint64_t d) { return (v & ~0xffffffffull) | uint32_t(uint32_t(v) + uint32_t(d)); }},
      {"LOW", 2, [](uint64_t v, uint64_t, uint64_t d) { return (v & ~0xffffull) | uint16_t(uint16_t(v) + uint16_t(d)); }},
      {"HIGH", 1,
       [](uint64_t v, uint64_t, uint64_t d) { return (v & ~0xffffull) | uint16_t(uint16_t(v) + uint16_t(d >> 16)); }},
      {"HIGHADJ", 4,
       [](uint64_t v, uint64_t next, uint64_t d) {
         // The target holds the high half of an address and the next slot its signed low half.
         // With 0x0001 and 0x9000 the address is 0x10000 - 0x7000 = 0x9000. A delta of 0x1000 plus
         // the rounding 0x8000 gives 0x12000, so the new high half is 1.
         uint32_t full = (uint32_t(uint16_t(v)) << 16) + uint32_t(int32_t(int16_t(next)));
         full += uint32_t(d) + 0x8000u;
         return (v & ~0xffffull) | uint16_t(full >> 16);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BuiltImage b = FullImage();
    // The first slot follows the block's 8-byte header.
    const size_t slot = b.layout.relocFileOffset + 8;
    uint16_t entry = 0, next = 0;
    std::memcpy(&entry, &b.bytes[slot], 2);
    std::memcpy(&next, &b.bytes[slot + 2], 2);
    // Guards the assumptions about FullImage: if its first relocation changed, the rewritten slot
    // would no longer match the address checked below.
    ASSERT_EQ(entry >> 12, 10) << "FullImage's first relocation is a DIR64";
    ASSERT_EQ(entry & 0xfff, 0) << "at data offset 0";
    // Replaces the type and keeps the offset, so every case fixes up the same address.
    Put16(b.bytes, slot, static_cast<uint16_t>((c.type << 12) | (entry & 0xfff)));
    uint32_t raw = 0;
    std::memcpy(&raw, &b.bytes[b.layout.SectionField(1, testpe::kSecPointerToRawData)], 4);
    uint64_t fileValue = 0;
    // Takes the unrelocated value from the file, since the mapped copy is already changed once
    // Load returns.
    std::memcpy(&fileValue, &b.bytes[raw], 8);
    Loaded l(b.bytes);
    ASSERT_EQ(l.status, EFI_SUCCESS) << emu::pe::LastError();
    // Unsigned on purpose: a base below the preferred one wraps, and adding the wrapped delta
    // still gives the right address.
    const uint64_t delta = reinterpret_cast<uint64_t>(l.img.base) - l.img.preferredBase;
    uint64_t value = 0;
    std::memcpy(&value, l.img.base + b.sectionRva[1], 8);
    EXPECT_EQ(value, c.expected(fileValue, next, delta));
    // HIGHADJ takes the next slot as its low half, so the second fixup is not made.
    EXPECT_EQ(l.img.relocationsApplied, c.type == 4 ? 1u : 2u);
  }
}

// An operating system image is far larger than a driver: a 100 MiB .bss still maps.
TEST(PeLoader, LargeImageLoads) {
  testpe::ImageSpec def;
  def.sections.push_back({".text", {0xc3}, 0, testpe::kText});
  // The section has a virtual size but no bytes, so the file itself stays small.
  def.sections.push_back({".bss", {}, 100u << 20, testpe::kData});
  Loaded l(Build(def).bytes);
  ASSERT_EQ(l.status, EFI_SUCCESS) << emu::pe::LastError();
  // Strictly greater, because the headers and .text need room besides the .bss.
  EXPECT_GT(l.img.imageSize, 100u << 20);
}

// Images made by objcopy (an OS loader stub, say) put small sections at an RVA that is a multiple
// of the file alignment only; a DXE core loads them, and so does the emulator, with each
// section's bytes at its own RVA.
TEST(PeLoader, SectionsOffTheSectionAlignmentAreLoadedAtTheirRva) {
  // The shifts go from a coarse offset down to a single byte, which leaves the section with no
  // alignment at all.
  for (uint32_t shift : {0x200u, 0x8u, 0x1u}) {
    SCOPED_TRACE(shift);
    testpe::ImageSpec def;
    def.sections.push_back({".text", {0x48, 0x89, 0xd0, 0xc3}, 0, testpe::kText});
    def.sections.push_back({".data", std::vector<uint8_t>(0x20, 0), 0, testpe::kData});
    def.absolutes.push_back({1, 8, 0, 0});
    const std::vector<uint8_t> sbat = {'s', 'b', 'a', 't', ',', '1', '\n'};
    def.sections.push_back({".sbat", sbat, 0, testpe::kRdata});
    BuiltImage b = Build(def);
    const uint32_t rva = b.sectionRva[2] + shift;
    // Moves only the address in the section header; the section's bytes stay where they are in the
    // file, so the loader must copy them to the new RVA.
    Put32(b.bytes, b.layout.SectionField(2, testpe::kSecVirtualAddress), rva);
    Loaded l(b.bytes);
    ASSERT_EQ(l.status, EFI_SUCCESS) << emu::pe::LastError();
    // Compares at the shifted RVA, so a loader that rounded the address down to a page would fail
    // here.
    EXPECT_EQ(std::vector<uint8_t>(l.img.base + rva, l.img.base + rva + sbat.size()), sbat);
    // The relocated pointer of .data still points at the code.
    uint64_t pointer = 0;
    std::memcpy(&pointer, l.img.base + b.sectionRva[1] + 8, sizeof pointer);
    EXPECT_EQ(pointer, reinterpret_cast<uint64_t>(l.img.base + b.sectionRva[0]));
  }
}

TEST(PeLoader, BaseHonoursALargeSectionAlignment) {
  // Both alignments are larger than a 4096-byte page, so a base that is merely page-aligned is not
  // enough.
  for (uint32_t alignment : {0x10000u, 0x200000u}) {
    SCOPED_TRACE(alignment);
    testpe::ImageSpec def;
    def.sectionAlignment = alignment;
    def.fileAlignment = 0x200;
    def.sections.push_back({".text", {0xc3}, 0, testpe::kText});
    def.sections.push_back({".bss", {}, 0x3000, testpe::kData});
    BuiltImage b = Build(def);
    Loaded l(b.bytes);
    ASSERT_EQ(l.status, EFI_SUCCESS) << emu::pe::LastError();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.img.base) % alignment, 0u);
    // Uninitialised data is zero and writable.
    uint8_t *bss = l.img.base + b.sectionRva[1];
    // 0x2fff is the last byte of the 0x3000-byte section; the write after it would fault if the
    // page were read-only or not mapped.
    EXPECT_EQ(bss[0x2fff], 0);
    bss[0x2fff] = 1;
  }
}

TEST(PeLoader, SubsystemGivesTheImageMemoryTypes) {
  struct Row {
    uint16_t subsystem;
    EFI_MEMORY_TYPE code, data;
  };
  // Subsystems 10, 11 and 12 are the EFI application, boot service driver and runtime driver.
  const Row rows[] = {{10, EfiLoaderCode, EfiLoaderData},
                      {11, EfiBootServicesCode, EfiBootServicesData},
                      {12, EfiRuntimeServicesCode, EfiRuntimeServicesData}};
  for (const Row &r : rows) {
    Loaded l(testpe::MinimalDriver(r.subsystem).bytes);
    ASSERT_EQ(l.status, EFI_SUCCESS);
    EFI_MEMORY_TYPE code{}, data{};
    ASSERT_TRUE(emu::pe::MemoryTypesForSubsystem(l.img.subsystem, code, data));
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(data, r.data);
  }
  EFI_MEMORY_TYPE code{}, data{};
  // Subsystem 3 is a Windows console program, which has no EFI memory types, so the lookup reports
  // failure.
  EXPECT_FALSE(emu::pe::MemoryTypesForSubsystem(3, code, data));
}

TEST(PeLoader, HiiResourceIsTakenFromTheResourceSection) {
  BuiltImage b = FullImage();
  Loaded l(b.bytes);
  ASSERT_EQ(l.status, EFI_SUCCESS) << emu::pe::LastError();
  const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Must be built from the same GUID and package as in FullImage; change both together.
  const std::vector<uint8_t> want = testpe::HiiPackageList(guid, {{8, 0, 0, 4, 'x', 'y', 'z', 0}});
  // The loader gives the list twice: as bytes of its own in `hiiPackageList`, and as a pointer to
  // the resource inside the mapping, which the range checks below confirm.
  EXPECT_EQ(l.img.hiiPackageList, want);
  const uint8_t *inImage = static_cast<const uint8_t *>(l.img.hiiPackageListInImage);
  ASSERT_NE(inImage, nullptr);
  EXPECT_GE(inImage, l.img.base);
  EXPECT_LT(inImage, l.img.base + l.img.imageSize);
  EXPECT_EQ(std::memcmp(inImage, want.data(), want.size()), 0);
}

// A damaged resource directory costs the image its package list, not its load.
TEST(PeLoader, MalformedResourcesLeaveNoPackageList) {
  struct Row {
    const char *name;
    size_t offset;  // from the start of .rsrc
    uint32_t value;
    size_t offset2 = 0;  // a second change when nonzero
    uint32_t value2 = 0;
  };
  // The offsets follow the builder's layout of .rsrc: three directory levels at 0, 24 and 48, each
  // a 16-byte header and one 8-byte entry, then the data entry at 72 (RVA, then size), the name
  // string at 88 and the package list at 96 with its length 16 bytes in. The top bit of an entry's
  // field marks a name string or a subdirectory. The last row needs two changes: a count of 0xffff
  // named entries, and a name that now starts with X, so the search cannot stop at a match.
  const Row rows[] = {
      {"type name offset past the directory", 16, 0x8000fff0},
      {"type entry is not a subdirectory", 20, 24},
      {"name directory offset past the directory", 24 + 20, 0x8000fff0},
      {"language entry is a subdirectory", 48 + 20, 0x80000048},
      {"data RVA past the image", 72, 0xfffffff0},
      {"data size past the image", 76, 0x7fffffff},
      {"package list length larger than the resource", 96 + 16, 0x1000},
      {"named entries counted past the directory, none named HII", 12, 0xffff, 88, 0x00580003},
  };
  for (const Row &r : rows) {
    BuiltImage b = FullImage();
    Put32(b.bytes, b.layout.rsrcFileOffset + r.offset, r.value);
    // Zero means no second change, so a row cannot use offset 0 for it.
    if (r.offset2) Put32(b.bytes, b.layout.rsrcFileOffset + r.offset2, r.value2);
    Loaded l(b.bytes);
    // The load must still succeed: both forms of the package list are empty, but the image can
    // run.
    ASSERT_EQ(l.status, EFI_SUCCESS) << r.name << ": " << emu::pe::LastError();
    EXPECT_TRUE(l.img.hiiPackageList.empty()) << r.name;
    EXPECT_EQ(l.img.hiiPackageListInImage, nullptr) << r.name;
  }
}

TEST(PeLoader, InspectClassifiesWithoutMapping) {
  uint16_t machine = 0, subsystem = 0;
  BuiltImage b = testpe::MinimalDriver(10);
  ASSERT_EQ(emu::pe::Inspect(b.bytes.data(), b.bytes.size(), machine, subsystem), EFI_SUCCESS);
  EXPECT_EQ(machine, emu::pe::kMachineX64);
  EXPECT_EQ(subsystem, 10);
  // Passes a size of 20, less than the 64-byte DOS header, so the file is refused before its other
  // headers are looked at.
  EXPECT_EQ(emu::pe::Inspect(b.bytes.data(), 20, machine, subsystem), EFI_LOAD_ERROR);
}

TEST(PeLoader, UnloadIsSafeOnAnEmptyImageAndClearsIt) {
  // Never loaded, which is the state Loaded's destructor meets after a refused file.
  emu::pe::LoadedPe empty;
  emu::pe::Unload(empty);
  BuiltImage b = testpe::MinimalDriver();
  emu::pe::LoadedPe img;
  ASSERT_EQ(emu::pe::Load(b.bytes.data(), b.bytes.size(), img), EFI_SUCCESS);
  // Unload must reset the fields as well as release the memory, so that no stale base or entry can
  // be used afterwards.
  emu::pe::Unload(img);
  EXPECT_EQ(img.base, nullptr);
  EXPECT_EQ(img.entry, nullptr);
  EXPECT_TRUE(img.sections.empty());
}

// Returns an empty vector when the file cannot be opened, which the caller takes to mean the image
// was not built.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The shipped images, when the firmware preset has built them.
TEST(PeLoader, ShippedFirmwareImagesLoad) {
  for (const char *name : {"BootSelectDriver.efi", "ImageVerifyDriver.efi"}) {
    const std::vector<uint8_t> bytes = ReadFile(std::string(FIRMWARE_IMAGE_DIR) + "/" + name);
    // GTEST_SKIP returns from the whole test, so a missing first image also leaves the second
    // unchecked.
    if (bytes.empty()) GTEST_SKIP() << name << " not built (firmware preset)";
    Loaded l(bytes);
    ASSERT_EQ(l.status, EFI_SUCCESS) << name << ": " << emu::pe::LastError();
    EXPECT_EQ(l.img.subsystem, emu::pe::kSubsystemEfiBootServiceDriver) << name;
    EXPECT_EQ(l.img.machine, emu::pe::kMachineX64) << name;
    EXPECT_NE(l.img.entry, nullptr) << name;
    if (std::string(name) == "BootSelectDriver.efi") {
      // The string package list, GUID {8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF}, then a string package.
      const uint8_t guid[16] = {0x82, 0x8f, 0x4b, 0x8f, 0x91, 0x9b, 0x28, 0x40,
                                0x86, 0xe6, 0xf4, 0xdb, 0x7d, 0x4c, 0x1d, 0xff};
      // 24 bytes are the 20-byte list header (GUID and length) plus the first package's 4-byte
      // header. The package type is the last byte of that header, index 23, so the size is
      // asserted before it is read.
      ASSERT_GE(l.img.hiiPackageList.size(), 24u);
      EXPECT_EQ(std::memcmp(l.img.hiiPackageList.data(), guid, 16), 0);
      EXPECT_EQ(l.img.hiiPackageList[23], 0x04) << "first package is a string package";
    } else {
      EXPECT_TRUE(l.img.hiiPackageList.empty()) << name;
    }
  }
}

}  // namespace

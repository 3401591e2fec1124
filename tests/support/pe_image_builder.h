// Builds small PE32+ images in memory for tests and fuzz seeds: chosen sections, an entry point,
// DIR64 base relocations and an optional "HII" resource. The offsets of the header fields are
// returned with the bytes, so a test can corrupt one field at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testpe {

inline constexpr uint32_t kScnCode = 0x00000020;
inline constexpr uint32_t kScnInitializedData = 0x00000040;
inline constexpr uint32_t kScnExecute = 0x20000000;
inline constexpr uint32_t kScnRead = 0x40000000;
inline constexpr uint32_t kScnWrite = 0x80000000;
inline constexpr uint32_t kText = kScnCode | kScnExecute | kScnRead;
inline constexpr uint32_t kData = kScnInitializedData | kScnRead | kScnWrite;
inline constexpr uint32_t kRdata = kScnInitializedData | kScnRead;

struct SectionSpec {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t virtualSize = 0;  // 0: the data size
  uint32_t characteristics = kData;
};

// A location inside a section that holds an absolute address: the builder writes
// preferred base + RVA(targetSection, targetOffset) there and adds a DIR64 relocation for it.
struct AbsoluteAddress {
  size_t section;
  uint32_t offset;
  size_t targetSection;
  uint32_t targetOffset;
};

struct ImageSpec {
  uint16_t machine = 0x8664;
  uint16_t subsystem = 11;
  uint64_t imageBase = 0x140000000ull;
  uint32_t sectionAlignment = 0x1000;
  uint32_t fileAlignment = 0x200;
  std::vector<SectionSpec> sections;
  size_t entrySection = 0;
  uint32_t entryOffset = 0;
  std::vector<AbsoluteAddress> absolutes;
  std::vector<uint8_t> hiiPackageList;  // placed as resource type "HII", name 1, language 0 when non-empty
  bool pe32 = false;                    // write a PE32 optional header instead (for refusal tests)
};

// File offsets of the fields a malformed-image test changes.
struct Layout {
  size_t lfanew = 0x3c;
  size_t coffHeader = 0;      // Machine
  size_t optionalHeader = 0;  // Magic
  size_t sectionTable = 0;
  size_t relocSection = 0;  // index of .reloc in the section table (SIZE_MAX when none)
  size_t relocFileOffset = 0;
  size_t rsrcSection = 0;
  size_t rsrcFileOffset = 0;
  // Optional header field offsets (absolute file offsets).
  size_t sizeOfImage = 0, sizeOfHeaders = 0, sectionAlignment = 0, fileAlignment = 0, entryPoint = 0,
         numberOfRvaAndSizes = 0, subsystem = 0, dataDirectories = 0;
  size_t SectionField(size_t index, size_t fieldOffset) const { return sectionTable + 40 * index + fieldOffset; }
};
// Offsets inside a section header.
inline constexpr size_t kSecVirtualSize = 8, kSecVirtualAddress = 12, kSecSizeOfRawData = 16, kSecPointerToRawData = 20;

struct BuiltImage {
  std::vector<uint8_t> bytes;
  Layout layout;
  // RVA of each def section, in def order.
  std::vector<uint32_t> sectionRva;
};

BuiltImage Build(const ImageSpec &def);

// An image whose entry returns its second argument (the system table pointer, RDX under the
// Microsoft convention) and whose data section holds an absolute pointer to itself.
BuiltImage MinimalDriver(uint16_t subsystem = 11);

// Little-endian patching helpers.
void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v);
void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v);
void Put64(std::vector<uint8_t> &b, size_t off, uint64_t v);
uint32_t Get32(const std::vector<uint8_t> &b, size_t off);

// An HII package list: header (GUID, length), the given packages, the end package.
std::vector<uint8_t> HiiPackageList(const uint8_t guid[16], const std::vector<std::vector<uint8_t>> &packages);

}  // namespace testpe

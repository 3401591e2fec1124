#include "emulator/description/efi_application.h"

#include <cstring>

namespace emu::desc {

namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint64_t kImageBase = 0x140000000ull;
constexpr uint32_t kPeOffset = 0x80;
constexpr uint16_t kOptionalHeaderSize = 240;  // PE32+ with 16 data directories

void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
  b[off] = (uint8_t)v;
  b[off + 1] = (uint8_t)(v >> 8);
}
void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}
void Put64(std::vector<uint8_t> &b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

struct SectionPlan {
  const char *name;
  uint32_t rva;
  uint32_t fileOffset;
  uint32_t virtualSize;
  uint32_t characteristics;
};

}  // namespace

std::vector<uint8_t> BuildEfiImage(const std::string &name, uint16_t subsystem) {
  const std::string text = name.substr(0, 255);
  // Three sections, one file-alignment unit and one page each.
  const SectionPlan sections[] = {
      {".text", 0x1000, 0x200, 0x10, 0x60000020},   // code | execute | read
      {".data", 0x2000, 0x400, (uint32_t)(8 + text.size() + 1), 0xC0000040},  // data | read | write
      {".reloc", 0x3000, 0x600, 12, 0x42000040},  // data | discardable | read
  };
  const uint32_t sizeOfHeaders = kFileAlignment;
  const uint32_t sizeOfImage = 0x4000;
  std::vector<uint8_t> b(0x800, 0);

  // DOS header: the signature and the offset of the PE header.
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, kPeOffset);

  // PE signature and COFF file header.
  size_t pe = kPeOffset;
  std::memcpy(&b[pe], "PE\0\0", 4);
  size_t coff = pe + 4;
  Put16(b, coff + 0, 0x8664);                 // Machine: x64
  Put16(b, coff + 2, 3);                      // NumberOfSections
  Put16(b, coff + 16, kOptionalHeaderSize);   // SizeOfOptionalHeader
  Put16(b, coff + 18, 0x0022);                // EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE

  // PE32+ optional header.
  size_t opt = coff + 20;
  Put16(b, opt + 0, 0x20B);                   // Magic: PE32+
  b[opt + 2] = 14;                            // linker version
  Put32(b, opt + 4, kFileAlignment);          // SizeOfCode
  Put32(b, opt + 8, 2 * kFileAlignment);      // SizeOfInitializedData
  Put32(b, opt + 16, sections[0].rva);        // AddressOfEntryPoint
  Put32(b, opt + 20, sections[0].rva);        // BaseOfCode
  Put64(b, opt + 24, kImageBase);
  Put32(b, opt + 32, kSectionAlignment);
  Put32(b, opt + 36, kFileAlignment);
  Put16(b, opt + 48, 1);                      // subsystem version 1.0
  Put32(b, opt + 56, sizeOfImage);
  Put32(b, opt + 60, sizeOfHeaders);
  Put16(b, opt + 68, subsystem);
  Put16(b, opt + 70, 0x0160);                 // HIGH_ENTROPY_VA | DYNAMIC_BASE | NX_COMPAT
  Put64(b, opt + 72, 0x100000);               // stack reserve
  Put64(b, opt + 80, 0x1000);                 // stack commit
  Put64(b, opt + 88, 0x100000);               // heap reserve
  Put64(b, opt + 96, 0x1000);                 // heap commit
  Put32(b, opt + 108, 16);                    // NumberOfRvaAndSizes
  size_t dirs = opt + 112;
  Put32(b, dirs + 8 * 5, sections[2].rva);    // base relocation table
  Put32(b, dirs + 8 * 5 + 4, sections[2].virtualSize);

  // Section table.
  size_t table = opt + kOptionalHeaderSize;
  for (size_t i = 0; i < 3; i++) {
    size_t h = table + 40 * i;
    std::memcpy(&b[h], sections[i].name, std::strlen(sections[i].name));
    Put32(b, h + 8, sections[i].virtualSize);
    Put32(b, h + 12, sections[i].rva);
    Put32(b, h + 16, kFileAlignment);  // SizeOfRawData
    Put32(b, h + 20, sections[i].fileOffset);
    Put32(b, h + 36, sections[i].characteristics);
  }

  // .text: xor eax, eax; ret (EFI_SUCCESS).
  const uint8_t code[] = {0x31, 0xC0, 0xC3};
  std::memcpy(&b[sections[0].fileOffset], code, sizeof code);

  // .data: an absolute pointer to the name (relocated), then the name.
  Put64(b, sections[1].fileOffset, kImageBase + sections[1].rva + 8);
  std::memcpy(&b[sections[1].fileOffset + 8], text.data(), text.size());

  // .reloc: one block for the .data page holding one DIR64 entry and one padding entry.
  size_t reloc = sections[2].fileOffset;
  Put32(b, reloc + 0, sections[1].rva);
  Put32(b, reloc + 4, 12);
  Put16(b, reloc + 8, (uint16_t)(10 << 12 | 0));  // IMAGE_REL_BASED_DIR64 at offset 0
  Put16(b, reloc + 10, 0);                         // IMAGE_REL_BASED_ABSOLUTE (padding)
  return b;
}

}  // namespace emu::desc

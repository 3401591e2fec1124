// PE32+ test image builder (see pe_image_builder.h).
#include "support/pe_image_builder.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace testpe {
namespace {

// Appends bytes (resize and copy: vector::insert trips a false array-bounds warning of g++ 12 -O3).
void Append(std::vector<uint8_t> &out, const uint8_t *p, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (n) std::memcpy(out.data() + at, p, n);
}

// Works for any non-zero a, not just powers of two, as long as v + a - 1 fits in 32 bits.
// RoundUp(0x201, 0x200) gives 0x400, and 0 stays 0.
uint32_t RoundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

constexpr size_t kDosSize = 0x40;
// 112 fixed bytes plus 16 data directories of 8 bytes. The PE32 header below has 96 fixed bytes,
// hence 224.
constexpr size_t kOpt64Size = 240;
constexpr size_t kOpt32Size = 224;

// Groups the addresses by 4 KiB page, one block per page in ascending order because the map is
// sorted. Each entry has type 10 (DIR64) in its top four bits and the page offset in the lower
// twelve. The single RVA 0x2000 gives page 0x2000 and entry 0xa000, padded to two entries, so the
// block is 12 bytes long.
std::vector<uint8_t> RelocationBlocks(const std::vector<uint32_t> &rvas) {
  std::map<uint32_t, std::vector<uint16_t>> pages;
  for (uint32_t rva : rvas) pages[rva & ~0xfffu].push_back(static_cast<uint16_t>((10u << 12) | (rva & 0xfff)));
  std::vector<uint8_t> out;
  for (auto &[page, entries] : pages) {
    if (entries.size() % 2) entries.push_back(0);  // ABSOLUTE padding to a 4-byte block size
    const size_t at = out.size();
    out.resize(at + 8 + 2 * entries.size());
    Put32(out, at, page);
    Put32(out, at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
    for (size_t i = 0; i < entries.size(); i++) Put16(out, at + 8 + 2 * i, entries[i]);
  }
  return out;
}

// Resource tree: root (named entry "HII") -> type directory (id 1) -> name directory
// (language 0) -> data entry -> data. `rva` is the RVA the section will have.
std::vector<uint8_t> ResourceSection(const std::vector<uint8_t> &data, uint32_t rva) {
  // Three directories of 16 bytes, each with one 8-byte entry, fill bytes 0 to 71. The 16-byte
  // data entry follows at 72 and the name string at 88, a 2-byte length plus three UTF-16 units.
  // The offsets on the next line must match these sizes.
  std::vector<uint8_t> out(16 + 8 + 16 + 8 + 16 + 8 + 16 + 8, 0);
  const size_t root = 0, typeDir = 24, nameDir = 48, dataEntry = 72, nameString = 88;
  Put16(out, root + 12, 1);  // one named entry
  // The high bit says that the rest is an offset from the section start, here to a string and
  // below to a subdirectory. Without it the field is a numeric id or leads to a data entry.
  Put32(out, root + 16, 0x80000000u | nameString);
  Put32(out, root + 20, 0x80000000u | typeDir);
  Put16(out, typeDir + 14, 1);  // one id entry: name 1
  Put32(out, typeDir + 16, 1);
  Put32(out, typeDir + 20, 0x80000000u | nameDir);
  Put16(out, nameDir + 14, 1);  // one id entry: language 0
  Put32(out, nameDir + 16, 0);
  Put32(out, nameDir + 20, dataEntry);
  Put16(out, nameString, 3);
  const char16_t hii[] = u"HII";
  for (int i = 0; i < 3; i++) Put16(out, nameString + 2 + 2 * i, hii[i]);
  // 88 + 8 is 96, already a multiple of 8, so the payload starts at offset 96.
  const size_t dataAt = RoundUp(static_cast<uint32_t>(nameString + 8), 8);
  out.resize(dataAt, 0);
  // Unlike the offsets in the tree, this field is an RVA, which is why the section's final address
  // must be known before its bytes are made.
  Put32(out, dataEntry, rva + static_cast<uint32_t>(dataAt));
  Put32(out, dataEntry + 4, static_cast<uint32_t>(data.size()));
  Append(out, data.data(), data.size());
  return out;
}

}  // namespace

// The Put and Get helpers use memcpy so that off need not be aligned. They do not grow the vector
// or check its size: the caller must make sure that the whole field lies inside it.
void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void Put64(std::vector<uint8_t> &b, size_t off, uint64_t v) { std::memcpy(b.data() + off, &v, 8); }
uint32_t Get32(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Works in two passes. Addresses come first, because the pointers, relocations and resource data
// depend on them; file offsets and headers follow once the section list is final. Generated
// sections come after those of the caller, so the indices in def stay valid.
BuiltImage Build(const ImageSpec &def) {
  BuiltImage img;
  Layout &L = img.layout;
  // A copy, since pointers are patched into the section data and generated sections are appended
  // while def stays unchanged.
  std::vector<SectionSpec> sections = def.sections;
  const size_t userSections = sections.size();

  const size_t optSize = def.pe32 ? kOpt32Size : kOpt64Size;
  L.coffHeader = kDosSize + 4;
  L.optionalHeader = L.coffHeader + 20;
  L.sectionTable = L.optionalHeader + optSize;
  // Room for the generated section headers is counted before those sections exist, because the
  // header size decides the first RVA and so every address after it.
  const size_t extra = (def.absolutes.empty() ? 0 : 1) + (def.hiiPackageList.empty() ? 0 : 1);
  // With two user sections and .reloc in a PE32+ image the table starts at 328 and ends at 448,
  // which rounds up to 0x200 with the default file alignment.
  const uint32_t sizeOfHeaders = RoundUp(static_cast<uint32_t>(L.sectionTable + 40 * (userSections + extra)), def.fileAlignment);

  // RVAs of the user sections, then of .reloc and .rsrc.
  std::vector<uint32_t> rva;
  uint32_t next = RoundUp(sizeOfHeaders, def.sectionAlignment);
  auto place = [&](const SectionSpec &s) {
    rva.push_back(next);
    const uint32_t vs = s.virtualSize ? s.virtualSize : static_cast<uint32_t>(s.data.size());
    // Counting at least one byte gives an empty section an RVA of its own instead of sharing the
    // next one's.
    next = RoundUp(next + std::max<uint32_t>(vs, 1), def.sectionAlignment);
  };
  for (const SectionSpec &s : sections) place(s);

  // Absolute addresses inside the user sections, and their relocations.
  std::vector<uint32_t> fixups;
  for (const AbsoluteAddress &a : def.absolutes) {
    // The eight bytes are overwritten in place, so the section's data must already reach offset +
    // 8, and both indices must name user sections. In MinimalDriver .data lands at RVA 0x2000, so
    // its first field becomes 0x140002008.
    Put64(sections[a.section].data, a.offset, def.imageBase + rva[a.targetSection] + a.targetOffset);
    fixups.push_back(rva[a.section] + a.offset);
  }
  // Zero is a valid section index, so SIZE_MAX marks absence.
  L.relocSection = SIZE_MAX;
  if (!fixups.empty()) {
    SectionSpec reloc{".reloc", RelocationBlocks(fixups), 0, kScnInitializedData | kScnRead | 0x02000000};
    L.relocSection = sections.size();
    sections.push_back(reloc);
    place(sections.back());
  }
  L.rsrcSection = SIZE_MAX;
  if (!def.hiiPackageList.empty()) {
    L.rsrcSection = sections.size();
    // next is the RVA that place will hand to this section; nothing may be placed between building
    // the data and that call.
    SectionSpec rsrc{".rsrc", ResourceSection(def.hiiPackageList, next), 0, kRdata};
    sections.push_back(rsrc);
    place(sections.back());
  }
  const uint32_t sizeOfImage = next;

  // File layout.
  std::vector<uint32_t> fileOffset;
  uint32_t fileNext = sizeOfHeaders;
  for (const SectionSpec &s : sections) {
    fileOffset.push_back(fileNext);
    fileNext += RoundUp(static_cast<uint32_t>(s.data.size()), def.fileAlignment);
  }
  std::vector<uint8_t> &b = img.bytes;
  // The zero fill supplies the header fields not set below and the padding between sections.
  b.assign(fileNext, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3c, kDosSize);
  Put32(b, kDosSize, 0x00004550);
  Put16(b, L.coffHeader, def.machine);
  Put16(b, L.coffHeader + 2, static_cast<uint16_t>(sections.size()));
  Put16(b, L.coffHeader + 16, static_cast<uint16_t>(optSize));
  Put16(b, L.coffHeader + 18, 0x0022);  // executable image, large address aware

  const size_t o = L.optionalHeader;
  const uint32_t entry = rva.empty() ? 0 : rva[def.entrySection] + def.entryOffset;
  // For PE32 no data directories are filled in, and the Layout offsets of the optional header
  // fields stay 0.
  if (def.pe32) {
    Put16(b, o, 0x10b);
    Put32(b, o + 16, entry);
    Put32(b, o + 28, static_cast<uint32_t>(def.imageBase));
    Put32(b, o + 32, def.sectionAlignment);
    Put32(b, o + 36, def.fileAlignment);
    Put32(b, o + 56, sizeOfImage);
    Put32(b, o + 60, sizeOfHeaders);
    Put16(b, o + 68, def.subsystem);
    Put32(b, o + 92, 16);
  } else {
    Put16(b, o, 0x20b);
    L.entryPoint = o + 16;
    Put32(b, o + 16, entry);
    Put64(b, o + 24, def.imageBase);
    L.sectionAlignment = o + 32;
    Put32(b, o + 32, def.sectionAlignment);
    L.fileAlignment = o + 36;
    Put32(b, o + 36, def.fileAlignment);
    L.sizeOfImage = o + 56;
    Put32(b, o + 56, sizeOfImage);
    L.sizeOfHeaders = o + 60;
    Put32(b, o + 60, sizeOfHeaders);
    L.subsystem = o + 68;
    Put16(b, o + 68, def.subsystem);
    Put16(b, o + 70, 0x0160);  // high entropy VA, dynamic base, NX compatible
    L.numberOfRvaAndSizes = o + 108;
    Put32(b, o + 108, 16);
    L.dataDirectories = o + 112;
    // Each directory is an RVA followed by a size. Index 2 is the resource table and index 5 the
    // base relocations.
    if (L.rsrcSection != SIZE_MAX) {
      Put32(b, o + 112 + 8 * 2, rva[L.rsrcSection]);
      Put32(b, o + 112 + 8 * 2 + 4, static_cast<uint32_t>(sections[L.rsrcSection].data.size()));
    }
    if (L.relocSection != SIZE_MAX) {
      Put32(b, o + 112 + 8 * 5, rva[L.relocSection]);
      Put32(b, o + 112 + 8 * 5 + 4, static_cast<uint32_t>(sections[L.relocSection].data.size()));
    }
  }

  for (size_t i = 0; i < sections.size(); i++) {
    const SectionSpec &s = sections[i];
    const size_t h = L.sectionTable + 40 * i;
    // Longer names are cut to eight bytes, and a name of exactly eight has no terminator.
    std::memcpy(b.data() + h, s.name.data(), std::min<size_t>(8, s.name.size()));
    Put32(b, h + kSecVirtualSize, s.virtualSize ? s.virtualSize : static_cast<uint32_t>(s.data.size()));
    Put32(b, h + kSecVirtualAddress, rva[i]);
    // The raw size is padded to the file alignment while the virtual size is not: 4 bytes of code
    // give 0x200 here and 4 above.
    Put32(b, h + kSecSizeOfRawData, RoundUp(static_cast<uint32_t>(s.data.size()), def.fileAlignment));
    Put32(b, h + kSecPointerToRawData, s.data.empty() ? 0 : fileOffset[i]);
    Put32(b, h + 36, s.characteristics);
    if (!s.data.empty()) std::memcpy(b.data() + fileOffset[i], s.data.data(), s.data.size());
  }
  if (L.relocSection != SIZE_MAX) L.relocFileOffset = fileOffset[L.relocSection];
  if (L.rsrcSection != SIZE_MAX) L.rsrcFileOffset = fileOffset[L.rsrcSection];
  // Leaves out .reloc and .rsrc, so the indices match those of def.sections.
  img.sectionRva.assign(rva.begin(), rva.begin() + static_cast<long>(userSections));
  return img;
}

// The sections .text, .data and .reloc land at RVAs 0x1000, 0x2000 and 0x3000 and at file offsets
// 0x200, 0x400 and 0x600, giving a file of 0x800 bytes and an image size of 0x4000.
BuiltImage MinimalDriver(uint16_t subsystem) {
  ImageSpec def;
  def.subsystem = subsystem;
  def.sections.push_back({".text", {0x48, 0x89, 0xd0, 0xc3}, 0, kText});  // mov rax, rdx; ret
  def.sections.push_back({".data", std::vector<uint8_t>(16, 0), 0, kData});
  def.absolutes.push_back({1, 0, 1, 8});  // .data+0 holds the address of .data+8
  return Build(def);
}

std::vector<uint8_t> HiiPackageList(const uint8_t guid[16], const std::vector<std::vector<uint8_t>> &packages) {
  std::vector<uint8_t> out(guid, guid + 16);
  // Reserves the length field, which can be written only at the end because it counts the header,
  // the packages and the end package. With no packages it is 24.
  out.resize(20);
  for (const auto &p : packages) Append(out, p.data(), p.size());
  // A package header holds the length in its low 24 bits and the type in the top byte: length 4,
  // type 0xdf.
  const uint8_t end[4] = {4, 0, 0, 0xdf};
  Append(out, end, 4);
  Put32(out, 16, static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace testpe

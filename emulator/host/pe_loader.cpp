// PE32+ image loader (see pe_loader.h).
//
// Every field read from the file goes through a bounded reader; every offset and size sum is done
// in 64-bit arithmetic before it is compared, so no combination of header values can make the
// loader read or write outside the file or the mapping.
#include "emulator/host/pe_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "emulator/host/cpu_trap.h"
#include "emulator/host/mmio_windows.h"
#include "hw/host_bus.h"
#include "uefi/pe_coff.h"

namespace emu::pe {
namespace {

thread_local const char *tLastError = "";

// Section flags of PE/COFF.
constexpr uint32_t kScnCntCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

// Base relocation types (the generic ones of PE/COFF; the others belong to other processors).
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelHigh = 1;
constexpr uint16_t kRelLow = 2;
constexpr uint16_t kRelHighLow = 3;
constexpr uint16_t kRelHighAdj = 4;
constexpr uint16_t kRelDir64 = 10;

constexpr uint16_t kMaxSections = 96;
constexpr size_t kPage = 4096;

EFI_STATUS Refuse(EFI_STATUS status, const char *why) {
  tLastError = why;
  return status;
}

// Reads a little-endian value at [off, off + sizeof(T)) of a buffer of `size` bytes.
template <typename T>
bool Read(const uint8_t *data, uint64_t size, uint64_t off, T &out) {
  if (off > size || size - off < sizeof(T)) return false;
  std::memcpy(&out, data + off, sizeof(T));
  return true;
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
uint64_t RoundUp(uint64_t v, uint64_t align) { return (v + align - 1) & ~(align - 1); }

// The parsed and checked headers of an image.
struct Headers {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t subsystem = 0;
  uint32_t entryRva = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t numberOfRvaAndSizes = 0;
  EFI_IMAGE_DATA_DIRECTORY directories[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES] = {};
  std::vector<EFI_IMAGE_SECTION_HEADER> sections;
};

EFI_IMAGE_DATA_DIRECTORY Directory(const Headers &h, uint32_t index) {
  if (index >= h.numberOfRvaAndSizes) return {0, 0};
  return h.directories[index];
}

// Checks the headers of the file; fills `h`. Everything up to and including the section table
// must lie inside the file.
EFI_STATUS ParseHeaders(const uint8_t *data, size_t size, Headers &h) {
  if (data == nullptr) return Refuse(EFI_LOAD_ERROR, "no image data");
  EFI_IMAGE_DOS_HEADER dos;
  if (!Read(data, size, 0, dos)) return Refuse(EFI_LOAD_ERROR, "file shorter than the DOS header");
  if (dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) {
    uint16_t sig = 0;
    if (Read(data, size, 0, sig) && sig == EFI_TE_IMAGE_HEADER_SIGNATURE)
      return Refuse(EFI_UNSUPPORTED, "TE image");
    return Refuse(EFI_LOAD_ERROR, "no MZ signature");
  }
  const uint64_t nt = dos.e_lfanew;
  uint32_t signature = 0;
  if (!Read(data, size, nt, signature)) return Refuse(EFI_LOAD_ERROR, "PE signature past the end of the file");
  if (signature != EFI_IMAGE_NT_SIGNATURE) return Refuse(EFI_LOAD_ERROR, "no PE signature");
  EFI_IMAGE_FILE_HEADER file;
  if (!Read(data, size, nt + 4, file)) return Refuse(EFI_LOAD_ERROR, "COFF header past the end of the file");
  h.machine = file.Machine;
  h.characteristics = file.Characteristics;

  const uint64_t opt = nt + EFI_IMAGE_OPTIONAL_HEADER_OFFSET;
  uint16_t magic = 0;
  if (file.SizeOfOptionalHeader < 2 || !Read(data, size, opt, magic))
    return Refuse(EFI_LOAD_ERROR, "optional header missing or truncated");
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    // A PE32 image is read as far as needed to tell what it is, then refused: this platform runs
    // x64 images only.
    if (file.SizeOfOptionalHeader < EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE ||
        size < opt + EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE)
      return Refuse(EFI_LOAD_ERROR, "PE32 optional header truncated");
    return Refuse(EFI_UNSUPPORTED, "PE32 image (only PE32+ x64 images run here)");
  }
  if (magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) return Refuse(EFI_LOAD_ERROR, "unknown optional header magic");
  if (file.SizeOfOptionalHeader < EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE)
    return Refuse(EFI_LOAD_ERROR, "PE32+ optional header too small");
  if (size < opt + EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE)
    return Refuse(EFI_LOAD_ERROR, "PE32+ optional header past the end of the file");
  EFI_IMAGE_OPTIONAL_HEADER64 o = {};
  std::memcpy(&o, data + opt, EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE);
  if (h.machine != kMachineX64) return Refuse(EFI_UNSUPPORTED, "machine type is not x64");

  h.entryRva = o.AddressOfEntryPoint;
  h.imageBase = o.ImageBase;
  h.sectionAlignment = o.SectionAlignment;
  h.fileAlignment = o.FileAlignment;
  h.sizeOfImage = o.SizeOfImage;
  h.sizeOfHeaders = o.SizeOfHeaders;
  h.subsystem = o.Subsystem;
  h.numberOfRvaAndSizes = o.NumberOfRvaAndSizes;

  if (h.subsystem != kSubsystemEfiApplication && h.subsystem != kSubsystemEfiBootServiceDriver &&
      h.subsystem != kSubsystemEfiRuntimeDriver)
    return Refuse(EFI_UNSUPPORTED, "subsystem is not a UEFI one");

  // Data directories: as many as the header says, bounded by the optional header and the file.
  if (h.numberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES)
    return Refuse(EFI_LOAD_ERROR, "too many data directories");
  const uint64_t dirBytes = uint64_t(h.numberOfRvaAndSizes) * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  if (EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE + dirBytes > file.SizeOfOptionalHeader)
    return Refuse(EFI_LOAD_ERROR, "data directories overrun the optional header");
  if (opt + EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE + dirBytes > size)
    return Refuse(EFI_LOAD_ERROR, "data directories past the end of the file");
  std::memcpy(h.directories, data + opt + EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE, dirBytes);

  // Layout values.
  if (!IsPowerOfTwo(h.sectionAlignment) || !IsPowerOfTwo(h.fileAlignment))
    return Refuse(EFI_LOAD_ERROR, "section or file alignment is not a power of two");
  if (h.sectionAlignment > kMaxImageSize) return Refuse(EFI_LOAD_ERROR, "section alignment larger than any image");
  if (h.fileAlignment > h.sectionAlignment) return Refuse(EFI_LOAD_ERROR, "file alignment above section alignment");
  if (h.sizeOfImage == 0) return Refuse(EFI_LOAD_ERROR, "SizeOfImage is zero");
  if (h.sizeOfImage > kMaxImageSize) return Refuse(EFI_OUT_OF_RESOURCES, "SizeOfImage above the memory for images");
  if (h.sizeOfHeaders > h.sizeOfImage || h.sizeOfHeaders > size)
    return Refuse(EFI_LOAD_ERROR, "SizeOfHeaders beyond the image or the file");

  // Section table.
  if (file.NumberOfSections > kMaxSections) return Refuse(EFI_LOAD_ERROR, "too many sections");
  const uint64_t table = opt + file.SizeOfOptionalHeader;
  const uint64_t tableBytes = uint64_t(file.NumberOfSections) * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (table + tableBytes > size) return Refuse(EFI_LOAD_ERROR, "section table past the end of the file");
  if (table + tableBytes > h.sizeOfHeaders) return Refuse(EFI_LOAD_ERROR, "section table outside SizeOfHeaders");
  h.sections.resize(file.NumberOfSections);
  if (tableBytes) std::memcpy(h.sections.data(), data + table, tableBytes);

  uint64_t previousEnd = h.sizeOfHeaders;
  for (const EFI_IMAGE_SECTION_HEADER &s : h.sections) {
    const uint64_t span = s.VirtualSize ? s.VirtualSize : s.SizeOfRawData;
    // A section need not start at a multiple of SectionAlignment: a DXE core copies each one to
    // its RVA, and images made by objcopy place small sections (.sbat, .sdmagic) at file
    // alignment only. What bounds the copy is the order and SizeOfImage, checked here.
    if (s.VirtualAddress < previousEnd) return Refuse(EFI_LOAD_ERROR, "sections overlap or are out of order");
    if (uint64_t(s.VirtualAddress) + span > h.sizeOfImage) return Refuse(EFI_LOAD_ERROR, "section extends past SizeOfImage");
    const uint64_t copy = std::min<uint64_t>(s.SizeOfRawData, span);
    if (copy && uint64_t(s.PointerToRawData) + copy > size)
      return Refuse(EFI_LOAD_ERROR, "section data past the end of the file");
    previousEnd = uint64_t(s.VirtualAddress) + span;
  }

  // The entry point must be code inside the image.
  bool entryInCode = false;
  for (const EFI_IMAGE_SECTION_HEADER &s : h.sections) {
    const uint64_t span = s.VirtualSize ? s.VirtualSize : s.SizeOfRawData;
    if (h.entryRva >= s.VirtualAddress && h.entryRva < uint64_t(s.VirtualAddress) + span &&
        (s.Characteristics & (kScnMemExecute | kScnCntCode)))
      entryInCode = true;
  }
  if (!entryInCode) return Refuse(EFI_LOAD_ERROR, "entry point not inside a code section");

  for (uint32_t d : {uint32_t(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE), uint32_t(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC)}) {
    const EFI_IMAGE_DATA_DIRECTORY dir = Directory(h, d);
    if (dir.Size != 0 && uint64_t(dir.VirtualAddress) + dir.Size > h.sizeOfImage)
      return Refuse(EFI_LOAD_ERROR, d == EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC ? "relocation directory past SizeOfImage"
                                                                             : "resource directory past SizeOfImage");
  }
  return EFI_SUCCESS;
}

// Adds `addend` to the little-endian value of type T at `at`, wrapping at T's width.
template <class T>
void AddTo(uint8_t *at, uint64_t addend) {
  T value = 0;
  std::memcpy(&value, at, sizeof value);
  value = static_cast<T>(value + addend);
  std::memcpy(at, &value, sizeof value);
}

// Bytes a generic relocation type fixes up; 0 for a type that belongs to another processor.
uint64_t FixupWidth(uint16_t type) {
  switch (type) {
    case kRelDir64: return 8;
    case kRelHighLow: return 4;
    case kRelHigh:
    case kRelLow:
    case kRelHighAdj: return 2;
    default: return 0;
  }
}

// Applies the base relocations to the mapped image. The directory and every block must lie within
// it. The generic fixups apply to any image: DIR64, HIGHLOW, HIGH, LOW and HIGHADJ (which takes
// the low half of its 32-bit value from the next slot), ABSOLUTE is padding; a type that belongs
// to another processor is refused.
EFI_STATUS Relocate(uint8_t *image, const Headers &h, uint64_t delta, uint32_t &applied) {
  const EFI_IMAGE_DATA_DIRECTORY dir = Directory(h, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  applied = 0;
  if (dir.Size == 0) {
    if (delta != 0 && (h.characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED))
      return Refuse(EFI_LOAD_ERROR, "relocations stripped and the preferred base is taken");
    return EFI_SUCCESS;
  }
  const uint8_t *blocks = image + dir.VirtualAddress;
  uint64_t off = 0;
  while (off < dir.Size) {
    uint32_t pageRva = 0, blockSize = 0;
    if (!Read(blocks, dir.Size, off, pageRva) || !Read(blocks, dir.Size, off + 4, blockSize))
      return Refuse(EFI_LOAD_ERROR, "relocation block header past the end of the directory");
    if (blockSize < 8 || (blockSize & 1)) return Refuse(EFI_LOAD_ERROR, "relocation block size invalid");
    if (off + blockSize > dir.Size) return Refuse(EFI_LOAD_ERROR, "relocation block past the end of the directory");
    for (uint64_t e = off + 8; e + 2 <= off + blockSize; e += 2) {
      uint16_t entry = 0;
      std::memcpy(&entry, blocks + e, 2);
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t(pageRva) + (entry & 0xfff);
      if (type == kRelAbsolute) continue;
      const uint64_t width = FixupWidth(type);
      if (width == 0) return Refuse(EFI_LOAD_ERROR, "relocation type of another processor");
      if (target + width > h.sizeOfImage) return Refuse(EFI_LOAD_ERROR, "relocation target past SizeOfImage");
      uint8_t *at = image + target;
      switch (type) {
        case kRelDir64: AddTo<uint64_t>(at, delta); break;
        case kRelHighLow: AddTo<uint32_t>(at, delta); break;
        case kRelLow: AddTo<uint16_t>(at, delta); break;
        case kRelHigh: AddTo<uint16_t>(at, delta >> 16); break;
        case kRelHighAdj: {
          // The next slot holds the low half; the high half is rounded for its sign.
          e += 2;
          if (e + 2 > off + blockSize) return Refuse(EFI_LOAD_ERROR, "HIGHADJ relocation without its low half");
          uint16_t high = 0, low = 0;
          std::memcpy(&high, at, 2);
          std::memcpy(&low, blocks + e, 2);
          uint32_t full = (uint32_t(high) << 16) + static_cast<uint32_t>(int32_t(int16_t(low)));
          full += static_cast<uint32_t>(delta) + 0x8000u;
          high = static_cast<uint16_t>(full >> 16);
          std::memcpy(at, &high, 2);
        }
      }
      applied++;
    }
    off += blockSize;
  }
  return EFI_SUCCESS;
}

// Finds the first resource of type "HII" in the mapped image: type directory entry named "HII",
// then its first name entry, then its first language entry, which must be a data entry. Any
// malformed structure means "no package list"; nothing outside the resource directory is read.
bool FindHiiResource(const uint8_t *image, const Headers &h, uint32_t &dataRva, uint32_t &dataSize) {
  const EFI_IMAGE_DATA_DIRECTORY dir = Directory(h, EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE);
  if (dir.Size == 0) return false;
  const uint8_t *rsrc = image + dir.VirtualAddress;
  const uint64_t size = dir.Size;
  constexpr uint32_t kSubdirectory = 0x80000000u;
  constexpr uint32_t kNamed = 0x80000000u;

  // The named and ID entry counts of the directory table at `table`.
  auto entries = [&](uint64_t table, uint16_t &named, uint16_t &ids) {
    return Read(rsrc, size, table + 12, named) && Read(rsrc, size, table + 14, ids);
  };
  auto nameIs = [&](uint32_t nameField, const char16_t *want, size_t wantLen) {
    const uint64_t at = nameField & ~kNamed;
    uint16_t len = 0;
    if (!Read(rsrc, size, at, len) || len != wantLen) return false;
    for (size_t i = 0; i < wantLen; i++) {
      uint16_t c = 0;
      if (!Read(rsrc, size, at + 2 + 2 * i, c) || c != want[i]) return false;
    }
    return true;
  };

  // Level 1: the type, by name.
  uint16_t named = 0, ids = 0;
  if (!entries(0, named, ids)) return false;
  uint32_t next = 0;
  bool found = false;
  for (uint32_t i = 0; i < named && !found; i++) {
    uint32_t nameField = 0, offset = 0;
    if (!Read(rsrc, size, 16 + 8ull * i, nameField) || !Read(rsrc, size, 20 + 8ull * i, offset)) return false;
    if ((nameField & kNamed) && nameIs(nameField, u"HII", 3) && (offset & kSubdirectory)) {
      next = offset & ~kSubdirectory;
      found = true;
    }
  }
  if (!found) return false;
  // Levels 2 (name) and 3 (language): the first entry of each.
  for (int level = 2; level <= 3; level++) {
    if (!entries(next, named, ids) || uint32_t(named) + ids == 0) return false;
    uint32_t offset = 0;
    if (!Read(rsrc, size, uint64_t(next) + 16 + 4, offset)) return false;
    const bool isDirectory = (offset & kSubdirectory) != 0;
    if (level == 2 && !isDirectory) return false;
    if (level == 3 && isDirectory) return false;
    next = offset & ~kSubdirectory;
  }
  // Data entry: RVA (image-relative), size, code page, reserved.
  if (!Read(rsrc, size, next, dataRva) || !Read(rsrc, size, uint64_t(next) + 4, dataSize)) return false;
  return dataSize != 0 && uint64_t(dataRva) + dataSize <= h.sizeOfImage;
}

void TakeHiiPackageList(const uint8_t *image, const Headers &h, LoadedPe &out) {
  uint32_t rva = 0, size = 0;
  if (!FindHiiResource(image, h, rva, size)) return;
  // The package list header: GUID, then the length of the whole list, header included.
  uint32_t length = 0;
  if (size < sizeof(EFI_GUID) + 4) return;
  std::memcpy(&length, image + rva + sizeof(EFI_GUID), 4);
  if (length < sizeof(EFI_GUID) + 4 || length > size) return;
  out.hiiPackageList.assign(image + rva, image + rva + length);
  out.hiiPackageListInImage = image + rva;
}

// The hardware bus the emulator publishes in the system table, or nullptr.
const HOST_HARDWARE_BUS *BusOf(const EFI_SYSTEM_TABLE *st) {
  if (st == nullptr || st->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE || st->ConfigurationTable == nullptr)
    return nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, gHostHardwareBusGuid))
      return static_cast<const HOST_HARDWARE_BUS *>(st->ConfigurationTable[i].VendorTable);
  return nullptr;
}

// Reached from an image's entry thunk: gives the image the bus of the system table it is started
// with (a table without one leaves it as it was), then runs the image's entry point.
EFI_STATUS EFIAPI EnterImage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, EFI_IMAGE_ENTRY_POINT imageEntry) {
  if (const HOST_HARDWARE_BUS *bus = BusOf(SystemTable)) {
    emu::cpu::AttachImageBus(reinterpret_cast<const void *>(imageEntry), bus);
    emu::mmio::MapFixedWindows();
  }
  return imageEntry(ImageHandle, SystemTable);
}

void ReleaseMapping(LoadedPe &img) {
  if (img.base) emu::cpu::UnregisterImage(img.base);
  if (img.mapping) munmap(img.mapping, img.mappingSize);
  img = LoadedPe{};
}

}  // namespace

bool MemoryTypesForSubsystem(uint16_t subsystem, EFI_MEMORY_TYPE &code, EFI_MEMORY_TYPE &data) {
  switch (subsystem) {
    case kSubsystemEfiApplication:
      code = EfiLoaderCode;
      data = EfiLoaderData;
      return true;
    case kSubsystemEfiBootServiceDriver:
      code = EfiBootServicesCode;
      data = EfiBootServicesData;
      return true;
    case kSubsystemEfiRuntimeDriver:
      code = EfiRuntimeServicesCode;
      data = EfiRuntimeServicesData;
      return true;
    default:
      return false;
  }
}

EFI_STATUS Inspect(const uint8_t *data, size_t size, uint16_t &machine, uint16_t &subsystem) {
  Headers h;
  EFI_STATUS status = ParseHeaders(data, size, h);
  if (status == EFI_SUCCESS) {
    machine = h.machine;
    subsystem = h.subsystem;
  }
  return status;
}

EFI_STATUS Load(const uint8_t *data, size_t size, LoadedPe &out) {
  out = LoadedPe{};
  tLastError = "";
  Headers h;
  EFI_STATUS status = ParseHeaders(data, size, h);
  if (status != EFI_SUCCESS) return status;

  // Map with room to align the base to the section alignment.
  const uint64_t align = std::max<uint64_t>(h.sectionAlignment, kPage);
  const uint64_t imageBytes = RoundUp(h.sizeOfImage, kPage);
  // One page after the image holds the entry thunk.
  const size_t mappingSize = imageBytes + kPage + (align > kPage ? align : 0);
  void *mapping = nullptr;
  bool atPreferred = false;
  if (Directory(h, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC).Size == 0 && (h.characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) &&
      h.imageBase % align == 0) {
    // An image that cannot be relocated runs only at its preferred base.
    mapping = mmap(reinterpret_cast<void *>(h.imageBase), imageBytes + kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapping == MAP_FAILED) mapping = nullptr;
    atPreferred = mapping == reinterpret_cast<void *>(h.imageBase);
    if (mapping && !atPreferred) {
      munmap(mapping, imageBytes + kPage);
      mapping = nullptr;
    }
  }
  size_t mapped = atPreferred ? imageBytes + kPage : mappingSize;
  if (!mapping) {
    mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return Refuse(EFI_OUT_OF_RESOURCES, "cannot map the image");
  }
  out.mapping = mapping;
  out.mappingSize = mapped;
  uint8_t *base = reinterpret_cast<uint8_t *>(RoundUp(reinterpret_cast<uintptr_t>(mapping), align));
  out.base = base;
  out.imageSize = h.sizeOfImage;
  out.mappedSize = imageBytes;
  out.machine = h.machine;
  out.subsystem = h.subsystem;
  out.preferredBase = h.imageBase;
  out.entryRva = h.entryRva;

  // Headers, then each section's raw data; the rest of the image stays zero.
  std::memcpy(base, data, h.sizeOfHeaders);
  for (const EFI_IMAGE_SECTION_HEADER &s : h.sections) {
    const uint32_t span = s.VirtualSize ? s.VirtualSize : s.SizeOfRawData;
    const uint32_t copy = std::min(s.SizeOfRawData, span);
    if (copy) std::memcpy(base + s.VirtualAddress, data + s.PointerToRawData, copy);
    Section sec;
    sec.name.assign(reinterpret_cast<const char *>(s.Name), strnlen(reinterpret_cast<const char *>(s.Name), 8));
    sec.virtualAddress = s.VirtualAddress;
    sec.virtualSize = span;
    sec.rawSize = copy;
    sec.characteristics = s.Characteristics;
    out.sections.push_back(std::move(sec));
  }

  const uint64_t delta = reinterpret_cast<uint64_t>(base) - h.imageBase;
  status = Relocate(base, h, delta, out.relocationsApplied);
  if (status != EFI_SUCCESS) {
    ReleaseMapping(out);
    return status;
  }
  TakeHiiPackageList(base, h, out);

  // Pause sites of the code sections become trapping instructions in this loaded copy.
  for (const Section &s : out.sections) {
    if (!(s.characteristics & (kScnMemExecute | kScnCntCode))) continue;
    for (uint32_t site : emu::cpu::FindPauseSites(base + s.virtualAddress, s.virtualSize)) {
      base[s.virtualAddress + site] = 0x0f;  // ud2
      base[s.virtualAddress + site + 1] = 0x0b;
      out.pauseSites.push_back(s.virtualAddress + site);
    }
  }

  // Protections: headers read-only; code read+execute; data read(+write). With sections packed
  // below the page size, or any section off a page boundary, pages are shared and the whole image
  // stays read/write/execute.
  bool ownPages = h.sectionAlignment >= kPage;
  for (const Section &s : out.sections) ownPages = ownPages && s.virtualAddress % kPage == 0;
  if (ownPages) {
    mprotect(base, RoundUp(h.sizeOfHeaders ? h.sizeOfHeaders : 1, kPage), PROT_READ);
    for (const Section &s : out.sections) {
      if (s.virtualSize == 0) continue;
      const uint64_t len = RoundUp(s.virtualSize, kPage);
      int prot = PROT_READ;
      if (s.characteristics & (kScnMemExecute | kScnCntCode)) prot |= PROT_EXEC;
      if (s.characteristics & kScnMemWrite) prot |= PROT_WRITE;
      if (mprotect(base + s.virtualAddress, len, prot) != 0) {
        ReleaseMapping(out);
        return Refuse(EFI_OUT_OF_RESOURCES, "cannot set section protections");
      }
    }
  } else if (mprotect(base, imageBytes, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    ReleaseMapping(out);
    return Refuse(EFI_OUT_OF_RESOURCES, "cannot make the image executable");
  }

  out.imageEntry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base + h.entryRva);
  // The thunk: mov r8, imageEntry; mov rax, EnterImage; jmp rax. EnterImage gets the image's
  // entry as its third argument; the caller's frame (return address, shadow space) is untouched.
  uint8_t *thunk = base + imageBytes;
  const uint64_t target = reinterpret_cast<uint64_t>(out.imageEntry);
  const uint64_t enter = reinterpret_cast<uint64_t>(&EnterImage);
  thunk[0] = 0x49, thunk[1] = 0xb8;
  std::memcpy(thunk + 2, &target, 8);
  thunk[10] = 0x48, thunk[11] = 0xb8;
  std::memcpy(thunk + 12, &enter, 8);
  thunk[20] = 0xff, thunk[21] = 0xe0;
  if (mprotect(thunk, kPage, PROT_READ | PROT_EXEC) != 0) {
    ReleaseMapping(out);
    return Refuse(EFI_OUT_OF_RESOURCES, "cannot make the entry thunk executable");
  }
  out.entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(thunk);
  emu::cpu::RegisterImage(base, imageBytes, out.pauseSites);
  return EFI_SUCCESS;
}

EFI_STATUS CallEntry(const LoadedPe &img, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (img.entry == nullptr) return EFI_INVALID_PARAMETER;
  return img.entry(ImageHandle, SystemTable);
}

void Unload(LoadedPe &img) { ReleaseMapping(img); }

const char *LastError() { return tLastError; }

}  // namespace emu::pe

// Firmware volume layout and parsing (see fv_image.h).
#include "emulator/storage/fv_image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "uefi/guids.h"

namespace emu {

namespace {

constexpr size_t kFvHeaderFixed = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
constexpr uint32_t kSize24Max = 0xFFFFFF;

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
void Append(std::vector<uint8_t> &b, const void *p, size_t n) {
  const auto *c = static_cast<const uint8_t *>(p);
  b.insert(b.end(), c, c + n);
}
template <typename T>
void AppendValue(std::vector<uint8_t> &b, const T &v) {
  Append(b, &v, sizeof v);
}
void Put24(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
uint32_t Get24(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
uint8_t Sum8(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

std::vector<uint8_t> Ucs2Bytes(const std::u16string &s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// ---- Builder -------------------------------------------------------------------------------

void AppendSectionStream(std::vector<uint8_t> &out, const std::vector<FvSection> &sections, int depth);

// Appends one section at the current end of `out`, which the caller has aligned.
void AppendSection(std::vector<uint8_t> &out, const FvSection &s, int depth) {
  if (depth > 16) throw std::invalid_argument("firmware volume: sections nested too deeply");
  std::vector<uint8_t> body;
  switch (s.type) {
    case EFI_SECTION_COMPRESSION: {
      std::vector<uint8_t> inner;
      AppendSectionStream(inner, s.children, depth + 1);
      AppendValue(body, static_cast<uint32_t>(inner.size()));
      body.push_back(EFI_NOT_COMPRESSED);
      Append(body, inner.data(), inner.size());
      break;
    }
    case EFI_SECTION_GUID_DEFINED: {
      std::vector<uint8_t> inner;
      AppendSectionStream(inner, s.children, depth + 1);
      // DataOffset counts from the section start; fixed up below once the header size is known.
      AppendValue(body, s.guid);
      AppendValue(body, static_cast<uint16_t>(0));
      AppendValue(body, s.guidedAttributes);
      Append(body, inner.data(), inner.size());
      break;
    }
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
      AppendValue(body, s.guid);
      Append(body, s.data.data(), s.data.size());
      break;
    case EFI_SECTION_VERSION:
      AppendValue(body, s.buildNumber);
      Append(body, s.data.data(), s.data.size());
      break;
    default:
      Append(body, s.data.data(), s.data.size());
      break;
  }
  const bool large = sizeof(EFI_COMMON_SECTION_HEADER) + body.size() >= kSize24Max;
  const size_t header = large ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  const uint64_t total = header + body.size();
  if (total > 0xFFFFFFFFull) throw std::invalid_argument("firmware volume: section larger than 4 GiB");
  if (s.type == EFI_SECTION_GUID_DEFINED) {
    const uint16_t dataOffset = static_cast<uint16_t>(header + sizeof(EFI_GUID) + 4);
    std::memcpy(&body[sizeof(EFI_GUID)], &dataOffset, 2);
  }
  uint8_t h[8] = {};
  Put24(h, large ? kSize24Max : static_cast<uint32_t>(total));
  h[3] = s.type;
  if (large) {
    const uint32_t ext = static_cast<uint32_t>(total);
    std::memcpy(h + 4, &ext, 4);
  }
  Append(out, h, header);
  Append(out, body.data(), body.size());
}

void AppendSectionStream(std::vector<uint8_t> &out, const std::vector<FvSection> &sections, int depth) {
  for (const FvSection &s : sections) {
    out.resize(AlignUp(out.size(), 4), 0);
    AppendSection(out, s, depth);
  }
}

struct FileBytes {
  std::vector<uint8_t> header;
  std::vector<uint8_t> data;
};

FileBytes EncodeFile(const EFI_GUID &name, EFI_FV_FILETYPE type, EFI_FFS_FILE_ATTRIBUTES attributes,
                     std::vector<uint8_t> data, bool deleted, bool ffs3, bool erasePolarity) {
  const bool large = sizeof(EFI_FFS_FILE_HEADER) + data.size() > kSize24Max;
  if (large && !ffs3) throw std::invalid_argument("firmware volume: file needs an FFS3 volume");
  const size_t headerSize = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  const uint64_t total = headerSize + data.size();
  attributes = static_cast<EFI_FFS_FILE_ATTRIBUTES>(attributes & ~FFS_ATTRIB_LARGE_FILE);
  if (large) attributes |= FFS_ATTRIB_LARGE_FILE;

  FileBytes f;
  f.header.assign(headerSize, 0);
  std::memcpy(&f.header[0], &name, sizeof name);
  f.header[offsetof(EFI_FFS_FILE_HEADER, Type)] = type;
  f.header[offsetof(EFI_FFS_FILE_HEADER, Attributes)] = attributes;
  if (large)
    Put64(f.header, offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), total);
  else
    Put24(&f.header[offsetof(EFI_FFS_FILE_HEADER, Size)], static_cast<uint32_t>(total));
  // The header checksum makes the header sum to zero with State and the file checksum as zero.
  const size_t hc = offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck);
  f.header[hc] = static_cast<uint8_t>(0x100 - Sum8(f.header.data(), headerSize));
  f.header[hc + 1] = (attributes & FFS_ATTRIB_CHECKSUM) ? static_cast<uint8_t>(0x100 - Sum8(data.data(), data.size()))
                                                        : FFS_FIXED_CHECKSUM;
  uint8_t state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  if (deleted) state |= EFI_FILE_DELETED;
  f.header[offsetof(EFI_FFS_FILE_HEADER, State)] = erasePolarity ? static_cast<uint8_t>(~state) : state;
  f.data = std::move(data);
  return f;
}

void AppendFile(std::vector<uint8_t> &vol, const FileBytes &f, uint8_t fill) {
  vol.resize(AlignUp(vol.size(), 8), fill);
  Append(vol, f.header.data(), f.header.size());
  Append(vol, f.data.data(), f.data.size());
}

// A pad file of exactly `size` bytes (header included) carrying `content` at its start.
FileBytes PadFile(size_t size, const std::vector<uint8_t> &content, bool ffs3, bool erasePolarity) {
  std::vector<uint8_t> data(size - sizeof(EFI_FFS_FILE_HEADER), erasePolarity ? 0xFF : 0x00);
  std::copy(content.begin(), content.end(), data.begin());
  return EncodeFile(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0, std::move(data), false, ffs3, erasePolarity);
}

bool NeedsFfs3(const FvDescription &fv, const std::vector<std::vector<uint8_t>> &bodies) {
  if (fv.ffs3) return true;
  for (const auto &b : bodies)
    if (sizeof(EFI_FFS_FILE_HEADER) + b.size() > kSize24Max) return true;
  return false;
}

}  // namespace

// ---- Section constructors ------------------------------------------------------------------

namespace {

// A section of `type` whose body is `data` (leaf) or `children` (encapsulation), with `guid`.
FvSection MakeSection(EFI_SECTION_TYPE type, std::vector<uint8_t> data, std::vector<FvSection> children = {},
                      const EFI_GUID &guid = {}) {
  FvSection s;
  s.type = type;
  s.data = std::move(data);
  s.children = std::move(children);
  s.guid = guid;
  return s;
}

}  // namespace

FvSection FvSection::Pe32(std::vector<uint8_t> image) { return MakeSection(EFI_SECTION_PE32, std::move(image)); }
FvSection FvSection::Te(std::vector<uint8_t> image) { return MakeSection(EFI_SECTION_TE, std::move(image)); }
FvSection FvSection::Raw(std::vector<uint8_t> bytes) { return MakeSection(EFI_SECTION_RAW, std::move(bytes)); }
FvSection FvSection::DxeDepex(std::vector<uint8_t> expression) {
  return MakeSection(EFI_SECTION_DXE_DEPEX, std::move(expression));
}
FvSection FvSection::UserInterface(const std::u16string &name) {
  return MakeSection(EFI_SECTION_USER_INTERFACE, Ucs2Bytes(name));
}
FvSection FvSection::Version(uint16_t buildNumber, const std::u16string &version) {
  FvSection s = MakeSection(EFI_SECTION_VERSION, Ucs2Bytes(version));
  s.buildNumber = buildNumber;
  return s;
}
FvSection FvSection::FreeformSubtypeGuid(const EFI_GUID &subtype, std::vector<uint8_t> bytes) {
  return MakeSection(EFI_SECTION_FREEFORM_SUBTYPE_GUID, std::move(bytes), {}, subtype);
}
FvSection FvSection::FirmwareVolumeImage(std::vector<uint8_t> volume) {
  return MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, std::move(volume));
}
FvSection FvSection::Uncompressed(std::vector<FvSection> inner) {
  return MakeSection(EFI_SECTION_COMPRESSION, {}, std::move(inner));
}
FvSection FvSection::GuidDefined(const EFI_GUID &definition, std::vector<FvSection> inner) {
  return MakeSection(EFI_SECTION_GUID_DEFINED, {}, std::move(inner), definition);
}

uint32_t FfsAlignmentLog2(EFI_FFS_FILE_ATTRIBUTES attributes) {
  static constexpr uint8_t kLow[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr uint8_t kHigh[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  const unsigned index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? kHigh[index] : kLow[index];
}

// ---- Volume builder ------------------------------------------------------------------------

std::vector<uint8_t> BuildFirmwareVolume(const FvDescription &fv) {
  if (fv.blockSize < 8 || (fv.blockSize & (fv.blockSize - 1)) != 0)
    throw std::invalid_argument("firmware volume: block size must be a power of two of at least 8");

  std::vector<std::vector<uint8_t>> bodies;
  for (const FvFile &f : fv.files) {
    std::vector<uint8_t> body;
    if (f.type == EFI_FV_FILETYPE_RAW)
      body = f.raw;
    else
      AppendSectionStream(body, f.sections, 0);
    bodies.push_back(std::move(body));
  }
  const bool ffs3 = NeedsFfs3(fv, bodies);
  const bool polarity = (fv.attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint8_t fill = polarity ? 0xFF : 0x00;

  // Header with one block map entry and the terminator; lengths and checksum come last.
  std::vector<uint8_t> vol(kFvHeaderFixed + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY), 0);
  const EFI_GUID &fsGuid = ffs3 ? gEfiFirmwareFileSystem3Guid : gEfiFirmwareFileSystem2Guid;
  std::memcpy(&vol[offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid)], &fsGuid, sizeof fsGuid);
  Put32(vol, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  Put32(vol, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), fv.attributes);
  Put16(vol, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), static_cast<uint16_t>(vol.size()));
  vol[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;

  if (fv.name) {
    // The extended header sits in a pad file right after the volume header.
    std::vector<uint8_t> ext(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), 0);
    std::memcpy(ext.data(), &*fv.name, sizeof(EFI_GUID));
    Put32(ext, offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize), static_cast<uint32_t>(ext.size()));
    const size_t padAt = AlignUp(vol.size(), 8);
    Put16(vol, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset),
          static_cast<uint16_t>(padAt + sizeof(EFI_FFS_FILE_HEADER)));
    AppendFile(vol, PadFile(sizeof(EFI_FFS_FILE_HEADER) + ext.size(), ext, ffs3, polarity), fill);
  }

  for (size_t i = 0; i < fv.files.size(); i++) {
    const FvFile &f = fv.files[i];
    FileBytes bytes = EncodeFile(f.name, f.type, f.attributes, std::move(bodies[i]), f.deleted, ffs3, polarity);
    const size_t align = size_t{1} << FfsAlignmentLog2(f.attributes);
    size_t at = AlignUp(vol.size(), 8);
    if (align > 8 && (at + bytes.header.size()) % align != 0) {
      // A pad file in front moves the file data to the requested alignment.
      size_t pad = sizeof(EFI_FFS_FILE_HEADER);
      while ((at + pad + bytes.header.size()) % align != 0) pad += 8;
      AppendFile(vol, PadFile(pad, {}, ffs3, polarity), fill);
      at += pad;
    }
    AppendFile(vol, bytes, fill);
  }

  uint64_t length = AlignUp(std::max<uint64_t>(vol.size(), fv.minimumSize), fv.blockSize);
  if (length / fv.blockSize > 0xFFFFFFFFull) throw std::invalid_argument("firmware volume: too many blocks");
  vol.resize(length, fill);
  Put64(vol, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), length);
  Put32(vol, kFvHeaderFixed, static_cast<uint32_t>(length / fv.blockSize));
  Put32(vol, kFvHeaderFixed + 4, fv.blockSize);
  const size_t headerLength = kFvHeaderFixed + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + (vol[i] | (vol[i + 1] << 8)));
  Put16(vol, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), static_cast<uint16_t>(0x10000 - sum));
  return vol;
}

// ---- Parser --------------------------------------------------------------------------------

namespace {

EFI_STATUS Corrupt(std::string *why, const std::string &reason) {
  if (why) *why = reason;
  return EFI_VOLUME_CORRUPTED;
}

// The state a file is in: the highest state bit set once erase polarity is taken out.
uint8_t FileState(uint8_t stored, bool polarity) {
  const uint8_t state = static_cast<uint8_t>((polarity ? ~stored : stored) & 0x3F);
  for (uint8_t bit = EFI_FILE_HEADER_INVALID; bit != 0; bit >>= 1)
    if (state & bit) return bit;
  return 0;
}

}  // namespace

EFI_STATUS ParseFirmwareVolume(const uint8_t *data, size_t size, FvLayout &out, std::string *why) {
  out = FvLayout{};
  if (data == nullptr || size < kFvHeaderFixed + sizeof(EFI_FV_BLOCK_MAP_ENTRY))
    return Corrupt(why, "volume smaller than its header");
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, data, sizeof h);
  if (h.Signature != EFI_FVH_SIGNATURE) return Corrupt(why, "no _FVH signature");
  if (h.Revision != EFI_FVH_REVISION) return Corrupt(why, "unknown volume header revision");
  if (h.HeaderLength < kFvHeaderFixed + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || (h.HeaderLength & 1) != 0 ||
      h.HeaderLength > size)
    return Corrupt(why, "bad header length");
  if (h.FvLength < h.HeaderLength || h.FvLength > size) return Corrupt(why, "volume length outside the image");
  uint16_t sum = 0;
  for (size_t i = 0; i < h.HeaderLength; i += 2) sum = static_cast<uint16_t>(sum + (data[i] | (data[i + 1] << 8)));
  if (sum != 0) return Corrupt(why, "volume header checksum");

  // The block map ends with {0, 0}; its blocks cover the volume exactly.
  uint64_t mapped = 0;
  bool terminated = false;
  for (size_t at = kFvHeaderFixed; at + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= h.HeaderLength;
       at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY e;
    std::memcpy(&e, data + at, sizeof e);
    if (e.NumBlocks == 0 && e.Length == 0) {
      terminated = true;
      break;
    }
    if (e.NumBlocks == 0 || e.Length == 0) return Corrupt(why, "empty block map entry");
    mapped += static_cast<uint64_t>(e.NumBlocks) * e.Length;
    if (mapped > h.FvLength) break;
  }
  if (!terminated || mapped != h.FvLength) return Corrupt(why, "block map does not cover the volume");

  const bool ffs3 = GuidEqual(h.FileSystemGuid, gEfiFirmwareFileSystem3Guid);
  if (!ffs3 && !GuidEqual(h.FileSystemGuid, gEfiFirmwareFileSystem2Guid)) {
    if (why) *why = "not a firmware file system volume";
    return EFI_UNSUPPORTED;
  }
  out.fileSystem = h.FileSystemGuid;
  out.attributes = h.Attributes;
  out.length = h.FvLength;
  out.headerLength = h.HeaderLength;
  const size_t length = static_cast<size_t>(h.FvLength);
  const bool polarity = (h.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint8_t erased = polarity ? 0xFF : 0x00;

  size_t at = AlignUp(h.HeaderLength, 8);
  if (h.ExtHeaderOffset != 0) {
    if (h.ExtHeaderOffset < h.HeaderLength || h.ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > length)
      return Corrupt(why, "extended header outside the volume");
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext;
    std::memcpy(&ext, data + h.ExtHeaderOffset, sizeof ext);
    if (ext.ExtHeaderSize < sizeof ext || ext.ExtHeaderSize > length - h.ExtHeaderOffset)
      return Corrupt(why, "bad extended header size");
    out.name = ext.FvName;
    at = std::max(at, AlignUp(h.ExtHeaderOffset + ext.ExtHeaderSize, 8));
  }

  struct Candidate {
    FvFileEntry entry;
    bool markedForUpdate;
  };
  std::vector<Candidate> found;
  while (at + sizeof(EFI_FFS_FILE_HEADER) <= length) {
    const uint8_t *p = data + at;
    bool free = true;
    for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER) && free; i++) free = p[i] == erased;
    if (free) break;  // the rest of the volume is free space

    EFI_FFS_FILE_HEADER fh;
    std::memcpy(&fh, p, sizeof fh);
    const uint8_t state = FileState(fh.State, polarity);
    if (state == 0 || state == EFI_FILE_HEADER_CONSTRUCTION) break;  // a file being written ends the list

    const bool large = ffs3 && (fh.Attributes & FFS_ATTRIB_LARGE_FILE);
    size_t headerSize = sizeof(EFI_FFS_FILE_HEADER);
    uint64_t fileSize = Get24(fh.Size);
    if (large) {
      headerSize = sizeof(EFI_FFS_FILE_HEADER2);
      if (at + headerSize > length) return Corrupt(why, "file header past the volume end");
      std::memcpy(&fileSize, p + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), 8);
    }
    if (fileSize < headerSize || fileSize > length - at) {
      if (state == EFI_FILE_HEADER_INVALID) break;
      return Corrupt(why, "file size outside the volume");
    }
    const size_t next = AlignUp(at + static_cast<size_t>(fileSize), 8);
    if (state == EFI_FILE_HEADER_INVALID || state == EFI_FILE_HEADER_VALID || state == EFI_FILE_DELETED) {
      at = next;
      continue;
    }
    // The header sums to zero with State and the file checksum taken as zero.
    uint8_t hsum = static_cast<uint8_t>(Sum8(p, headerSize) - fh.State - fh.IntegrityCheck.Checksum.File);
    if (hsum != 0) return Corrupt(why, "file header checksum");
    const uint8_t *body = p + headerSize;
    const size_t bodySize = static_cast<size_t>(fileSize) - headerSize;
    const bool dataOk = (fh.Attributes & FFS_ATTRIB_CHECKSUM)
                            ? static_cast<uint8_t>(Sum8(body, bodySize) + fh.IntegrityCheck.Checksum.File) == 0
                            : fh.IntegrityCheck.Checksum.File == FFS_FIXED_CHECKSUM;
    if (dataOk && fh.Type != EFI_FV_FILETYPE_FFS_PAD) {
      FvFileEntry e;
      e.name = fh.Name;
      e.type = fh.Type;
      e.attributes = fh.Attributes;
      e.headerOffset = at;
      e.dataOffset = at + headerSize;
      e.dataSize = bodySize;
      found.push_back({e, state == EFI_FILE_MARKED_FOR_UPDATE});
    }
    at = next;
  }

  // Of two valid copies of one file, the one not marked for update is the current one.
  for (size_t i = 0; i < found.size(); i++) {
    bool superseded = false;
    for (size_t j = 0; j < found.size() && !superseded; j++) {
      if (i == j || !GuidEqual(found[i].entry.name, found[j].entry.name)) continue;
      if (found[i].markedForUpdate && !found[j].markedForUpdate) superseded = true;
      if (found[i].markedForUpdate == found[j].markedForUpdate && j < i) superseded = true;
    }
    if (!superseded) out.files.push_back(found[i].entry);
  }
  return EFI_SUCCESS;
}

// ---- Section search ------------------------------------------------------------------------

namespace {

EFI_STATUS FindIn(const uint8_t *stream, size_t size, EFI_SECTION_TYPE type, size_t &instance, FvSectionRef &out,
                  int depth) {
  size_t at = 0;
  while (at + sizeof(EFI_COMMON_SECTION_HEADER) <= size) {
    const uint8_t *p = stream + at;
    size_t header = sizeof(EFI_COMMON_SECTION_HEADER);
    uint64_t secSize = Get24(p);
    if (secSize == kSize24Max) {
      header = sizeof(EFI_COMMON_SECTION_HEADER2);
      if (at + header > size) return EFI_VOLUME_CORRUPTED;
      uint32_t ext;
      std::memcpy(&ext, p + 4, 4);
      secSize = ext;
    }
    if (secSize < header || secSize > size - at) return EFI_VOLUME_CORRUPTED;
    const EFI_SECTION_TYPE t = p[3];
    // EFI_SECTION_ALL is the wild card: every section matches, encapsulations included.
    if (t == type || type == EFI_SECTION_ALL) {
      if (instance == 0) {
        out = FvSectionRef{t, at, header, static_cast<size_t>(secSize)};
        return EFI_SUCCESS;
      }
      instance--;
    }
    // Encapsulations whose contents are stored as they are.
    size_t innerStart = 0;
    if (t == EFI_SECTION_COMPRESSION) {
      if (secSize < header + 5) return EFI_VOLUME_CORRUPTED;
      if (p[header + 4] == EFI_NOT_COMPRESSED) innerStart = header + 5;
    } else if (t == EFI_SECTION_GUID_DEFINED) {
      if (secSize < header + sizeof(EFI_GUID) + 4) return EFI_VOLUME_CORRUPTED;
      uint16_t dataOffset, attributes;
      std::memcpy(&dataOffset, p + header + sizeof(EFI_GUID), 2);
      std::memcpy(&attributes, p + header + sizeof(EFI_GUID) + 2, 2);
      if (dataOffset < header + sizeof(EFI_GUID) + 4 || dataOffset > secSize) return EFI_VOLUME_CORRUPTED;
      if (!(attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) innerStart = dataOffset;
    }
    if (innerStart != 0) {
      if (depth >= 16) return EFI_VOLUME_CORRUPTED;
      EFI_STATUS s = FindIn(p + innerStart, static_cast<size_t>(secSize) - innerStart, type, instance, out, depth + 1);
      if (s == EFI_SUCCESS) {
        out.offset += at + innerStart;
        return s;
      }
      if (s != EFI_NOT_FOUND) return s;
    }
    at = AlignUp(at + static_cast<size_t>(secSize), 4);
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS FindSection(const uint8_t *stream, size_t size, EFI_SECTION_TYPE type, size_t instance,
                       FvSectionRef &out) {
  if (stream == nullptr && size != 0) return EFI_INVALID_PARAMETER;
  return FindIn(stream, size, type, instance, out, 0);
}

}  // namespace emu

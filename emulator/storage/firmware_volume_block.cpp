// Firmware volume block devices and extracted volumes (see firmware_volume_block.h), and the
// machine description section of the platform's volumes.
#include "emulator/storage/firmware_volume_block.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <set>
#include <vector>

#include "emulator/description/efi_application.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/firmware_area_layout.h"
#include "emulator/storage/fv_image.h"
#include "uefi/pi/hob.h"

namespace emu {

namespace {

// The cast works because `protocol` is the first member of FvBlockDevice, so the interface pointer
// and the device share one address. Moving that member would break each protocol function below.
FvBlockDevice &Self(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
  return *reinterpret_cast<FvBlockDevice *>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(This));
}

// Copies the header out of the volume's bytes on each call, so callers see the attributes as they
// stand in memory now, not a value saved when the device was made.
EFI_FVB_ATTRIBUTES_2 HeaderAttributes(const FvBlockDevice &d) {
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, d.volume->Base(), sizeof h);
  return h.Attributes;
}

// The block run holding Lba: its block size, the blocks left in the run from Lba, and the
// volume offset of the block. False past the last block.
bool LocateBlock(const FvBlockDevice &d, EFI_LBA lba, uint64_t *blockSize, uint64_t *left, uint64_t *offset) {
  // `first` is the LBA at which the current run starts and `at` is its byte offset in the volume.
  // With runs of 8 blocks of 0x1000 and 4 blocks of 0x10000, LBA 9 passes the first run (first =
  // 8, at = 0x8000) and gives offset 0x18000 with 3 blocks left.
  uint64_t first = 0, at = 0;
  for (const EFI_FV_BLOCK_MAP_ENTRY &run : d.blockMap) {
    // Earlier runs have been passed by now, so lba is at least `first` and the subtractions below
    // cannot wrap.
    if (lba < first + run.NumBlocks) {
      *blockSize = run.Length;
      *left = first + run.NumBlocks - lba;
      *offset = at + (lba - first) * run.Length;
      return true;
    }
    first += run.NumBlocks;
    // Widened before multiplying, since the product of two 32-bit fields can exceed 32 bits.
    at += static_cast<uint64_t>(run.NumBlocks) * run.Length;
  }
  return false;
}

EFI_STATUS EFIAPI FvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *Attributes) {
  if (This == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = HeaderAttributes(Self(This));
  return EFI_SUCCESS;
}

// The volumes are read-only memory: their attributes do not change.
EFI_STATUS EFIAPI FvbSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_FVB_ATTRIBUTES_2 *Attributes) {
  if (This == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  // Only a request equal to the current attributes succeeds. Either way the caller gets the
  // current value back through Attributes, so after EFI_INVALID_PARAMETER it can see what is
  // really in force.
  EFI_FVB_ATTRIBUTES_2 current = HeaderAttributes(Self(This));
  bool same = *Attributes == current;
  *Attributes = current;
  return same ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                        EFI_PHYSICAL_ADDRESS *Address) {
  if (This == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  FvBlockDevice &d = Self(This);
  // The status set on the device wins over the attribute check, so a test can force a failure even
  // on a memory-mapped volume. Address is left untouched on both error paths.
  if (EFI_ERROR(d.physicalAddressStatus)) return d.physicalAddressStatus;
  if ((HeaderAttributes(d) & EFI_FVB2_MEMORY_MAPPED) == 0) return EFI_UNSUPPORTED;
  *Address = d.Base();
  return EFI_SUCCESS;
}

// NumberOfBlocks counts from Lba to the end of its run, not the whole run: in a run of 16 blocks,
// index 5 gives 11. A caller can walk the map by adding that count to Lba until the call fails.
EFI_STATUS EFIAPI FvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN *BlockSize,
                                  UINTN *NumberOfBlocks) {
  if (This == nullptr || BlockSize == nullptr || NumberOfBlocks == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t size = 0, left = 0, offset = 0;
  if (!LocateBlock(Self(This), Lba, &size, &left, &offset)) return EFI_INVALID_PARAMETER;
  *BlockSize = size;
  *NumberOfBlocks = left;
  return EFI_SUCCESS;
}

// Reads inside one block; a read that would cross the block's end stops there (PI 1.8).
EFI_STATUS EFIAPI FvbRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN *NumBytes,
                          UINT8 *Buffer) {
  if (This == nullptr || NumBytes == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  FvBlockDevice &d = Self(This);
  // Read permission comes from the volume header and is checked before the position, so a volume
  // without read status answers EFI_ACCESS_DENIED even for a bad Lba, leaving NumBytes as it was.
  if ((HeaderAttributes(d) & EFI_FVB2_READ_STATUS) == 0) return EFI_ACCESS_DENIED;
  uint64_t size = 0, left = 0, offset = 0;
  if (!LocateBlock(d, Lba, &size, &left, &offset) || Offset >= size) {
    *NumBytes = 0;
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN n = *NumBytes;
  EFI_STATUS s = EFI_SUCCESS;
  // Offset is below size here, so the subtraction cannot wrap, whereas Offset + n could. With
  // 0x1000-byte blocks, a read of 0x200 at 0xF00 copies 0x100 bytes, reports 0x100 and returns
  // EFI_BAD_BUFFER_SIZE.
  if (n > size - Offset) {
    n = size - Offset;
    s = EFI_BAD_BUFFER_SIZE;
  }
  std::memcpy(Buffer, d.volume->Base() + offset + Offset, n);
  *NumBytes = n;
  // Shortened reads count too; requests refused above do not.
  d.reads++;
  return s;
}

// Refuses writes whatever the header attributes say, and reports zero bytes written so that a
// caller looking only at the count is not misled.
EFI_STATUS EFIAPI FvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA, UINTN, UINTN *NumBytes, UINT8 *) {
  if (This == nullptr || NumBytes == nullptr) return EFI_INVALID_PARAMETER;
  *NumBytes = 0;
  return EFI_ACCESS_DENIED;
}

// The variable list of block ranges is not walked, because no range could be erased anyway.
EFI_STATUS EFIAPI FvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_ACCESS_DENIED;
}

// Adds the HOBs chosen by cfg.hobs for one volume. The richer forms keep the plain FV HOB and add
// to it, so a consumer that knows only that type still finds the volume. kNone returns before
// publishing, leaving the HOB list as it was.
void AddHobs(Machine &m, uint64_t base, uint64_t length, const PlatformVolumeConfig &cfg) {
  switch (cfg.hobs) {
    case FvHobs::kNone:
      return;
    case FvHobs::kFv:
      m.Hobs().AddFv(base, length);
      break;
    case FvHobs::kExtracted:
      m.Hobs().AddFv(base, length);
      m.Hobs().AddFv2(base, length, cfg.originVolume, cfg.originFile);
      m.Hobs().AddFv3(base, length, cfg.authenticationStatus, cfg.originExtractedFlag, cfg.originVolume,
                      cfg.originFile);
      break;
    case FvHobs::kFv2Only:
      m.Hobs().AddFv(base, length);
      m.Hobs().AddFv2(base, length, cfg.originVolume, cfg.originFile);
      break;
  }
  m.PublishHobs();
}

// The last step shared by both AddPlatformVolume forms. HOBs are published before the block
// protocol is installed, so firmware notified by the install can already find them. Only the outer
// volume gets HOBs; nested ones get just the block protocol, through the recursion in
// AddFirmwareVolumeBlock.
FvBlockDevice *Platform(Machine &m, FirmwareVolumeDevice *volume, const PlatformVolumeConfig &cfg) {
  AddHobs(m, reinterpret_cast<uintptr_t>(volume->Base()), volume->Length(), cfg);
  return AddFirmwareVolumeBlock(m, *volume);
}

}  // namespace

// Expects a volume already on a handle with its volume protocol installed, since that protocol is
// reinstalled here. The address of the device's `protocol` member is handed to firmware, so the
// device must stay in place while it is installed.
FvBlockDevice *AddFirmwareVolumeBlock(Machine &m, FirmwareVolumeDevice &volume) {
  auto *d = m.Make<FvBlockDevice>();
  d->machine = &m;
  d->volume = &volume;
  d->handle = volume.handle;
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, volume.Base(), sizeof header);
  // The block map sits at the end of the volume header and closes with an all-zero entry. The
  // HeaderLength bound also stops the loop if that entry is absent, so file data is not taken for
  // block runs.
  for (size_t off = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
       off + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= header.HeaderLength; off += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY run;
    std::memcpy(&run, volume.Base() + off, sizeof run);
    if (run.NumBlocks == 0 && run.Length == 0) break;
    d->blockMap.push_back(run);
  }
  d->protocol.GetAttributes = FvbGetAttributes;
  d->protocol.SetAttributes = FvbSetAttributes;
  d->protocol.GetPhysicalAddress = FvbGetPhysicalAddress;
  d->protocol.GetBlockSize = FvbGetBlockSize;
  d->protocol.Read = FvbRead;
  d->protocol.Write = FvbWrite;
  d->protocol.EraseBlocks = FvbEraseBlocks;
  // Copied from the volume device: the enclosing volume's handle for a nested volume, null for one
  // added without a parent.
  d->protocol.ParentHandle = volume.parentHandle;
  EFI_HANDLE h = volume.handle;
  EFI_STATUS s = m.Install(&h, gEfiFirmwareVolumeBlockProtocolGuid, &d->protocol);
  if (EFI_ERROR(s)) throw std::runtime_error("installing the firmware volume block protocol failed: " + StatusName(s));
  // Watchers of the volume protocol see the volume again, now with its block protocol.
  s = m.BootServices()->ReinstallProtocolInterface(h, &gEfiFirmwareVolume2ProtocolGuid, &volume.fv2, &volume.fv2);
  if (EFI_ERROR(s)) throw std::runtime_error("reinstalling the firmware volume 2 protocol failed: " + StatusName(s));
  // Children come after the parent is fully installed, and each call handles its own children in
  // turn. The resulting list is what NestedVolume searches.
  for (FirmwareVolumeDevice *child : volume.children) d->children.push_back(AddFirmwareVolumeBlock(m, *child));
  return d;
}

// A bad image makes AddFirmwareVolumeImage throw before any HOB is added, so the HOB list keeps no
// entry for a volume that was refused.
FvBlockDevice *AddPlatformVolume(Machine &m, const std::vector<uint8_t> &bytes, PlatformVolumeConfig cfg) {
  FirmwareVolumeOptions opt;
  opt.publishNested = cfg.publishNested;
  return Platform(m, AddFirmwareVolumeImage(m, bytes, opt), cfg);
}

FvBlockDevice *AddPlatformVolume(Machine &m, const FvDescription &fv, PlatformVolumeConfig cfg) {
  FirmwareVolumeOptions opt;
  opt.publishNested = cfg.publishNested;
  return Platform(m, AddFirmwareVolume(m, fv, opt), cfg);
}

// Stops at the first file with a matching name; if that one has no volume image section it throws
// instead of looking further.
std::vector<uint8_t> VolumeInFile(const FirmwareVolumeDevice &volume, const EFI_GUID &file) {
  for (const FvFileEntry &f : volume.layout.files) {
    if (!GuidEqual(f.name, file)) continue;
    FvSectionRef ref;
    if (EFI_ERROR(FindSection(volume.Base() + f.dataOffset, f.dataSize, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, ref)))
      throw std::invalid_argument("the file holds no firmware volume image section");
    // ref.offset counts from the start of the file's data, and ref.size includes the section
    // header. A section of size 0x1004 with a 4-byte header yields 0x1000 bytes. The result is a
    // copy, independent of the parent's memory.
    const uint8_t *data = volume.Base() + f.dataOffset + ref.offset + ref.headerSize;
    return std::vector<uint8_t>(data, data + (ref.size - ref.headerSize));
  }
  throw std::invalid_argument("no such file in the volume");
}

// The parent link lives only in the HOBs: the new volume goes through AddPlatformVolume, which
// passes no parent handle, and it is not added to the parent's children, so NestedVolume will not
// find it.
FvBlockDevice *AddVolumeExtractedBeforeDxe(Machine &m, const FvBlockDevice &parent, const EFI_GUID &file,
                                           PlatformVolumeConfig cfg) {
  // The HOBs identify the parent by its name GUID, and Name() is dereferenced below, so an unnamed
  // parent has to be refused first.
  if (!parent.Name()) throw std::invalid_argument("a volume extracted before DXE needs a named parent volume");
  std::vector<uint8_t> inner = VolumeInFile(*parent.volume, file);
  // Only kFv2Only survives; any other choice, including the default kFv and kNone, becomes
  // kExtracted. Origin fields set by the caller are overwritten too.
  cfg.hobs = cfg.hobs == FvHobs::kFv2Only ? FvHobs::kFv2Only : FvHobs::kExtracted;
  cfg.originVolume = *parent.Name();
  cfg.originFile = file;
  return AddPlatformVolume(m, inner, cfg);
}

// Looks at direct children only. To reach a deeper volume, call it again on the result.
FvBlockDevice *NestedVolume(const FvBlockDevice &parent, const EFI_GUID &file) {
  for (FvBlockDevice *child : parent.children)
    if (child->volume->parentFile && GuidEqual(*child->volume->parentFile, file)) return child;
  return nullptr;
}

// ---- Description section "firmware_volumes" ----------------------------------------------------

namespace desc {
namespace {

// Depth is 0 in the outermost volume and grows by one per nested volume, so there can be four
// levels inside it; a volume image section at depth 4 is refused. This bounds the recursion.
constexpr int kMaxVolumeNesting = 4;

// Declared ahead because the readers are mutually recursive: a volume holds files, a file holds
// sections, and a section can hold a volume or more sections.
FvDescription ReadVolume(const Node &n, const std::string &dir, int depth, bool topLevel);

std::vector<FvSection> ReadSections(const Node &n, const std::string &dir, int depth);

FvSection ReadSection(const Node &n, const std::string &dir, int depth) {
  if (!n.IsObject()) n.Fail("a section is an object with a \"type\"");
  const std::string type = n.Field("type").String();
  // Reads the bytes of a section whose payload comes straight from the description. `extra` names
  // the fields a section type allows beyond `type` and the content fields; others are rejected
  // before the content is read.
  auto withContent = [&](std::vector<const char *> extra) {
    std::vector<const char *> fields = ContentFields();
    fields.push_back("type");
    fields.insert(fields.end(), extra.begin(), extra.end());
    n.OnlyFields(fields);
    return ReadContent(n, dir);
  };
  if (type == "pe32" || type == "te") {
    std::vector<uint8_t> image = withContent({});
    // The length test comes first so the two signature bytes can be indexed. Only the signature is
    // checked here, not the rest of the image.
    if (image.size() < 2 || (type == "pe32" && (image[0] != 'M' || image[1] != 'Z')) ||
        (type == "te" && (image[0] != 'V' || image[1] != 'Z')))
      n.Fail(type == "pe32" ? "a PE32 section holds a PE image (starting \"MZ\")" : "a TE section holds a TE image (starting \"VZ\")");
    return type == "pe32" ? FvSection::Pe32(std::move(image)) : FvSection::Te(std::move(image));
  }
  if (type == "raw") return FvSection::Raw(withContent({}));
  if (type == "dxe_depex") return FvSection::DxeDepex(withContent({}));
  if (type == "freeform_subtype_guid") {
    std::vector<uint8_t> bytes = withContent({"guid"});
    return FvSection::FreeformSubtypeGuid(n.Field("guid").Guid(), std::move(bytes));
  }
  if (type == "user_interface") {
    n.OnlyFields({"type", "text"});
    std::u16string text = n.Field("text").Ucs2();
    if (text.empty()) n.Field("text").Fail("a user interface name cannot be empty");
    return FvSection::UserInterface(text);
  }
  if (type == "version") {
    n.OnlyFields({"type", "build", "text"});
    return FvSection::Version((uint16_t)n.UintOr("build", 0, 0xFFFF), n.Has("text") ? n.Field("text").Ucs2() : u"");
  }
  if (type == "firmware_volume_image") {
    n.OnlyFields({"type", "volume"});
    if (depth >= kMaxVolumeNesting) n.Fail("volumes nest at most " + std::to_string(kMaxVolumeNesting) + " deep");
    Node inner = n.Field("volume");
    // Kept outside the try block so that errors in the inner description keep their own, more
    // exact position. Only failures of the layout step are reported against the whole `volume`
    // node.
    FvDescription fv = ReadVolume(inner, dir, depth + 1, false);
    try {
      return FvSection::FirmwareVolumeImage(BuildFirmwareVolume(fv));
    } catch (const std::exception &e) {
      inner.Fail(e.what());
    }
  }
  if (type == "compression") {
    n.OnlyFields({"type", "sections"});
    // Depth is passed on unchanged here and for guid_defined sections, because only nested volumes
    // count towards the limit.
    return FvSection::Uncompressed(ReadSections(n.Field("sections"), dir, depth));
  }
  if (type == "guid_defined") {
    n.OnlyFields({"type", "guid", "sections"});
    return FvSection::GuidDefined(n.Field("guid").Guid(), ReadSections(n.Field("sections"), dir, depth));
  }
  n.Field("type").Fail("unknown section type \"" + type +
                       "\" (pe32, te, raw, dxe_depex, freeform_subtype_guid, user_interface, version, "
                       "firmware_volume_image, compression, guid_defined)");
}

std::vector<FvSection> ReadSections(const Node &n, const std::string &dir, int depth) {
  std::vector<FvSection> out;
  for (const Node &s : n.Items()) out.push_back(ReadSection(s, dir, depth));
  return out;
}

const std::vector<std::pair<const char *, EFI_FV_FILETYPE>> &FileTypes() {
  static const std::vector<std::pair<const char *, EFI_FV_FILETYPE>> types = {
      {"raw", EFI_FV_FILETYPE_RAW},
      {"freeform", EFI_FV_FILETYPE_FREEFORM},
      {"security-core", EFI_FV_FILETYPE_SECURITY_CORE},
      {"pei-core", EFI_FV_FILETYPE_PEI_CORE},
      {"dxe-core", EFI_FV_FILETYPE_DXE_CORE},
      {"peim", EFI_FV_FILETYPE_PEIM},
      {"driver", EFI_FV_FILETYPE_DRIVER},
      {"combined-peim-driver", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
      {"application", EFI_FV_FILETYPE_APPLICATION},
      {"mm", EFI_FV_FILETYPE_MM},
      {"firmware-volume-image", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
  };
  return types;
}

FvFile ReadFvFile(const Node &n, const std::string &dir, int depth) {
  FvFile f;
  Node typeNode = n.Field("type");
  // A number lets a description use a type that has no name in the table; the limit of 0xFF keeps
  // it to one byte.
  f.type = typeNode.IsNumber() ? (EFI_FV_FILETYPE)typeNode.Uint(0xFF) : Choose(typeNode, FileTypes(), "file type");
  if (f.type == EFI_FV_FILETYPE_ALL || f.type == EFI_FV_FILETYPE_FFS_PAD)
    typeNode.Fail("file type 0 and the pad file type 0xF0 are not files a volume lists");
  // A raw file carries its bytes directly, with no section structure, so it takes content fields
  // where other types take `sections`.
  if (f.type == EFI_FV_FILETYPE_RAW) {
    std::vector<const char *> fields = ContentFields();
    fields.insert(fields.end(), {"name", "type"});
    n.OnlyFields(fields);
    f.raw = ReadContent(n, dir);
  } else {
    n.OnlyFields({"name", "type", "sections"});
    f.sections = ReadSections(n.Field("sections"), dir, depth);
  }
  f.name = n.Field("name").Guid();
  return f;
}

FvDescription ReadVolume(const Node &n, const std::string &dir, int depth, bool topLevel) {
  if (topLevel) n.OnlyFields({"name", "files", "block_size", "size", "trusted", "hob", "image"});
  else n.OnlyFields({"name", "files", "block_size", "size"});
  FvDescription fv;
  if (n.Has("name")) fv.name = n.Field("name").Guid();
  fv.blockSize = (uint32_t)n.UintOr("block_size", fv.blockSize, 0x1000000);
  // A power of two has a single bit set, so ANDing it with itself minus one gives zero: 16 & 15 is
  // 0, while 12 & 11 is 8 and is refused. The lower bound also excludes zero, which would pass the
  // bit test.
  if (fv.blockSize < 8 || (fv.blockSize & (fv.blockSize - 1)) != 0)
    n.Field("block_size").Fail("a block size is a power of two of at least 8");
  if (n.Has("size")) fv.minimumSize = ReadByteSize(n.Field("size"), 256ull << 20);
  // Holds the 16 raw bytes of each file name seen so far. insert() reports false for a repeat, and
  // the error then points at the later file. Each nested volume has its own set, so a name may
  // recur at another level.
  std::set<std::vector<uint8_t>> names;
  if (n.Has("files")) {
    for (const Node &f : n.Field("files").Items()) {
      fv.files.push_back(ReadFvFile(f, dir, depth));
      const auto *g = reinterpret_cast<const uint8_t *>(&fv.files.back().name);
      if (!names.insert(std::vector<uint8_t>(g, g + 16)).second)
        f.Field("name").Fail("two files of one volume cannot share a name");
    }
  }
  return fv;
}

// Fills either `image` or `fv`, never both, and ApplyFirmwareVolumesSection picks the path by
// whether `fv` is set. Both forms are tried out here, so a bad volume is reported while the
// description is being read, before the machine is changed.
FirmwareVolumeDesc ReadFirmwareVolume(const Node &n, const std::string &dir) {
  FirmwareVolumeDesc v;
  v.where = n.Path();
  if (n.Has("image")) {
    n.OnlyFields({"image", "trusted", "hob"});
    Node img = n.Field("image");
    v.image = ReadHostFile(img, ResolvePath(dir, img.String()));
    // The parsed layout is dropped; only the verdict and the reason matter here, as the volume is
    // parsed again when it is added.
    FvLayout layout;
    std::string why;
    if (ParseFirmwareVolume(v.image.data(), v.image.size(), layout, &why) != EFI_SUCCESS)
      img.Fail("not a firmware volume: " + (why.empty() ? std::string("not a firmware file system volume") : why));
  } else {
    v.fv = ReadVolume(n, dir, 0, true);
    try {
      (void)BuildFirmwareVolume(*v.fv);  // refuse now what cannot be laid out
    } catch (const std::exception &e) {
      n.Fail(e.what());
    }
  }
  v.trusted = n.BoolOr("trusted", false);
  v.hob = n.BoolOr("hob", true);
  return v;
}

void ReadFirmwareVolumesSection(const Node &section, MachineDescription &d) {
  for (const Node &n : section.Items()) d.firmwareVolumes.push_back(ReadFirmwareVolume(n, d.directory));
}

// The volumes, then the layout earlier phases hand over: it lists the platform's flash areas, the
// volume the drivers are dispatched from first, then the trusted volumes of the description.
void ApplyFirmwareVolumesSection(const MachineDescription &d, Machine &m) {
  std::vector<FirmwareArea> areas;
  for (const FirmwareVolumeDesc &v : d.firmwareVolumes) {
    PlatformVolumeConfig cfg;
    cfg.hobs = v.hob ? FvHobs::kFv : FvHobs::kNone;
    FvBlockDevice *block;
    try {
      block = v.fv ? AddPlatformVolume(m, *v.fv, cfg) : AddPlatformVolume(m, v.image, cfg);
    } catch (const std::exception &e) {
      // Attaches the description file and the path saved in `where`, since the node itself is no
      // longer at hand when volumes are applied.
      throw DescriptionError(d.file, v.where, e.what());
    }
    // Trusted areas keep the order of the description. The block device is needed here because the
    // area is derived from the volume as it was added.
    if (v.trusted) areas.push_back(AreaOf(*block, kAreaTrusted));
  }
  // A null pointer means the description did not set the field, which counts as true. With an
  // explicit false the volumes are still added, but no layout is.
  const bool *layout = d.Value<bool>("firmware_area_layout");
  if (layout == nullptr || *layout) {
    FirmwareArea dispatch;
    dispatch.name = m.Config().dispatchVolume;
    dispatch.attributes = kAreaTrusted;
    areas.insert(areas.begin(), dispatch);
    AddFirmwareAreaLayout(m, areas);
  }
}

// Initialising this constant is what registers the section; nothing reads its value, hence the
// attribute.
[[maybe_unused]] const bool kFirmwareVolumesSection = RegisterSection(
    {"firmware_volumes", SectionOrder::kFirmware, ReadFirmwareVolumesSection, ApplyFirmwareVolumesSection});
// Whether the layout HOB is handed over (it is by default); read here, used by the volumes'
// section above.
[[maybe_unused]] const bool kFirmwareAreaLayoutSection = RegisterSection(
    {"firmware_area_layout", SectionOrder::kMachine,
     [](const Node &n, MachineDescription &d) { d.values["firmware_area_layout"] = n.Bool(); }, {}});

}  // namespace
}  // namespace desc

}  // namespace emu

// Firmware volume devices (see firmware_volume.h).
#include "emulator/storage/firmware_volume.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {

namespace {

// Publishes firmware volumes as devices of the emulated machine and answers the firmware volume 2
// protocol calls made on them. Both Add functions end in Publish, which parses the image, copies
// it into aligned memory, fills in the protocol table, installs it and can then do the same for
// volumes nested inside. The protocol functions get back to their device by casting This, so the
// protocol structure must stay at the very start of FirmwareVolumeDevice. File and section reads
// use offsets from the parsed layout into the device's own copy, and requests to write files or
// change attributes are refused.
FirmwareVolumeDevice &FvOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  return *reinterpret_cast<FirmwareVolumeDevice *>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(This));
}

// Gates ReadFile, ReadSection and GetNextFile; the volume attributes can be queried even when
// reading is disabled.
bool Readable(const FirmwareVolumeDevice &fv) { return (fv.layout.attributes & EFI_FVB2_READ_STATUS) != 0; }

// A linear search where the first file with the GUID wins. name is dereferenced, so callers check
// it for null first. The result points into layout.files and holds only while that vector is
// unchanged.
const FvFileEntry *FindFile(const FirmwareVolumeDevice &fv, const EFI_GUID *name) {
  for (const FvFileEntry &f : fv.layout.files)
    if (GuidEqual(f.name, *name)) return &f;
  return nullptr;
}

EFI_FV_FILE_ATTRIBUTES AttributesOf(const FirmwareVolumeDevice &fv, const FvFileEntry &f) {
  EFI_FV_FILE_ATTRIBUTES a = FfsAlignmentLog2(f.attributes) & EFI_FV_FILE_ATTRIB_ALIGNMENT;
  if (f.attributes & FFS_ATTRIB_FIXED) a |= EFI_FV_FILE_ATTRIB_FIXED;
  // This bit comes from the volume, so it is the same for each file in it.
  if (fv.layout.attributes & EFI_FVB2_MEMORY_MAPPED) a |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  return a;
}

// The buffer rules shared by ReadFile and ReadSection (PI 1.8 volume 3, 3.4.1.3 and 3.4.1.4):
// *Buffer NULL: allocate from boot services pool; a caller buffer too small: fill it and
// answer EFI_WARN_BUFFER_TOO_SMALL; *BufferSize always ends as the size the data needs.
EFI_STATUS Deliver(const uint8_t *data, size_t size, VOID **Buffer, UINTN *BufferSize) {
  if (*Buffer == nullptr) {
    void *p = nullptr;
    // Empty data still asks for one byte, so the pool request is not zero-sized, while *BufferSize
    // reports 0.
    EFI_STATUS s = M().BootServices()->AllocatePool(EfiBootServicesData, size ? size : 1, &p);
    // On failure *Buffer and *BufferSize keep the caller's values.
    if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
    std::memcpy(p, data, size);
    *Buffer = p;
    *BufferSize = size;
    return EFI_SUCCESS;
  }
  // *BufferSize comes in as the capacity and goes out as the full size. With room for 100 bytes
  // and 300 to deliver, 100 are copied, the size becomes 300 and the warning is returned.
  const size_t copy = std::min<size_t>(*BufferSize, size);
  if (copy) std::memcpy(*Buffer, data, copy);
  // Must be worked out before *BufferSize is overwritten on the next line.
  const bool truncated = *BufferSize < size;
  *BufferSize = size;
  // The status is a warning, which EFI_ERROR does not count as an error, so a caller has to
  // compare for it to notice the cut.
  return truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes) {
  Call call(TraceKind::kProtocol, "FirmwareVolume2.GetVolumeAttributes", M().Sym(This));
  if (FvAttributes == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The FV2 bits that the volume header's attributes carry in the same places.
  constexpr EFI_FV_ATTRIBUTES kFv2Bits = 0xFFull | 0xF000ull | EFI_FV2_ALIGNMENT;
  *FvAttributes = FvOf(This).layout.attributes & kFv2Bits;
  return call.Ret(EFI_SUCCESS, Hex(*FvAttributes));
}

EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes) {
  Call call(TraceKind::kProtocol, "FirmwareVolume2.SetVolumeAttributes",
            Args({M().Sym(This), FvAttributes ? Hex(*FvAttributes) : "NULL"}));
  if (FvAttributes == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The volume is locked: its attributes cannot change.
  constexpr EFI_FV_ATTRIBUTES kFv2Bits = 0xFFull | 0xF000ull | EFI_FV2_ALIGNMENT;
  const EFI_FV_ATTRIBUTES current = FvOf(This).layout.attributes & kFv2Bits;
  // Asking for the attributes already in force succeeds as a no-op. The comparison comes before
  // the write-back, and the caller gets the current value in both cases.
  const EFI_STATUS s = *FvAttributes == current ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  *FvAttributes = current;
  return call.Ret(s);
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer,
                           UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                           UINT32 *AuthenticationStatus) {
  Call call(TraceKind::kProtocol, "FirmwareVolume2.ReadFile",
            Args({M().Sym(This), NameGuid ? GuidText(NameGuid) : "NULL",
                  Buffer == nullptr ? "NULL" : *Buffer == nullptr ? "*NULL" : M().Sym(*Buffer),
                  BufferSize ? Hex(*BufferSize) : "NULL"}));
  const FirmwareVolumeDevice &fv = FvOf(This);
  // Buffer and AuthenticationStatus are not tested here, because a call that only asks for the
  // size may leave both null.
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr)
    return call.Ret(EFI_INVALID_PARAMETER);
  if (!Readable(fv)) return call.Ret(EFI_ACCESS_DENIED);
  const FvFileEntry *f = FindFile(fv, NameGuid);
  if (f == nullptr) return call.Ret(EFI_NOT_FOUND);
  *FoundType = f->type;
  *FileAttributes = AttributesOf(fv, *f);
  if (Buffer == nullptr) {
    // Only the size, type and attributes are asked for.
    *BufferSize = f->dataSize;
    return call.Ret(EFI_SUCCESS, Hex(*BufferSize));
  }
  // Needed only once data is to be delivered. The type and attributes have already been written by
  // then.
  if (AuthenticationStatus == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  *AuthenticationStatus = 0;
  // A truncation warning passes through as the result, with *BufferSize holding the full file
  // size.
  EFI_STATUS s = Deliver(fv.Base() + f->dataOffset, f->dataSize, Buffer, BufferSize);
  return call.Ret(s, Hex(*BufferSize));
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                              UINT32 *AuthenticationStatus) {
  Call call(TraceKind::kProtocol, "FirmwareVolume2.ReadSection",
            Args({M().Sym(This), NameGuid ? GuidText(NameGuid) : "NULL", Hex(SectionType), std::to_string(SectionInstance),
                  Buffer == nullptr ? "NULL" : *Buffer == nullptr ? "*NULL" : M().Sym(*Buffer),
                  BufferSize ? Hex(*BufferSize) : "NULL"}));
  const FirmwareVolumeDevice &fv = FvOf(This);
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return call.Ret(EFI_INVALID_PARAMETER);
  if (!Readable(fv)) return call.Ret(EFI_ACCESS_DENIED);
  const FvFileEntry *f = FindFile(fv, NameGuid);
  // A raw file has no sections.
  if (f == nullptr || f->type == EFI_FV_FILETYPE_RAW) return call.Ret(EFI_NOT_FOUND);
  // EFI_SECTION_ALL is a wild card: the SectionInstance-th section of any type.
  const uint8_t *stream = fv.Base() + f->dataOffset;
  FvSectionRef ref;
  EFI_STATUS found = FindSection(stream, f->dataSize, SectionType, SectionInstance, ref);
  // Damaged section data is reported as a device error; other failures, such as a section that is
  // not there, go back unchanged.
  if (EFI_ERROR(found)) return call.Ret(found == EFI_VOLUME_CORRUPTED ? EFI_DEVICE_ERROR : found);
  // ref.offset counts from the start of the file's data and ref.size includes the header. Offset
  // 0x20, header 4 and size 0x104 deliver 0x100 bytes from 0x24.
  const uint8_t *data = stream + ref.offset + ref.headerSize;
  const size_t size = ref.size - ref.headerSize;
  *AuthenticationStatus = 0;
  EFI_STATUS s = Deliver(data, size, Buffer, BufferSize);
  return call.Ret(s, Hex(*BufferSize));
}

EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles, EFI_FV_WRITE_POLICY,
                            EFI_FV_WRITE_FILE_DATA *) {
  Call call(TraceKind::kProtocol, "FirmwareVolume2.WriteFile", Args({M().Sym(This), std::to_string(NumberOfFiles)}));
  // Refused whatever the policy or the file list, neither of which is looked at.
  return call.Ret(EFI_WRITE_PROTECTED);
}

// The key holds the index of the next file to look at.
EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                              EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  Call call(TraceKind::kProtocol, "FirmwareVolume2.GetNextFile",
            Args({M().Sym(This), FileType ? Hex(*FileType) : "NULL"}));
  const FirmwareVolumeDevice &fv = FvOf(This);
  if (Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr || Size == nullptr)
    return call.Ret(EFI_INVALID_PARAMETER);
  if (!Readable(fv)) return call.Ret(EFI_ACCESS_DENIED);
  uint64_t next;
  // Copied bytewise since Key is an untyped caller buffer with no promised alignment. A stored 3
  // resumes at the fourth file.
  std::memcpy(&next, Key, sizeof next);
  // Saved first because *FileType is both filter and result. A caller walking all files must set
  // it back to EFI_FV_FILETYPE_ALL before each call, or the next search is limited to the type
  // just found.
  const EFI_FV_FILETYPE wanted = *FileType;
  for (; next < fv.layout.files.size(); next++) {
    const FvFileEntry &f = fv.layout.files[static_cast<size_t>(next)];
    if (wanted != EFI_FV_FILETYPE_ALL && f.type != wanted) continue;
    *FileType = f.type;
    *NameGuid = f.name;
    *Attributes = AttributesOf(fv, f);
    *Size = f.dataSize;
    // Stepped before it is stored, so the next call starts after the file just returned.
    next++;
    std::memcpy(Key, &next, sizeof next);
    return call.Ret(EFI_SUCCESS, GuidText(NameGuid));
  }
  // Storing the end position makes further calls with this key fail at once, without another scan.
  // The other outputs are untouched.
  std::memcpy(Key, &next, sizeof next);
  return call.Ret(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *,
                          VOID *) {
  Call call(TraceKind::kProtocol, "FirmwareVolume2.GetInfo",
            Args({M().Sym(This), InformationType ? GuidName(InformationType) : "NULL"}));
  // No information type is supported, so the size and buffer arguments are ignored.
  return call.Ret(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType, UINTN,
                          const VOID *) {
  Call call(TraceKind::kProtocol, "FirmwareVolume2.SetInfo",
            Args({M().Sym(This), InformationType ? GuidName(InformationType) : "NULL"}));
  // As in GetInfo, each type gets the same answer and the data is not read.
  return call.Ret(EFI_UNSUPPORTED);
}

FirmwareVolumeDevice *Publish(Machine &m, const uint8_t *bytes, size_t size, FirmwareVolumeOptions opt) {
  FvLayout layout;
  std::string why;
  EFI_STATUS s = ParseFirmwareVolume(bytes, size, layout, &why);
  // A refused image throws before a device is made, with the parser's reason in the message.
  if (EFI_ERROR(s)) throw std::invalid_argument("firmware volume refused: " + why);
  auto *fv = m.Make<FirmwareVolumeDevice>();
  fv->machine = &m;
  // The copy is aligned as the volume asks (at least 8, at most 64 KiB here).
  uint32_t alignLog2 = (layout.attributes & EFI_FVB2_ALIGNMENT) >> 16;
  // posix_memalign needs a power of two that is a multiple of the pointer size, and 2^3 meets that
  // for 8-byte pointers. A value of 12 from the header gives 4096-byte alignment.
  if (alignLog2 < 3) alignLog2 = 3;
  if (alignLog2 > 16) alignLog2 = 16;
  void *p = nullptr;
  const size_t length = static_cast<size_t>(layout.length);
  if (posix_memalign(&p, size_t{1} << alignLog2, length) != 0) throw std::bad_alloc();
  // Copies the length the layout states, so bytes after the volume are dropped. The caller's
  // buffer may go away once Publish returns.
  std::memcpy(p, bytes, length);
  fv->bytes_.reset(static_cast<uint8_t *>(p));
  fv->size_ = length;
  // Moved last, after length and alignment have been taken from it. Its file offsets count from
  // the start of the volume, so they hold for the copy.
  fv->layout = std::move(layout);
  fv->parentHandle = opt.parentHandle;
  fv->parentFile = opt.parentFile;

  EFI_FIRMWARE_VOLUME2_PROTOCOL &p2 = fv->fv2;
  p2.GetVolumeAttributes = GetVolumeAttributes;
  p2.SetVolumeAttributes = SetVolumeAttributes;
  p2.ReadFile = ReadFile;
  p2.ReadSection = ReadSection;
  p2.WriteFile = WriteFile;
  p2.GetNextFile = GetNextFile;
  // Tells callers how large a key buffer to provide; it must match the uint64_t that GetNextFile
  // copies in and out.
  p2.KeySize = sizeof(uint64_t);
  p2.ParentHandle = opt.parentHandle;
  p2.GetInfo = GetInfo;
  p2.SetInfo = SetInfo;

  // The default path is built from the layout and the base address, so it has to wait until both
  // are in place.
  fv->devicePath = opt.path.empty() ? FirmwareVolumeDevicePath(*fv) : opt.path;
  fv->handle = m.AddDevice(fv->devicePath);
  s = m.Install(&fv->handle, gEfiFirmwareVolume2ProtocolGuid, &fv->fv2);
  if (EFI_ERROR(s)) throw std::runtime_error("installing the firmware volume 2 protocol failed: " + StatusName(s));

  // Comes after the install because the children take this device's handle as their parent.
  if (opt.publishNested) {
    for (const FvFileEntry &f : fv->layout.files) {
      if (f.type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) continue;
      FvSectionRef ref;
      // A file of this type without a plain volume image section is skipped, while an inner image
      // the parser refuses throws out of the outer call as well.
      if (EFI_ERROR(FindSection(fv->Base() + f.dataOffset, f.dataSize, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, ref)))
        continue;
      // publishNested keeps its default here, so that default, not the outer option, decides
      // whether deeper levels are published.
      FirmwareVolumeOptions child;
      child.parentHandle = fv->handle;
      child.parentFile = f.name;
      const uint8_t *inner = fv->Base() + f.dataOffset + ref.offset + ref.headerSize;
      // The child makes its own copy of the inner bytes, which lets it have the alignment its own
      // header asks for.
      fv->children.push_back(Publish(m, inner, ref.size - ref.headerSize, child));
    }
  }
  return fv;
}

}  // namespace

// The bytes come from posix_memalign, so they must be released with free and not delete.
void FirmwareVolumeDevice::Free::operator()(uint8_t *p) const { free(p); }

DevicePath FirmwareVolumeDevicePath(const FirmwareVolumeDevice &fv) {
  // A named volume gets a path that does not depend on where its copy lies in memory; the range
  // below does depend on it.
  if (fv.layout.name) return Dp({DpFvVol(*fv.layout.name)});
  const uint64_t base = reinterpret_cast<uintptr_t>(fv.Base());
  // The end address is inclusive: a 0x10000-byte volume at 0x80000000 ends at 0x8000FFFF.
  return Dp({DpMemMap(EfiMemoryMappedIO, base, base + fv.layout.length - 1)});
}

FirmwareVolumeDevice *AddFirmwareVolume(Machine &m, const FvDescription &fv, FirmwareVolumeOptions opt) {
  // This vector lives only for the call, which is enough because Publish copies what it keeps.
  const std::vector<uint8_t> bytes = BuildFirmwareVolume(fv);
  return Publish(m, bytes.data(), bytes.size(), std::move(opt));
}

FirmwareVolumeDevice *AddFirmwareVolumeImage(Machine &m, const std::vector<uint8_t> &bytes, FirmwareVolumeOptions opt) {
  return Publish(m, bytes.data(), bytes.size(), std::move(opt));
}

}  // namespace emu

// Firmware volume block devices and extracted volumes (see firmware_volume_block.h).
#include "emulator/storage/firmware_volume_block.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "emulator/machine.h"
#include "emulator/storage/fv_image.h"
#include "uefi/pi/hob.h"

namespace emu {

namespace {

FvBlockDevice &Self(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
  return *reinterpret_cast<FvBlockDevice *>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(This));
}

EFI_FVB_ATTRIBUTES_2 HeaderAttributes(const FvBlockDevice &d) {
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, d.volume->Base(), sizeof h);
  return h.Attributes;
}

// The block run holding Lba: its block size, the blocks left in the run from Lba, and the
// volume offset of the block. False past the last block.
bool LocateBlock(const FvBlockDevice &d, EFI_LBA lba, uint64_t *blockSize, uint64_t *left, uint64_t *offset) {
  uint64_t first = 0, at = 0;
  for (const EFI_FV_BLOCK_MAP_ENTRY &run : d.blockMap) {
    if (lba < first + run.NumBlocks) {
      *blockSize = run.Length;
      *left = first + run.NumBlocks - lba;
      *offset = at + (lba - first) * run.Length;
      return true;
    }
    first += run.NumBlocks;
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
  EFI_FVB_ATTRIBUTES_2 current = HeaderAttributes(Self(This));
  bool same = *Attributes == current;
  *Attributes = current;
  return same ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                        EFI_PHYSICAL_ADDRESS *Address) {
  if (This == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  FvBlockDevice &d = Self(This);
  if (EFI_ERROR(d.physicalAddressStatus)) return d.physicalAddressStatus;
  if ((HeaderAttributes(d) & EFI_FVB2_MEMORY_MAPPED) == 0) return EFI_UNSUPPORTED;
  *Address = d.Base();
  return EFI_SUCCESS;
}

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
  if ((HeaderAttributes(d) & EFI_FVB2_READ_STATUS) == 0) return EFI_ACCESS_DENIED;
  uint64_t size = 0, left = 0, offset = 0;
  if (!LocateBlock(d, Lba, &size, &left, &offset) || Offset >= size) {
    *NumBytes = 0;
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN n = *NumBytes;
  EFI_STATUS s = EFI_SUCCESS;
  if (n > size - Offset) {
    n = size - Offset;
    s = EFI_BAD_BUFFER_SIZE;
  }
  std::memcpy(Buffer, d.volume->Base() + offset + Offset, n);
  *NumBytes = n;
  d.reads++;
  return s;
}

EFI_STATUS EFIAPI FvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA, UINTN, UINTN *NumBytes, UINT8 *) {
  if (This == nullptr || NumBytes == nullptr) return EFI_INVALID_PARAMETER;
  *NumBytes = 0;
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI FvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_ACCESS_DENIED;
}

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

FvBlockDevice *Platform(Machine &m, FirmwareVolumeDevice *volume, const PlatformVolumeConfig &cfg) {
  AddHobs(m, reinterpret_cast<uintptr_t>(volume->Base()), volume->Length(), cfg);
  return AddFirmwareVolumeBlock(m, *volume);
}

}  // namespace

FvBlockDevice *AddFirmwareVolumeBlock(Machine &m, FirmwareVolumeDevice &volume) {
  auto *d = m.Make<FvBlockDevice>();
  d->machine = &m;
  d->volume = &volume;
  d->handle = volume.handle;
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, volume.Base(), sizeof header);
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
  d->protocol.ParentHandle = volume.parentHandle;
  EFI_HANDLE h = volume.handle;
  EFI_STATUS s = m.Install(&h, gEfiFirmwareVolumeBlockProtocolGuid, &d->protocol);
  if (EFI_ERROR(s)) throw std::runtime_error("installing the firmware volume block protocol failed: " + StatusName(s));
  // Watchers of the volume protocol see the volume again, now with its block protocol.
  s = m.BootServices()->ReinstallProtocolInterface(h, &gEfiFirmwareVolume2ProtocolGuid, &volume.fv2, &volume.fv2);
  if (EFI_ERROR(s)) throw std::runtime_error("reinstalling the firmware volume 2 protocol failed: " + StatusName(s));
  for (FirmwareVolumeDevice *child : volume.children) d->children.push_back(AddFirmwareVolumeBlock(m, *child));
  return d;
}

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

std::vector<uint8_t> VolumeInFile(const FirmwareVolumeDevice &volume, const EFI_GUID &file) {
  for (const FvFileEntry &f : volume.layout.files) {
    if (!GuidEqual(f.name, file)) continue;
    FvSectionRef ref;
    if (EFI_ERROR(FindSection(volume.Base() + f.dataOffset, f.dataSize, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, ref)))
      throw std::invalid_argument("the file holds no firmware volume image section");
    const uint8_t *data = volume.Base() + f.dataOffset + ref.offset + ref.headerSize;
    return std::vector<uint8_t>(data, data + (ref.size - ref.headerSize));
  }
  throw std::invalid_argument("no such file in the volume");
}

FvBlockDevice *AddVolumeExtractedBeforeDxe(Machine &m, const FvBlockDevice &parent, const EFI_GUID &file,
                                           PlatformVolumeConfig cfg) {
  if (!parent.Name()) throw std::invalid_argument("a volume extracted before DXE needs a named parent volume");
  std::vector<uint8_t> inner = VolumeInFile(*parent.volume, file);
  cfg.hobs = cfg.hobs == FvHobs::kFv2Only ? FvHobs::kFv2Only : FvHobs::kExtracted;
  cfg.originVolume = *parent.Name();
  cfg.originFile = file;
  return AddPlatformVolume(m, inner, cfg);
}

FvBlockDevice *NestedVolume(const FvBlockDevice &parent, const EFI_GUID &file) {
  for (FvBlockDevice *child : parent.children)
    if (child->volume->parentFile && GuidEqual(*child->volume->parentFile, file)) return child;
  return nullptr;
}

}  // namespace emu

// Disks from raw images (see block_device.h).
#include "emulator/storage/block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"
#include "emulator/storage/storage_controllers.h"
#include "emulator/storage/storage_drivers.h"
#include "emulator/storage/storage_internal.h"

namespace emu {

namespace {

DiskDevice &DiskOf(EFI_BLOCK_IO_PROTOCOL *This) { return *reinterpret_cast<DiskDevice *>(This); }

std::string BlockArgs(UINT32 mediaId, EFI_LBA lba, UINTN size) {
  return Args({std::to_string(mediaId), Hex(lba), Hex(size)});
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  Call call(TraceKind::kProtocol, "BlockIo.Reset", ExtendedVerification ? "TRUE" : "FALSE");
  (void)DiskOf(This);
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  Call call(TraceKind::kProtocol, "BlockIo.ReadBlocks", BlockArgs(MediaId, Lba, BufferSize));
  DiskDevice &d = DiskOf(This);
  EFI_STATUS s = storage::CheckBlockRequest(d.media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(s) || BufferSize == 0) return call.Ret(s);
  try {
    s = d.ReadRaw(Lba, BufferSize / d.media.BlockSize, static_cast<uint8_t *>(Buffer));
  } catch (...) {
    s = EFI_DEVICE_ERROR;
  }
  d.reads++;
  return call.Ret(s);
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              VOID *Buffer) {
  Call call(TraceKind::kProtocol, "BlockIo.WriteBlocks", BlockArgs(MediaId, Lba, BufferSize));
  DiskDevice &d = DiskOf(This);
  if (d.media.MediaPresent && d.media.ReadOnly) return call.Ret(EFI_WRITE_PROTECTED);
  EFI_STATUS s = storage::CheckBlockRequest(d.media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(s) || BufferSize == 0) return call.Ret(s);
  try {
    const uint32_t bs = d.media.BlockSize;
    const auto *p = static_cast<const uint8_t *>(Buffer);
    for (uint64_t i = 0; i < BufferSize / bs; i++) d.written[Lba + i].assign(p + i * bs, p + (i + 1) * bs);
  } catch (...) {
    return call.Ret(EFI_DEVICE_ERROR);
  }
  d.writes++;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "BlockIo.FlushBlocks", "");
  DiskDevice &d = DiskOf(This);
  if (!d.media.MediaPresent) return call.Ret(EFI_NO_MEDIA);
  return call.Ret(EFI_SUCCESS);
}

// ---- Disk info ------------------------------------------------------------------------------

DiskDevice &DiskOf(EFI_DISK_INFO_PROTOCOL *This) {
  return *reinterpret_cast<DiskDevice::DiskInfoInterface *>(This)->owner;
}

// Copies `data` out under the UINT32 size rules the disk info members share.
EFI_STATUS CopyOut(const std::vector<uint8_t> &data, void *out, UINT32 *size) {
  if (data.empty()) return EFI_NOT_FOUND;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (*size < data.size()) {
    *size = static_cast<UINT32>(data.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(out, data.data(), data.size());
  *size = static_cast<UINT32>(data.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData, UINT32 *InquiryDataSize) {
  Call call(TraceKind::kProtocol, "DiskInfo.Inquiry", InquiryDataSize ? std::to_string(*InquiryDataSize) : "NULL");
  return call.Ret(CopyOut(DiskOf(This).config.diskInfo->inquiry, InquiryData, InquiryDataSize));
}

EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData, UINT32 *IdentifyDataSize) {
  Call call(TraceKind::kProtocol, "DiskInfo.Identify", IdentifyDataSize ? std::to_string(*IdentifyDataSize) : "NULL");
  return call.Ret(CopyOut(DiskOf(This).config.diskInfo->identify, IdentifyData, IdentifyDataSize));
}

EFI_STATUS EFIAPI SenseData(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *DataSize, UINT8 *SenseDataNumber) {
  Call call(TraceKind::kProtocol, "DiskInfo.SenseData", DataSize ? std::to_string(*DataSize) : "NULL");
  const DiskInfoConfig &info = *DiskOf(This).config.diskInfo;
  if (SenseDataNumber == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  EFI_STATUS s = CopyOut(info.sense, Data, DataSize);
  if (s == EFI_SUCCESS)
    *SenseDataNumber = static_cast<UINT8>(info.senseRecordSize ? info.sense.size() / info.senseRecordSize : 0);
  return call.Ret(s);
}

EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel, UINT32 *IdeDevice) {
  Call call(TraceKind::kProtocol, "DiskInfo.WhichIde", "");
  const DiskInfoConfig &info = *DiskOf(This).config.diskInfo;
  const bool ata = GuidEqual(info.interfaceGuid, gEfiDiskInfoIdeInterfaceGuid) ||
                   GuidEqual(info.interfaceGuid, gEfiDiskInfoAhciInterfaceGuid);
  if (!ata) return call.Ret(EFI_UNSUPPORTED);
  if (IdeChannel == nullptr || IdeDevice == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  *IdeChannel = info.ideChannel;
  *IdeDevice = info.ideDevice;
  return call.Ret(EFI_SUCCESS);
}

void PutAtaString(std::vector<uint8_t> &id, size_t word, size_t words, const std::string &text) {
  std::string padded = text.substr(0, words * 2);
  padded.resize(words * 2, ' ');
  for (size_t i = 0; i < words; i++) {
    id[(word + i) * 2] = static_cast<uint8_t>(padded[i * 2 + 1]);
    id[(word + i) * 2 + 1] = static_cast<uint8_t>(padded[i * 2]);
  }
}

}  // namespace

std::vector<uint8_t> AtaIdentifyData(const std::string &serial, const std::string &model, const std::string &firmware,
                                     bool removable) {
  std::vector<uint8_t> id(512, 0);
  id[0] = removable ? 0x80 : 0x40;  // word 0: ATA device, removable media (bit 7) or fixed (bit 6)
  PutAtaString(id, 10, 10, serial);
  PutAtaString(id, 23, 4, firmware);
  PutAtaString(id, 27, 20, model);
  return id;
}

DiskDevice::~DiskDevice() {
  if (fd >= 0) close(fd);
}

EFI_STATUS DiskDevice::ReadRaw(uint64_t lba, size_t count, uint8_t *out) {
  const uint32_t bs = media.BlockSize;
  for (size_t i = 0; i < count; i++) {
    uint8_t *dst = out + i * bs;
    auto w = written.find(lba + i);
    if (w != written.end()) {
      std::memcpy(dst, w->second.data(), bs);
      continue;
    }
    const uint64_t off = (lba + i) * bs;
    if (fd < 0) {
      std::memcpy(dst, config.image.data() + off, bs);
      continue;
    }
    size_t done = 0;
    while (done < bs) {
      const ssize_t n = pread(fd, dst + done, bs - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return EFI_DEVICE_ERROR;
      done += static_cast<size_t>(n);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DiskDevice::SetMediaPresent(bool present) {
  if (!config.removable) return EFI_UNSUPPORTED;
  media.MediaPresent = present ? TRUE : FALSE;
  media.MediaId++;
  media.LastBlock = present ? imageBytes / media.BlockSize - 1 : 0;
  if (handle == nullptr) return EFI_SUCCESS;  // a stick whose driver has not started
  return machine->BootServices()->ReinstallProtocolInterface(handle, &gEfiBlockIoProtocolGuid, &blockIo, &blockIo);
}

std::vector<DiskDevice *> &Disks(Machine &m) { return m.Ext<std::vector<DiskDevice *>>(); }

DiskDevice *AddDisk(Machine &m, DiskConfig cfg) {
  if (cfg.blockSize < 512 || (cfg.blockSize & (cfg.blockSize - 1)) != 0)
    throw std::invalid_argument("AddDisk: block size must be a power of two of at least 512");
  if (cfg.ioAlign > 1 && (cfg.ioAlign & (cfg.ioAlign - 1)) != 0)
    throw std::invalid_argument("AddDisk: IoAlign must be a power of two");
  auto *d = m.Make<DiskDevice>();
  d->machine = &m;
  if (!cfg.imagePath.empty()) {
    // Without blocking: a FIFO would wait for a writer in open; only files and block devices serve.
    d->fd = open(cfg.imagePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d->fd < 0) throw std::runtime_error("AddDisk: cannot open " + cfg.imagePath + ": " + strerror(errno));
    struct stat st;
    if (fstat(d->fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
      throw std::runtime_error("AddDisk: " + cfg.imagePath + " is not a regular file");
    const off_t end = lseek(d->fd, 0, SEEK_END);
    if (end < 0) throw std::runtime_error("AddDisk: cannot size " + cfg.imagePath);
    d->imageBytes = static_cast<uint64_t>(end);
  } else {
    d->imageBytes = cfg.image.size();
  }
  if (d->imageBytes < cfg.blockSize) throw std::runtime_error("AddDisk: image smaller than one block");
  d->config = std::move(cfg);
  const DiskConfig &c = d->config;

  EFI_BLOCK_IO_MEDIA &media = d->media;
  media.MediaId = c.mediaId;
  media.RemovableMedia = c.removable ? TRUE : FALSE;
  media.MediaPresent = c.present ? TRUE : FALSE;
  media.LogicalPartition = FALSE;
  media.ReadOnly = c.readOnly ? TRUE : FALSE;
  media.WriteCaching = c.writeCaching ? TRUE : FALSE;
  media.BlockSize = c.blockSize;
  media.IoAlign = c.ioAlign;
  media.LastBlock = c.present ? d->imageBytes / c.blockSize - 1 : 0;
  media.LowestAlignedLba = 0;
  media.LogicalBlocksPerPhysicalBlock = c.logicalBlocksPerPhysicalBlock;
  media.OptimalTransferLengthGranularity = 0;
  d->blockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  d->blockIo.Media = &d->media;
  d->blockIo.Reset = Reset;
  d->blockIo.ReadBlocks = ReadBlocks;
  d->blockIo.WriteBlocks = WriteBlocks;
  d->blockIo.FlushBlocks = FlushBlocks;

  if (c.withDrivers) {
    InstallStorageDrivers(m);
    InstallStorageControllerDrivers(m);
  }
  Disks(m).push_back(d);
  d->diskInfoIface.owner = d;
  EFI_DISK_INFO_PROTOCOL &p = d->diskInfoIface.protocol;
  if (c.diskInfo) p.Interface = c.diskInfo->interfaceGuid;
  p.Inquiry = Inquiry;
  p.Identify = Identify;
  p.SenseData = SenseData;
  p.WhichIde = WhichIde;
  if (c.usb) return d;
  d->handle = c.handle ? c.handle : m.AddDevice(c.path);
  EFI_STATUS s = m.Install(&d->handle, gEfiBlockIoProtocolGuid, &d->blockIo);
  if (EFI_ERROR(s)) throw std::runtime_error("AddDisk: installing block I/O failed: " + StatusName(s));
  if (c.diskInfo) {
    s = m.Install(&d->handle, gEfiDiskInfoProtocolGuid, &d->diskInfoIface.protocol);
    if (EFI_ERROR(s)) throw std::runtime_error("AddDisk: installing disk info failed: " + StatusName(s));
  }
  return d;
}

EFI_STATUS DiskProtocolsInstall(DiskDevice &d, EFI_HANDLE handle) {
  if (d.handle != nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  EFI_HANDLE h = handle;
  EFI_STATUS s = d.config.diskInfo
                     ? bs->InstallMultipleProtocolInterfaces(&h, &gEfiBlockIoProtocolGuid, &d.blockIo,
                                                             &gEfiDiskInfoProtocolGuid, &d.diskInfoIface.protocol,
                                                             static_cast<void *>(nullptr))
                     : bs->InstallMultipleProtocolInterfaces(&h, &gEfiBlockIoProtocolGuid, &d.blockIo,
                                                             static_cast<void *>(nullptr));
  if (!EFI_ERROR(s)) d.handle = handle;
  return s;
}

EFI_STATUS DiskProtocolsUninstall(DiskDevice &d) {
  if (d.handle == nullptr) return EFI_NOT_STARTED;
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  EFI_STATUS s = d.config.diskInfo
                     ? bs->UninstallMultipleProtocolInterfaces(d.handle, &gEfiBlockIoProtocolGuid, &d.blockIo,
                                                               &gEfiDiskInfoProtocolGuid, &d.diskInfoIface.protocol,
                                                               static_cast<void *>(nullptr))
                     : bs->UninstallMultipleProtocolInterfaces(d.handle, &gEfiBlockIoProtocolGuid, &d.blockIo,
                                                               static_cast<void *>(nullptr));
  if (!EFI_ERROR(s)) d.handle = nullptr;
  return s;
}

}  // namespace emu

// Disks from raw images (see block_device.h).
#include "emulator/storage/block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "emulator/core/guid_text.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/usb/usb_stack.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/usb/usb_host_controller.h"
#include "emulator/usb/usb_mass_storage.h"
#include "emulator/core/services_internal.h"
#include "emulator/storage/raid_controller.h"
#include "emulator/storage/storage_controllers.h"
#include "emulator/storage/storage_drivers.h"
#include "emulator/storage/storage_internal.h"

namespace emu {

namespace {

// The cast holds only while the block I/O protocol sits at offset zero of DiskDevice; moving that
// member would make each handler below work on the wrong address.
DiskDevice &DiskOf(EFI_BLOCK_IO_PROTOCOL *This) { return *reinterpret_cast<DiskDevice *>(This); }

std::string BlockArgs(UINT32 mediaId, EFI_LBA lba, UINTN size) {
  return Args({std::to_string(mediaId), Hex(lba), Hex(size)});
}

// A reset changes nothing: blocks written so far stay in memory, and the read and write counters
// keep their values, so a disk that has stopped answering stays that way.
EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  Call call(TraceKind::kProtocol, "BlockIo.Reset", ExtendedVerification ? "TRUE" : "FALSE");
  (void)DiskOf(This);
  return call.Ret(EFI_SUCCESS);
}

// answeredReads is a budget of reads, after which the disk stops answering. With a budget of 3,
// reads runs through 0, 1 and 2 for the answered ones and the fourth read fails; with 0 the disk
// is silent from the start. Writes and flushes ask here too, though they use up none of the
// budget.
bool Silent(const DiskDevice &d) { return d.faults.answeredReads && d.reads >= *d.faults.answeredReads; }

// The injected status of a read of `count` blocks from `lba`, or EFI_SUCCESS.
EFI_STATUS InjectedReadFault(DiskDevice &d, EFI_LBA lba, uint64_t count) {
  EFI_STATUS s = EFI_SUCCESS;
  // Silence comes before the listed read errors, because the loop below takes an entry only while
  // the status is still EFI_SUCCESS. Among overlapping entries the first with an error status
  // wins.
  if (Silent(d)) s = EFI_DEVICE_ERROR;
  // Two half-open ranges overlap when each starts before the other ends. With an entry of 8 blocks
  // at 100, a read of 8 blocks at 104 fails (104 < 108 and 100 < 112), while a read at 108 goes
  // through because 108 < 108 is false.
  for (const DiskReadError &e : d.faults.readErrors)
    if (s == EFI_SUCCESS && lba < e.firstLba + e.blocks && e.firstLba < lba + count) s = e.status;
  if (s != EFI_SUCCESS)
    d.machine->GetTrace().Add(TraceKind::kDiagnostic, "FaultInjected",
                              Args({"BlockIo.ReadBlocks", DpText(d.config.path), Hex(lba)}));
  return s;
}

// The order decides which status a caller sees: first the request check, then injected faults,
// then the data. Requests that stop at one of the first two steps do not count as reads.
EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  Call call(TraceKind::kProtocol, "BlockIo.ReadBlocks", BlockArgs(MediaId, Lba, BufferSize));
  DiskDevice &d = DiskOf(This);
  EFI_STATUS s = storage::CheckBlockRequest(d.media, MediaId, Lba, BufferSize, Buffer);
  // An empty request that passes the check succeeds here, without touching the buffer, the fault
  // list or the read counter.
  if (EFI_ERROR(s) || BufferSize == 0) return call.Ret(s);
  if (s = InjectedReadFault(d, Lba, BufferSize / d.media.BlockSize); EFI_ERROR(s)) return call.Ret(s);
  // Any exception becomes a device error, so that none travels through the EFIAPI boundary into
  // the calling firmware.
  try {
    s = d.ReadRaw(Lba, BufferSize / d.media.BlockSize, static_cast<uint8_t *>(Buffer));
  } catch (...) {
    s = EFI_DEVICE_ERROR;
  }
  // The read counts even when ReadRaw failed, since Silent measures how many reads reached the
  // disk and not how many succeeded.
  d.reads++;
  return call.Ret(s);
}

// Written blocks stay in memory, in the map `written` keyed by block number; the image file is
// opened read-only and keeps its contents. ReadRaw lays these blocks over the image, so a later
// read sees them.
EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              VOID *Buffer) {
  Call call(TraceKind::kProtocol, "BlockIo.WriteBlocks", BlockArgs(MediaId, Lba, BufferSize));
  DiskDevice &d = DiskOf(This);
  // A silent disk fails before its arguments are looked at, so even a malformed or empty write
  // gets EFI_DEVICE_ERROR. ReadBlocks does it the other way round and checks the request first.
  if (Silent(d)) return call.Ret(EFI_DEVICE_ERROR);
  // Write protection belongs to the medium, so it counts only with one present; without a medium
  // the status comes from CheckBlockRequest.
  if (d.media.MediaPresent && d.media.ReadOnly) return call.Ret(EFI_WRITE_PROTECTED);
  EFI_STATUS s = storage::CheckBlockRequest(d.media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(s) || BufferSize == 0) return call.Ret(s);
  try {
    const uint32_t bs = d.media.BlockSize;
    const auto *p = static_cast<const uint8_t *>(Buffer);
    // One map entry holds exactly one block, which ReadRaw relies on when it copies a whole block
    // from it. A write of 1024 bytes at block 10 with 512-byte blocks fills entries 10 and 11, and
    // rewriting a block replaces its entry.
    for (uint64_t i = 0; i < BufferSize / bs; i++) d.written[Lba + i].assign(p + i * bs, p + (i + 1) * bs);
  } catch (...) {
    return call.Ret(EFI_DEVICE_ERROR);
  }
  d.writes++;
  return call.Ret(EFI_SUCCESS);
}

// WriteBlocks finishes its work before it returns, so there is nothing to push out; the call just
// reports whether a medium is there and the disk still answers.
EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "BlockIo.FlushBlocks", "");
  DiskDevice &d = DiskOf(This);
  if (!d.media.MediaPresent) return call.Ret(EFI_NO_MEDIA);
  return call.Ret(Silent(d) ? EFI_DEVICE_ERROR : EFI_SUCCESS);
}

// ---- Disk info ------------------------------------------------------------------------------

DiskDevice &DiskOf(EFI_DISK_INFO_PROTOCOL *This) {
  // Unlike the block I/O protocol, this one is found through a back pointer in its wrapper. The
  // protocol has to stay first in DiskInfoInterface for the cast, and AddDisk has to set `owner`
  // before a caller can get hold of the interface.
  return *reinterpret_cast<DiskDevice::DiskInfoInterface *>(This)->owner;
}

// Copies `data` out under the UINT32 size rules the disk info members share.
EFI_STATUS CopyOut(const std::vector<uint8_t> &data, void *out, UINT32 *size) {
  // Missing data is reported before the arguments are checked, so a disk without, say, inquiry
  // data answers EFI_NOT_FOUND even to a null size pointer.
  if (data.empty()) return EFI_NOT_FOUND;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // The size is compared before the buffer pointer is checked, so a caller can ask for the size
  // with a null buffer. For 512 bytes of identify data, a size of 0 comes back as 512 with
  // EFI_BUFFER_TOO_SMALL, and a second call with a 512-byte buffer gets the data.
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
  // The configuration's diskInfo can be used without a test here and in the members below, because
  // AddDisk and DiskProtocolsInstall put this protocol on a handle only when it is set.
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
  // The record count is written only once the data has been copied. 36 bytes of sense data in
  // records of 18 give 2; a record size of zero gives 0 instead of a division by zero.
  EFI_STATUS s = CopyOut(info.sense, Data, DataSize);
  if (s == EFI_SUCCESS)
    *SenseDataNumber = static_cast<UINT8>(info.senseRecordSize ? info.sense.size() / info.senseRecordSize : 0);
  return call.Ret(s);
}

EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel, UINT32 *IdeDevice) {
  Call call(TraceKind::kProtocol, "DiskInfo.WhichIde", "");
  const DiskInfoConfig &info = *DiskOf(This).config.diskInfo;
  // A channel and device number exist only for the IDE and AHCI interfaces; for the others the
  // call is unsupported, whatever pointers were passed.
  const bool ata = GuidEqual(info.interfaceGuid, gEfiDiskInfoIdeInterfaceGuid) ||
                   GuidEqual(info.interfaceGuid, gEfiDiskInfoAhciInterfaceGuid);
  if (!ata) return call.Ret(EFI_UNSUPPORTED);
  if (IdeChannel == nullptr || IdeDevice == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  *IdeChannel = info.ideChannel;
  *IdeDevice = info.ideDevice;
  return call.Ret(EFI_SUCCESS);
}

// ATA identify strings hold two characters per 16-bit word with the first in the high byte, so the
// bytes of each pair are swapped in memory: "AB" is stored as 'B', 'A'. Longer text is cut to
// words * 2 characters and shorter text is filled with spaces. The caller's buffer must reach past
// the last word.
void PutAtaString(std::vector<uint8_t> &id, size_t word, size_t words, const std::string &text) {
  std::string padded = text.substr(0, words * 2);
  padded.resize(words * 2, ' ');
  for (size_t i = 0; i < words; i++) {
    id[(word + i) * 2] = static_cast<uint8_t>(padded[i * 2 + 1]);
    id[(word + i) * 2 + 1] = static_cast<uint8_t>(padded[i * 2]);
  }
}

}  // namespace

// Builds a 512-byte identify block holding just the device type and the three strings: serial in
// words 10 to 19, firmware in 23 to 26, model in 27 to 46. Everything else, the capacity words
// among them, stays zero.
std::vector<uint8_t> AtaIdentifyData(const std::string &serial, const std::string &model, const std::string &firmware,
                                     bool removable) {
  std::vector<uint8_t> id(512, 0);
  id[0] = removable ? 0x80 : 0x40;  // word 0: ATA device, removable media (bit 7) or fixed (bit 6)
  PutAtaString(id, 10, 10, serial);
  PutAtaString(id, 23, 4, firmware);
  PutAtaString(id, 27, 20, model);
  return id;
}

// The disk owns its image's file descriptor. A disk whose image lives in memory has a negative one
// and nothing to close.
DiskDevice::~DiskDevice() {
  if (fd >= 0) close(fd);
}

// Puts together what the disk holds now: blocks found in `written` come from memory and the rest
// from the image. The range is not checked here, so callers must keep it within the disk and `out`
// must have room for count blocks.
EFI_STATUS DiskDevice::ReadRaw(uint64_t lba, size_t count, uint8_t *out) {
  const uint32_t bs = media.BlockSize;
  for (size_t i = 0; i < count;) {
    uint8_t *dst = out + i * bs;
    auto w = written.find(lba + i);
    if (w != written.end()) {
      std::memcpy(dst, w->second.data(), bs);
      i++;
      continue;
    }
    // The run of blocks up to the next one written in memory comes from the image in one read.
    size_t run = count - i;
    auto next = written.lower_bound(lba + i);
    // The run ends at the next written block inside the request. Reading blocks 10 to 17 with only
    // block 14 written takes four blocks from the image, one from memory, then three more from the
    // image.
    if (next != written.end() && next->first < lba + count) run = static_cast<size_t>(next->first - (lba + i));
    const uint64_t off = (lba + i) * bs;
    const size_t bytes = run * bs;
    if (fd < 0) {
      std::memcpy(dst, config.image.data() + off, bytes);
    } else {
      size_t done = 0;
      while (done < bytes) {
        // pread may return fewer bytes than asked for, hence the loop. A call broken off by a
        // signal is tried again, while 0, the end of the file, counts as a device error because
        // the request expected data there.
        const ssize_t n = pread(fd, dst + done, bytes - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return EFI_DEVICE_ERROR;
        done += static_cast<size_t>(n);
      }
    }
    i += run;
  }
  return EFI_SUCCESS;
}

// Models putting a medium in or taking it out. A disk that is not removable refuses and is left
// unchanged.
EFI_STATUS DiskDevice::SetMediaPresent(bool present) {
  if (!config.removable) return EFI_UNSUPPORTED;
  media.MediaPresent = present ? TRUE : FALSE;
  // A new id for every change lets a caller holding the old one notice that the medium it knew is
  // gone, even when the same image comes back.
  media.MediaId++;
  media.LastBlock = present ? imageBytes / media.BlockSize - 1 : 0;
  if (handle == nullptr) return EFI_SUCCESS;  // a stick whose driver has not started
  // Reinstalling the same interface tells the firmware about the change: drivers on the handle are
  // disconnected and connected again, and so read the updated media data.
  return machine->BootServices()->ReinstallProtocolInterface(handle, &gEfiBlockIoProtocolGuid, &blockIo, &blockIo);
}

// The machine's disks in the order they were added. Disks still waiting for a USB or RAID driver
// are listed too, with a null handle.
std::vector<DiskDevice *> &Disks(Machine &m) { return m.Ext<std::vector<DiskDevice *>>(); }

// Opens the image, fills in the media data and both protocols, then either installs them at once
// or leaves that to a driver. A bad configuration, an unusable image or a failed installation
// throws.
DiskDevice *AddDisk(Machine &m, DiskConfig cfg) {
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 520 & 519 is 512,
  // so 520 is refused.
  if (cfg.blockSize < 512 || (cfg.blockSize & (cfg.blockSize - 1)) != 0)
    throw std::invalid_argument("AddDisk: block size must be a power of two of at least 512");
  // Both 0 and 1 mean that buffers need no alignment, so only larger values must be powers of two.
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
    // Seeking to the end gives the size of regular files and block devices alike; st_size would be
    // of no use for a block device. The moved file offset does no harm, because ReadRaw passes its
    // own offsets to pread.
    const off_t end = lseek(d->fd, 0, SEEK_END);
    if (end < 0) throw std::runtime_error("AddDisk: cannot size " + cfg.imagePath);
    d->imageBytes = static_cast<uint64_t>(end);
  } else {
    d->imageBytes = cfg.image.size();
  }
  // Without this check the LastBlock computation below would take 1 from 0 and wrap to the largest
  // block number.
  if (d->imageBytes < cfg.blockSize) throw std::runtime_error("AddDisk: image smaller than one block");
  // `cfg` is moved from here on, so everything below reads the stored copy through `c`.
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
  // LastBlock is the number of the last block, not the count: 1 MiB in 512-byte blocks gives 2047.
  // Bytes after the last whole block cannot be reached. An absent medium reports 0, as in
  // SetMediaPresent.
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
  if (c.raidVolume) InstallRaidControllerDriver(m);
  Disks(m).push_back(d);
  // The disk info members are filled in for every disk, before the early return below, so that
  // DiskProtocolsInstall finds them ready when a driver calls it later.
  d->diskInfoIface.owner = d;
  EFI_DISK_INFO_PROTOCOL &p = d->diskInfoIface.protocol;
  if (c.diskInfo) p.Interface = c.diskInfo->interfaceGuid;
  p.Inquiry = Inquiry;
  p.Identify = Identify;
  p.SenseData = SenseData;
  p.WhichIde = WhichIde;
  // USB sticks and RAID volumes get no handle here. The driver that serves them makes the handle,
  // and DiskProtocolsInstall then puts the protocols on it.
  if (c.usb || c.raidVolume) return d;
  // A handle given in the configuration is used as it is; otherwise a new device is added at the
  // configured path.
  d->handle = c.handle ? c.handle : m.AddDevice(c.path);
  EFI_STATUS s = m.Install(&d->handle, gEfiBlockIoProtocolGuid, &d->blockIo);
  if (EFI_ERROR(s)) throw std::runtime_error("AddDisk: installing block I/O failed: " + StatusName(s));
  if (c.diskInfo) {
    s = m.Install(&d->handle, gEfiDiskInfoProtocolGuid, &d->diskInfoIface.protocol);
    if (EFI_ERROR(s)) throw std::runtime_error("AddDisk: installing disk info failed: " + StatusName(s));
  }
  return d;
}

// Puts the protocols of a disk that AddDisk left without a handle on the one its driver made. A
// disk sits on one handle at a time, so a second call fails until DiskProtocolsUninstall has run.
// A null handle is refused because the boot service would take it as a request to create a new
// one.
EFI_STATUS DiskProtocolsInstall(DiskDevice &d, EFI_HANDLE handle) {
  if (d.handle != nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  EFI_HANDLE h = handle;
  // The boot service installs all the listed protocols or none, so a failure leaves no block I/O
  // without its disk info. The null pointer ends the argument list.
  EFI_STATUS s = d.config.diskInfo
                     ? bs->InstallMultipleProtocolInterfaces(&h, &gEfiBlockIoProtocolGuid, &d.blockIo,
                                                             &gEfiDiskInfoProtocolGuid, &d.diskInfoIface.protocol,
                                                             static_cast<void *>(nullptr))
                     : bs->InstallMultipleProtocolInterfaces(&h, &gEfiBlockIoProtocolGuid, &d.blockIo,
                                                             static_cast<void *>(nullptr));
  if (!EFI_ERROR(s)) d.handle = handle;
  return s;
}

// The counterpart of DiskProtocolsInstall; its list must name the same interfaces. If the boot
// service refuses, for instance because a driver will not let go, the handle stays recorded and
// the call can be repeated.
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

// ---- Description section "disks" ---------------------------------------------------------------
// Reading checks everything that can be checked without building (device path text, sizes,
// names, files that must exist); applying builds the disk images and adds the disks.

namespace desc {
namespace {

// The path is tidied as text alone: "/m/desc/../a.img" becomes "/m/a.img", without following
// symbolic links or asking whether the file exists.
std::string AbsolutePath(const std::string &path) { return std::filesystem::absolute(path).lexically_normal().string(); }

// The codes behind one partition type name, so that a description can use the same names for both
// kinds of table.
struct PartitionType {
  const char *gpt;  // sgdisk type code
  uint8_t mbr;      // MBR type byte
};

// Several names share a GPT code and differ only on an MBR: fat12, fat16, fat32 and ntfs are all
// "0700" there, but 0x01, 0x0E, 0x0C and 0x07 as MBR types.
const std::vector<std::pair<const char *, PartitionType>> &PartitionTypes() {
  static const std::vector<std::pair<const char *, PartitionType>> types = {
      {"efi-system", {"EF00", 0xEF}},
      {"basic-data", {"0700", 0x07}},
      {"microsoft-reserved", {"0C01", 0x0C}},
      {"windows-recovery", {"2700", 0x27}},
      {"fat12", {"0700", 0x01}},
      {"fat16", {"0700", 0x0E}},
      {"fat32", {"0700", 0x0C}},
      {"ntfs", {"0700", 0x07}},
      {"linux", {"8300", 0x83}},
      {"linux-swap", {"8200", 0x82}},
      {"linux-root-x86-64", {"8304", 0x83}},
      {"linux-lvm", {"8E00", 0x8E}},
      {"bios-boot", {"EF02", 0xDA}},
  };
  return types;
}

// Reads one FAT file system, either a whole disk or the contents of a partition. `seed` must
// differ between file systems, since the volume id is derived from it when the description gives
// none.
FatSpec ReadFat(const Node &n, const std::string &dir, const std::string &seed) {
  n.OnlyFields({"bits", "label", "volume_id", "directory", "files"});
  FatSpec f;
  if (n.Has("bits")) {
    f.bits = (int)n.Field("bits").Uint(32);
    if (f.bits != 12 && f.bits != 16 && f.bits != 32) n.Field("bits").Fail("FAT comes in 12, 16 or 32 bits");
  }
  if (n.Has("label")) {
    f.label = Ascii(n.Field("label"), 11);
    for (char c : f.label)
      if (std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr)
        n.Field("label").Fail(std::string("'") + c + "' is not allowed in a volume label");
  }
  f.volumeId = n.Has("volume_id") ? (uint32_t)n.Field("volume_id").Uint(0xFFFFFFFF) : DerivedNumber(seed + "|volume");
  if (n.Has("directory")) {
    Node d = n.Field("directory");
    // Relative directories are resolved against `dir`, the description's own directory, and not
    // against the directory the emulator was started in.
    f.hostDirectory = AbsolutePath(ResolvePath(dir, d.String()));
    if (!std::filesystem::is_directory(f.hostDirectory)) d.Fail("\"" + f.hostDirectory + "\" is not a directory");
  }
  // Holds the upper-case form of the paths listed in "files". Names that come from "directory" are
  // not entered here.
  std::set<std::string> seen;
  if (n.Has("files")) {
    for (const Node &file : n.Field("files").Items()) {
      std::vector<const char *> fields = ContentFields();
      fields.push_back("path");
      file.OnlyFields(fields);
      FatFileSpec fs;
      Node p = file.Field("path");
      fs.path = p.String();
      while (!fs.path.empty() && fs.path[0] == '/') fs.path.erase(0, 1);  // "/EFI/BOOT" is the root's EFI
      std::string problem = FatPathProblem(fs.path);
      if (!problem.empty()) p.Fail(problem);
      std::string upper = fs.path;
      // Only the key for the comparison is upper-cased; the stored path keeps its spelling.
      // "EFI/Boot/a.efi" and "/efi/boot/A.EFI" both become "EFI/BOOT/A.EFI", so the second one is
      // refused.
      for (char &c : upper) c = (char)toupper((unsigned char)c);
      if (!seen.insert(upper).second) p.Fail("\"" + fs.path + "\" is given twice (FAT names ignore case)");
      fs.data = ReadContent(file, dir);
      f.files.push_back(std::move(fs));
    }
  }
  return f;
}

void ReadPartitions(const Node &n, DiskImageSpec &def, bool mbr, const std::string &dir, const std::string &seed) {
  auto items = n.Items();
  if (items.empty()) n.Fail("a partition table needs at least one partition");
  // The failure points at index 4, the fifth entry, which is the first one too many.
  if (mbr && items.size() > 4) n.At(4).Fail("an MBR holds at most four primary partitions");
  if (items.size() > 128) n.At(128).Fail("a GPT holds at most 128 partitions");
  std::set<std::string> guids;
  for (size_t i = 0; i < items.size(); i++) {
    const Node &p = items[i];
    // The two tables carry different data: only MBR entries have an active flag, only GPT entries
    // have a name and a unique GUID. A field of the other kind is refused instead of ignored.
    if (mbr) p.OnlyFields({"type", "size", "active", "fat"});
    else p.OnlyFields({"type", "size", "name", "guid", "fat"});
    PartitionBuildSpec part;
    Node type = p.Field("type");
    if (mbr) {
      if (type.IsNumber()) {
        part.mbrType = (uint8_t)type.Uint(0xFF);
        if (part.mbrType == 0) type.Fail("type 0 marks an unused entry");
        if (part.mbrType == 0xEE) type.Fail("type 0xEE is the protective MBR of a GPT disk (use \"gpt\")");
      } else {
        part.mbrType = Choose(type, PartitionTypes(), "partition type").mbr;
      }
      part.active = p.BoolOr("active", false);
    } else {
      EFI_GUID g;
      // A type given as GUID text is tried first and stored in the form GuidText writes; any other
      // value is looked up among the type names.
      if (type.IsString() && ParseGuidText(type.String(), &g)) part.gptType = GuidText(g);
      else part.gptType = Choose(type, PartitionTypes(), "partition type").gpt;
      if (p.Has("name")) part.name = Ascii(p.Field("name"), 36);
      // The index is part of the seed, so partitions without a GUID of their own get different
      // ones derived for them.
      EFI_GUID unique = p.Has("guid") ? p.Field("guid").Guid() : DerivedGuid(seed + "|partition" + std::to_string(i));
      part.uniqueGuid = GuidText(unique);
      if (!guids.insert(part.uniqueGuid).second) p.Field("guid").Fail("two partitions cannot share a unique GUID");
    }
    if (p.Has("size")) {
      part.sizeBytes = ReadByteSize(p.Field("size"), def.sizeBytes);
      if (part.sizeBytes == 0 || part.sizeBytes % 512 != 0)
        p.Field("size").Fail("a partition size is a positive multiple of 512 bytes");
    } else if (i + 1 != items.size()) {
      p.Fail("missing field \"size\" (only the last partition may take the rest of the disk)");
    }
    // The partition's index goes into the seed here as well, which keeps the derived volume ids of
    // two FAT partitions on one disk apart.
    if (p.Has("fat")) part.fat = ReadFat(p.Field("fat"), dir, seed + "|partition" + std::to_string(i));
    def.partitions.push_back(std::move(part));
  }
}

// Disk information for EFI_DISK_INFO_PROTOCOL, with identify or inquiry data made from the
// serial number, model and firmware revision.
DiskInfoConfig ReadDiskInfo(const Node &n, bool removable, const std::string &dir) {
  n.OnlyFields({"interface", "serial", "model", "firmware", "vendor", "port", "port_multiplier", "identify"});
  static const std::vector<std::pair<const char *, const EFI_GUID *>> interfaces = {
      {"ide", &gEfiDiskInfoIdeInterfaceGuid},   {"ahci", &gEfiDiskInfoAhciInterfaceGuid},
      {"nvme", &gEfiDiskInfoNvmeInterfaceGuid}, {"usb", &gEfiDiskInfoUsbInterfaceGuid},
      {"scsi", &gEfiDiskInfoScsiInterfaceGuid}, {"ufs", &gEfiDiskInfoUfsInterfaceGuid},
      {"sdmmc", &gEfiDiskInfoSdMmcInterfaceGuid},
  };
  const std::string kind = n.Field("interface").String();
  DiskInfoConfig c;
  c.interfaceGuid = *Choose(n.Field("interface"), interfaces, "disk interface");
  // The interface decides which data exists: IDE, AHCI and NVMe disks get identify data, USB, SCSI
  // and UFS disks get inquiry data, and sdmmc gets neither, so both calls answer EFI_NOT_FOUND for
  // it through CopyOut.
  const bool ata = kind == "ide" || kind == "ahci";
  const bool nvme = kind == "nvme";
  const bool scsi = kind == "usb" || kind == "scsi" || kind == "ufs";
  auto text = [&](const char *field, size_t max) { return n.Has(field) ? Ascii(n.Field(field), max) : std::string(); };
  // Fixed-width text filled up with spaces, in plain byte order. ATA strings need their bytes
  // swapped and go through AtaIdentifyData instead.
  auto padded = [](std::vector<uint8_t> &b, size_t at, size_t width, const std::string &s) {
    for (size_t i = 0; i < width; i++) b[at + i] = i < s.size() ? (uint8_t)s[i] : ' ';
  };
  if (ata) {
    if (n.Has("vendor")) n.Field("vendor").Fail("ATA identify data has no vendor field (put it in the model)");
    c.identify = AtaIdentifyData(text("serial", 20), text("model", 40), n.Has("firmware") ? text("firmware", 8) : "1.0",
                                 removable);
    c.ideChannel = (uint32_t)n.UintOr("port", 0, 0xFFFF);
    // The default depends on the interface: 0xFFFF for an AHCI disk and 0 for an IDE disk.
    // WhichIde hands it out as the device number.
    c.ideDevice = (uint32_t)n.UintOr("port_multiplier", kind == "ahci" ? 0xFFFF : 0, 0xFFFF);
  } else if (nvme) {
    if (n.Has("vendor")) n.Field("vendor").Fail("NVMe identify data names no vendor text");
    // Identify Controller: serial number at 4, model at 24, firmware revision at 64.
    c.identify.assign(4096, 0);
    padded(c.identify, 4, 20, text("serial", 20));
    padded(c.identify, 24, 40, text("model", 40));
    padded(c.identify, 64, 8, text("firmware", 8));
  } else if (scsi) {
    if (n.Has("serial")) n.Field("serial").Fail("standard inquiry data has no serial number field");
    // Standard inquiry data: direct-access device, removable bit, SPC-4, 36 bytes.
    c.inquiry.assign(36, 0);
    c.inquiry[1] = removable ? 0x80 : 0x00;
    c.inquiry[2] = 0x06;
    c.inquiry[3] = 0x02;
    // Byte 4 counts the bytes that follow it: 36 in all, less the first 5, makes 31. It has to
    // change along with the size of the data.
    c.inquiry[4] = 31;
    padded(c.inquiry, 8, 8, text("vendor", 8));
    padded(c.inquiry, 16, 16, text("model", 16));
    padded(c.inquiry, 32, 4, text("firmware", 4));
  } else {
    for (const char *f : {"serial", "model", "firmware", "vendor"})
      if (n.Has(f)) n.Field(f).Fail("the " + kind + " interface carries no identify data here");
  }
  // Identify data given as it stands replaces the built one (short or odd data for tests).
  if (n.Has("identify")) {
    if (!ata && !nvme) n.Field("identify").Fail("only IDE, AHCI and NVMe disks answer Identify");
    // Only the identify data is replaced; the channel and device numbers read above stay.
    c.identify = ReadDataForms(n.Field("identify"), dir);
  }
  if (!ata)
    for (const char *f : {"port", "port_multiplier"})
      if (n.Has(f)) n.Field(f).Fail("only IDE and AHCI disks have a port here");
  return c;
}

// The USB host controllers of the description's pci section, with their index there.
std::vector<std::pair<size_t, const PciFunctionDesc *>> DescribedUsbHosts(const MachineDescription &m) {
  std::vector<std::pair<size_t, const PciFunctionDesc *>> out;
  // Finds hosts only when the pci section has already been read into the description. The returned
  // pointers lead into its vector and last as long as that vector is unchanged. The pointer form
  // of any_cast yields null for other kinds of functions instead of throwing.
  if (const auto *pci = m.Value<std::vector<PciFunctionDesc>>("pci"))
    for (size_t k = 0; k < pci->size(); k++)
      if (std::any_cast<UsbHostControllerConfig>(&(*pci)[k].config) != nullptr) out.emplace_back(k, &(*pci)[k]);
  return out;
}

// The USB host controller port a disk's path leads to: the path of a described usb_host
// followed by USB nodes alone (hubs on the way, the stick's port last). Nothing for any other
// path; a failure at the path when a hub on the way is missing.
std::optional<DiskDesc::UsbPlace> UsbPlaceOf(const MachineDescription &m, const DevicePath &path, const Node &at) {
  for (const auto &[k, p] : DescribedUsbHosts(m)) {
    const UsbHostControllerConfig &host = std::any_cast<const UsbHostControllerConfig &>(p->config);
    const auto controller = DescribedPciPath(m, host.bus, host.device, host.function);
    if (!controller) continue;
    // The controller's path ends in a 4-byte end node, which a longer path does not have at that
    // place, so only the bytes before it are compared.
    const size_t prefix = controller->size() - 4;
    if (path.size() <= controller->size() || std::memcmp(path.data(), controller->data(), prefix) != 0) continue;
    std::vector<uint8_t> route;
    size_t at_ = prefix;
    // Walks the nodes between the controller's path and the disk's own end node. With a prefix of
    // 18 bytes and two 6-byte USB nodes the path has 34 bytes: the nodes start at 18 and 24, and
    // the loop stops at 30, where the end node begins.
    for (; at_ + sizeof(USB_DEVICE_PATH) <= path.size() - 4; at_ += sizeof(USB_DEVICE_PATH)) {
      const auto *node = reinterpret_cast<const USB_DEVICE_PATH *>(path.data() + at_);
      if (node->Header.Type != MESSAGING_DEVICE_PATH || node->Header.SubType != MSG_USB_DP ||
          (node->Header.Length[0] | node->Header.Length[1] << 8) != sizeof(USB_DEVICE_PATH))
        break;
      route.push_back(node->ParentPortNumber);
    }
    // Any node that is not a USB node stops the walk early and leaves at_ short of the end node,
    // so a path with something else in it is not taken for a stick's.
    if (route.empty() || at_ != path.size() - 4) continue;
    DiskDesc::UsbPlace place;
    place.controller = k;
    // The last port is the stick's own and the ones before it lead through hubs: USB nodes for
    // ports 3 and 1 give port 1 behind the route {3}.
    place.port = route.back();
    route.pop_back();
    const std::vector<UsbDeviceConfig> *level = &host.devices;
    unsigned ports = 0;
    // Goes down one hub per step. The device on the port must exist and have ports of its own, and
    // its downstream devices are the level searched next.
    for (uint8_t port : route) {
      auto hub = std::find_if(level->begin(), level->end(), [&](const UsbDeviceConfig &d) { return d.port == port; });
      if (hub == level->end() || hub->hubPorts == 0)
        at.Fail("no hub on port " + std::to_string(port) + " on the way to the disk (" + p->where + ")");
      ports = hub->hubPorts;
      level = &hub->downstream;
    }
    // `ports` is still 0 when the stick sits directly on the controller; the controller's own port
    // count is not checked here.
    if (ports != 0 && place.port > ports)
      at.Fail("the hub the disk sits behind has " + std::to_string(ports) + " ports");
    place.hubRoute = route;
    return place;
  }
  return std::nullopt;
}

// Whether the path is a described RAID controller's (a "function" of class 01/04) and one node
// more: the controller's driver then serves the disk as a volume.
bool RaidControllerAbove(const MachineDescription &m, const DevicePath &path) {
  const auto *pci = m.Value<std::vector<PciFunctionDesc>>("pci");
  if (pci == nullptr) return false;
  for (const PciFunctionDesc &p : *pci) {
    if (std::any_cast<PciDeviceConfig>(&p.config) == nullptr) continue;
    const PciDeviceConfig &f = p.function;
    if (f.baseClass != 0x01 || f.subClass != 0x04) continue;
    const auto controller = DescribedPciPath(m, f.bus, f.device, f.function);
    // The length test also ensures that more than 4 bytes follow the prefix, so the node header
    // read below lies inside the path.
    if (!controller || path.size() <= controller->size()) continue;
    const size_t prefix = controller->size() - 4;
    if (std::memcmp(path.data(), controller->data(), prefix) != 0) continue;
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data() + prefix);
    // Exactly one node may follow the controller: an 8-byte node after an 18-byte prefix needs a
    // path of 18 + 8 + 4 = 30 bytes. Deeper paths do not count as volumes.
    if (prefix + (node->Length[0] | node->Length[1] << 8) + 4 == path.size()) return true;
  }
  return false;
}

// A stick's USB identity.
UsbDeviceConfig ReadUsbIdentity(const Node &n) {
  n.OnlyFields({"vendor_id", "product_id", "manufacturer", "product", "serial"});
  // Fields left out keep the values of the standard stick. The disk pointer is null because the
  // disk does not exist yet; ApplyDisksSection fills it in.
  UsbDeviceConfig u = UsbStickConfig(nullptr);
  u.vendorId = U16Field(n, "vendor_id", u.vendorId);
  u.productId = U16Field(n, "product_id", u.productId);
  // A string descriptor holds at most 126 characters.
  auto text = [&](const char *field, std::u16string &out) {
    if (!n.Has(field)) return;
    out = n.Field(field).Ucs2();
    if (out.empty()) n.Field(field).Fail("a USB string has at least one character (leave the field out for none)");
    // A descriptor's length is one byte, so at most 255, of which 2 are the header; the 253 left
    // hold 126 two-byte characters.
    if (out.size() > 126) n.Field(field).Fail("a USB string holds at most 126 characters");
  };
  text("manufacturer", u.manufacturer);
  text("product", u.product);
  text("serial", u.serial);
  return u;
}

// The ASCII characters of a USB string (standard inquiry data is ASCII).
std::string AsciiOf(const std::u16string &s) {
  std::string out;
  // One character comes out for each UTF-16 unit, with '?' for those that are not printable ASCII,
  // so cutting the result to a field's width works on the same positions.
  for (char16_t c : s) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

// Reads one disk without building anything. Where the path leads comes first, because being a USB
// stick or not decides which fields are allowed and what they default to.
DiskDesc ReadDisk(const Node &n, const std::string &dir, const std::string &machineName, const MachineDescription &m) {
  n.OnlyFields({"path", "removable", "present", "read_only", "block_size", "image", "size", "gpt", "mbr", "fat",
                "disk_info", "controller_name", "usb", "late"});
  DiskDesc d;
  d.where = n.Path();
  d.path = ReadDevicePath(n.Field("path"));
  d.usbPlace = UsbPlaceOf(m, d.path, n.Field("path"));
  if (n.Has("usb") && !d.usbPlace)
    n.Field("usb").Fail("only a disk on a port of a described usb_host is a USB device: its path is the controller's "
                        "followed by USB nodes");
  if (d.usbPlace) d.usb = n.Has("usb") ? ReadUsbIdentity(n.Field("usb")) : UsbStickConfig(nullptr);
  d.raidVolume = RaidControllerAbove(m, d.path);
  d.late = n.BoolOr("late", false);
  if (d.late && !d.usbPlace)
    n.Field("late").Fail("only a USB stick comes up late: its path is a port of a described usb_host");
  // A stick is removable media unless the description says otherwise.
  d.removable = n.BoolOr("removable", d.usbPlace.has_value());
  d.present = n.BoolOr("present", true);
  d.readOnly = n.BoolOr("read_only", false);
  if (!d.removable && !d.present) n.Field("present").Fail("only a removable disk can be without its medium");

  const char *contents = nullptr;
  // Exactly one of the four forms must be present; the loop remembers the first it finds so that
  // the failure can name both.
  for (const char *f : {"image", "gpt", "mbr", "fat"}) {
    if (!n.Has(f)) continue;
    if (contents != nullptr) n.Fail(std::string("give the contents in one form only, not both \"") + contents + "\" and \"" + f + "\"");
    contents = f;
  }
  if (contents == nullptr) n.Fail("missing contents: give one of image, gpt, mbr, fat");
  // Derived ids depend only on the machine's name and the disk's place in the description, so
  // reading the same description again gives the same ids.
  const std::string seed = machineName + "|" + n.Path();
  if (std::string(contents) == "image") {
    if (n.Has("size")) n.Field("size").Fail("the size of a disk image is the size of its file");
    Node img = n.Field("image");
    d.imageFile = AbsolutePath(ResolvePath(dir, img.String()));
    // The kind first and the open without blocking: opening a FIFO for reading waits for a writer.
    std::error_code kindError;
    const auto kind = std::filesystem::status(d.imageFile, kindError);
    if (kindError || !std::filesystem::exists(kind))
      img.Fail("cannot read file \"" + d.imageFile + "\" (" + std::strerror(kindError ? kindError.value() : ENOENT) +
               ")");
    if (!std::filesystem::is_regular_file(kind)) img.Fail("\"" + d.imageFile + "\" is not a regular file");
    // A trial open, so that a file without read permission is refused while the description is
    // read. AddDisk opens the file again for use.
    const int probe = open(d.imageFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) img.Fail("cannot read file \"" + d.imageFile + "\" (" + std::strerror(errno) + ")");
    close(probe);
    d.blockSize = (uint32_t)n.UintOr("block_size", 512, 0x10000);
    if (d.blockSize < 512 || (d.blockSize & (d.blockSize - 1)) != 0)
      n.Field("block_size").Fail("a block size is a power of two of at least 512");
    std::error_code ec;
    uint64_t bytes = std::filesystem::file_size(d.imageFile, ec);
    if (ec || bytes == 0 || bytes % d.blockSize != 0)
      img.Fail("the image is not a whole number of " + std::to_string(d.blockSize) + "-byte blocks");
  } else {
    if (n.Has("block_size") && n.Field("block_size").Uint() != 512)
      n.Field("block_size").Fail("disks built from a description have 512-byte blocks");
    DiskImageSpec def;
    def.sizeBytes = ReadByteSize(n.Field("size"), 16ull << 40);
    // 1u << 20 is 1 MiB. Whole 512-byte blocks are required because built disks have that block
    // size.
    if (def.sizeBytes < (1u << 20) || def.sizeBytes % 512 != 0)
      n.Field("size").Fail("a disk has at least 1 MiB, in whole 512-byte blocks");
    std::string form = contents;
    if (form == "fat") {
      def.table = PartitionTable::kNone;
      def.fat = ReadFat(n.Field("fat"), dir, seed);
    } else if (form == "gpt") {
      Node g = n.Field("gpt");
      g.OnlyFields({"disk_guid", "partitions"});
      def.table = PartitionTable::kGpt;
      def.diskGuid = GuidText(g.Has("disk_guid") ? g.Field("disk_guid").Guid() : DerivedGuid(seed + "|disk"));
      ReadPartitions(g.Field("partitions"), def, false, dir, seed);
    } else {
      // Inside this branch `m` is the "mbr" node and hides the machine description of the same
      // name.
      Node m = n.Field("mbr");
      m.OnlyFields({"signature", "partitions", "boot_code", "boot_signature"});
      def.table = PartitionTable::kMbr;
      def.mbrSignature = m.Has("signature") ? (uint32_t)m.Field("signature").Uint(0xFFFFFFFF) : DerivedNumber(seed + "|disk");
      ReadPartitions(m.Field("partitions"), def, true, dir, seed);
      if (m.Has("boot_code")) {
        const Node code = m.Field("boot_code");
        code.OnlyFields(ContentFields());
        def.mbrBootCode = ReadContent(code, dir);
        if (def.mbrBootCode.size() > kMbrBootCodeBytes)
          code.Fail("the boot code of an MBR has at most 440 bytes (" + std::to_string(def.mbrBootCode.size()) + " given)");
      }
      def.mbrBootSignature = m.BoolOr("boot_signature", true);
    }
    uint64_t total = 0;
    for (const auto &p : def.partitions) total += p.sizeBytes;
    // 2 MiB are kept back for the tables and the space around the partitions, so on a 64 MiB disk
    // the sizes may add up to 62 MiB. A disk without a table has no partitions and skips the
    // check.
    if (total + (2u << 20) > def.sizeBytes && !def.partitions.empty())
      n.Field("size").Fail("the partitions (" + std::to_string(total) +
                           " bytes) and the tables around them do not fit on the disk");
    d.build = std::move(def);
  }
  if (n.Has("disk_info")) {
    const Node info = n.Field("disk_info");
    d.diskInfo = ReadDiskInfo(info, d.removable, dir);
    if (d.usbPlace && !GuidEqual(d.diskInfo->interfaceGuid, gEfiDiskInfoUsbInterfaceGuid))
      info.Field("interface").Fail("a disk on a USB port is a USB device: its interface is \"usb\"");
    // The name the disk's driver reports defaults to the model its identity names.
    if (info.Has("model")) {
      // Spaces at the end pad the model field and are no part of a name; a model made of spaces
      // alone leaves the controller name unset.
      std::string model = info.Field("model").String();
      while (!model.empty() && model.back() == ' ') model.pop_back();
      if (!model.empty()) d.controllerName = Utf8ToUtf16(model);
    }
  } else if (d.usbPlace) {
    // The mass storage driver's disk info: inquiry data from the stick's strings.
    DiskInfoConfig info;
    info.interfaceGuid = gEfiDiskInfoUsbInterfaceGuid;
    // Filling with spaces first lets short strings stay padded. The layout is 8 header bytes, 8 of
    // vendor, 16 of model and 4 of revision, 36 in all, and the copies below bring no terminating
    // zero.
    info.inquiry.assign(36, ' ');
    const uint8_t head[8] = {0x00, static_cast<uint8_t>(d.removable ? 0x80 : 0x00), 0x06, 0x02, 31, 0, 0, 0};
    std::memcpy(info.inquiry.data(), head, sizeof head);
    const std::string vendor = AsciiOf(d.usb.manufacturer).substr(0, 8), model = AsciiOf(d.usb.product).substr(0, 16);
    std::memcpy(info.inquiry.data() + 8, vendor.data(), vendor.size());
    std::memcpy(info.inquiry.data() + 16, model.data(), model.size());
    std::memcpy(info.inquiry.data() + 32, "1.00", 4);
    d.diskInfo = info;
    // The mass storage driver names the stick by its product string.
    d.controllerName = d.usb.product;
  }
  // Comes last so that a name given outright replaces the one taken from the model or the product
  // string.
  if (n.Has("controller_name")) d.controllerName = ReadControllerName(n.Field("controller_name"));
  return d;
}

std::vector<DiskDesc> ReadDisksSection(const Node &section, MachineDescription &d) {
  // A machine without a name uses its file instead, so the seed of the derived ids is still tied
  // to this description.
  const std::string machine = d.name.empty() ? d.file : d.name;
  std::vector<DiskDesc> disks;
  for (const Node &n : section.Items()) {
    disks.push_back(ReadDisk(n, d.directory, machine, d));
    d.ClaimDevicePath(disks.back().path, n.Field("path"));
  }
  bool build = false;
  for (const DiskDesc &disk : disks) build = build || disk.build.has_value();
  // The image cache is made only when at least one disk has to be built, so descriptions using
  // just image files do not depend on it. If it cannot be set up, the description is refused now
  // and not when it is applied.
  if (build) {
    try {
      d.images = std::make_shared<DiskImageCache>();
    } catch (const DiskBuildError &e) {
      throw DescriptionError(d.file, "$.disks", e.what());
    }
  }
  return disks;
}

// The built images of all disks at once (built in parallel); the first failure in the
// description's order refuses it.
std::vector<std::string> BuiltImages(const std::vector<DiskDesc> &disks, const MachineDescription &d) {
  // The pointers lead into `disks`, which must stay unchanged until GetAll has returned.
  std::vector<const DiskImageSpec *> specs;
  for (const DiskDesc &disk : disks)
    if (disk.build) specs.push_back(&*disk.build);
  // One entry for each disk, so that indexes match those of `disks`; disks that use an image file
  // keep an empty one.
  std::vector<std::string> paths(disks.size());
  if (specs.empty()) return paths;
  std::vector<DiskImageCache::Result> built = d.images->GetAll(specs);
  size_t at = 0;
  for (size_t i = 0; i < disks.size(); i++) {
    const DiskDesc &disk = disks[i];
    if (!disk.build) continue;
    // Results come in the order of `specs`, which skips image files, so they need an index of
    // their own. For an image, a GPT disk and a FAT disk, built[0] belongs to disk 1 and built[1]
    // to disk 2.
    const DiskImageCache::Result &r = built[at++];
    if (r.error) {
      std::string where = disk.where;
      // Narrows the failure down to the partition when the builder names one; a negative number
      // means the error concerns the disk as a whole.
      if (r.error->partition >= 0) {
        const char *table = disk.build->table == PartitionTable::kMbr ? ".mbr" : ".gpt";
        where += std::string(table) + ".partitions[" + std::to_string(r.error->partition) + "]";
      } else if (disk.build->table == PartitionTable::kNone) {
        where += ".fat";
      }
      throw DescriptionError(d.file, where, r.error->what());
    }
    paths[i] = r.path;
  }
  return paths;
}

void ApplyDisksSection(const std::vector<DiskDesc> &disks, Machine &m, const MachineDescription &d) {
  // All images are built before the first disk is added, so a failed build leaves the machine
  // without any of them.
  const std::vector<std::string> images = BuiltImages(disks, d);
  for (size_t i = 0; i < disks.size(); i++) {
    const DiskDesc &disk = disks[i];
    DiskConfig cfg;
    cfg.path = disk.path;
    cfg.removable = disk.removable;
    cfg.present = disk.present;
    cfg.readOnly = disk.readOnly;
    cfg.blockSize = disk.blockSize;
    cfg.diskInfo = disk.diskInfo;
    cfg.controllerName = disk.controllerName;
    // These two flags make AddDisk return before it creates a handle, which leaves the disk to the
    // USB or RAID driver.
    cfg.usb = disk.usbPlace.has_value();
    cfg.raidVolume = disk.raidVolume;
    cfg.imagePath = disk.build ? images[i] : disk.imageFile;
    DiskDevice *added = nullptr;
    try {
      added = AddDisk(m, cfg);
    } catch (const std::exception &e) {
      throw DescriptionError(d.file, disk.where + (disk.build ? "" : ".image"), e.what());
    }
    if (disk.usbPlace) {
      // The stick joins its controller's devices: the bus driver makes it, the mass storage
      // driver serves the disk.
      const auto &pci = *d.Value<std::vector<PciFunctionDesc>>("pci");
      const auto &want = std::any_cast<const UsbHostControllerConfig &>(pci[disk.usbPlace->controller].config);
      UsbHostController *hc = nullptr;
      // The controllers are matched by bus, device and function, since the index in the pci
      // section also counts functions that are not USB hosts.
      for (auto &c : InstallUsbDrivers(m)->controllers)
        if (c->config.bus == want.bus && c->config.device == want.device && c->config.function == want.function)
          hc = c.get();
      if (hc == nullptr) throw DescriptionError(d.file, disk.where, "its USB host controller was not added");
      // Works on a copy, because the description is const; the copy gets what was not known during
      // reading, the port and the added disk.
      UsbDeviceConfig stick = disk.usb;
      stick.port = disk.usbPlace->port;
      stick.disk = added;
      if (disk.late) {
        if (d.values.count("platform.usb_stack") == 0)
          throw DescriptionError(d.file, disk.where + ".late",
                                 "a stick comes up late through the USB stack: the machine needs platform.usb_stack");
        AddLateUsbDevice(m, *hc, disk.usbPlace->hubRoute, stick);
        // A late stick is handed over for the USB stack to bring up, so it must not be attached
        // now as well.
        continue;
      }
      try {
        AttachUsbDevice(*hc, disk.usbPlace->hubRoute, stick);
      } catch (const std::exception &e) {
        throw DescriptionError(d.file, disk.where + ".path", e.what());
      }
    }
  }
}


// Initializing this constant registers the section's reader and its apply function; its value is
// not used otherwise. The pci section has to be read before this one, because ReadDisk looks up
// USB hosts and RAID controllers in it.
[[maybe_unused]] const bool kDisksSection =
    RegisterModelSection<std::vector<DiskDesc>>("disks", SectionOrder::kStorage, ReadDisksSection, ApplyDisksSection);

}  // namespace
}  // namespace desc

}  // namespace emu

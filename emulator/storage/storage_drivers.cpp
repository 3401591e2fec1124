// The disk I/O and partition drivers, and the installation of the storage drivers (see
// storage_drivers.h). The FAT driver is in fat_driver.cpp.
#include "emulator/storage/storage_drivers.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/core/component_names.h"
#include "emulator/core/services_internal.h"
#include "emulator/storage/block_device.h"
#include "emulator/storage/storage_internal.h"

namespace emu {

namespace storage {

// Checks a block request in a fixed order: medium present, media ID, then size, buffer and range.
// PartitionReadBlocks and PartitionWriteBlocks call it with the child's own media, so the range is
// measured against the partition and not the whole disk.
EFI_STATUS CheckBlockRequest(const EFI_BLOCK_IO_MEDIA &media, UINT32 mediaId, EFI_LBA lba, UINTN size,
                             const void *buffer) {
  if (!media.MediaPresent) return EFI_NO_MEDIA;
  if (mediaId != media.MediaId) return EFI_MEDIA_CHANGED;
  // A zero size succeeds before the buffer, LBA and alignment are looked at, so callers must test
  // the size themselves before they go on to transfer data.
  if (size == 0) return EFI_SUCCESS;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (size % media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  const uint64_t blocks = size / media.BlockSize;
  // The first test keeps the subtraction in the second from wrapping. With LastBlock 99 and lba 98
  // there is room for 99 - 98 + 1 = 2 blocks, so 1024 bytes of 512-byte blocks pass and 1536 fail.
  if (lba > media.LastBlock || blocks > media.LastBlock - lba + 1) return EFI_INVALID_PARAMETER;
  if (media.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % media.IoAlign != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// posix_memalign needs a power of two that is a multiple of the pointer size. Raising small values
// to 16 makes an IoAlign of 0 or 1 usable, and a size of 0 still allocates one byte while size_
// stays 0.
AlignedBuffer::AlignedBuffer(size_t size, size_t align) : size_(size) {
  if (align < 16) align = 16;
  if (posix_memalign(&p_, align, size ? size : 1) != 0) throw std::bad_alloc();
}
// Memory from posix_memalign is released with free, not delete.
AlignedBuffer::~AlignedBuffer() { free(p_); }

}  // namespace storage

using storage::AlignedBuffer;

namespace {

// The cast works because binding is the first member of StorageDriver, so both have the same
// address. It holds only for bindings embedded in a StorageDriver, and moving that member would
// break it.
StorageDrivers *OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return reinterpret_cast<StorageDriver *>(This)->owner;
}

// ---- Disk I/O -------------------------------------------------------------------------------

DiskIoInstance &DiskIoOf(EFI_DISK_IO_PROTOCOL *This) { return *reinterpret_cast<DiskIoInstance *>(This); }

// Checks a byte range against the medium (UEFI 2.10, 13.7).
EFI_STATUS CheckDiskRequest(const EFI_BLOCK_IO_MEDIA &media, UINT32 mediaId, UINT64 offset, UINTN size,
                            const void *buffer) {
  // The same order of checks as for block requests, but neither the offset nor the size has to be
  // a multiple of the block size, and buffer alignment is left to the callers.
  if (!media.MediaPresent) return EFI_NO_MEDIA;
  if (mediaId != media.MediaId) return EFI_MEDIA_CHANGED;
  if (size == 0) return EFI_SUCCESS;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // LastBlock is the index of the last block, hence the + 1. With LastBlock 99 and 512-byte blocks
  // the medium has 51200 bytes: one byte at 51199 passes, one byte at 51200 fails because no bytes
  // remain.
  const uint64_t mediaBytes = (media.LastBlock + 1) * static_cast<uint64_t>(media.BlockSize);
  if (offset > mediaBytes || size > mediaBytes - offset) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Serves a byte range from a device that reads whole blocks. A range aligned in offset, size and
// buffer address goes straight to ReadBlocks; otherwise the touched blocks are read into a bounce
// buffer and the wanted part is copied out.
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                           VOID *Buffer) {
  Call call(TraceKind::kProtocol, "DiskIo.ReadDisk", Args({std::to_string(MediaId), Hex(Offset), Hex(BufferSize)}));
  DiskIoInstance &d = DiskIoOf(This);
  EFI_BLOCK_IO_PROTOCOL *bio = d.blockIo;
  // DiskIoStop clears blockIo but keeps the record, so a caller that still holds the interface
  // ends here.
  if (bio == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  const EFI_BLOCK_IO_MEDIA &media = *bio->Media;
  EFI_STATUS s = CheckDiskRequest(media, MediaId, Offset, BufferSize, Buffer);
  if (EFI_ERROR(s) || BufferSize == 0) return call.Ret(s);
  const uint32_t bs = media.BlockSize;
  // IoAlign values of 0 and 1 both mean that the buffer may sit at any address. Otherwise the
  // caller's buffer must meet the alignment to be handed to the device directly.
  const bool aligned = Offset % bs == 0 && BufferSize % bs == 0 &&
                       (media.IoAlign <= 1 || reinterpret_cast<uintptr_t>(Buffer) % media.IoAlign == 0);
  if (aligned) return call.Ret(bio->ReadBlocks(bio, MediaId, Offset / bs, BufferSize, Buffer));
  try {
    // With 512-byte blocks, Offset 1000 and BufferSize 100, first is 1 and last is 1099 / 512 = 2.
    // The bounce buffer holds 1024 bytes and the copy starts at 1000 - 512 = 488. The - 1 keeps a
    // range that ends on a block boundary from pulling in the next block; it relies on BufferSize
    // being nonzero here.
    const uint64_t first = Offset / bs, last = (Offset + BufferSize - 1) / bs;
    AlignedBuffer bounce(static_cast<size_t>((last - first + 1) * bs), media.IoAlign);
    s = bio->ReadBlocks(bio, MediaId, first, bounce.size(), bounce.data());
    // The caller's buffer is written only after the whole block read succeeded.
    if (!EFI_ERROR(s)) std::memcpy(Buffer, bounce.bytes() + (Offset - first * bs), BufferSize);
  } catch (...) {
    // An allocation failure in AlignedBuffer arrives as an exception and becomes a status here, so
    // that it does not pass through the EFI interface to the caller.
    s = EFI_OUT_OF_RESOURCES;
  }
  return call.Ret(s);
}

// Writes a byte range by read, modify and write of whole blocks. Unlike ReadDisk it has no direct
// path: aligned writes go through the bounce buffer too, which also meets the device's IoAlign
// whatever the caller's buffer address is.
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                            VOID *Buffer) {
  Call call(TraceKind::kProtocol, "DiskIo.WriteDisk", Args({std::to_string(MediaId), Hex(Offset), Hex(BufferSize)}));
  DiskIoInstance &d = DiskIoOf(This);
  EFI_BLOCK_IO_PROTOCOL *bio = d.blockIo;
  if (bio == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  const EFI_BLOCK_IO_MEDIA &media = *bio->Media;
  // Write protection is reported ahead of a wrong media ID, a bad range or a zero size. Without a
  // medium the test is passed over, and CheckDiskRequest then answers EFI_NO_MEDIA.
  if (media.MediaPresent && media.ReadOnly) return call.Ret(EFI_WRITE_PROTECTED);
  EFI_STATUS s = CheckDiskRequest(media, MediaId, Offset, BufferSize, Buffer);
  if (EFI_ERROR(s) || BufferSize == 0) return call.Ret(s);
  const uint32_t bs = media.BlockSize;
  try {
    // Read, merge and write back the blocks the range touches.
    const uint64_t first = Offset / bs, last = (Offset + BufferSize - 1) / bs;
    AlignedBuffer bounce(static_cast<size_t>((last - first + 1) * bs), media.IoAlign);
    // The old contents must be read first, since the first and last block may be covered only in
    // part. For 4 bytes at offset 510, blocks 0 and 1 are read, bytes 510 to 513 are replaced and
    // both blocks are written back. If the read fails, nothing is written.
    s = bio->ReadBlocks(bio, MediaId, first, bounce.size(), bounce.data());
    if (EFI_ERROR(s)) return call.Ret(s);
    std::memcpy(bounce.bytes() + (Offset - first * bs), Buffer, BufferSize);
    s = bio->WriteBlocks(bio, MediaId, first, bounce.size(), bounce.data());
  } catch (...) {
    s = EFI_OUT_OF_RESOURCES;
  }
  return call.Ret(s);
}

// Probes by opening block I/O exactly as DiskIoStart will. A handle without block I/O, or one a
// driver already manages, fails in OpenProtocol and that status is passed on.
EFI_STATUS EFIAPI DiskIoSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *bs = OwnerOf(This)->machine->BootServices();
  void *bio = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &bio, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // The probe must not keep the handle: left open BY_DRIVER, it would make the open in DiskIoStart
  // fail.
  bs->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Opens block I/O BY_DRIVER, makes a record, fills it and installs disk I/O on the same handle.
// The open is kept until DiskIoStop, and the failure paths after it close it again.
EFI_STATUS EFIAPI DiskIoStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  StorageDrivers &sd = *OwnerOf(This);
  EFI_BOOT_SERVICES *bs = sd.machine->BootServices();
  void *bio = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &bio, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  DiskIoInstance *inst = nullptr;
  try {
    // The vector owns the record and the map only points to it. Since the vector holds
    // unique_ptrs, its growth moves the pointers and not the records, so the protocol address
    // given to firmware stays valid.
    sd.diskIoRecords.push_back(std::make_unique<DiskIoInstance>());
    inst = sd.diskIoRecords.back().get();
    sd.diskIos[Controller] = inst;
  } catch (...) {
    bs->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  inst->owner = &sd;
  inst->controller = Controller;
  inst->blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(bio);
  inst->protocol.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  inst->protocol.ReadDisk = ReadDisk;
  inst->protocol.WriteDisk = WriteDisk;
  EFI_HANDLE h = Controller;
  // The record is complete before this call, because the interface can be used as soon as it is
  // installed. A handle that is not null makes the call add to that handle instead of creating a
  // new one.
  s = bs->InstallProtocolInterface(&h, &gEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE, &inst->protocol);
  if (EFI_ERROR(s)) {
    // The record stays in diskIoRecords, but without block I/O and out of the map, so DiskIoStop
    // will not find it.
    inst->blockIo = nullptr;
    sd.diskIos.erase(Controller);
    bs->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  }
  return s;
}

// Undoes DiskIoStart in reverse order. The interface is removed first, because that step can be
// refused while another agent uses it; in that case block I/O stays open and the instance keeps
// working.
EFI_STATUS EFIAPI DiskIoStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  StorageDrivers &sd = *OwnerOf(This);
  EFI_BOOT_SERVICES *bs = sd.machine->BootServices();
  auto it = sd.diskIos.find(Controller);
  if (it == sd.diskIos.end()) return EFI_DEVICE_ERROR;
  EFI_STATUS s = bs->UninstallProtocolInterface(Controller, &gEfiDiskIoProtocolGuid, &it->second->protocol);
  if (EFI_ERROR(s)) return s;
  bs->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  it->second->blockIo = nullptr;
  sd.diskIos.erase(it);
  return EFI_SUCCESS;
}

// ---- Partitions -----------------------------------------------------------------------------

PartitionChild &ChildOf(EFI_BLOCK_IO_PROTOCOL *This) { return *reinterpret_cast<PartitionChild *>(This); }

// A partition has no hardware of its own, so the reset goes to the parent's block I/O and affects
// the whole disk.
EFI_STATUS EFIAPI PartitionReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  Call call(TraceKind::kProtocol, "BlockIo.Reset", ExtendedVerification ? "partition, TRUE" : "partition, FALSE");
  PartitionChild &c = ChildOf(This);
  if (c.parentBlockIo == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  return call.Ret(c.parentBlockIo->Reset(c.parentBlockIo, ExtendedVerification));
}

// Checks the request against the partition's media, then turns the partition-relative LBA into a
// byte offset on the disk and reads through the parent's disk I/O.
EFI_STATUS EFIAPI PartitionReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID *Buffer) {
  Call call(TraceKind::kProtocol, "BlockIo.ReadBlocks",
            Args({"partition " + std::to_string(ChildOf(This).entry.number), std::to_string(MediaId), Hex(Lba),
                  Hex(BufferSize)}));
  PartitionChild &c = ChildOf(This);
  if (c.parentDiskIo == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  EFI_STATUS s = storage::CheckBlockRequest(c.media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(s) || BufferSize == 0) return call.Ret(s);
  // With a partition starting at block 2048, Lba 3 and 512-byte blocks, the offset is (2048 + 3) *
  // 512 = 1050112. MediaId can be passed on unchanged because CreateChild copied the parent's
  // media, ID included.
  return call.Ret(c.parentDiskIo->ReadDisk(c.parentDiskIo, MediaId, (c.entry.start + Lba) * c.media.BlockSize,
                                           BufferSize, Buffer));
}

// The writing counterpart of PartitionReadBlocks, with the same translation. The range check
// before it keeps a write from reaching blocks beyond the end of the partition.
EFI_STATUS EFIAPI PartitionWriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                       VOID *Buffer) {
  Call call(TraceKind::kProtocol, "BlockIo.WriteBlocks",
            Args({"partition " + std::to_string(ChildOf(This).entry.number), std::to_string(MediaId), Hex(Lba),
                  Hex(BufferSize)}));
  PartitionChild &c = ChildOf(This);
  if (c.parentDiskIo == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  // ReadOnly comes from the parent's media as it was when the child was created.
  if (c.media.MediaPresent && c.media.ReadOnly) return call.Ret(EFI_WRITE_PROTECTED);
  EFI_STATUS s = storage::CheckBlockRequest(c.media, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(s) || BufferSize == 0) return call.Ret(s);
  return call.Ret(c.parentDiskIo->WriteDisk(c.parentDiskIo, MediaId, (c.entry.start + Lba) * c.media.BlockSize,
                                            BufferSize, Buffer));
}

// Flushes through the parent's block I/O, since the child keeps no data of its own.
EFI_STATUS EFIAPI PartitionFlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "BlockIo.FlushBlocks", "partition");
  PartitionChild &c = ChildOf(This);
  if (c.parentBlockIo == nullptr) return call.Ret(EFI_DEVICE_ERROR);
  return call.Ret(c.parentBlockIo->FlushBlocks(c.parentBlockIo));
}

// The length is stored in two bytes, low byte first. It must match exactly because PartitionStart
// compares sizeof(HARDDRIVE_DEVICE_PATH) bytes of the remaining path and would otherwise read past
// a shorter node.
bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return n->Type == MEDIA_DEVICE_PATH && n->SubType == MEDIA_HARDDRIVE_DP &&
         (n->Length[0] | (n->Length[1] << 8)) == sizeof(HARDDRIVE_DEVICE_PATH);
}

// Builds the node used both to extend a child's device path and to match a remaining path. As the
// match compares raw bytes, every field counts, and the zero initialization gives unset bytes a
// fixed value.
HARDDRIVE_DEVICE_PATH HardDriveNode(const PartitionEntryInfo &p) {
  HARDDRIVE_DEVICE_PATH hd{};
  hd.Header.Type = MEDIA_DEVICE_PATH;
  hd.Header.SubType = MEDIA_HARDDRIVE_DP;
  // The structure is 42 bytes long, so the low length byte is enough and the high one stays 0.
  hd.Header.Length[0] = sizeof hd;
  hd.PartitionNumber = p.number;
  hd.PartitionStart = p.start;
  hd.PartitionSize = p.size;
  std::memcpy(hd.Signature, p.signature, 16);
  hd.MBRType = p.mbrType;
  hd.SignatureType = p.signatureType;
  return hd;
}

EFI_STATUS EFIAPI PartitionSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // A remaining path names one partition by its hard drive node.
  if (Remaining != nullptr && !DpIsEnd(Remaining) && !IsHardDriveNode(Remaining)) return EFI_UNSUPPORTED;
  // Tests disk I/O the way PartitionStart opens it. This is the step that makes the driver wait
  // for the disk I/O driver, as a handle without that protocol fails here.
  EFI_BOOT_SERVICES *bs = OwnerOf(This)->machine->BootServices();
  const EFI_HANDLE agent = This->DriverBindingHandle;
  void *dio = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &dio, agent, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  bs->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, agent, Controller);
  // TEST_PROTOCOL only asks whether the device path exists, so no interface pointer is needed.
  // CreateChild needs that path as the start of the child's path.
  s = bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, nullptr, agent, Controller,
                       EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(s)) return EFI_UNSUPPORTED;
  void *bio = nullptr;
  s = bs->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &bio, agent, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return EFI_UNSUPPORTED;
  // Partitions inside partitions are not looked for.
  if (static_cast<EFI_BLOCK_IO_PROTOCOL *>(bio)->Media->LogicalPartition) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Makes one partition handle: record and path first, then the protocols, then the map entry and
// the child's open of the parent's disk I/O. The record is owned by partitionRecords, so the
// interface addresses inside it do not change.
EFI_STATUS CreateChild(StorageDrivers &sd, EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                       EFI_DISK_IO_PROTOCOL *dio, EFI_BLOCK_IO_PROTOCOL *bio, const EFI_DEVICE_PATH_PROTOCOL *parentPath,
                       const PartitionEntryInfo &p) {
  EFI_BOOT_SERVICES *bs = sd.machine->BootServices();
  PartitionChild *c = nullptr;
  try {
    sd.partitionRecords.push_back(std::make_unique<PartitionChild>());
    c = sd.partitionRecords.back().get();
    const HARDDRIVE_DEVICE_PATH hd = HardDriveNode(p);
    DevicePath node(reinterpret_cast<const uint8_t *>(&hd), reinterpret_cast<const uint8_t *>(&hd) + sizeof hd);
    c->devicePath = Dp({DpCopy(parentPath), node});
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
  c->owner = &sd;
  c->parent = Controller;
  c->parentDiskIo = dio;
  c->parentBlockIo = bio;
  c->entry = p;
  // The copy carries over the block size, media ID, ReadOnly and IoAlign; the lines below change
  // what differs for a partition. It is a snapshot, so later changes to the parent's media do not
  // show in it.
  c->media = *bio->Media;
  c->media.LogicalPartition = TRUE;
  // LastBlock is relative to the partition: a size of 100 blocks gives 99, and LBA 0 is the block
  // at entry.start.
  c->media.LastBlock = p.size - 1;
  // UEFI gives a logical partition no physical block geometry: lowest aligned LBA 0, one logical
  // block per physical block, no optimal transfer granularity.
  c->media.LowestAlignedLba = 0;
  c->media.LogicalBlocksPerPhysicalBlock = 1;
  c->media.OptimalTransferLengthGranularity = 0;
  c->blockIo.Revision = bio->Revision;
  c->blockIo.Media = &c->media;
  c->blockIo.Reset = PartitionReset;
  c->blockIo.ReadBlocks = PartitionReadBlocks;
  c->blockIo.WriteBlocks = PartitionWriteBlocks;
  c->blockIo.FlushBlocks = PartitionFlushBlocks;
  c->info.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
  // The signature type decides between the two formats: a GUID signature means GPT, anything else
  // is treated as MBR. The same choice picks the union member filled below.
  c->info.Type = p.signatureType == SIGNATURE_TYPE_GUID ? PARTITION_TYPE_GPT : PARTITION_TYPE_MBR;
  c->info.System = p.systemPartition ? 1 : 0;
  if (c->info.Type == PARTITION_TYPE_GPT)
    c->info.Info.Gpt = p.gpt;
  else
    c->info.Info.Mbr = p.mbr;

  // A null handle asks the install call for a new handle.
  EFI_HANDLE h = nullptr;
  void *path = c->devicePath.data();
  // The argument list ends at a null GUID. In the system partition case the first null pointer is
  // the interface of the marker GUID, which carries no data, and the second is the terminator.
  EFI_STATUS s =
      p.systemPartition
          ? bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, path, &gEfiBlockIoProtocolGuid,
                                                  &c->blockIo, &gEfiPartitionInfoProtocolGuid, &c->info,
                                                  &gEfiPartTypeSystemPartGuid, static_cast<void *>(nullptr),
                                                  static_cast<void *>(nullptr))
          : bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, path, &gEfiBlockIoProtocolGuid,
                                                  &c->blockIo, &gEfiPartitionInfoProtocolGuid, &c->info,
                                                  static_cast<void *>(nullptr));
  if (EFI_ERROR(s)) {
    // A failed call leaves no protocol installed, so the record is only cut off from the disk; it
    // has no handle and never enters the partitions map.
    c->parentDiskIo = nullptr;
    c->parentBlockIo = nullptr;
    return s;
  }
  c->handle = h;
  sd.partitions[h] = c;
  void *unused = nullptr;
  // Records the new handle as a child of the controller. This is how DisconnectController learns
  // which child handles to pass to PartitionStop.
  return bs->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &unused, This->DriverBindingHandle, h,
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

// Reads the partition table through the parent's disk I/O and creates children for the entries
// found, or only for the one that the remaining path names.
EFI_STATUS EFIAPI PartitionStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  StorageDrivers &sd = *OwnerOf(This);
  EFI_BOOT_SERVICES *bs = sd.machine->BootServices();
  const EFI_HANDLE agent = This->DriverBindingHandle;
  void *bioPtr = nullptr, *pathPtr = nullptr, *dioPtr = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &bioPtr, agent, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return s;
  s = bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &pathPtr, agent, Controller,
                       EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(s)) return s;
  // The BY_DRIVER open comes last of the three. The two GET_PROTOCOL opens before it need no
  // close, so the returns above have nothing to undo.
  s = bs->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &dioPtr, agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(bioPtr);
  auto *dio = static_cast<EFI_DISK_IO_PROTOCOL *>(dioPtr);
  // For failures before children exist: gives up the disk I/O open, so that a later start can take
  // it again.
  auto fail = [&](EFI_STATUS st) {
    bs->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, agent, Controller);
    return st;
  };
  const EFI_BLOCK_IO_MEDIA media = *bio->Media;
  if (!media.MediaPresent) return fail(EFI_NO_MEDIA);

  PartitionScan scan;
  try {
    // The scanner counts in blocks while disk I/O counts in bytes. For LBA 1 and one 512-byte
    // block this reads 512 bytes at offset 512.
    const ReadBlocksFn read = [&](uint64_t lba, uint64_t count, uint8_t *out) -> EFI_STATUS {
      return dio->ReadDisk(dio, media.MediaId, lba * media.BlockSize, count * media.BlockSize, out);
    };
    const Crc32Fn crc = [&](const uint8_t *data, size_t size) -> uint32_t {
      UINT32 value = 0;
      if (EFI_ERROR(bs->CalculateCrc32(const_cast<uint8_t *>(data), size, &value))) return ~0u;
      return value;
    };
    s = ScanPartitions(media.BlockSize, media.LastBlock, read, crc, scan);
  } catch (...) {
    s = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(s)) return fail(s);

  // An end node asks for the bus to be started without children.
  if (Remaining != nullptr && DpIsEnd(Remaining)) return EFI_SUCCESS;
  bool any = false;
  for (const PartitionEntryInfo &p : scan.partitions) {
    if (Remaining != nullptr) {
      const HARDDRIVE_DEVICE_PATH hd = HardDriveNode(p);
      // A match needs the same number, start, size, signature and types, not just the same
      // partition number.
      if (std::memcmp(Remaining, &hd, sizeof hd) != 0) continue;
    }
    if (!EFI_ERROR(CreateChild(sd, This, Controller, dio, bio, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pathPtr), p)))
      any = true;
  }
  if (Remaining != nullptr && !any) return EFI_NOT_FOUND;  // the named partition is not on this disk
  return EFI_SUCCESS;
}

// Works in two stages, as the UEFI driver model calls it: first with the child handles to remove,
// then with no children to release the disk itself.
EFI_STATUS EFIAPI PartitionStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                EFI_HANDLE *ChildHandleBuffer) {
  StorageDrivers &sd = *OwnerOf(This);
  EFI_BOOT_SERVICES *bs = sd.machine->BootServices();
  const EFI_HANDLE agent = This->DriverBindingHandle;
  if (NumberOfChildren == 0) {
    // Ends the BY_DRIVER open made in PartitionStart, after which another driver can manage the
    // disk I/O.
    bs->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, agent, Controller);
    return EFI_SUCCESS;
  }
  bool allStopped = true;
  for (UINTN i = 0; i < NumberOfChildren; i++) {
    auto it = sd.partitions.find(ChildHandleBuffer[i]);
    // A handle that is unknown or belongs to another disk counts as a failure, but the remaining
    // handles in the buffer are still processed.
    if (it == sd.partitions.end() || it->second->parent != Controller) {
      allStopped = false;
      continue;
    }
    PartitionChild &c = *it->second;
    bs->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, agent, c.handle);
    // The list must name the same protocols and interface pointers as the install in CreateChild.
    // Both choose by entry.systemPartition, so a protocol added there must be added here too.
    EFI_STATUS s =
        c.entry.systemPartition
            ? bs->UninstallMultipleProtocolInterfaces(c.handle, &gEfiDevicePathProtocolGuid, c.devicePath.data(),
                                                      &gEfiBlockIoProtocolGuid, &c.blockIo,
                                                      &gEfiPartitionInfoProtocolGuid, &c.info,
                                                      &gEfiPartTypeSystemPartGuid, static_cast<void *>(nullptr),
                                                      static_cast<void *>(nullptr))
            : bs->UninstallMultipleProtocolInterfaces(c.handle, &gEfiDevicePathProtocolGuid, c.devicePath.data(),
                                                      &gEfiBlockIoProtocolGuid, &c.blockIo,
                                                      &gEfiPartitionInfoProtocolGuid, &c.info,
                                                      static_cast<void *>(nullptr));
    // The child is still in use, so its link to the parent's disk I/O is opened again and its map
    // entry stays. A later stop can then find it and retry.
    if (EFI_ERROR(s)) {
      void *unused = nullptr;
      bs->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &unused, agent, c.handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      allStopped = false;
      continue;
    }
    // The record stays, cut off from the disk, in case firmware still holds its interfaces.
    c.parentDiskIo = nullptr;
    // With both parent pointers null, the partition's block I/O functions answer EFI_DEVICE_ERROR
    // instead of reaching the disk.
    c.parentBlockIo = nullptr;
    sd.partitions.erase(it);
  }
  // One child that could not be stopped makes the whole call fail, even when others were removed.
  return allStopped ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Stores the name in the driver record and registers its binding with the machine. Without a namer
// argument an empty one is passed, as for the partition and FAT drivers.
void InstallDriver(Machine &m, StorageDriver &d, const char *imageName, uint32_t version,
                   EFI_DRIVER_BINDING_SUPPORTED supported, EFI_DRIVER_BINDING_START start,
                   EFI_DRIVER_BINDING_STOP stop, ControllerNamer namer = {}) {
  d.name = imageName;
  m.InstallDriver(d.binding, imageName, version, supported, start, stop, std::move(namer));
}

// The disk I/O driver reports a disk's controller name for the disk it manages.
std::optional<std::u16string> DiskName(Machine &m, EFI_HANDLE controller, EFI_HANDLE child) {
  // This driver creates no child handles, so a question about a child gets no name.
  if (child != nullptr) return std::nullopt;
  for (DiskDevice *d : Disks(m))
    if (d->handle == controller) return d->config.controllerName;
  return std::nullopt;
}

}  // namespace

// The files set holds raw pointers to handles still open, which have no other owner here. Closed
// ones belong to closedFiles, so a handle must never be in both or it would be deleted twice.
StorageDrivers::~StorageDrivers() {
  for (FatFileHandle *f : files) delete f;
}

// Searches the live handles for a driver binding whose Supported function is DiskIoSupported. That
// comparison proves the binding sits in a StorageDriver, which is what makes the cast in OwnerOf
// valid for it.
StorageDrivers *FindStorageDrivers(Machine &m) {
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    ProtocolEntry *e = h->Find(gEfiDriverBindingProtocolGuid);
    if (e == nullptr || e->iface == nullptr) continue;
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(e->iface);
    if (binding->Supported == DiskIoSupported) return OwnerOf(binding);
  }
  return nullptr;
}

// Looks for an installed set first, so repeated calls do not add drivers again.
StorageDrivers *InstallStorageDrivers(Machine &m) {
  if (StorageDrivers *existing = FindStorageDrivers(m)) return existing;
  auto *sd = m.Make<StorageDrivers>();
  sd->machine = &m;
  // The owner pointers must be set before the drivers are installed, since the binding functions
  // reach the machine and the shared records through OwnerOf.
  sd->diskIo.owner = sd->partition.owner = sd->fat.owner = sd;
  Machine *mp = &m;
  // The namer captures a pointer to the machine, so it must not be called after the machine is
  // gone.
  InstallDriver(m, sd->diskIo, "StorageDiskIo", kDiskIoDriverVersion, DiskIoSupported, DiskIoStart, DiskIoStop,
                [mp](EFI_HANDLE controller, EFI_HANDLE child) { return DiskName(*mp, controller, child); });
  InstallDriver(m, sd->partition, "StoragePartition", kPartitionDriverVersion, PartitionSupported, PartitionStart,
                PartitionStop);
  // The FAT binding functions are defined in another source file and arrive as a set of three
  // pointers.
  storage::FatBindingFunctions fat = storage::FatBinding();
  InstallDriver(m, sd->fat, "StorageFat", kFatDriverVersion, fat.supported, fat.start, fat.stop);
  return sd;
}

}  // namespace emu

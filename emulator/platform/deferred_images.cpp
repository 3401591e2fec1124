/*
 * Models two producers that work together when firmware loads a held-back image. One answers index
 * queries with pointers to an image's path, bytes and boot flag; the other serves a single image
 * from a device handle through both load-file protocols. The two load-file entry points differ in
 * how they find their device and treat boot policy, then share one routine for the size
 * negotiation and the copy.
 */
#include "emulator/platform/deferred_images.h"

#include <cstring>

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

// Valid only while the protocol stays the first member of the model, so that both have the same
// address.
DeferredImageLoadModel *ModelOf(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This) {
  return reinterpret_cast<DeferredImageLoadModel *>(This);
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, VOID **Image, UINTN *ImageSize,
                               BOOLEAN *BootOption) {
  DeferredImageLoadModel &d = *ModelOf(This);
  Call call(TraceKind::kProtocol, "DeferredImageLoad.GetImageInfo", std::to_string(ImageIndex));
  // Recorded before any check, so the log also holds indexes of calls that are then rejected,
  // including the one past the end that finishes an enumeration.
  d.queries.push_back(ImageIndex);
  if (ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr || BootOption == nullptr)
    return call.Ret(EFI_INVALID_PARAMETER);
  // Indexes start at 0: with two images, 0 and 1 succeed and 2 returns EFI_NOT_FOUND. The pointers
  // handed out refer to the model's own vectors, so they hold only while `images` is left
  // unchanged, and the caller must not free them.
  if (ImageIndex >= d.images.size()) return call.Ret(EFI_NOT_FOUND);
  DeferredImage &img = d.images[ImageIndex];
  *ImageDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(img.path.data());
  *Image = img.image.data();
  *ImageSize = img.image.size();
  *BootOption = img.bootOption ? TRUE : FALSE;
  return call.Ret(EFI_SUCCESS, DpText(img.path));
}

EFI_STATUS Serve(LoadFileImageDevice &dev, Call &call, EFI_DEVICE_PATH_PROTOCOL *FilePath, UINTN *BufferSize,
                 VOID *Buffer) {
  if (FilePath == nullptr || BufferSize == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The device holds one file, at its own path.
  if (!DpIsEnd(FilePath)) return call.Ret(EFI_NOT_FOUND);
  // The usual two-call pattern: for a 4096-byte image, a call with a null buffer or a size of 4095
  // gets 4096 back with EFI_BUFFER_TOO_SMALL, and a second call with that size gets the bytes.
  if (Buffer == nullptr || *BufferSize < dev.image.size()) {
    *BufferSize = dev.image.size();
    return call.Ret(EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(Buffer, dev.image.data(), dev.image.size());
  *BufferSize = dev.image.size();
  // Counts completed copies only; size queries and failed calls leave it alone.
  dev.reads++;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI LoadFile2Image(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                 UINTN *BufferSize, VOID *Buffer) {
  auto &dev = *reinterpret_cast<LoadFileImageDevice *>(This);
  Call call(TraceKind::kProtocol, "LoadFile2.LoadFile", dev.machine->Sym(Buffer));
  // LoadFile2 never serves boot-policy loads.
  if (BootPolicy) return call.Ret(EFI_UNSUPPORTED);
  return Serve(dev, call, FilePath, BufferSize, Buffer);
}

EFI_STATUS EFIAPI LoadFileImage(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN,
                                UINTN *BufferSize, VOID *Buffer) {
  // This interface is not at the start of the device, so casting `This` straight to the device
  // would give a wrong address. The wrapper's owner pointer leads back instead.
  auto &dev = *reinterpret_cast<decltype(LoadFileImageDevice::loadFile) *>(This)->owner;
  Call call(TraceKind::kProtocol, "LoadFile.LoadFile", dev.machine->Sym(Buffer));
  return Serve(dev, call, FilePath, BufferSize, Buffer);
}

}  // namespace

DeferredImageLoadModel *AddDeferredImageLoad(Machine &m, std::vector<DeferredImage> images) {
  auto *d = m.Make<DeferredImageLoadModel>();
  d->machine = &m;
  d->images = std::move(images);
  d->protocol.GetImageInfo = GetImageInfo;
  m.Install(&d->handle, gEfiDeferredImageLoadProtocolGuid, &d->protocol);
  return d;
}

LoadFileImageDevice *AddLoadFileImage(Machine &m, const DevicePath &path, std::vector<uint8_t> image) {
  auto *dev = m.Make<LoadFileImageDevice>();
  dev->machine = &m;
  dev->image = std::move(image);
  dev->loadFile2.LoadFile = LoadFile2Image;
  dev->loadFile.protocol.LoadFile = LoadFileImage;
  dev->loadFile.owner = dev;
  // The handle has to exist before the installs below, which put both protocols on it beside the
  // device path.
  dev->handle = m.AddDevice(path);
  m.Install(&dev->handle, gEfiLoadFile2ProtocolGuid, &dev->loadFile2);
  m.Install(&dev->handle, gEfiLoadFileProtocolGuid, &dev->loadFile.protocol);
  return dev;
}

}  // namespace emu

// Load file devices (see load_file_device.h).
#include "emulator/storage/load_file_device.h"

#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {

namespace {

EFI_STATUS Serve(LoadFileDevice &dev, bool second, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                 UINTN *BufferSize, VOID *Buffer) {
  Call call(TraceKind::kProtocol, second ? "LoadFile2.LoadFile" : "LoadFile.LoadFile",
            Args({FilePath ? DpText(FilePath) : "NULL", BootPolicy ? "TRUE" : "FALSE",
                  BufferSize ? Hex(*BufferSize) : "NULL"}));
  if (FilePath == nullptr || BufferSize == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (second && BootPolicy) return call.Ret(EFI_UNSUPPORTED);
  const size_t pathSize = DpSize(FilePath);
  if (pathSize == 0) return call.Ret(EFI_INVALID_PARAMETER);
  const LoadFileEntry *file = nullptr;
  for (const LoadFileEntry &e : dev.config.files) {
    const bool match = e.remaining.empty() ? DpIsEnd(FilePath)
                                           : e.remaining.size() == pathSize &&
                                                 std::memcmp(e.remaining.data(), FilePath, pathSize) == 0;
    if (match) {
      file = &e;
      break;
    }
  }
  if (file == nullptr) return call.Ret(dev.config.missing);
  if (Buffer == nullptr || *BufferSize < file->data.size()) {
    *BufferSize = file->data.size();
    return call.Ret(EFI_BUFFER_TOO_SMALL, Hex(*BufferSize));
  }
  std::memcpy(Buffer, file->data.data(), file->data.size());
  *BufferSize = file->data.size();
  dev.deliveries++;
  return call.Ret(file->fileSystemImage && !second ? EFI_WARN_FILE_SYSTEM : EFI_SUCCESS, Hex(*BufferSize));
}

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                           UINTN *BufferSize, VOID *Buffer) {
  return Serve(*reinterpret_cast<LoadFileDevice::LoadFileInterface *>(This)->owner, false, FilePath, BootPolicy,
               BufferSize, Buffer);
}

EFI_STATUS EFIAPI LoadFile2(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                            UINTN *BufferSize, VOID *Buffer) {
  return Serve(*reinterpret_cast<LoadFileDevice::LoadFile2Interface *>(This)->owner, true, FilePath, BootPolicy,
               BufferSize, Buffer);
}

}  // namespace

LoadFileDevice *AddLoadFileDevice(Machine &m, LoadFileConfig cfg) {
  if (!cfg.loadFile && !cfg.loadFile2) throw std::invalid_argument("AddLoadFileDevice: no protocol asked for");
  auto *dev = m.Make<LoadFileDevice>();
  dev->machine = &m;
  dev->config = std::move(cfg);
  dev->handle = dev->config.handle ? dev->config.handle : m.AddDevice(dev->config.path);
  dev->loadFile = {{LoadFile}, dev};
  dev->loadFile2 = {{LoadFile2}, dev};
  if (dev->config.loadFile) {
    EFI_STATUS s = m.Install(&dev->handle, gEfiLoadFileProtocolGuid, &dev->loadFile.protocol);
    if (EFI_ERROR(s)) throw std::runtime_error("installing the load file protocol failed: " + StatusName(s));
  }
  if (dev->config.loadFile2) {
    EFI_STATUS s = m.Install(&dev->handle, gEfiLoadFile2ProtocolGuid, &dev->loadFile2.protocol);
    if (EFI_ERROR(s)) throw std::runtime_error("installing the load file 2 protocol failed: " + StatusName(s));
  }
  return dev;
}

}  // namespace emu

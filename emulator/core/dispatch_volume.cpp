// The firmware volume the dispatcher loads the machine's drivers from: a handle with the volume's
// device path and an EFI_FIRMWARE_VOLUME2_PROTOCOL whose files are the drivers (type DRIVER, one
// PE32 section each), so that firmware can find and read them as it would on a real platform.
#include <cstring>

#include "emulator/core/services_internal.h"
#include "uefi/pi/firmware_volume.h"

namespace emu {

namespace {

struct DispatchVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv{};
};

// The bytes a driver's file holds: its image, or what the security protocols see for it.
const DriverSpec *FindFile(const EFI_GUID *name) {
  if (name == nullptr) return nullptr;
  for (const auto &d : M().Drivers())
    if (GuidEqual(d.fileGuid, *name)) return &d;
  return nullptr;
}

std::vector<uint8_t> FileBytes(const DriverSpec &d) {
  if (!d.image.empty()) return d.image;
  std::string tag = "EMU-NATIVE-DRIVER " + d.name;
  return std::vector<uint8_t>(tag.begin(), tag.end());
}

// Hands out a file or section under the FV2 buffer rules: *Buffer NULL asks for a new pool
// buffer; otherwise the caller's buffer of *BufferSize bytes receives what fits.
EFI_STATUS Deliver(const std::vector<uint8_t> &bytes, VOID **buffer, UINTN *size, const void *caller) {
  if (*buffer == nullptr) {
    void *p = nullptr;
    if (EFI_ERROR(core::AllocateForCaller(M(), bytes.size(), &p, "FvReadSection", caller))) return EFI_OUT_OF_RESOURCES;
    std::memcpy(p, bytes.data(), bytes.size());
    *buffer = p;
    *size = bytes.size();
    return EFI_SUCCESS;
  }
  size_t n = std::min<size_t>(*size, bytes.size());
  std::memcpy(*buffer, bytes.data(), n);
  bool truncated = *size < bytes.size();
  *size = bytes.size();
  return truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *attrs) {
  if (attrs == nullptr) return EFI_INVALID_PARAMETER;
  *attrs = EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_STATUS | EFI_FV2_LOCK_CAP | EFI_FV2_LOCK_STATUS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *name, VOID **buffer, UINTN *size,
                           EFI_FV_FILETYPE *type, EFI_FV_FILE_ATTRIBUTES *attrs, UINT32 *auth) {
  Call c(TraceKind::kProtocol, "FvReadFile", GuidName(name));
  if (name == nullptr || size == nullptr || type == nullptr || attrs == nullptr || auth == nullptr)
    return c.Ret(EFI_INVALID_PARAMETER);
  const DriverSpec *d = FindFile(name);
  if (d == nullptr) return c.Ret(EFI_NOT_FOUND);
  std::vector<uint8_t> bytes = FileBytes(*d);
  *type = EFI_FV_FILETYPE_DRIVER;
  *attrs = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  *auth = 0;
  if (buffer == nullptr) {
    *size = bytes.size();
    return c.Ret(EFI_SUCCESS);
  }
  return c.Ret(Deliver(bytes, buffer, size, __builtin_return_address(0)));
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *name, EFI_SECTION_TYPE type,
                              UINTN instance, VOID **buffer, UINTN *size, UINT32 *auth) {
  Call c(TraceKind::kProtocol, "FvReadSection", Args({GuidName(name), Hex(type), std::to_string(instance)}));
  if (name == nullptr || buffer == nullptr || size == nullptr || auth == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  const DriverSpec *d = FindFile(name);
  if (d == nullptr) return c.Ret(EFI_NOT_FOUND);
  if (type != EFI_SECTION_PE32 || instance != 0) return c.Ret(EFI_NOT_FOUND);
  *auth = 0;
  return c.Ret(Deliver(FileBytes(*d), buffer, size, __builtin_return_address(0)));
}

EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, VOID *key, EFI_FV_FILETYPE *type, EFI_GUID *name,
                              EFI_FV_FILE_ATTRIBUTES *attrs, UINTN *size) {
  if (key == nullptr || type == nullptr || name == nullptr || attrs == nullptr || size == nullptr)
    return EFI_INVALID_PARAMETER;
  if (*type != EFI_FV_FILETYPE_ALL && *type != EFI_FV_FILETYPE_DRIVER) return EFI_NOT_FOUND;
  uint64_t index;
  std::memcpy(&index, key, sizeof index);  // the key starts as zeros: the first file
  const auto &drivers = M().Drivers();
  if (index >= drivers.size()) return EFI_NOT_FOUND;
  const DriverSpec &d = drivers[index];
  *type = EFI_FV_FILETYPE_DRIVER;
  *name = d.fileGuid;
  *attrs = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  *size = FileBytes(d).size();
  index++;
  std::memcpy(key, &index, sizeof index);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

namespace core {
EFI_HANDLE InstallDispatchVolume(Machine &m) {
  DispatchVolume *v = m.Make<DispatchVolume>();
  v->fv.GetVolumeAttributes = GetAttributes;
  v->fv.SetVolumeAttributes = SetAttributes;
  v->fv.ReadFile = ReadFile;
  v->fv.ReadSection = ReadSection;
  v->fv.WriteFile = WriteFile;
  v->fv.GetNextFile = GetNextFile;
  v->fv.KeySize = sizeof(uint64_t);
  v->fv.ParentHandle = nullptr;
  v->fv.GetInfo = GetInfo;
  v->fv.SetInfo = SetInfo;
  DevicePath path = Dp({DpFvVol(m.Config().dispatchVolume)});
  EFI_HANDLE h = nullptr;
  InstallProtocol(m, &h, gEfiDevicePathProtocolGuid, m.Keep(path));
  InstallProtocol(m, &h, gEfiFirmwareVolume2ProtocolGuid, &v->fv);
  return h;
}
}  // namespace core

}  // namespace emu

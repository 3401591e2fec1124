/*
 * Implements the image boot services: loading, starting, exiting and unloading images, plus
 * ExitBootServices. LoadImage gathers the bytes from a driver definition, a caller's buffer or a
 * firmware protocol, has the security protocols judge them, and only then creates an ImageRec,
 * prepares its entry point and installs its protocols. StartImage runs the entry point on a fiber,
 * which ends by returning or through Exit, and Retire takes the image's protocols off again. The
 * Bs functions at the end are the traced entry points firmware calls; they find the machine
 * through M() and, for the image work, lean on the core functions.
 */
#include "emulator/core/images.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "emulator/core/services_internal.h"
#include "uefi/pi/firmware_volume.h"
#include "uefi/pi/security_arch.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_file_system.h"

namespace emu {

const char *ImageFormName(ImageForm f) {
  switch (f) {
    case ImageForm::kCore: return "core";
    case ImageForm::kNative: return "native";
    case ImageForm::kSharedObject: return "shared-object";
    case ImageForm::kPe: return "pe";
    case ImageForm::kForeign: return "foreign";
  }
  return "?";
}

namespace core {

namespace {

// Everything LoadImage keeps while it calls into firmware (file system, firmware volume and
// security protocols) lives here, in machine storage.
struct LoadContext {
  DevicePath original;  // the path as the caller gave it
  DevicePath filePath;  // the part after the device
  std::vector<uint8_t> file;  // the image read from a device (or a driver of the dispatcher's volume)
  // The image bytes: `file`, or the caller's buffer as it is (never copied before the security
  // protocols have judged it).
  const uint8_t *bytes = nullptr;
  size_t size = 0;
  // Holds the EFI_FILE_INFO while a file is read from a file system.
  std::vector<uint8_t> scratch;
  std::u16string name;
  EFI_HANDLE device = nullptr;
  uint32_t authStatus = 0;
  // Makes the older security protocol judge the image as well when Security2 is present.
  bool fromFv = false;
};

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL *n, uint8_t type, uint8_t sub) {
  return n->Type == type && n->SubType == sub;
}

// The length is little-endian and counts the 4-byte node header: bytes 0x14, 0x00 mean 20, a
// header plus a 16-byte GUID.
size_t NodeLen(const EFI_DEVICE_PATH_PROTOCOL *n) { return static_cast<size_t>(n->Length[0] | (n->Length[1] << 8)); }

// Copies a firmware-allocated pool buffer into the context and frees it as the core would.
void TakeBuffer(Machine &m, LoadContext &ctx, void *buf, size_t size) {
  // A null buffer leaves the context unchanged. A buffer that is not from the machine's pool is
  // copied but not freed.
  if (buf == nullptr) return;
  ctx.file.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
  if (m.Mem().IsPool(buf)) m.Mem().FreePool(buf);
}

// EFI_NOT_FOUND tells LoadImage to try its next source, while another error ends the search. The
// context's device, path and authentication status are set only once the read has succeeded.
EFI_STATUS FromFirmwareVolume(Machine &m, EFI_DEVICE_PATH_PROTOCOL *path, LoadContext &ctx) {
  EFI_DEVICE_PATH_PROTOCOL *rem = path;
  EFI_HANDLE dev = nullptr;
  if (LocateDevicePath(m, &gEfiFirmwareVolume2ProtocolGuid, &rem, &dev) != EFI_SUCCESS) return EFI_NOT_FOUND;
  // The length check guarantees that the 16 GUID bytes after the node header belong to the node
  // before they are copied.
  if (!IsNode(rem, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) || NodeLen(rem) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return EFI_NOT_FOUND;
  EFI_GUID name;
  std::memcpy(&name, reinterpret_cast<uint8_t *>(rem) + 4, sizeof name);
  auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(GetInterface(m, dev, gEfiFirmwareVolume2ProtocolGuid));
  if (fv == nullptr) return EFI_NOT_FOUND;
  void *buf = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  // Asks for the PE32 section first; a file without a readable one is taken whole by ReadFile
  // below. The null buffer asks the volume to allocate, which is why TakeBuffer frees the result.
  EFI_STATUS s = fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &buf, &size, &auth);
  if (EFI_ERROR(s)) {
    // The failed call may have touched its outputs, and a non-null buffer would mean
    // caller-supplied storage to ReadFile.
    buf = nullptr, size = 0, auth = 0;
    EFI_FV_FILETYPE type = 0;
    EFI_FV_FILE_ATTRIBUTES attrs = 0;
    s = fv->ReadFile(fv, &name, &buf, &size, &type, &attrs, &auth);
  }
  if (EFI_ERROR(s)) return s;
  TakeBuffer(m, ctx, buf, size);
  ctx.device = dev;
  ctx.filePath = DpCopy(rem);
  ctx.authStatus = auth;
  ctx.fromFv = true;
  return EFI_SUCCESS;
}

EFI_STATUS FromFileSystem(Machine &m, EFI_DEVICE_PATH_PROTOCOL *path, LoadContext &ctx) {
  EFI_DEVICE_PATH_PROTOCOL *rem = path;
  EFI_HANDLE dev = nullptr;
  if (LocateDevicePath(m, &gEfiSimpleFileSystemProtocolGuid, &rem, &dev) != EFI_SUCCESS) return EFI_NOT_FOUND;
  // The file path nodes after the device, joined into one path.
  ctx.name.clear();
  const EFI_DEVICE_PATH_PROTOCOL *n = rem;
  while (!DpIsEnd(n)) {
    if (!IsNode(n, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return EFI_NOT_FOUND;
    size_t len = NodeLen(n);
    // A shorter length would make len - 4 wrap around below, and a zero length would keep the walk
    // on the same node for ever.
    if (len < 4) return EFI_NOT_FOUND;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(n) + 4;
    std::u16string part;
    // Takes whole UTF-16 units up to a terminator or the node's end. A 10-byte node has 6 bytes of
    // text, so i runs 0, 2, 4; an odd last byte is ignored.
    for (size_t i = 0; i + 1 < len - 4; i += 2) {
      char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
      if (c == 0) break;
      part += c;
    }
    // Adds a separator only when neither side has one: "\EFI" and "BOOT" become "\EFI\BOOT", while
    // "\EFI\" and "BOOT" are simply joined.
    if (!ctx.name.empty() && ctx.name.back() != u'\\' && !part.empty() && part.front() != u'\\') ctx.name += u'\\';
    ctx.name += part;
    n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(n) + len);
  }
  if (ctx.name.empty()) return EFI_NOT_FOUND;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(GetInterface(m, dev, gEfiSimpleFileSystemProtocolGuid));
  if (fs == nullptr) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS s = fs->OpenVolume(fs, &root);
  // A volume or file that cannot be opened counts as not found, whatever the protocol's own error,
  // so that LoadImage goes on to the load file protocols.
  if (EFI_ERROR(s) || root == nullptr) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *file = nullptr;
  s = root->Open(root, &file, ctx.name.c_str(), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(s) || file == nullptr) {
    root->Close(root);
    return EFI_NOT_FOUND;
  }
  // The first GetInfo call only learns the size. Requiring at least sizeof(EFI_FILE_INFO) lets the
  // fixed part be copied out whole below; success without a buffer yields no information and
  // becomes a device error.
  UINTN infoSize = 0;
  s = file->GetInfo(file, &gEfiFileInfoGuid, &infoSize, nullptr);
  if (s == EFI_BUFFER_TOO_SMALL && infoSize >= sizeof(EFI_FILE_INFO)) {
    ctx.scratch.assign(infoSize, 0);
    s = file->GetInfo(file, &gEfiFileInfoGuid, &infoSize, ctx.scratch.data());
  } else if (!EFI_ERROR(s)) {
    s = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(s)) {
    EFI_FILE_INFO info;
    std::memcpy(&info, ctx.scratch.data(), sizeof info);
    if (info.Attribute & EFI_FILE_DIRECTORY) {
      s = EFI_NOT_FOUND;
    } else if (info.FileSize > (1ull << 31)) {
      // Files above 2 GiB are refused before anything is allocated for them.
      s = EFI_OUT_OF_RESOURCES;
    } else {
      ctx.file.assign(info.FileSize, 0);
      UINTN size = ctx.file.size();
      s = file->Read(file, &size, ctx.file.data());
      // Read reports how many bytes it delivered, so a short read trims the zero-filled tail.
      if (!EFI_ERROR(s)) ctx.file.resize(size);
    }
  }
  // Failures after the open travel in s instead of returning early, so both handles are closed on
  // each of those paths.
  file->Close(file);
  root->Close(root);
  if (EFI_ERROR(s)) return s;
  ctx.device = dev;
  ctx.filePath = DpCopy(rem);
  return EFI_SUCCESS;
}

// Serves both load file protocols, whose LoadFile members are called alike. The first call passes
// no buffer to learn the size and the second fetches the data, trimmed to the size finally
// reported.
template <class Proto>
EFI_STATUS FromLoadFile(Machine &m, const EFI_GUID &guid, EFI_DEVICE_PATH_PROTOCOL *path, bool bootPolicy,
                        LoadContext &ctx) {
  EFI_DEVICE_PATH_PROTOCOL *rem = path;
  EFI_HANDLE dev = nullptr;
  if (LocateDevicePath(m, &guid, &rem, &dev) != EFI_SUCCESS) return EFI_NOT_FOUND;
  auto *lf = static_cast<Proto *>(GetInterface(m, dev, guid));
  if (lf == nullptr) return EFI_NOT_FOUND;
  UINTN size = 0;
  EFI_STATUS s = lf->LoadFile(lf, rem, bootPolicy ? TRUE : FALSE, &size, nullptr);
  if (s == EFI_BUFFER_TOO_SMALL) {
    if (size > (1ull << 31)) return EFI_OUT_OF_RESOURCES;
    ctx.file.assign(size, 0);
    s = lf->LoadFile(lf, rem, bootPolicy ? TRUE : FALSE, &size, ctx.file.data());
    if (!EFI_ERROR(s)) ctx.file.resize(size);
  } else if (!EFI_ERROR(s)) {
    s = EFI_LOAD_ERROR;  // a file of no bytes
  }
  if (EFI_ERROR(s)) return s;
  ctx.device = dev;
  ctx.filePath = DpCopy(rem);
  return EFI_SUCCESS;
}

// The well-formed start of a PE/COFF file: "MZ", a PE header offset inside the file, "PE\0\0".
bool LooksLikePe(const uint8_t *f, size_t size) {
  // At least 0x40 bytes are needed to read the header offset at 0x3c, and this also keeps size - 4
  // from wrapping below. For a 0x200-byte file, offset 0x1fc is the last one accepted.
  if (size < 0x40 || f[0] != 'M' || f[1] != 'Z') return false;
  const size_t off = f[0x3c] | (f[0x3d] << 8) | (f[0x3e] << 16) | (static_cast<uint32_t>(f[0x3f]) << 24);
  if (off > size - 4) return false;
  return f[off] == 'P' && f[off + 1] == 'E' && f[off + 2] == 0 && f[off + 3] == 0;
}

// Numbers the copies so that each has its own path within the process; the process ID in the name
// separates concurrent emulators.
std::atomic<uint64_t> gCopies{0};

// Opens a private copy of a shared object, so that every boot starts with fresh static data.
EFI_STATUS OpenSharedObject(Machine &m, const std::string &path, ImageRec &img) {
  // Cleared so that a stale error is not reported for this file; EIO stands in when the stream
  // leaves errno at zero.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    m.Diagnose("cannot read driver " + path + " (" + std::strerror(errno != 0 ? errno : EIO) + ")");
    return EFI_NOT_FOUND;
  }
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string copy = dir + "/emu-" + std::to_string(getpid()) + "-" + std::to_string(++gCopies) + "-" + img.name + ".so";
  {
    // The inner scope closes the stream, which flushes the copy to disk before dlopen reads it. An
    // empty source also fails here, because inserting no characters sets the stream's fail bit.
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!out) {
      unlink(copy.c_str());
      m.Diagnose("cannot copy driver " + path + " to " + copy);
      return EFI_LOAD_ERROR;
    }
  }
  // RTLD_NOW makes an unresolved symbol fail the load here instead of in the middle of a boot, and
  // RTLD_LOCAL keeps one driver's symbols from satisfying another's.
  void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The mapping outlives the file name, so the copy is removed at once, whether or not dlopen
  // succeeded. dlPath therefore names a file that is already gone.
  unlink(copy.c_str());
  if (h == nullptr) {
    const char *e = dlerror();
    m.Diagnose("dlopen " + path + ": " + (e ? e : "failed"));
    return EFI_LOAD_ERROR;
  }
  void *entry = dlsym(h, "EfiModuleEntry");
  if (entry == nullptr) {
    dlclose(h);
    m.Diagnose(path + " exports no EfiModuleEntry");
    return EFI_LOAD_ERROR;
  }
  img.dl = h;
  img.dlPath = copy;
  img.entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(entry);
  return EFI_SUCCESS;
}

// A file that cannot be opened gives an empty vector, not an error; LoadImage then puts its tag
// text in place of the bytes.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first install gets a null handle and so creates it; the later ones add to the same handle.
// The interfaces point into the ImageRec and its vectors, so the record must not move and fullPath
// and hii must not be resized while they are installed.
void InstallImageProtocols(Machine &m, ImageRec &img) {
  EFI_HANDLE h = nullptr;
  InstallProtocol(m, &h, gEfiLoadedImageProtocolGuid, &img.loaded);
  img.handle = static_cast<HandleRec *>(h);
  InstallProtocol(m, &h, gEfiLoadedImageDevicePathProtocolGuid, img.fullPath.empty() ? nullptr : img.fullPath.data());
  if (!img.hii.empty())
    InstallProtocol(m, &h, gEfiHiiPackageListProtocolGuid,
                    img.hiiInImage ? const_cast<void *>(img.hiiInImage) : static_cast<void *>(img.hii.data()));
}

}  // namespace

// Gives the machine an image that can serve as parent, since LoadImage refuses a parent that is
// not an image. It has no entry point and is marked as already running.
ImageRec *CreateCoreImage(Machine &m) {
  ImageRec *img = m.NewImage();
  img->name = "DxeCore";
  img->form = ImageForm::kCore;
  img->loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  img->loaded.SystemTable = m.SystemTable();
  img->loaded.ImageCodeType = EfiBootServicesCode;
  img->loaded.ImageDataType = EfiBootServicesData;
  img->started = img->running = true;
  InstallImageProtocols(m, *img);
  return img;
}

// Until the security verdict is in, no image record exists, so a refusal leaves nothing behind. A
// failure after that point leaves a record marked unloaded, without a handle.
EFI_STATUS LoadImage(Machine &m, bool bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                     const void *buffer, size_t size, EFI_HANDLE *out, const DriverSpec *def) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  if (m.ImageOf(parent) == nullptr) return EFI_INVALID_PARAMETER;
  if (buffer == nullptr && path == nullptr) return EFI_NOT_FOUND;
  Machine::Scratch<LoadContext> ctx(m);
  if (path != nullptr) {
    ctx->original = DpCopy(path);
    if (ctx->original.empty()) return EFI_INVALID_PARAMETER;
  }
  if (def != nullptr) {
    // A driver of the dispatcher's own volume.
    if (!def->image.empty()) {
      ctx->file = def->image;
    } else if (def->form == DriverSpec::Form::kSharedObject) {
      ctx->file = ReadFile(def->path);
    }
    // Gives the security protocols something to measure when a driver has no bytes of its own: a
    // driver named "Foo" is presented as the 21 bytes "EMU-NATIVE-DRIVER Foo". A shared object
    // that could not be read also lands here, and OpenSharedObject reports it later.
    if (ctx->file.empty()) {
      std::string tag = "EMU-NATIVE-DRIVER " + def->name;
      ctx->file.assign(tag.begin(), tag.end());
    }
    ctx->fromFv = true;
    ctx->authStatus = 0;
    EFI_DEVICE_PATH_PROTOCOL *rem = path;
    EFI_HANDLE dev = nullptr;
    // Splits the path into the device and the rest, which becomes the loaded image's FilePath.
    // When no handle matches, the device stays null and the whole path is kept.
    if (path && LocateDevicePath(m, &gEfiDevicePathProtocolGuid, &rem, &dev) == EFI_SUCCESS) {
      ctx->device = dev;
      ctx->filePath = DpCopy(rem);
    } else if (path) {
      ctx->filePath = ctx->original;
    }
  } else if (buffer != nullptr) {
    ctx->bytes = static_cast<const uint8_t *>(buffer);
    ctx->size = size;
    if (path != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *rem = path;
      EFI_HANDLE dev = nullptr;
      if (LocateDevicePath(m, &gEfiDevicePathProtocolGuid, &rem, &dev) == EFI_SUCCESS) {
        ctx->device = dev;
        ctx->filePath = DpCopy(rem);
      } else {
        ctx->filePath = ctx->original;
      }
    }
  } else {
    // A file of the dispatcher's own volume is that driver, in whatever form it has.
    EFI_DEVICE_PATH_PROTOCOL *rem = path;
    EFI_HANDLE dev = nullptr;
    if (LocateDevicePath(m, &gEfiFirmwareVolume2ProtocolGuid, &rem, &dev) == EFI_SUCCESS &&
        IsNode(rem, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) && NodeLen(rem) >= 20) {
      EFI_GUID file;
      std::memcpy(&file, reinterpret_cast<uint8_t *>(rem) + 4, sizeof file);
      // Recurses only one level, because a non-null definition takes the first branch of this
      // function.
      if (const DriverSpec *d = m.DriverForFile(dev, file)) return LoadImage(m, bootPolicy, parent, path, nullptr, 0, out, d);
    }
    // The sources are tried in turn, and only EFI_NOT_FOUND moves on to the next. LoadFile2 is
    // skipped for boot policy requests, which go straight to LoadFile.
    EFI_STATUS s = FromFirmwareVolume(m, path, *ctx);
    if (s == EFI_NOT_FOUND) s = FromFileSystem(m, path, *ctx);
    if (s == EFI_NOT_FOUND && !bootPolicy)
      s = FromLoadFile<EFI_LOAD_FILE2_PROTOCOL>(m, gEfiLoadFile2ProtocolGuid, path, false, *ctx);
    if (s == EFI_NOT_FOUND) s = FromLoadFile<EFI_LOAD_FILE_PROTOCOL>(m, gEfiLoadFileProtocolGuid, path, bootPolicy, *ctx);
    if (EFI_ERROR(s)) return s;
  }
  // Bytes still unset means they were collected in file. From here on file must not change, or
  // this pointer would dangle.
  if (ctx->bytes == nullptr) {
    ctx->bytes = ctx->file.data();
    ctx->size = ctx->file.size();
  }

  // The security architectural protocols, in the order a DXE core consults them.
  auto *sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(FirstInterface(m, gEfiSecurity2ArchProtocolGuid));
  auto *sec = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(FirstInterface(m, gEfiSecurityArchProtocolGuid));
  const EFI_DEVICE_PATH_PROTOCOL *orig = ctx->original.empty() ? nullptr : DpPtr(ctx->original);
  EFI_STATUS security = EFI_SUCCESS;
  // With Security2 present, it judges every image and the older protocol follows only for firmware
  // volume images it accepted. Without Security2, the older protocol judges them all; with
  // neither, the image passes.
  if (sec2 != nullptr) {
    size_t t = m.GetTrace().Open(TraceKind::kDispatch, "FileAuthentication",
                                 Args({orig ? DpText(orig) : std::string("NULL"), "buffer", bootPolicy ? "TRUE" : "FALSE"}));
    security = sec2->FileAuthentication(sec2, orig, const_cast<uint8_t *>(ctx->bytes), ctx->size, bootPolicy ? TRUE : FALSE);
    m.GetTrace().Close(t, StatusName(security));
    if (!EFI_ERROR(security) && ctx->fromFv && sec != nullptr) {
      t = m.GetTrace().Open(TraceKind::kDispatch, "FileAuthenticationState",
                            Args({Hex(ctx->authStatus), orig ? DpText(orig) : std::string("NULL")}));
      security = sec->FileAuthenticationState(sec, ctx->authStatus, orig);
      m.GetTrace().Close(t, StatusName(security));
    }
  } else if (sec != nullptr) {
    size_t t = m.GetTrace().Open(TraceKind::kDispatch, "FileAuthenticationState",
                                 Args({Hex(ctx->authStatus), orig ? DpText(orig) : std::string("NULL")}));
    security = sec->FileAuthenticationState(sec, ctx->authStatus, orig);
    m.GetTrace().Close(t, StatusName(security));
  }
  // A security violation is not the end: the image is still loaded and gets a handle, but cannot
  // be started. Other errors stop here, and only access denied clears the caller's handle.
  if (EFI_ERROR(security) && security != EFI_SECURITY_VIOLATION) {
    if (security == EFI_ACCESS_DENIED) *out = nullptr;
    return security;
  }

  ImageRec *img = m.NewImage();
  img->name = def ? def->name : "image" + std::to_string(m.Images().size());
  img->fullPath = ctx->original;
  img->filePath = ctx->filePath;
  EFI_MEMORY_TYPE code = EfiBootServicesCode, data = EfiBootServicesData;
  if (def != nullptr && def->form == DriverSpec::Form::kNative) {
    img->form = ImageForm::kNative;
    img->entry = def->entry;
    img->subsystem = pe::kSubsystemEfiBootServiceDriver;
    // The record needs its own copy because the context ends with this call, and ImageBase will
    // point at these bytes.
    img->buffer = ctx->file;
    if (img->entry == nullptr) {
      img->unloaded = true;
      return EFI_LOAD_ERROR;
    }
  } else if (def != nullptr && def->form == DriverSpec::Form::kSharedObject) {
    img->form = ImageForm::kSharedObject;
    img->subsystem = pe::kSubsystemEfiBootServiceDriver;
    img->buffer = ctx->file;
    EFI_STATUS s = OpenSharedObject(m, def->path, *img);
    if (EFI_ERROR(s)) {
      img->unloaded = true;
      return s;
    }
  } else {
    if (!LooksLikePe(ctx->bytes, ctx->size)) {
      img->unloaded = true;
      return EFI_LOAD_ERROR;
    }
    EFI_STATUS s = pe::Load(ctx->bytes, ctx->size, img->pe);
    if (s == EFI_SUCCESS) {
      img->form = ImageForm::kPe;
      img->subsystem = img->pe.subsystem;
      img->entry = img->pe.entry;
      img->hii = img->pe.hiiPackageList;
      img->hiiInImage = img->pe.hiiPackageListInImage;
      pe::MemoryTypesForSubsystem(img->subsystem, code, data);
      // The image keeps its PE mapping although its form changes, which is why the ImageBase
      // choice further down also tests pe.base.
      if (def == nullptr && img->subsystem == pe::kSubsystemEfiApplication && !m.Config().runApplications) {
        // An operating system loader or other application from outside the firmware: it goes
        // through loading like any image, but starting it hands the machine over.
        img->form = ImageForm::kForeign;
      }
    } else if (s == EFI_UNSUPPORTED && def == nullptr) {
      // A well-formed image this host cannot run (another processor, or a loader the emulator
      // does not execute): loaded as data; StartImage is the hand-off.
      img->form = ImageForm::kForeign;
      img->buffer.assign(ctx->bytes, ctx->bytes + ctx->size);
      code = EfiLoaderCode, data = EfiLoaderData;
      m.GetTrace().Add(TraceKind::kDispatch, "ForeignImage", img->name, pe::LastError());
    } else {
      img->unloaded = true;
      m.GetTrace().Add(TraceKind::kDispatch, "PeLoadRefused", img->name, StatusName(s) + " " + pe::LastError());
      return s;
    }
  }
  // A package list given in the driver definition replaces the one found in the PE file. Clearing
  // hiiInImage makes the record's own copy the installed interface.
  if (def != nullptr && !def->hiiPackageList.empty()) {
    img->hii = def->hiiPackageList;
    img->hiiInImage = nullptr;
  }
  img->loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  img->loaded.ParentHandle = parent;
  img->loaded.SystemTable = m.SystemTable();
  img->loaded.DeviceHandle = ctx->device;
  img->loaded.FilePath =
      img->filePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(img->filePath.data());
  if (img->form == ImageForm::kPe || (img->form == ImageForm::kForeign && img->pe.base)) {
    img->loaded.ImageBase = img->pe.base;
    img->loaded.ImageSize = img->pe.imageSize;
  } else {
    img->loaded.ImageBase = img->buffer.empty() ? nullptr : img->buffer.data();
    img->loaded.ImageSize = img->buffer.size();
  }
  img->loaded.ImageCodeType = code;
  img->loaded.ImageDataType = data;
  // A driver may set this from its entry point; UnloadImage looks at it once the image has been
  // started.
  img->loaded.Unload = nullptr;
  // Carries the violation over to StartImage, which refuses such an image. The caller gets both a
  // valid handle and the violation status below.
  img->startable = security != EFI_SECURITY_VIOLATION;
  InstallImageProtocols(m, *img);
  *out = img->handle;
  return security == EFI_SECURITY_VIOLATION ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

namespace {
// Runs on the image's fiber. If the image leaves through Exit, the assignment never happens, and
// the status BsExit stored beforehand stands.
void ImageBody(void *arg) {
  ImageRec *img = static_cast<ImageRec *>(arg);
  Machine &m = M();
  img->exitStatus = img->entry(img->handle, m.SystemTable());
}

// Closes what the image opened, takes its protocols off and marks it unloaded. Its code stays
// mapped until the machine goes, so that interfaces it left behind do not point at nothing.
void Retire(Machine &m, ImageRec &img) {
  // Makes a second call harmless, and skips records whose load failed and which have no handle.
  if (img.unloaded) return;
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    for (auto &p : h->protocols) {
      auto &o = p->opens;
      // The index stays put after an erase because the next record has moved into its place;
      // advancing would skip the second of two adjacent matches.
      for (size_t i = 0; i < o.size();)
        if (o[i].agent == img.handle) o.erase(o.begin() + static_cast<long>(i));
        else i++;
    }
  }
  EFI_HANDLE h = img.handle;
  UninstallProtocol(m, h, gEfiLoadedImageProtocolGuid, &img.loaded);
  // A handle dies with its last protocol, so it is looked up again before each further removal.
  // The interface pointers must be the same ones InstallImageProtocols used.
  if (m.Handles().Lookup(h))
    UninstallProtocol(m, h, gEfiLoadedImageDevicePathProtocolGuid, img.fullPath.empty() ? nullptr : img.fullPath.data());
  if (!img.hii.empty() && m.Handles().Lookup(h))
    UninstallProtocol(m, h, gEfiHiiPackageListProtocolGuid,
                      img.hiiInImage ? const_cast<void *>(img.hiiInImage) : static_cast<void *>(img.hii.data()));
  img.unloaded = true;
}
}  // namespace

EFI_STATUS StartImage(Machine &m, EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData) {
  ImageRec *img = m.ImageOf(handle);
  // The started flag is never cleared in this code, so an image runs at most once per load.
  if (img == nullptr || img->form == ImageForm::kCore || img->started) return EFI_INVALID_PARAMETER;
  if (!img->startable) return EFI_SECURITY_VIOLATION;
  if (img->form == ImageForm::kForeign) {
    // A foreign image is not executed: the run ends with a hand-off outcome carrying its path, or
    // its name in the detail text when it has no path.
    img->started = true;
    Outcome o;
    o.kind = OutcomeKind::kHandoff;
    o.handoffPath = img->fullPath;
    o.detail = "handoff to " + (img->fullPath.empty() ? img->name : DpText(img->fullPath));
    m.EndRun(std::move(o));
    return EFI_SUCCESS;  // only when no run is active
  }
  if (img->entry == nullptr) return EFI_LOAD_ERROR;
  img->started = true;
  img->running = true;
  img->exitData = nullptr;
  img->exitDataSize = 0;
  // Nested starts form a stack, and BsExit accepts only the image on top of it. The push must come
  // before the fiber runs and the pop after it ends.
  m.RunningImages().push_back(img);
  // Comes back both when the entry point returns and when Exit leaves the fiber. Either way
  // exitStatus is already set, so the result is not needed; fiberLevel is what Exit uses to find
  // its way out.
  bool returned = m.Fibers().Run(&ImageBody, img, m.Config().firmwareStackBytes, &img->fiberLevel);
  (void)returned;
  m.RunningImages().pop_back();
  img->running = false;
  EFI_STATUS status = img->exitStatus;
  if (exitData) {
    // The size goes only to a caller that takes the data; otherwise it is left alone.
    if (exitDataSize) *exitDataSize = img->exitDataSize;
    *exitData = img->exitData;
  } else if (img->exitData != nullptr && m.Mem().IsPool(img->exitData)) {
    // The caller did not take the exit data: it goes back to the pool.
    m.Mem().FreePool(img->exitData);
  }
  // The data now belongs to the caller or has been freed, so the record must not keep pointing at
  // it.
  img->exitData = nullptr;
  // A driver that succeeds stays installed, while a failed image or an application of any status
  // is retired as soon as it ends.
  if (EFI_ERROR(status) || img->subsystem == pe::kSubsystemEfiApplication) Retire(m, *img);
  return status;
}

EFI_STATUS UnloadImage(Machine &m, EFI_HANDLE handle, bool force) {
  ImageRec *img = m.ImageOf(handle);
  if (img == nullptr || img->form == ImageForm::kCore) return EFI_INVALID_PARAMETER;
  // Its code is still on a fiber stack, so even a forced unload is refused.
  if (img->running) return EFI_INVALID_PARAMETER;
  // A started image must offer an Unload function, and an error from it keeps the image loaded. An
  // image that never ran has nothing to undo and skips this.
  if (img->started && !force) {
    if (img->loaded.Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS s = img->loaded.Unload(handle);
    if (EFI_ERROR(s)) return s;
  }
  Retire(m, *img);
  // UnloadImage gives the image's memory back, as a DXE core does: a PE image's mapping goes
  // now. (Shared objects stay open until the machine goes: their static data is the host's.)
  if (img->pe.base) pe::Unload(img->pe);
  return EFI_SUCCESS;
}

// Clearing dl keeps a second call from closing the library twice.
void ReleaseImage(ImageRec &img) {
  if (img.pe.base) pe::Unload(img.pe);
  if (img.dl) {
    dlclose(img.dl);
    img.dl = nullptr;
  }
}

}  // namespace core

// ---- The boot services -------------------------------------------------------------------

namespace {

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *buffer,
                              UINTN size, EFI_HANDLE *image) {
  Call c(TraceKind::kBootService, "LoadImage",
         Args({bootPolicy ? "TRUE" : "FALSE", M().Sym(parent), path ? DpText(path) : std::string("NULL"),
               buffer ? "buffer" : "NULL", std::to_string(size)}));
  EFI_STATUS s = core::LoadImage(M(), bootPolicy != 0, parent, path, buffer, size, image, nullptr);
  // The handle is named in the trace only for the two statuses that deliver one; after other
  // failures the caller's variable may still hold an old value.
  return c.Ret(s, image && *image && (s == EFI_SUCCESS || s == EFI_SECURITY_VIOLATION) ? M().Sym(*image)
                                                                                       : std::string());
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData) {
  Call c(TraceKind::kBootService, "StartImage", M().Sym(image));
  return c.Ret(core::StartImage(M(), image, exitDataSize, exitData));
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE image, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) {
  Machine &m = M();
  Call c(TraceKind::kBootService, "Exit", Args({m.Sym(image), StatusName(status)}));
  ImageRec *img = m.ImageOf(image);
  if (img == nullptr || img->form == ImageForm::kCore) return c.Ret(EFI_INVALID_PARAMETER);
  // Exit on an image that never ran simply unloads it, and the given status and exit data are not
  // used.
  if (!img->started) {
    core::UnloadImage(m, image, true);
    return c.Ret(EFI_SUCCESS);
  }
  auto &running = m.RunningImages();
  // If A has started B and B is still running, B is on top, so Exit for A is refused until B ends.
  if (running.empty() || running.back() != img) return c.Ret(EFI_INVALID_PARAMETER);
  img->exitStatus = status;
  // Without a data pointer the size is recorded as zero, so StartImage never reports a length with
  // nothing behind it.
  img->exitDataSize = exitData ? exitDataSize : 0;
  img->exitData = exitData;
  // Exit returns to the image's StartImage, not to its caller.
  c.RetVoid("does not return: StartImage returns " + StatusName(status));
  // Control does not come back from here, so the exit fields and the trace entry had to be
  // completed first. fiberLevel was filled in when StartImage launched this image.
  m.Fibers().Leave(img->fiberLevel);
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE image) {
  Call c(TraceKind::kBootService, "UnloadImage", M().Sym(image));
  return c.Ret(core::UnloadImage(M(), image, false));
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE image, UINTN mapKey) {
  Call c(TraceKind::kBootService, "ExitBootServices", Args({M().Sym(image), std::to_string(mapKey)}));
  Machine &m = M();
  if (m.ImageOf(image) == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  // The last chance to use the boot services, on every call: what its notify functions
  // allocate or free changes the map key checked next.
  m.Ev().SignalGroup(gEfiEventBeforeExitBootServicesGuid);
  // With a stale key the services stay available, and the caller must fetch the memory map again
  // and retry.
  if (mapKey != m.Mem().MapKey()) return c.Ret(EFI_INVALID_PARAMETER);
  // This group is signalled only after the key has matched, and before the machine is marked, so
  // its notify functions run ahead of the change of state.
  m.Ev().SignalGroup(gEfiEventExitBootServicesGuid);
  m.SetWatchdog(std::nullopt);  // the watchdog timer serves the boot services only
  m.MarkExitBootServices();
  return c.Ret(EFI_SUCCESS);
}

}  // namespace

namespace core {
// Sets just these five entries of the table and leaves the others as they are.
void FillImageServices(EFI_BOOT_SERVICES &bs) {
  bs.LoadImage = BsLoadImage;
  bs.StartImage = BsStartImage;
  bs.Exit = BsExit;
  bs.UnloadImage = BsUnloadImage;
  bs.ExitBootServices = BsExitBootServices;
}
}  // namespace core

}  // namespace emu

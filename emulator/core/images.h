// Images: LoadImage from a device path (firmware volume, simple file system, load file, load
// file 2) or a buffer, with the security architectural protocols consulted as a DXE core does;
// StartImage on a stack of the image's own, Exit, UnloadImage. Three kinds of runnable image:
// native entry functions linked into the test, host shared objects, and PE32+ firmware images.
// Images that cannot run here (an operating system loader found on a disk) load normally and
// their StartImage ends the run as a hand-off.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/host/pe_loader.h"
#include "uefi/uefi.h"
#include "uefi/protocol/loaded_image.h"

namespace emu {

struct HandleRec;

enum class ImageForm { kCore, kNative, kSharedObject, kPe, kForeign };
const char *ImageFormName(ImageForm f);

struct ImageRec {
  static constexpr uint64_t kMagic = 0x45474d4955554d45ull;  // "EMUUIMGE"
  uint64_t magic = kMagic;
  HandleRec *handle = nullptr;
  std::string name;
  ImageForm form = ImageForm::kNative;
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  DevicePath filePath;    // LoadedImage->FilePath (the part after the device)
  DevicePath fullPath;    // the loaded image device path
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  uint16_t subsystem = 0;
  bool startable = true;  // false after EFI_SECURITY_VIOLATION
  bool started = false;
  bool running = false;
  bool unloaded = false;
  size_t fiberLevel = 0;
  EFI_STATUS exitStatus = EFI_SUCCESS;
  UINTN exitDataSize = 0;
  CHAR16 *exitData = nullptr;
  pe::LoadedPe pe;
  void *dl = nullptr;             // dlopen handle of a shared object
  std::string dlPath;             // the private copy that was opened
  std::vector<uint8_t> buffer;    // image bytes kept for ImageBase of non-PE forms
  // A native image's globals, as the code that links it names them (the other forms' data is found
  // from the image itself): roots of the scan for leaks.
  std::vector<std::pair<const void *, size_t>> nativeData;
  std::vector<uint8_t> hii;       // HII package list installed on the image handle
  const void *hiiInImage = nullptr;  // the same list inside a mapped PE image
};

}  // namespace emu

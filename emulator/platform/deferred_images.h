// A producer of EFI_DEFERRED_IMAGE_LOAD_PROTOCOL: the images a security driver held back, each
// with its device path, its file buffer and its boot-option flag; and a load-file device that
// serves an image from its device path, so that LoadImage of a deferred image finds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/deferred_image_load.h"
#include "uefi/protocol/load_file.h"

namespace emu {

class Machine;

struct DeferredImage {
  DevicePath path;
  std::vector<uint8_t> image;
  bool bootOption = false;
};

struct DeferredImageLoadModel {
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  std::vector<DeferredImage> images;
  std::vector<UINTN> queries;  // the index of every GetImageInfo call
};

DeferredImageLoadModel *AddDeferredImageLoad(Machine &m, std::vector<DeferredImage> images);

// A device that serves `image` at its own path through EFI_LOAD_FILE2_PROTOCOL (LoadImage with
// boot policy FALSE) and EFI_LOAD_FILE_PROTOCOL (boot policy TRUE).
struct LoadFileImageDevice {
  EFI_LOAD_FILE2_PROTOCOL loadFile2{};  // first
  struct {
    EFI_LOAD_FILE_PROTOCOL protocol;  // first
    LoadFileImageDevice *owner;
  } loadFile{};
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> image;
  size_t reads = 0;
};
LoadFileImageDevice *AddLoadFileImage(Machine &m, const DevicePath &path, std::vector<uint8_t> image);

}  // namespace emu

// ImageMeasureProtocol recorder (see image_measure.h).
#include "emulator/platform/image_measure.h"

#include <cstring>

namespace emu {
namespace {

// The protocol members are static and find their recorder through this pointer; while it is null
// they answer EFI_NOT_READY.
ImageMeasureRecorder *gCurrent = nullptr;

// The bytes of a device path up to and including its first End Entire node, bounded so that a
// malformed path cannot run the copy away.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::vector<uint8_t> out;
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  for (size_t at = 0; p != nullptr && at < 0x10000;) {
    // The length is little-endian and counts the 4 header bytes, so an end node holding 04 00
    // gives 4.
    const size_t length = p[at + 2] | (p[at + 3] << 8);
    const bool end = p[at] == 0x7F && p[at + 1] == 0xFF;
    // A length of 0 would keep the loop at the same node for good, so anything below the 4-byte
    // header ends the copy with the bytes gathered so far.
    if (length < 4) break;
    out.insert(out.end(), p + at, p + at + length);
    if (end) break;
    at += length;
  }
  return out;
}

struct TcgMarker {
  uint64_t unused;
} gTcgMarker;

}  // namespace

ImageMeasureRecorder::ImageMeasureRecorder() : previous_(gCurrent) {
  protocol_.MeasurePeImage = MeasurePeImage;
  protocol_.Reserved = nullptr;
  protocol_.MeasureGpt = MeasureGpt;
  gCurrent = this;
}

ImageMeasureRecorder::~ImageMeasureRecorder() {
  if (gCurrent == this) gCurrent = previous_;
}

void *ImageMeasureRecorder::TcgPresenceInterface() { return &gTcgMarker; }

EFI_STATUS EFIAPI ImageMeasureRecorder::MeasurePeImage(UINT32 Flags, const VOID *FileBuffer, UINTN FileSize,
                                                       EFI_PHYSICAL_ADDRESS ImageAddress, UINT16 ImageType,
                                                       UINTN Reserved, const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (gCurrent == nullptr) return EFI_NOT_READY;
  // The vectors below can throw, and no exception may cross into the firmware caller, so a failed
  // allocation becomes a status. The record is pushed only once complete.
  try {
    PeImage record;
    record.flags = Flags;
    record.fileSize = FileSize;
    if (FileBuffer != nullptr && gCurrent->keepFiles_)
      record.file.assign(static_cast<const uint8_t *>(FileBuffer), static_cast<const uint8_t *>(FileBuffer) + FileSize);
    record.imageAddress = ImageAddress;
    record.imageType = ImageType;
    record.reserved = Reserved;
    // Keeps a null path apart from one that yielded no bytes, as the path vector is empty for
    // both.
    record.hasPath = DevicePath != nullptr;
    record.path = PathBytes(DevicePath);
    gCurrent->images_.push_back(std::move(record));
    return EFI_SUCCESS;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI ImageMeasureRecorder::MeasureGpt(const EFI_DEVICE_PATH_PROTOCOL *DiskDevicePath) {
  if (gCurrent == nullptr) return EFI_NOT_READY;
  if (DiskDevicePath == nullptr) return EFI_INVALID_PARAMETER;
  try {
    // The call is recorded even when the configured status is an error.
    gCurrent->gpt_.push_back(PathBytes(DiskDevicePath));
    return gCurrent->gptStatus_;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

}  // namespace emu

// The platform's ImageMeasureProtocol as the emulator provides it: a recorder of what the
// image verification driver hands over (PE images with their address, type and device path, and
// the disk paths whose partition tables it offers). MeasureGpt answers with a configurable status.
//
// The protocol's members take no This pointer, so one recorder is current at a time (the most
// recently created one that is still alive).
#pragma once
#include <cstdint>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/image_measure.h"

namespace emu {

class ImageMeasureRecorder {
 public:
  struct PeImage {
    uint32_t flags = 0;
    std::vector<uint8_t> file;  // a copy of the file buffer (unless copies are off)
    uint64_t fileSize = 0;
    uint64_t imageAddress = 0;
    uint16_t imageType = 0;
    uint64_t reserved = 0;
    bool hasPath = false;
    std::vector<uint8_t> path;  // the device path bytes up to and including End Entire
  };

  ImageMeasureRecorder();
  ~ImageMeasureRecorder();
  ImageMeasureRecorder(const ImageMeasureRecorder &) = delete;
  ImageMeasureRecorder &operator=(const ImageMeasureRecorder &) = delete;

  // The interface to install under gImageMeasureProtocolGuid.
  IMAGE_MEASURE_PROTOCOL *protocol() { return &protocol_; }
  // An interface to install under gEfiTcgProtocolGuid when the platform has a TCG 1.2 TPM
  // (the driver only checks that the protocol is present).
  static void *TcgPresenceInterface();

  // What MeasureGpt answers (EFI_SUCCESS: the partition table was taken care of).
  void setGptStatus(EFI_STATUS status) { gptStatus_ = status; }

  // Off: a measurement records the file's size but no copy of it (a caller that only counts
  // measurements of large files keeps its memory).
  void setKeepFiles(bool keep) { keepFiles_ = keep; }

  const std::vector<PeImage> &images() const { return images_; }
  // Each MeasureGpt call: the disk path as handed over (up to and including its end node).
  const std::vector<std::vector<uint8_t>> &gptCalls() const { return gpt_; }

 private:
  static EFI_STATUS EFIAPI MeasurePeImage(UINT32 Flags, const VOID *FileBuffer, UINTN FileSize,
                                          EFI_PHYSICAL_ADDRESS ImageAddress, UINT16 ImageType, UINTN Reserved,
                                          const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
  static EFI_STATUS EFIAPI MeasureGpt(const EFI_DEVICE_PATH_PROTOCOL *DiskDevicePath);

  IMAGE_MEASURE_PROTOCOL protocol_{};
  bool keepFiles_ = true;
  EFI_STATUS gptStatus_ = EFI_SUCCESS;
  std::vector<PeImage> images_;
  std::vector<std::vector<uint8_t>> gpt_;
  ImageMeasureRecorder *previous_ = nullptr;
};

}  // namespace emu

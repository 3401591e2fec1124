// Arbitrary bytes as a firmware image file: the PE loader must refuse or load them without reading
// outside the buffer, and a loaded image must unload cleanly. The instruction decoders of the
// hardware trap read the same bytes as code.
#include <cstddef>
#include <cstdint>

#include "emulator/host/cpu_trap.h"
#include "emulator/host/pe_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint16_t machine = 0, subsystem = 0;
  const EFI_STATUS inspected = emu::pe::Inspect(data, size, machine, subsystem);
  emu::pe::LoadedPe img;
  const EFI_STATUS status = emu::pe::Load(data, size, img);
  if (status == EFI_SUCCESS) {
    // A loaded image has passed the header checks, and lies inside its own mapping.
    if (inspected != EFI_SUCCESS || img.base == nullptr || img.entry == nullptr || img.imageEntry == nullptr) __builtin_trap();
    const uint8_t *entry = reinterpret_cast<const uint8_t *>(img.imageEntry);
    if (entry < img.base || entry >= img.base + img.imageSize) __builtin_trap();
    if (img.hiiPackageListInImage != nullptr) {
      const uint8_t *hii = static_cast<const uint8_t *>(img.hiiPackageListInImage);
      if (hii < img.base || hii + img.hiiPackageList.size() > img.base + img.imageSize) __builtin_trap();
    }
  } else if (img.base != nullptr) {
    __builtin_trap();
  }
  emu::pe::Unload(img);

  emu::cpu::MemoryMove move;
  emu::cpu::DecodeMemoryMove(data, size, move);
  emu::cpu::Privileged privileged;
  emu::cpu::DecodePrivileged(data, size, privileged);
  emu::cpu::FindPauseSites(data, size);
  return 0;
}

// Firmware volume parsing on arbitrary bytes: the volume header, the file walk and the section
// search of every file must stay inside the input and end.
#include <cstddef>
#include <cstdint>

#include "emulator/storage/fv_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  emu::FvLayout layout;
  if (emu::ParseFirmwareVolume(data, size, layout) != EFI_SUCCESS) return 0;
  static constexpr EFI_SECTION_TYPE kTypes[] = {EFI_SECTION_PE32, EFI_SECTION_RAW, EFI_SECTION_USER_INTERFACE,
                                                EFI_SECTION_FIRMWARE_VOLUME_IMAGE, EFI_SECTION_COMPRESSION};
  for (const emu::FvFileEntry &f : layout.files) {
    for (EFI_SECTION_TYPE t : kTypes) {
      for (size_t instance = 0; instance < 4; instance++) {
        emu::FvSectionRef ref;
        if (emu::FindSection(data + f.dataOffset, f.dataSize, t, instance, ref) != EFI_SUCCESS) break;
        if (ref.offset + ref.size > f.dataSize || ref.headerSize > ref.size) __builtin_trap();
      }
    }
  }
  return 0;
}

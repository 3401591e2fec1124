// A 1.44 MB floppy drive: EFI_BLOCK_IO_PROTOCOL over 2880 blocks of 512 bytes, removable, read
// only. A diskette in the drive reads as zeros; writes answer EFI_WRITE_PROTECTED. The bus that
// carries the drive (the ISA bus driver, emulator/isa/isa_bridge.h) owns its handle.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/block_io.h"

namespace emu {

struct FloppyDrive {
  EFI_BLOCK_IO_PROTOCOL blockIo{};  // first
  EFI_BLOCK_IO_MEDIA media{};
  const bool *attached = nullptr;  // the carrying handle's live flag: a stopped drive answers EFI_DEVICE_ERROR
};

// Sets the drive's media and protocol members; `attached` must outlive the drive.
void InitFloppyDrive(FloppyDrive &d, bool mediaPresent, const bool *attached);

}  // namespace emu

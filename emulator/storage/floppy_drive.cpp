// The floppy drive's block I/O (see floppy_drive.h).
#include "emulator/storage/floppy_drive.h"

#include <cstring>

namespace emu {
namespace {

constexpr uint32_t kFloppyBlockSize = 512;
// 2880 blocks of 512 bytes make 1,474,560 bytes.
constexpr uint64_t kFloppyBlocks = 2880;  // 1.44 MB

// Valid only while the block I/O interface is the first member of FloppyDrive.
FloppyDrive &DriveOf(EFI_BLOCK_IO_PROTOCOL *This) { return *reinterpret_cast<FloppyDrive *>(This); }

EFI_STATUS EFIAPI FloppyReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Shared by reads and writes. Drive and media state come before the arguments, so a detached drive
// reports EFI_DEVICE_ERROR even for a malformed request. A zero size succeeds before Buffer and
// Lba are looked at.
EFI_STATUS CheckFloppyRequest(FloppyDrive &c, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (c.attached == nullptr || !*c.attached) return EFI_DEVICE_ERROR;
  if (!c.media.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != c.media.MediaId) return EFI_MEDIA_CHANGED;
  if (Size == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Size % kFloppyBlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // Subtracting from LastBlock avoids overflow in Lba plus count. At Lba 2879 one block remains,
  // so a 1024-byte request (2 blocks) is refused.
  if (Lba > c.media.LastBlock || Size / kFloppyBlockSize > c.media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FloppyRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = CheckFloppyRequest(DriveOf(This), MediaId, Lba, Size, Buffer);
  // The medium holds no data: each valid read returns zeros.
  if (!EFI_ERROR(s) && Size != 0) std::memset(Buffer, 0, Size);
  return s;
}

EFI_STATUS EFIAPI FloppyWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = CheckFloppyRequest(DriveOf(This), MediaId, Lba, Size, Buffer);
  // A faulty request gets its own error first; a valid one, even of zero bytes, is refused as
  // write-protected.
  return EFI_ERROR(s) ? s : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FloppyFlush(EFI_BLOCK_IO_PROTOCOL *This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

}  // namespace

void InitFloppyDrive(FloppyDrive &d, bool mediaPresent, const bool *attached) {
  // The pointer is kept, not the value, so the flag must outlive the drive; changing it affects
  // the next request.
  d.attached = attached;
  d.media.MediaId = 1;
  d.media.RemovableMedia = TRUE;
  d.media.MediaPresent = mediaPresent ? TRUE : FALSE;
  d.media.BlockSize = kFloppyBlockSize;
  d.media.LastBlock = kFloppyBlocks - 1;
  d.blockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  d.blockIo.Media = &d.media;
  d.blockIo.Reset = FloppyReset;
  d.blockIo.ReadBlocks = FloppyRead;
  d.blockIo.WriteBlocks = FloppyWrite;
  d.blockIo.FlushBlocks = FloppyFlush;
}

}  // namespace emu

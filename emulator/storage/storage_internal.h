// Internal pieces shared by the storage device models and drivers (not for tests).
#pragma once
#include <cstddef>
#include <cstdint>

#include "uefi/protocol/block_io.h"
#include "uefi/protocol/driver_binding.h"

namespace emu::storage {

// The checks of ReadBlocks and WriteBlocks before the medium is touched (UEFI 2.10, 13.9): no
// medium, another medium, buffer size not a multiple of the block size, blocks past the end,
// misaligned buffer.
EFI_STATUS CheckBlockRequest(const EFI_BLOCK_IO_MEDIA &media, UINT32 mediaId, EFI_LBA lba, UINTN size,
                             const void *buffer);

// A host buffer with the alignment a block device asks for. Throws std::bad_alloc.
class AlignedBuffer {
 public:
  AlignedBuffer(size_t size, size_t align);
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer &) = delete;
  AlignedBuffer &operator=(const AlignedBuffer &) = delete;
  void *data() { return p_; }
  uint8_t *bytes() { return static_cast<uint8_t *>(p_); }
  size_t size() const { return size_; }

 private:
  void *p_ = nullptr;
  size_t size_ = 0;
};

struct FatBindingFunctions {
  EFI_DRIVER_BINDING_SUPPORTED supported;
  EFI_DRIVER_BINDING_START start;
  EFI_DRIVER_BINDING_STOP stop;
};
FatBindingFunctions FatBinding();

}  // namespace emu::storage

// A FAT volume from arbitrary bytes: mounting, walking every directory (to a bounded depth) and
// reading every file must stay inside the volume and end, whatever the boot sector, the FAT and
// the directories hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "emulator/storage/fat_volume.h"

namespace {

void Walk(const emu::FatVolume &v, const emu::FatDirEntry *dir, int depth, int &budget) {
  std::vector<emu::FatDirEntry> entries;
  if (v.ReadDirectory(dir, entries) != EFI_SUCCESS) return;
  for (const emu::FatDirEntry &e : entries) {
    if (--budget < 0) return;
    if (e.name == u"." || e.name == u"..") continue;
    if (e.IsDirectory()) {
      if (depth < 6) Walk(v, &e, depth + 1, budget);
      continue;
    }
    std::vector<uint32_t> chain;
    if (v.Chain(e.firstCluster, chain) != EFI_SUCCESS) continue;
    std::vector<uint8_t> buf(4096);
    size_t got = 0;
    v.ReadFile(e, chain, 0, buf.size(), buf.data(), got);
    if (got > buf.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const emu::FatVolume::ReadFn read = [&](uint64_t offset, size_t n, uint8_t *out) -> EFI_STATUS {
    if (offset > size || n > size - offset) __builtin_trap();  // the reader went past the volume
    std::memcpy(out, data + offset, n);
    return EFI_SUCCESS;
  };
  std::unique_ptr<emu::FatVolume> v;
  if (emu::FatVolume::Mount(read, size, v) != EFI_SUCCESS) return 0;
  std::u16string label;
  v->Label(label);
  uint64_t free = 0;
  v->FreeBytes(free);
  int budget = 2000;
  Walk(*v, nullptr, 0, budget);
  return 0;
}

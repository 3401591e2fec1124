/*
 * Collects HOBs as raw bytes in one growing buffer and, on request, lays out the finished list
 * around them. The typed adders fill a PI structure and pass its body to Append, which alone
 * writes the generic header and padding. Build then wraps the collected bytes between a fresh
 * hand-off table and an end HOB. Collected bytes survive a build, so more HOBs can be added and
 * the list built again.
 */
#include "emulator/core/hob_builder.h"

#include <cstring>

namespace emu {

HobBuilder::HobBuilder() = default;

// Rounds header plus body up to a multiple of 8 and zero-fills the gap: a 20-byte body gives (8 +
// 20 + 7) & ~7 = 32, so 4 bytes of padding. A HOB too long for the length field is dropped and the
// caller is not told.
void HobBuilder::Append(uint16_t type, const void *body, size_t bodySize) {
  size_t total = (sizeof(EFI_HOB_GENERIC_HEADER) + bodySize + 7) & ~size_t{7};
  if (total > 0xFFF8) return;  // HobLength is 16 bits
  EFI_HOB_GENERIC_HEADER h{type, static_cast<uint16_t>(total), 0};
  size_t at = hobs_.size();
  hobs_.resize(at + total, 0);
  std::memcpy(hobs_.data() + at, &h, sizeof h);
  if (bodySize) std::memcpy(hobs_.data() + at + sizeof h, body, bodySize);
}

void HobBuilder::AddGuid(const EFI_GUID &name, const void *data, size_t size) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + size);
  std::memcpy(body.data(), &name, sizeof name);
  if (size) std::memcpy(body.data() + sizeof name, data, size);
  Append(EFI_HOB_TYPE_GUID_EXTENSION, body.data(), body.size());
}

void HobBuilder::AddResource(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes, uint64_t start,
                             uint64_t length, const EFI_GUID &owner) {
  EFI_HOB_RESOURCE_DESCRIPTOR r{};
  r.Owner = owner;
  r.ResourceType = type;
  r.ResourceAttribute = attributes;
  r.PhysicalStart = start;
  r.ResourceLength = length;
  // The 8 bytes skipped are the structure's own generic header, left zero here because Append
  // writes the real one. The other typed adders do the same.
  Append(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, reinterpret_cast<uint8_t *>(&r) + 8, sizeof r - 8);
}

void HobBuilder::AddMemoryAllocation(const EFI_GUID &name, uint64_t base, uint64_t length, EFI_MEMORY_TYPE type) {
  EFI_HOB_MEMORY_ALLOCATION a{};
  a.AllocDescriptor.Name = name;
  a.AllocDescriptor.MemoryBaseAddress = base;
  a.AllocDescriptor.MemoryLength = length;
  a.AllocDescriptor.MemoryType = type;
  Append(EFI_HOB_TYPE_MEMORY_ALLOCATION, reinterpret_cast<uint8_t *>(&a) + 8, sizeof a - 8);
}

void HobBuilder::AddFv(uint64_t base, uint64_t length) {
  EFI_HOB_FIRMWARE_VOLUME f{};
  f.BaseAddress = base;
  f.Length = length;
  Append(EFI_HOB_TYPE_FV, reinterpret_cast<uint8_t *>(&f) + 8, sizeof f - 8);
}

void HobBuilder::AddFv2(uint64_t base, uint64_t length, const EFI_GUID &fvName, const EFI_GUID &fileName) {
  EFI_HOB_FIRMWARE_VOLUME2 f{};
  f.BaseAddress = base;
  f.Length = length;
  f.FvName = fvName;
  f.FileName = fileName;
  Append(EFI_HOB_TYPE_FV2, reinterpret_cast<uint8_t *>(&f) + 8, sizeof f - 8);
}

void HobBuilder::AddFv3(uint64_t base, uint64_t length, uint32_t authStatus, bool extracted, const EFI_GUID &fvName,
                        const EFI_GUID &fileName) {
  EFI_HOB_FIRMWARE_VOLUME3 f{};
  f.BaseAddress = base;
  f.Length = length;
  f.AuthenticationStatus = authStatus;
  f.ExtractedFv = extracted ? TRUE : FALSE;
  f.FvName = fvName;
  f.FileName = fileName;
  Append(EFI_HOB_TYPE_FV3, reinterpret_cast<uint8_t *>(&f) + 8, sizeof f - 8);
}

void HobBuilder::AddCapsule(uint64_t base, uint64_t length) {
  EFI_HOB_UEFI_CAPSULE c{};
  c.BaseAddress = base;
  c.Length = length;
  Append(EFI_HOB_TYPE_UEFI_CAPSULE, reinterpret_cast<uint8_t *>(&c) + 8, sizeof c - 8);
}

void HobBuilder::AddCpu(uint8_t memorySpaceBits, uint8_t ioSpaceBits) {
  EFI_HOB_CPU c{};
  c.SizeOfMemorySpace = memorySpaceBits;
  c.SizeOfIoSpace = ioSpaceBits;
  Append(EFI_HOB_TYPE_CPU, reinterpret_cast<uint8_t *>(&c) + 8, sizeof c - 8);
}

// Keeps just the type from the given header; the length is worked out again from size, so size
// decides how many bytes are read.
void HobBuilder::AddRaw(const void *hob, size_t size) {
  if (size < sizeof(EFI_HOB_GENERIC_HEADER)) return;
  EFI_HOB_GENERIC_HEADER h;
  std::memcpy(&h, hob, sizeof h);
  Append(h.HobType, static_cast<const uint8_t *>(hob) + sizeof h, size - sizeof h);
}

void *HobBuilder::Build() {
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  size_t endSize = sizeof(EFI_HOB_GENERIC_HEADER);
  size_t total = sizeof phit + hobs_.size() + endSize;
  // Storage is counted in 64-bit words to get the alignment. With no HOBs added, 56 + 0 + 8 = 64
  // bytes make 8 words. Reassigning discards whatever firmware wrote into the previous list.
  built_.assign((total + 7) / 8, 0);
  uint8_t *base = reinterpret_cast<uint8_t *>(built_.data());
  phit.Header = EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_HANDOFF, sizeof phit, 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = bootMode_;
  phit.EfiMemoryTop = memTop_;
  phit.EfiMemoryBottom = memBottom_;
  phit.EfiFreeMemoryTop = memTop_;
  phit.EfiFreeMemoryBottom = memBottom_;
  // An absolute address inside built_, pointing at the end HOB itself rather than past it; a copy
  // of the list elsewhere would still point here.
  phit.EfiEndOfHobList = reinterpret_cast<uint64_t>(base + sizeof phit + hobs_.size());
  std::memcpy(base, &phit, sizeof phit);
  if (!hobs_.empty()) std::memcpy(base + sizeof phit, hobs_.data(), hobs_.size());
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, static_cast<uint16_t>(endSize), 0};
  std::memcpy(base + sizeof phit + hobs_.size(), &end, sizeof end);
  return base;
}

}  // namespace emu

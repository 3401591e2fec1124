// Builds the HOB list the DXE phase receives (PI 1.8 volume 3, chapter 5): the phase hand-off
// table first, then whatever the machine adds, then the end HOB. Every HOB is 8-byte aligned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/pi/hob.h"

namespace emu {

class HobBuilder {
 public:
  HobBuilder();

  void SetBootMode(EFI_BOOT_MODE mode) { bootMode_ = mode; }
  EFI_BOOT_MODE BootMode() const { return bootMode_; }
  void SetMemory(uint64_t bottom, uint64_t top) { memBottom_ = bottom, memTop_ = top; }

  void AddGuid(const EFI_GUID &name, const void *data, size_t size);
  void AddGuid(const EFI_GUID &name, const std::vector<uint8_t> &data) { AddGuid(name, data.data(), data.size()); }
  void AddResource(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes, uint64_t start, uint64_t length,
                   const EFI_GUID &owner = {});
  void AddMemoryAllocation(const EFI_GUID &name, uint64_t base, uint64_t length, EFI_MEMORY_TYPE type);
  void AddFv(uint64_t base, uint64_t length);
  void AddFv2(uint64_t base, uint64_t length, const EFI_GUID &fvName, const EFI_GUID &fileName);
  void AddFv3(uint64_t base, uint64_t length, uint32_t authStatus, bool extracted, const EFI_GUID &fvName,
              const EFI_GUID &fileName);
  void AddCapsule(uint64_t base, uint64_t length);
  void AddCpu(uint8_t memorySpaceBits, uint8_t ioSpaceBits);
  // Any HOB given whole (its header's HobLength must match the size; padded to 8 bytes).
  void AddRaw(const void *hob, size_t size);

  // The list as firmware sees it: the hand-off table, the HOBs in the order added, the end HOB.
  // The pointer stays valid until the next change to the builder.
  void *Build();
  // The list as built last, changes firmware made to it included; built now when it never was.
  void *Current() { return built_.empty() ? Build() : built_.data(); }
  size_t Size() const { return built_.size() * 8; }

 private:
  void Append(uint16_t type, const void *body, size_t bodySize);

  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  uint64_t memBottom_ = 0, memTop_ = 0;
  std::vector<uint8_t> hobs_;     // the HOBs after the hand-off table
  std::vector<uint64_t> built_;   // 8-byte aligned storage of the whole list
};

}  // namespace emu

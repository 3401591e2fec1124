/*
 * Assembles small PE images whose code is a load of a 64-bit constant into RAX followed by a jump
 * to it or a plain return; both public functions differ only in that tail and pass through the
 * same helper into Build.
 */
#include "support/host_entry_image.h"

#include <cstring>

#include "support/pe_image_builder.h"

namespace testpe {

namespace {

// movabs rax, value; then the given tail.
std::vector<uint8_t> ImageWithRax(uint64_t value, std::initializer_list<uint8_t> tail, uint16_t subsystem) {
  std::vector<uint8_t> code = {0x48, 0xb8};
  for (int i = 0; i < 8; i++) code.push_back(static_cast<uint8_t>(value >> (8 * i)));
  code.insert(code.end(), tail);
  ImageSpec def;
  def.subsystem = subsystem;
  def.sections.push_back({".text", std::move(code), 0, kText});
  def.sections.push_back({".data", std::vector<uint8_t>(16, 0), 0, kData});
  // Pointing .data+0 at .data+8 makes Build emit a .reloc section. The constant in .text gets no
  // relocation, so it stays the same wherever the image is loaded.
  def.absolutes.push_back({1, 0, 1, 8});
  return Build(def).bytes;
}

}  // namespace

std::vector<uint8_t> HostEntryImage(EFI_IMAGE_ENTRY_POINT entry, uint16_t subsystem) {
  return ImageWithRax(reinterpret_cast<uint64_t>(entry), {0xff, 0xe0}, subsystem);  // jmp rax
}

std::vector<uint8_t> ReturningImage(EFI_STATUS status, uint16_t subsystem) {
  return ImageWithRax(status, {0xc3}, subsystem);  // ret
}

}  // namespace testpe

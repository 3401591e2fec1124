// Small, valid PE32+ x64 UEFI images made on the host: what a machine description puts on a disk
// or in a firmware volume where an operating system loader, a shell or a network boot program
// belongs, without a file from outside. Each image is a complete PE/COFF file (DOS header, PE
// header, PE32+ optional header, .text, .data and .reloc sections with a DIR64 relocation) whose
// entry point returns EFI_SUCCESS; the name is stored in .data, so two names give two images with
// different Authenticode digests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu::desc {

// subsystem: 10 EFI application, 11 boot-service driver, 12 runtime driver. The name is cut to
// 255 characters.
std::vector<uint8_t> BuildEfiImage(const std::string &name, uint16_t subsystem = 10);

}  // namespace emu::desc

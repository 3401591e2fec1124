// The CRC-32 of UEFI (ISO 3309, reflected, polynomial 0x04C11DB7) that CalculateCrc32, the table
// headers and the GPT headers use.
#pragma once
#include <cstddef>
#include <cstdint>

namespace emu {

uint32_t Crc32(const void *data, size_t size);

}  // namespace emu

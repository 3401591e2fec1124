// Capsules handed over by the PEI phase: each one an EFI_CAPSULE_HEADER and its body in memory
// that lives as long as the machine, described by an EFI_HOB_TYPE_UEFI_CAPSULE HOB.
#pragma once
#include <cstdint>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

class Machine;

struct CapsuleSpec {
  EFI_GUID guid{};
  uint32_t flags = 0;
  std::vector<uint8_t> body;
};

// Builds the capsule and adds its HOB after the HOBs already added. Returns its address.
uint64_t AddCapsuleHob(Machine &m, const CapsuleSpec &def);

}  // namespace emu

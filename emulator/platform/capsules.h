// Capsules handed over by the PEI phase: each one an EFI_CAPSULE_HEADER and its body in memory
// that lives as long as the machine, described by an EFI_HOB_TYPE_UEFI_CAPSULE HOB.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

class Machine;

struct CapsuleSpec {
  EFI_GUID guid{};
  uint32_t flags = 0;
  std::vector<uint8_t> body;
};

// The capsule's bytes: the header built from the description, then the body.
std::vector<uint8_t> CapsuleBytes(const CapsuleSpec &def);
// Builds the capsule and adds its HOB after the HOBs already added. Returns its address.
uint64_t AddCapsuleHob(Machine &m, const CapsuleSpec &def);
// The same for the bytes of a whole capsule.
uint64_t AddCapsuleHob(Machine &m, std::vector<uint8_t> whole);

// Why the bytes of a whole capsule are not one ("" when they are): the header must fit and its
// HeaderSize and CapsuleImageSize agree with the bytes.
std::string CapsuleProblem(const std::vector<uint8_t> &whole);

// Capsules as PEI finds them across a reset: only while "CapsuleUpdateData" exists in the store
// (checked when the machine runs, after its variable directory is loaded). Without it the
// capsules are dropped and a flash-update boot mode becomes a full-configuration boot.
void AddPendingCapsules(Machine &m, std::vector<std::vector<uint8_t>> capsules);

}  // namespace emu

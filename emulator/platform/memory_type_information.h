// Memory type information across boots. The PEI side builds the EFI_MEMORY_TYPE_INFORMATION HOB
// from a well-formed "MemoryTypeInformation" variable in the store, else from the platform's
// defaults; with that HOB the core publishes the configuration table of the pages each of the
// HOB's types has used at most this boot, kept current as the memory map changes.
#pragma once
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

class Machine;

struct MemoryTypeInformationConfig {
  std::vector<EFI_MEMORY_TYPE_INFORMATION> defaults;  // without the terminator
  // The variables live under the platform variable GUID, which a 40-byte GUID HOB names.
  bool platformVariableGuid = false;
};

struct MemoryTypeInformationModel {
  Machine *machine = nullptr;
  MemoryTypeInformationConfig config;
  bool fromVariable = false;                      // the HOB came from the stored variable
  std::vector<EFI_MEMORY_TYPE_INFORMATION> hob;   // the HOB array as built, with the terminator
  EFI_MEMORY_TYPE_INFORMATION *table = nullptr;   // the configuration table
};

// The variable GUID the model reads under.
const EFI_GUID &MemoryTypeInformationVariableGuid(const MemoryTypeInformationConfig &cfg);
// Why stored "MemoryTypeInformation" bytes are no array the PEI side can use ("" when they are).
std::string MemoryTypeInformationProblem(const std::vector<uint8_t> &bytes);

// Builds the HOB and the table when the machine runs (after its variable directory is loaded).
MemoryTypeInformationModel *AddMemoryTypeInformation(Machine &m, const MemoryTypeInformationConfig &cfg);
// The HOB's array as it is now (the boot selection driver writes the next boot's values into it),
// up to the terminator or the HOB's end.
std::vector<EFI_MEMORY_TYPE_INFORMATION> MemoryTypeInformationHobNow(Machine &m);
// The model of a machine, or nullptr when it has none.
MemoryTypeInformationModel *MemoryTypeInformationOf(Machine &m);

}  // namespace emu

// Machine descriptions: a JSON document that says what a machine has (variables, PCDs, HOBs,
// devices, platform services), read strictly and applied to an emu::Machine. docs/machine.md
// documents every field.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/description/json_reader.h"
#include "uefi/uefi.h"

namespace emu {
class Machine;
struct MachineConfig;
}

namespace emu::desc {

struct VariableDesc {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct PcdDesc {
  enum class Kind { kU8, kU16, kU32, kU64, kBool, kPtr };
  EFI_GUID space{};  // all zero: the default token space
  uint64_t token = 0;
  Kind kind = Kind::kU32;
  uint64_t value = 0;
  std::vector<uint8_t> bytes;  // kPtr
};

struct GuidHobDesc {
  EFI_GUID name{};
  std::vector<uint8_t> data;
};

struct MachineDescription {
  std::string file;         // where it came from ("<built-in>" for the embedded default)
  std::string directory;    // relative paths in the description are resolved against this
  std::string name;
  std::string summary;
  uint32_t bootMode = 0;    // EFI_BOOT_MODE of the hand-off HOB
  std::vector<VariableDesc> variables;
  std::string variableDir;  // an efivarfs-style directory to start from (optional)
  std::vector<PcdDesc> pcds;
  std::vector<GuidHobDesc> guidHobs;
  // The whole document, for the device sections their models read.
  nlohmann::json document;
};

// Reads and checks a description; throws DescriptionError naming the file, path and reason.
MachineDescription ParseMachineDescription(const std::string &text, const std::string &file,
                                           const std::string &directory);
MachineDescription LoadMachineDescription(const std::string &path);

// The machine bootsim boots when no description is given (machines/default.json, built in).
const std::string &DefaultMachineJson();

// Applies what the description says to a machine that has not run yet. Device sections are
// built by their models; a failure to build one (an image file that can't be read) throws
// DescriptionError too.
void ApplyMachineDescription(const MachineDescription &d, Machine &m);

// Reads the data forms a variable (or a HOB) may take: "hex", "ascii", "ucs2", "u8".."u64",
// "u16_list", "size" with "set", "file". Exactly one form per value.
std::vector<uint8_t> ReadDataForms(const Node &n, const std::string &directory);

}  // namespace emu::desc

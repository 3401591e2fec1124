// Machine descriptions: a JSON document that says what a machine has (variables, PCDs, HOBs,
// devices, platform services), read strictly and applied to an emu::Machine. docs/machine.md
// documents every field.
#pragma once
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/description/disk_image_builder.h"
#include "emulator/description/json_reader.h"
#include "emulator/core/device_path.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/storage/fv_image.h"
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

struct FirmwareVolumeDesc {
  std::string where;
  std::optional<FvDescription> fv;  // built from files; or
  std::vector<uint8_t> image;       // the bytes of a volume image file
  bool trusted = false;             // an area of the platform firmware in the firmware area layout
  bool hob = true;                  // reported to DXE by an FV HOB
};

struct MachineDescription {
  std::string file;         // where it came from ("<built-in>" for the embedded default)
  std::string directory;    // relative paths in the description are resolved against this
  std::string name;
  std::string summary;
  uint32_t bootMode = 0;    // EFI_BOOT_MODE of the hand-off HOB
  std::vector<VariableDesc> variables;
  std::string variableDir;  // an efivarfs-style directory to start from (optional)
  // "variable_store": the non-volatile store's size and the largest variable (name and data).
  std::optional<uint64_t> nvStorageSize;
  std::optional<uint64_t> maxVariableSize;
  std::vector<PcdDesc> pcds;
  std::vector<GuidHobDesc> guidHobs;
  std::vector<PciRootBridgeConfig> pciRootBridges;
  std::vector<FirmwareVolumeDesc> firmwareVolumes;
  // What the models' own sections read (section.h), by section path ("platform.legacy_bios").
  std::map<std::string, std::any> values;
  // Every device path a device of the description took, with the JSON path that gave it: one
  // device per path.
  std::vector<std::pair<DevicePath, std::string>> claimedPaths;
  // Built disk images, shared by every boot of this description (and its copies).
  std::shared_ptr<DiskImageCache> images;
  // The whole document, for the device sections their models read.
  nlohmann::json document;

  // The value a model's section read, or nullptr when the description did not give the field.
  template <class T>
  const T *Value(const std::string &path) const {
    auto it = values.find(path);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  // Takes a device path for the device at `n`; fails at `n` when another device has it.
  void ClaimDevicePath(const DevicePath &path, const Node &n);
};

// Reads and checks a description; throws DescriptionError naming the file, path and reason.
MachineDescription ParseMachineDescription(const std::string &text, const std::string &file,
                                           const std::string &directory);
// The directory a description file's relative file names resolve against: the file's own.
std::string DescriptionDirectory(const std::string &file);

// The machine bootsim boots when no description is given (machines/default.json, built in).
const std::string &DefaultMachineJson();

// Applies what the description says to a machine that has not run yet. Device sections are
// built by their models; a failure to build one (an image file that can't be read) throws
// DescriptionError too.
void ApplyMachineDescription(const MachineDescription &d, Machine &m);

// Reads the data forms a variable (or a HOB) may take: "hex", "ascii", "ucs2", "u8".."u64",
// "u16_list", "size" with "set", "file". Exactly one form per value.
std::vector<uint8_t> ReadDataForms(const Node &n, const std::string &directory);

// A description's file name: relative names are resolved against the description's directory.
std::string ResolvePath(const std::string &directory, const std::string &path);

// The bytes of a regular file of at most kMaxHostFileBytes (a device or a pipe is refused).
inline constexpr uint64_t kMaxHostFileBytes = 256ull << 20;
std::vector<uint8_t> ReadHostFile(const Node &n, const std::string &path);

// The forms a file's contents may take (a file on a FAT volume, a firmware volume section, a
// network boot program): the data forms, "text" (UTF-8 bytes without a terminator), and the
// generated PE32+ images "efi_application", "efi_driver" and "efi_runtime_driver" (the value
// names the image). Exactly one form.
std::vector<uint8_t> ReadContent(const Node &n, const std::string &directory);
// The field names ReadContent reads, for OnlyFields lists.
const std::vector<const char *> &ContentFields();

// Reads the "load_option" data form: an EFI_LOAD_OPTION from "attributes", "description",
// "path" (a device path text) or "paths" (one per element of the file path list),
// "firmware_tag" ("option" or "group"), "members" (the nested options of a group),
// "optional_data" (a data form object) and "device_absent" (load_option_form.cpp).
std::vector<uint8_t> ReadLoadOption(const Node &n, const std::string &directory);
// Reads the "order" data form of the variable `variableName`: option numbers ("Boot0001",
// "0001" or a number), two little-endian bytes each.
std::vector<uint8_t> ReadOrder(const Node &n, const std::string &variableName);
// Refuses a load_option variable whose path runs through a PCI root bridge or function the
// description does not have, unless it says "device_absent": true. Runs once every section is read.
void CheckLoadOptionDevices(const Node &root, const MachineDescription &d);

// Reads a device path in its UEFI text form; a malformed text fails with its position.
DevicePath ReadDevicePath(const Node &n);

// ---- Shared data forms of the sections ----------------------------------------------------------

// A byte count: a number, or a string "N", "0xN" or "N B|KiB|MiB|GiB|TiB" (a blank is optional),
// at most `max`.
uint64_t ReadByteSize(const Node &n, uint64_t max);

// The value `n` names among `names`; fails listing them ("unknown <what> ...").
template <class T>
const T &Choose(const Node &n, const std::vector<std::pair<const char *, T>> &names, const char *what) {
  const std::string s = n.String();
  for (const auto &e : names)
    if (s == e.first) return e.second;
  std::string list;
  for (const auto &e : names) list += std::string(list.empty() ? "" : ", ") + e.first;
  n.Fail("unknown " + std::string(what) + " \"" + s + "\" (one of " + list + ")");
}

// A number field of at most one or two bytes, or `fallback` when the field is not given.
inline uint8_t U8Field(const Node &n, const char *field, uint8_t fallback, uint8_t max = 0xFF) {
  return (uint8_t)n.UintOr(field, fallback, max);
}
inline uint16_t U16Field(const Node &n, const char *field, uint16_t fallback) {
  return (uint16_t)n.UintOr(field, fallback, 0xFFFF);
}

// A `controller_name`: UCS-2 text of at most 4096 characters, or null for none.
std::optional<std::u16string> ReadControllerName(const Node &name);

// Printable ASCII text of at most `maxLength` characters.
std::string Ascii(const Node &n, size_t maxLength);

// A GUID (or a number) that stays the same for the same description: derived from the machine's
// name and the JSON path of what it names, so that boot options recorded for a partition find
// it again.
EFI_GUID DerivedGuid(const std::string &seed);
uint32_t DerivedNumber(const std::string &seed);

// A status by its name: "success", "not-found", "unsupported", "device-error", "not-ready",
// "out-of-resources", "invalid-parameter", "access-denied", "security-violation", "aborted".
EFI_STATUS ReadStatus(const Node &n);

// A memory type by its name ("runtime-services-data") or number (0 to 14), and the name of one
// (its number as text when it has none).
uint32_t ReadMemoryType(const Node &n);
std::string MemoryTypeName(uint32_t type);

}  // namespace emu::desc

// Call sites by function: "BootSelectDriver+0x1ed9a" becomes "BootSelectDriver!VarReadGrow+0x1a",
// from the symbol table of the driver's shared object or from the map file the firmware build
// writes beside each .efi image.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bootsim {

struct FunctionSymbol {
  uint64_t start = 0;  // offset from the image base
  uint64_t size = 0;   // 0 when unknown (a map file gives none: the next symbol ends it)
  std::string name;
};

// The functions of an ELF shared object's symbol table; empty when it has none or cannot be read.
std::vector<FunctionSymbol> ElfFunctions(const std::string &file);
// The symbols of a linker map file (both the public and the static ones), as offsets from the
// preferred load address; empty when the file cannot be read.
std::vector<FunctionSymbol> MapFileFunctions(const std::string &file);
// A mangled name as a reader writes it: the scopes and the function name, without parameters or
// return type ("ns::Foo", "Step<...>"); other text as it stands.
std::string ReadableName(const std::string &mangled);

class CallerSymbols {
 public:
  // firmwareImages: the callers are in the .efi images (their map files), else the shared objects.
  explicit CallerSymbols(bool firmwareImages) : firmwareImages_(firmwareImages) {}
  // "Module!Function+0xN" for "Module+0xM", or the text as it stands when no symbol covers it.
  std::string Name(const std::string &caller);

 private:
  const std::vector<FunctionSymbol> &Functions(const std::string &module);
  bool firmwareImages_;
  std::map<std::string, std::vector<FunctionSymbol>> modules_;
};

}  // namespace bootsim

/*
 * Turns return addresses such as "Module+0x1020" into function names. CallerSymbols::Name splits
 * the text, and Functions loads the module's symbols on first use, from the ELF symbol table of a
 * shared object or from the linker map of a firmware image. Both readers pass names through
 * ReadableName and return a list sorted by start, which the binary search in Name needs. A file
 * that cannot be read gives an empty list, and the caller text then comes back unchanged.
 */
#include "tools/bootsim/caller_symbols.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/bootsim/driver_files.h"

namespace bootsim {

namespace {

// A file that cannot be opened gives an empty vector, which the first At in ElfFunctions then
// rejects.
std::vector<uint8_t> ReadAll(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <class T>
bool At(const std::vector<uint8_t> &b, uint64_t off, T *out) {
  // Testing off first keeps the subtraction from wrapping, and no sum is formed that a huge offset
  // could overflow.
  if (off > b.size() || b.size() - off < sizeof(T)) return false;
  std::memcpy(out, b.data() + off, sizeof(T));
  return true;
}

// The name without its parameter list, return type and anonymous namespaces.
std::string Shorten(std::string s) {
  // Drop a trailing qualifier and the outermost parameter list.
  while (!s.empty() && s.back() != ')') {
    // "ns::Foo(int) const" loses " const" here, so that the text ends at its parameter list.
    const size_t space = s.rfind(' ');
    if (space == std::string::npos) break;
    s.erase(space);
  }
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    // Scanning from the end with a depth count finds the parenthesis that opens the whole list:
    // "Foo(void (*)(int))" is cut to "Foo", not at the inner "(int)".
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') depth++;
      else if (s[i] == '(' && --depth == 0) {
        s.erase(i);
        break;
      }
    }
  }
  // A return type before the name: the last blank outside template arguments.
  int angle = 0;
  size_t cut = std::string::npos;
  // In "std::map<int, int> ns::Get<char>" the blank inside the angles is ignored and the one
  // before "ns" becomes the cut, leaving "ns::Get<char>".
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '<') angle++;
    else if (s[i] == '>') angle--;
    else if (s[i] == ' ' && angle == 0 && s.compare(i, 2, " (") != 0 && (i == 0 || s[i - 1] != ','))
      cut = i;
  }
  // In "(anonymous namespace)::Foo" the last blank is at index 10, inside the scope; the text
  // before it is exactly "(anonymous", so nothing is cut and the loop below removes the scope
  // whole.
  if (cut != std::string::npos && s.compare(0, cut, "(anonymous") != 0) s.erase(0, cut + 1);
  for (size_t at; (at = s.find("(anonymous namespace)::")) != std::string::npos;) s.erase(at, 23);
  return s;
}

}  // namespace

std::string ReadableName(const std::string &mangled) {
  if (mangled.rfind("_Z", 0) == 0) {
    int status = 0;
    // Given a null buffer, the demangler allocates the result with malloc, hence the free below
    // once Shorten has copied it.
    char *text = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return mangled;
    std::string out = Shorten(text);
    std::free(text);
    return out;
  }
  if (mangled.empty() || mangled[0] != '?') return mangled;
  // The other C++ mangling: "?Name@Scope@@..." (scopes innermost first, ended by "@@"), a
  // template "??$Name@<arguments>...". Anonymous namespaces ("?A0x...") are left out.
  if (mangled.rfind("??$", 0) == 0) {
    const size_t at = mangled.find('@', 3);
    return at == std::string::npos ? mangled : mangled.substr(3, at - 3) + "<...>";
  }
  if (mangled.rfind("??", 0) == 0) return mangled;
  const size_t end = mangled.find("@@");
  if (end == std::string::npos) return mangled;
  // "?Get@Inner@ns@@QEAAHXZ" is split into Get, Inner and ns, then joined in reverse as
  // "ns::Inner::Get".
  std::vector<std::string> parts;
  std::stringstream in(mangled.substr(1, end - 1));
  for (std::string part; std::getline(in, part, '@');)
    if (!part.empty() && part.rfind("?A0x", 0) != 0) parts.push_back(part);
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += (out.empty() ? "" : "::") + *it;
  return out.empty() ? mangled : out;
}

std::vector<FunctionSymbol> ElfFunctions(const std::string &file) {
  const std::vector<uint8_t> b = ReadAll(file);
  Elf64_Ehdr eh;
  if (!At(b, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return {};
  std::vector<FunctionSymbol> out;
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr sh, strings;
    // A zero entry size would keep the symbol loop below from advancing.
    if (!At(b, eh.e_shoff + uint64_t{i} * eh.e_shentsize, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    if (!At(b, eh.e_shoff + uint64_t{sh.sh_link} * eh.e_shentsize, &strings)) continue;
    for (uint64_t at = sh.sh_offset; at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size; at += sh.sh_entsize) {
      Elf64_Sym sym;
      // Functions the object only imports have the value 0, as their code lies elsewhere.
      if (!At(b, at, &sym) || ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
      const uint64_t name = strings.sh_offset + sym.st_name;
      if (sym.st_name >= strings.sh_size || name >= b.size()) continue;
      const char *text = reinterpret_cast<const char *>(b.data() + name);
      // The name may lack its terminator in a damaged file, so the search for it stops at the end
      // of the bytes read.
      const size_t length = strnlen(text, b.size() - name);
      out.push_back({sym.st_value, sym.st_size, ReadableName(std::string(text, length))});
    }
  }
  std::sort(out.begin(), out.end(), [](const FunctionSymbol &a, const FunctionSymbol &b) { return a.start < b.start; });
  return out;
}

std::vector<FunctionSymbol> MapFileFunctions(const std::string &file) {
  std::ifstream in(file);
  std::vector<FunctionSymbol> out;
  uint64_t preferred = 0;
  for (std::string line; std::getline(in, line);) {
    if (size_t at = line.find("Preferred load address is "); at != std::string::npos) {
      preferred = std::strtoull(line.c_str() + at + 26, nullptr, 16);
      continue;
    }
    // " 0001:00000020       ?Helper@?A0x8D199B7D@@YAHH@Z 0000000140001020 f   a.obj"
    std::istringstream fields(line);
    std::string address, name, rvaBase;
    // Symbol lines are told from the rest by their first field: "0001:00000020" has 13 characters
    // with the colon at index 4.
    if (!(fields >> address >> name >> rvaBase) || address.size() != 13 || address[4] != ':') continue;
    char *end = nullptr;
    const uint64_t va = std::strtoull(rvaBase.c_str(), &end, 16);
    // With a preferred address of 0x140000000, 0000000140001020 becomes offset 0x1020. An address
    // below the preferred one is dropped because the subtraction would wrap, and only section 0001
    // is kept.
    if (rvaBase.size() != 16 || *end != 0 || va < preferred || address.compare(0, 4, "0001") != 0) continue;
    out.push_back({va - preferred, 0, ReadableName(name)});
  }
  std::sort(out.begin(), out.end(), [](const FunctionSymbol &a, const FunctionSymbol &b) { return a.start < b.start; });
  return out;
}

const std::vector<FunctionSymbol> &CallerSymbols::Functions(const std::string &module) {
  auto it = modules_.find(module);
  if (it != modules_.end()) return it->second;
  std::string file = DriverFile(module, firmwareImages_);
  std::vector<FunctionSymbol> functions;
  if (firmwareImages_) {
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".efi") == 0) file.replace(file.size() - 4, 4, ".map");
    functions = MapFileFunctions(file);
  } else {
    functions = ElfFunctions(file);
  }
  // An empty list is stored too, so a module without symbols is looked up on disk only once. Map
  // entries do not move, so the returned reference outlives later insertions.
  return modules_[module] = std::move(functions);
}

std::string CallerSymbols::Name(const std::string &caller) {
  const size_t plus = caller.find("+0x");
  if (plus == std::string::npos || plus == 0) return caller;
  const std::string module = caller.substr(0, plus);
  if (module != "BootSelectDriver" && module != "ImageVerifyDriver") return caller;
  char *end = nullptr;
  const uint64_t offset = std::strtoull(caller.c_str() + plus + 3, &end, 16);
  // Offset 0 is refused because the lookup uses offset - 1, which would wrap.
  if (end == caller.c_str() + plus + 3 || *end != 0 || offset == 0) return caller;
  // The caller is a return address: the call itself is the byte before it.
  const std::vector<FunctionSymbol> &functions = Functions(module);
  // With functions at 0x1000 and 0x1020, the return address 0x1020 is looked up as 0x101f. The
  // search stops at the second function and the step back gives the first, printed with "+0x20".
  auto it = std::upper_bound(functions.begin(), functions.end(), offset - 1,
                             [](uint64_t v, const FunctionSymbol &f) { return v < f.start; });
  if (it == functions.begin()) return caller;
  --it;
  // A known size exposes a gap between functions. Map file symbols have size 0, so each of them
  // reaches to the next start.
  if (it->size != 0 && offset - 1 >= it->start + it->size) return caller;
  char buf[32];
  std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(offset - it->start));
  return module + "!" + it->name + buf;
}

}  // namespace bootsim

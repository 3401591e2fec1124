// The UEFI variable store (UEFI 2.10, 8.2) with its attribute rules, and its persistence as an
// efivarfs-style directory: one file per non-volatile variable, named Name-GUID (lower-case
// registry form), holding four little-endian attribute bytes and then the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct VariableConfig {
  uint64_t maxVariableSize = 0x10000;     // name (with NUL) + data of one variable
  uint64_t nvStorageSize = 0x100000;      // all non-volatile variables, names and data
  uint64_t volatileStorageSize = 0x100000;
  uint64_t maxHwErrVariableSize = 0x8000;
  uint64_t hwErrStorageSize = 0x10000;
  uint64_t perVariableOverhead = 0x3c;     // header bytes counted against the stores
  // Fault injection: SetVariable of these names (any vendor GUID) is refused with
  // EFI_OUT_OF_RESOURCES, as a full store refuses it; deletions too.
  std::vector<std::u16string> failSetVariable;
};

// A file of the persistence directory that was not loaded.
struct VariableLoadProblem {
  std::string file;
  std::string reason;
};

class Machine;

class VariableStore {
 public:
  VariableStore(Machine &m, const VariableConfig &cfg) : m_(m), cfg_(cfg) {}

  // Services, with the UEFI checks. `atRuntime` applies the rules after ExitBootServices.
  EFI_STATUS Get(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS GetNextName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS Set(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
  EFI_STATUS QueryInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining, UINT64 *maxSize);

  // Direct access for building machines and for assertions: no attribute rules beyond the
  // shape of the record, recorded in the trace as a machine change.
  void Put(const Variable &v);
  bool Remove(const std::u16string &name, const EFI_GUID &guid);
  const Variable *Find(const std::u16string &name, const EFI_GUID &guid) const;
  // Every variable: non-volatile first (in creation order), then volatile.
  const std::list<Variable> &All() const { return vars_; }

  // Persistence. Load reads every file of the directory (a missing directory is no error) and
  // reports each file it refused. Save writes back only the non-volatile variables whose
  // attributes or data changed since the load (each atomically, under the file name it was read
  // from; a new variable under FileName), removes the files of variables that are gone, and
  // never replaces a file it did not load: a variable whose file was refused, or whose file
  // appeared meanwhile, is not saved and the error says why. A variable that a boot deleted is
  // listed in the directory's kDeletedList, so a variable the machine was given before the load
  // (its first-boot state) does not come back in the next boot.
  std::vector<VariableLoadProblem> Load(const std::string &dir);
  bool Save(const std::string &dir, std::string *error) const;

  static std::string FileName(const std::u16string &name, const EFI_GUID &guid);
  static constexpr const char *kDeletedList = ".deleted-variables";
  // Parses "Name-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; false when the name is not of that form.
  static bool ParseFileName(const std::string &file, std::u16string *name, EFI_GUID *guid, std::string *why);

  void SetRuntime(bool atRuntime) { atRuntime_ = atRuntime; }
  // The sizes of the non-volatile store and of one variable, as a machine description gives
  // them (set before anything is stored).
  void SetLimits(uint64_t nvStorageSize, uint64_t maxVariableSize) {
    cfg_.nvStorageSize = nvStorageSize;
    cfg_.maxVariableSize = maxVariableSize;
  }
  const VariableConfig &Config() const { return cfg_; }
  // Shrinks the non-volatile store to what it holds now and `bytes` more (a store nearly full);
  // never grows it.
  void LeaveFree(uint64_t bytes) {
    const uint64_t used = Used(true, false);
    if (used + bytes >= used && used + bytes < cfg_.nvStorageSize) cfg_.nvStorageSize = used + bytes;
  }

 private:
  struct Key {
    std::u16string name;
    EFI_GUID guid;
    bool operator==(const Key &o) const;
  };
  struct KeyHash {
    size_t operator()(const Key &k) const;
  };
  using Iterator = std::list<Variable>::iterator;
  // A file the store read, or refused, and what it held when read.
  struct Origin {
    std::string file;
    bool refused = false;
    std::string reason;  // why it was refused
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
  };

  Variable *FindMutable(const std::u16string &name, const EFI_GUID &guid);
  uint64_t Used(bool nv, bool hwErr) const;
  uint64_t &UsedSlot(uint32_t attributes);
  uint64_t Charge(const Variable &v) const;
  Iterator Insert(Variable v);
  void Erase(Iterator it);
  void Resize(Variable &v, const std::vector<uint8_t> &data);
  void RecordChange(const char *what, const Variable &v, size_t oldSize);

  Machine &m_;
  VariableConfig cfg_;
  std::list<Variable> vars_;  // non-volatile first (in creation order), then volatile
  Iterator firstVolatile_ = vars_.end();
  std::unordered_map<Key, Iterator, KeyHash> index_;
  uint64_t used_[2][2] = {};  // bytes charged, by [non-volatile][hardware error record]
  std::unordered_map<Key, Origin, KeyHash> origins_;
  // Non-volatile variables present once the directory was loaded, and those it listed as deleted.
  std::vector<Key> loadedNv_;
  std::vector<Key> deleted_;
  bool atRuntime_ = false;
};

}  // namespace emu

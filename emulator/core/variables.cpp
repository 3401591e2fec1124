/*
 * Holds the UEFI variables in one ordered sequence with a hash index by name and GUID, and counts
 * the bytes used by each storage class. Get, GetNextName, Set and QueryInfo apply the checks of
 * the runtime services, while Put and Remove let the machine change variables without them. Load
 * reads a directory with one file per variable and notes in origins_, deleted_ and loadedNv_ what
 * it found. Save compares the current variables with those notes to decide which files to write,
 * keep or delete, so Load has to come first for a directory that already has contents.
 */
#include "emulator/core/variables.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "emulator/core/guid_text.h"
#include "emulator/core/services_internal.h"

namespace emu {

namespace {
// Set takes hardware error records under this GUID only.
UEFI_GUID(gHardwareErrorVariableGuid, 0x414e6bdd, 0xe47b, 0x47cc, 0xb2, 0x44, 0xbb, 0x61, 0x02, 0x0c, 0xf5, 0x16);

constexpr uint32_t kNV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t kBS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kRT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kHW = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr uint32_t kAppend = EFI_VARIABLE_APPEND_WRITE;
// Bits outside this mask are refused by Set, QueryInfo and Load. Being in it does not mean
// accepted: Set still turns down the authenticated kinds.
constexpr uint32_t kKnown = kNV | kBS | kRT | kHW | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | kAppend |
                            EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;

// Has no bound, so the name must end in a NUL.
size_t StrLen16(const CHAR16 *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

std::string AttrText(uint32_t a) { return Hex(a); }

// Shows at most the first 32 bytes, as 64 hex digits, so a large variable does not flood the
// trace.
std::string DataText(const std::vector<uint8_t> &d) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < d.size() && i < 32; i++) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  if (d.size() > 32) s += "...";
  return s;
}

}  // namespace

bool VariableStore::Key::operator==(const Key &o) const { return name == o.name && GuidEqual(guid, o.guid); }

// Has to agree with operator==: it hashes the same name and the same 16 GUID bytes, read as two
// words. The different multipliers keep two equal halves from cancelling out.
size_t VariableStore::KeyHash::operator()(const Key &k) const {
  size_t h = std::hash<std::u16string>()(k.name);
  uint64_t g[2];
  std::memcpy(g, &k.guid, sizeof g);
  return h ^ (std::hash<uint64_t>()(g[0]) * 31) ^ (std::hash<uint64_t>()(g[1]) * 131);
}

// The caller may change the data but must keep used_ in step, as Resize does. Name, GUID and
// attributes must stay, because the index and the choice of counter depend on them.
Variable *VariableStore::FindMutable(const std::u16string &name, const EFI_GUID &guid) {
  auto it = index_.find(Key{name, guid});
  return it == index_.end() ? nullptr : &*it->second;
}

const Variable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) const {
  auto it = index_.find(Key{name, guid});
  return it == index_.end() ? nullptr : &*it->second;
}

// What a variable counts against its store: a header, the name with its NUL, the data.
uint64_t VariableStore::Charge(const Variable &v) const {
  // A name of 4 characters with 10 bytes of data costs (4 + 1) * 2 + 10 = 20 bytes plus the
  // overhead. Set works out the same sum by hand for its capacity check, so the two must change
  // together.
  return cfg_.perVariableOverhead + (v.name.size() + 1) * 2 + v.data.size();
}

uint64_t &VariableStore::UsedSlot(uint32_t attributes) {
  // Four counters, picked by the non-volatile and the hardware error bit. A variable must be taken
  // off with the attributes it was charged with, or two counters go wrong.
  return used_[(attributes & kNV) != 0][(attributes & kHW) != 0];
}

uint64_t VariableStore::Used(bool nv, bool hwErr) const { return used_[nv][hwErr]; }

// Non-volatile variables go in front of the volatile ones, each group in creation order.
VariableStore::Iterator VariableStore::Insert(Variable v) {
  // Does not look for an existing variable of the same key: callers remove that first, since a
  // second one would take over its index entry. Storage limits are not checked here either.
  const bool nv = v.attributes & kNV;
  UsedSlot(v.attributes) += Charge(v);
  // Copied before v is moved into the sequence.
  Key key{v.name, v.guid};
  // firstVolatile_ equals end() while there are no volatile variables, so both groups then append
  // at the end. Adding volatile A, non-volatile B and volatile C gives B, A, C.
  Iterator it = vars_.insert(nv ? firstVolatile_ : vars_.end(), std::move(v));
  if (!nv && firstVolatile_ == vars_.end()) firstVolatile_ = it;
  index_[std::move(key)] = it;
  return it;
}

void VariableStore::Erase(Iterator it) {
  UsedSlot(it->attributes) -= Charge(*it);
  // Moved on before the element goes. What follows the first volatile variable is another volatile
  // one or the end, so the boundary stays right.
  if (it == firstVolatile_) firstVolatile_ = std::next(it);
  // Needs the name and GUID still in the element, so it comes before the erase from vars_.
  index_.erase(Key{it->name, it->guid});
  vars_.erase(it);
}

// Takes the old charge off before the data changes and adds the new one after it; the other order
// would subtract the wrong size.
void VariableStore::Resize(Variable &v, const std::vector<uint8_t> &data) {
  UsedSlot(v.attributes) -= Charge(v);
  v.data = data;
  UsedSlot(v.attributes) += Charge(v);
}

// Expects the variable as it is after the change, with the old size passed separately. For a
// deletion Set passes a copy with its data cleared, so 12 bytes read as 12 -> 0.
void VariableStore::RecordChange(const char *what, const Variable &v, size_t oldSize) {
  m_.GetTrace().Add(TraceKind::kVariable, what, Args({QuoteName(v.name.c_str()), GuidName(&v.guid), AttrText(v.attributes)}),
                    std::to_string(oldSize) + " -> " + std::to_string(v.data.size()) + " bytes " + DataText(v.data));
}

void VariableStore::Put(const Variable &v) {
  if (Variable *old = FindMutable(v.name, v.guid)) {
    size_t oldSize = old->data.size();
    // With equal attributes the variable keeps its place in the enumeration order. Other
    // attributes can mean another group and another counter, so it is then removed and inserted
    // anew.
    if (old->attributes == v.attributes) {
      Resize(*old, v.data);
      RecordChange("machine-set", *old, oldSize);
      return;
    }
    Remove(v.name, v.guid);
  }
  RecordChange("machine-set", *Insert(v), 0);
}

bool VariableStore::Remove(const std::u16string &name, const EFI_GUID &guid) {
  auto found = index_.find(Key{name, guid});
  if (found == index_.end()) return false;
  // A copy, because Erase destroys the element and the trace entry still needs its name, GUID and
  // attributes.
  Variable gone = *found->second;
  Erase(found->second);
  gone.data.clear();
  RecordChange("machine-delete", gone, 0);
  return true;
}

EFI_STATUS VariableStore::Get(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                              void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (name[0] == 0) return EFI_NOT_FOUND;
  const Variable *v = Find(std::u16string(name, StrLen16(name)), *guid);
  // After the switch to runtime a variable without runtime access is reported as if it did not
  // exist.
  if (v == nullptr || (atRuntime_ && !(v->attributes & kRT))) return EFI_NOT_FOUND;
  // Tested before the data pointer, so a caller can ask for the size with dataSize 0 and a null
  // buffer. The needed size and the attributes are filled in on this path too.
  if (*dataSize < v->data.size()) {
    *dataSize = v->data.size();
    if (attributes) *attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *dataSize = v->data.size();
  if (attributes) *attributes = v->attributes;
  return EFI_SUCCESS;
}

// The name and GUID passed in are the previous result and are replaced by the next one; an empty
// name starts from the beginning.
EFI_STATUS VariableStore::GetNextName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t maxChars = *nameSize / sizeof(CHAR16);
  size_t len = 0;
  while (len < maxChars && name[len] != 0) len++;
  if (len == maxChars) return EFI_INVALID_PARAMETER;  // no terminator within the buffer
  auto visible = [&](const Variable &v) { return !atRuntime_ || (v.attributes & kRT); };
  auto next = vars_.begin();
  if (len > 0) {
    auto cur = index_.find(Key{std::u16string(name, len), *guid});
    // The place is found from the name alone, without a cursor. If the variable returned last has
    // been deleted meanwhile, the enumeration cannot go on and ends here.
    if (cur == index_.end() || !visible(*cur->second)) return EFI_INVALID_PARAMETER;
    next = std::next(cur->second);
  }
  while (next != vars_.end() && !visible(*next)) ++next;
  if (next == vars_.end()) return EFI_NOT_FOUND;
  const Variable &v = *next;
  UINTN need = (v.name.size() + 1) * sizeof(CHAR16);
  // Name and GUID are left untouched, so the caller can repeat the call with a larger buffer.
  // Boot0000 needs (8 + 1) * 2 = 18 bytes.
  if (*nameSize < need) {
    *nameSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), need);
  *guid = v.guid;
  *nameSize = need;
  return EFI_SUCCESS;
}

// The checks come before the first change, so a refused call leaves the store as it was. A call
// that passes them deletes, appends, replaces or creates.
EFI_STATUS VariableStore::Set(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                              const void *data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes & ~kKnown) return EFI_INVALID_PARAMETER;
  if (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS))
    return EFI_UNSUPPORTED;
  // Time-based authenticated writes need the platform keys to verify; this store takes those
  // variables only from the machine description.
  if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return EFI_SECURITY_VIOLATION;
  if ((attributes & kRT) && !(attributes & kBS)) return EFI_INVALID_PARAMETER;
  std::u16string key(name, StrLen16(name));
  // Compares the name only, so a listed name fails under every GUID, for deletions as well.
  if (std::find(cfg_.failSetVariable.begin(), cfg_.failSetVariable.end(), key) != cfg_.failSetVariable.end()) {
    m_.GetTrace().Add(TraceKind::kDiagnostic, "FaultInjected", Args({"SetVariable", QuoteName(name)}));
    return EFI_OUT_OF_RESOURCES;
  }
  if (attributes & kHW) {
    // A hardware error record needs all three of the other bits, its own GUID and a name that
    // starts with HwErrRec.
    if ((attributes & (kNV | kBS | kRT)) != (kNV | kBS | kRT) || !GuidEqual(*guid, gHardwareErrorVariableGuid) ||
        key.rfind(u"HwErrRec", 0) != 0)
      return EFI_INVALID_PARAMETER;
  }
  // At runtime a write needs both runtime access and non-volatile storage. A call without access
  // bits is a deletion and gets past this test.
  if (atRuntime_ && (attributes & (kBS | kRT)) && (!(attributes & kRT) || !(attributes & kNV)))
    return EFI_INVALID_PARAMETER;

  Variable *old = FindMutable(key, *guid);
  if (old && atRuntime_ && !(old->attributes & kRT)) old = nullptr;
  const uint32_t access = attributes & (kBS | kRT);
  const bool append = attributes & kAppend;
  // Without access bits the call deletes whatever the size is; with them, an empty write deletes
  // unless it is an append.
  const bool remove = access == 0 || (dataSize == 0 && !append);
  if (remove) {
    if (access == 0 && append) return EFI_INVALID_PARAMETER;
    if (old == nullptr) return EFI_NOT_FOUND;
    // Attributes of zero delete the variable whatever its own are; otherwise they must match the
    // stored ones, leaving the append bit aside.
    if (attributes != 0 && (attributes & ~kAppend) != old->attributes) return EFI_INVALID_PARAMETER;
    // Copied because old points into the element that Erase destroys.
    Variable gone = *old;
    size_t oldSize = gone.data.size();
    Erase(index_.find(Key{key, *guid})->second);
    gone.data.clear();
    RecordChange("delete", gone, oldSize);
    return EFI_SUCCESS;
  }
  // A write cannot change attributes; the variable has to be deleted first. This also makes sure
  // that old and new are charged to the same counter, which the sum below relies on.
  if (old && (attributes & ~kAppend) != old->attributes) return EFI_INVALID_PARAMETER;
  // Appending nothing succeeds without a trace entry, even when the variable does not exist.
  if (append && dataSize == 0) return EFI_SUCCESS;

  // The append bit describes the call, not the variable. It is never stored, or later comparisons
  // of the attributes would fail.
  const uint32_t stored = attributes & ~kAppend;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  // An append to a variable that does not exist creates it with just the new bytes.
  size_t newSize = (append && old ? old->data.size() : 0) + dataSize;
  uint64_t nameBytes = (key.size() + 1) * sizeof(CHAR16);
  uint64_t limit = (stored & kHW) ? cfg_.maxHwErrVariableSize : cfg_.maxVariableSize;
  // The limit covers the name with its NUL as well as the data, but not the overhead.
  if (nameBytes + newSize > limit) return EFI_INVALID_PARAMETER;
  bool nv = stored & kNV;
  uint64_t cap = (stored & kHW) ? cfg_.hwErrStorageSize : nv ? cfg_.nvStorageSize : cfg_.volatileStorageSize;
  uint64_t used = Used(nv, stored & kHW);
  // What the old contents are charged now, the same sum as Charge.
  uint64_t mine = old ? cfg_.perVariableOverhead + nameBytes + old->data.size() : 0;
  // The old charge is given back before the new one is added. With a capacity of 100, 90 used, 30
  // of it by this variable, and a new total of 35, the result is 95 and fits.
  if (used - mine + cfg_.perVariableOverhead + nameBytes + newSize > cap) return EFI_OUT_OF_RESOURCES;

  if (old) {
    size_t oldSize = old->data.size();
    if (append) {
      // Only the added bytes are charged, as the header and the name are already counted.
      UsedSlot(old->attributes) += dataSize;
      old->data.insert(old->data.end(), bytes, bytes + dataSize);
      RecordChange("append", *old, oldSize);
    } else if (old->data.size() == dataSize && (dataSize == 0 || std::memcmp(old->data.data(), bytes, dataSize) == 0)) {
      // The same contents again: nothing changes.
    } else {
      Resize(*old, std::vector<uint8_t>(bytes, bytes + dataSize));
      RecordChange("set", *old, oldSize);
    }
    return EFI_SUCCESS;
  }
  Variable v;
  v.name = key;
  v.guid = *guid;
  v.attributes = stored;
  v.data.assign(bytes, bytes + dataSize);
  RecordChange(append ? "append" : "set", *Insert(std::move(v)), 0);
  return EFI_SUCCESS;
}

// Answers for one storage class, chosen by the non-volatile and hardware error bits. At least one
// of the four basic bits must be given.
EFI_STATUS VariableStore::QueryInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining, UINT64 *maxSize) {
  if (maxStorage == nullptr || remaining == nullptr || maxSize == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & (kBS | kRT | kNV | kHW)) == 0) return EFI_INVALID_PARAMETER;
  if (attributes & ~kKnown) return EFI_INVALID_PARAMETER;
  if ((attributes & kRT) && !(attributes & kBS)) return EFI_INVALID_PARAMETER;
  if ((attributes & kHW) && (attributes & (kNV | kBS | kRT)) != (kNV | kBS | kRT)) return EFI_INVALID_PARAMETER;
  if (atRuntime_ && !(attributes & kRT)) return EFI_INVALID_PARAMETER;
  bool nv = attributes & kNV;
  bool hw = attributes & kHW;
  uint64_t cap = hw ? cfg_.hwErrStorageSize : nv ? cfg_.nvStorageSize : cfg_.volatileStorageSize;
  // Use can exceed the capacity, since Put and Load insert without checking it; the remaining
  // space is then 0 instead of a wrapped number.
  uint64_t used = Used(nv, hw);
  *maxStorage = cap;
  *remaining = used > cap ? 0 : cap - used;
  *maxSize = (hw ? cfg_.maxHwErrVariableSize : cfg_.maxVariableSize);
  return EFI_SUCCESS;
}

// ---- Persistence -------------------------------------------------------------------------

std::string VariableStore::FileName(const std::u16string &name, const EFI_GUID &guid) {
  // ParseFileName takes this form apart again.
  return Utf16ToUtf8(name) + "-" + GuidText(&guid);
}

// Sets name and guid only on success and why only on failure.
bool VariableStore::ParseFileName(const std::string &file, std::u16string *name, EFI_GUID *guid, std::string *why) {
  const size_t kGuidLen = 36;
  // The shortest valid name is 38 characters: one of the variable's name, the dash and 36 of the
  // GUID. The split is counted from the end because the name may have dashes: in My-Var-GUID of 43
  // characters the dash is at 43 - 36 - 1 = 6.
  if (file.size() < kGuidLen + 2 || file[file.size() - kGuidLen - 1] != '-') {
    *why = "name is not Name-GUID";
    return false;
  }
  std::string g = file.substr(file.size() - kGuidLen);
  std::string n = file.substr(0, file.size() - kGuidLen - 1);
  EFI_GUID parsed{};
  if (!ParseGuidText(g, &parsed)) {
    *why = "the GUID part is malformed";
    return false;
  }
  std::u16string wide = Utf8ToUtf16(n);
  // The conversion gives an empty string for malformed UTF-8, so one test covers both cases.
  if (wide.empty()) {
    *why = "the variable name is empty or not UTF-8";
    return false;
  }
  for (char16_t c : wide)
    if (c == 0 || c >= 0xD800) {
      // Refuses NUL and the surrogates D800 to DFFF, while E000 and above pass. Characters beyond
      // 16 bits arrive here as surrogate pairs and are refused as well.
      if (c == 0 || c < 0xE000) {
        *why = "the variable name has characters UCS-2 cannot hold";
        return false;
      }
    }
  *guid = parsed;
  *name = wide;
  return true;
}

// A bad file is reported and skipped, never fatal. After the files come the deleted list and then
// the snapshot of non-volatile variables, which must see the result of both.
std::vector<VariableLoadProblem> VariableStore::Load(const std::string &dir) {
  std::vector<VariableLoadProblem> problems;
  std::vector<std::string> files;
  // A directory that cannot be opened counts as empty and is not reported as a problem.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string f = e->d_name;
      if (f == "." || f == ".." || f == kDeletedList) continue;
      files.push_back(f);
    }
    closedir(d);
  }
  // readdir gives no fixed order. Sorting fixes which of two files for one variable wins, and the
  // order in which variables are enumerated.
  std::sort(files.begin(), files.end());
  std::unordered_map<Key, bool, KeyHash> loaded;
  for (const std::string &f : files) {
    std::string path = dir + "/" + f;
    std::u16string name;
    EFI_GUID guid{};
    std::string why;
    const bool named = ParseFileName(f, &name, &guid, &why);
    // A refused file that names a variable is remembered: the variable is then never saved over it.
    auto refuse = [&](const std::string &reason) {
      problems.push_back({f, reason});
      if (!named) return;
      Origin o;
      o.file = f;
      o.refused = true;
      o.reason = reason;
      // emplace keeps an entry that is already there, so a refused file does not displace the
      // record of one loaded earlier for the same variable.
      origins_.emplace(Key{name, guid}, std::move(o));
    };
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is refused rather than followed.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      refuse("not a regular file");
      continue;
    }
    if (!named) {
      problems.push_back({f, why});
      continue;
    }
    // A coarse bound before reading, so that a huge file is not pulled into memory. The exact
    // limit is applied below, once the attributes are known.
    if (static_cast<uint64_t>(st.st_size) > cfg_.maxVariableSize + 4 + 0x100000) {
      refuse("file too large for a variable");
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      refuse("cannot be read");
      continue;
    }
    if (bytes.size() < 4) {
      refuse("shorter than the four attribute bytes");
      continue;
    }
    // Little-endian: 07 00 00 00 is 7. The top byte is cast first because shifting it as an int
    // could reach the sign bit.
    uint32_t attrs = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    if (!(attrs & kNV)) {
      refuse("attributes " + Hex(attrs) + " lack the non-volatile bit");
      continue;
    }
    if ((attrs & ~kKnown) || (attrs & kAppend) || ((attrs & kRT) && !(attrs & kBS)) || !(attrs & (kBS | kRT))) {
      refuse("attributes " + Hex(attrs) + " are not valid for a stored variable");
      continue;
    }
    // Set treats an empty write as a deletion, so a file without data does not stand for a
    // variable.
    if (bytes.size() == 4) {
      refuse("no data after the attributes");
      continue;
    }
    uint64_t total = (name.size() + 1) * 2 + (bytes.size() - 4);
    if (total > ((attrs & kHW) ? cfg_.maxHwErrVariableSize : cfg_.maxVariableSize)) {
      refuse("larger than the maximum variable size");
      continue;
    }
    // Two files of one directory naming one variable (the GUID in another case) are a fault of
    // the directory: the first is loaded, the second left alone. A variable the machine was given
    // before (its first-boot state) yields to the stored one, which is what the machine wrote since.
    Key key{name, guid};
    if (loaded.count(key) != 0) {
      problems.push_back({f, "a second file for the same variable"});
      continue;
    }
    loaded.emplace(key, true);
    Remove(name, guid);
    Variable v;
    v.name = name;
    v.guid = guid;
    v.attributes = attrs;
    v.data.assign(bytes.begin() + 4, bytes.end());
    // Remembers what the file held. Save compares against it and leaves the file alone when
    // nothing changed.
    Origin o;
    o.file = f;
    o.attributes = attrs;
    o.data = v.data;
    Insert(std::move(v));
    origins_[key] = std::move(o);
  }
  // Variables an earlier boot deleted: a first-boot variable without a file of its own stays gone.
  deleted_.clear();
  std::ifstream list(dir + "/" + kDeletedList);
  for (std::string line; std::getline(list, line);) {
    Key key;
    std::string why;
    // A malformed line is skipped. A file in the directory, even a refused one, takes precedence
    // over the list.
    if (!ParseFileName(line, &key.name, &key.guid, &why) || origins_.count(key) != 0) continue;
    Remove(key.name, key.guid);
    // Kept even when there was nothing to remove, so that Save carries the deletion on to the next
    // boot.
    deleted_.push_back(std::move(key));
  }
  // Taken last, so it holds the non-volatile variables this run starts with, including those
  // without a file. Save finds this run's deletions by looking for what is missing from it.
  loadedNv_.clear();
  for (const Variable &v : vars_)
    if (v.attributes & kNV) loadedNv_.push_back(Key{v.name, v.guid});
  for (const auto &p : problems)
    m_.GetTrace().Add(TraceKind::kDiagnostic, "VariableFileRefused", Args({p.file, p.reason}));
  return problems;
}

namespace {
// What is at a path, for a message ("a directory", "a symbolic link", ...).
std::string KindAt(const std::string &path) {
  struct stat st;
  // Looks at a link itself, not its target. An empty result means nothing could be found at the
  // path.
  if (lstat(path.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISREG(st.st_mode)) return "a file";
  return "a special file";
}

// Writes attributes and data to a fresh temporary file beside `target` and renames it over the
// target, so the file is either the old one or the new one. The temporary is created exclusively
// and never followed through a link.
bool WriteAtomically(const std::string &dir, const std::string &file, const std::vector<uint8_t> &bytes,
                     std::string *error) {
  // In the same directory, so that the rename stays within one file system.
  const std::string tmp = dir + "/.emu-tmp-" + file;
  // Clears a leftover of an interrupted run, which would make the exclusive create fail.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // write may take fewer bytes than asked for, so the loop goes on from where it stopped.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The file is closed here only if it was written in full, and a failing close counts as a failed
  // write. The branch below closes it in the other case, so the descriptor is closed once either
  // way.
  const bool written = done == bytes.size() && close(fd) == 0;
  if (!written) {
    if (done != bytes.size()) close(fd);
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), (dir + "/" + file).c_str()) != 0) {
    *error = "cannot rename " + tmp + " to " + file + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A variable's file: its attributes (four little-endian bytes), then its data.
std::vector<uint8_t> FileBytes(const Variable &v) {
  // Load reads the same layout back.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(v.attributes), static_cast<uint8_t>(v.attributes >> 8),
                                static_cast<uint8_t>(v.attributes >> 16), static_cast<uint8_t>(v.attributes >> 24)};
  bytes.insert(bytes.end(), v.data.begin(), v.data.end());
  return bytes;
}
}  // namespace

// A variable that cannot be saved adds a message and the rest are still written. The result is
// true only if there was no message.
bool VariableStore::Save(const std::string &dir, std::string *error) const {
  // The result is ignored: the directory usually exists, and if it cannot be made the writes below
  // report it.
  mkdir(dir.c_str(), 0700);
  std::vector<std::string> errs;
  for (const auto &v : vars_) {
    if (!(v.attributes & kNV)) continue;
    const std::string label = Utf16ToUtf8(v.name) + "-" + GuidText(&v.guid);
    std::string f;
    auto o = origins_.find(Key{v.name, v.guid});
    if (o != origins_.end() && o->second.refused) {
      errs.push_back("variable " + label + " not saved: its file " + o->second.file + " was refused at the start (" +
                     o->second.reason + ") and is left as it is");
      continue;
    }
    if (o != origins_.end()) {
      // Unchanged since it was read: its file stays as it is.
      if (o->second.attributes == v.attributes && o->second.data == v.data) continue;
      // Writes back to the file it came from. Its name may spell the GUID in another case, and a
      // new name would leave two files for one variable.
      f = o->second.file;
    } else {
      bool ok = true;
      // A slash would split the path, and ParseFileName refuses NUL and surrogates, so such a name
      // could not be loaded again.
      for (char16_t c : v.name) ok &= c != u'/' && c != 0 && !(c >= 0xD800 && c < 0xE000);
      if (!ok) {
        errs.push_back("variable " + label + " not saved: its name cannot be a file name");
        continue;
      }
      f = FileName(v.name, v.guid);
      // The variable has no file of its own, so whatever is at this path belongs to something Load
      // did not take in and must not be overwritten.
      const std::string kind = KindAt(dir + "/" + f);
      if (!kind.empty()) {
        errs.push_back("variable " + label + " not saved: " + kind + " that was not loaded is in the way (" + f + ")");
        continue;
      }
    }
    std::string why;
    if (!WriteAtomically(dir, f, FileBytes(v), &why)) errs.push_back("variable " + label + " not saved: " + why);
  }
  // The deleted list: what earlier boots deleted and is still gone, and what this boot deleted.
  std::string list;
  // A variable that now exists only as a volatile one counts as gone, since it is not saved.
  auto gone = [&](const Key &k) {
    const Variable *v = Find(k.name, k.guid);
    return v == nullptr || !(v->attributes & kNV);
  };
  // Load removes the listed variables before it takes the snapshot, so a key is in one of these
  // two lists, not both.
  for (const std::vector<Key> *keys : {&deleted_, &loadedNv_})
    for (const Key &k : *keys)
      if (gone(k)) list += FileName(k.name, k.guid) + "\n";
  std::string why;
  if (list.empty())
    unlink((dir + "/" + kDeletedList).c_str());
  else if (!WriteAtomically(dir, kDeletedList, std::vector<uint8_t>(list.begin(), list.end()), &why))
    errs.push_back("the list of deleted variables not saved: " + why);
  // Files of variables loaded at the start that are gone since (or no longer non-volatile).
  for (const auto &[key, origin] : origins_) {
    // Refused files are never deleted, just as they are never overwritten.
    if (origin.refused) continue;
    const Variable *v = Find(key.name, key.guid);
    if (v == nullptr || !(v->attributes & kNV)) unlink((dir + "/" + origin.file).c_str());
  }
  std::string joined;
  for (const std::string &e : errs) joined += (joined.empty() ? "" : "; ") + e;
  // error may be null; otherwise it is set on success too, to an empty string.
  if (error) *error = joined;
  return errs.empty();
}

}  // namespace emu

#include "emulator/core/variables.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "emulator/core/guid_text.h"
#include "emulator/core/services_internal.h"

namespace emu {

namespace {
UEFI_GUID(gHardwareErrorVariableGuid, 0x414e6bdd, 0xe47b, 0x47cc, 0xb2, 0x44, 0xbb, 0x61, 0x02, 0x0c, 0xf5, 0x16);

constexpr uint32_t kNV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t kBS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kRT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kHW = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr uint32_t kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr uint32_t kKnown = kNV | kBS | kRT | kHW | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | kAppend |
                            EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;

size_t StrLen16(const CHAR16 *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

std::string AttrText(uint32_t a) { return Hex(a); }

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

Variable *VariableStore::FindMutable(const std::u16string &name, const EFI_GUID &guid) {
  for (auto &v : vars_)
    if (v.name == name && GuidEqual(v.guid, guid)) return &v;
  return nullptr;
}

const Variable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) const {
  for (const auto &v : vars_)
    if (v.name == name && GuidEqual(v.guid, guid)) return &v;
  return nullptr;
}

uint64_t VariableStore::Used(bool nv, bool hwErr) const {
  uint64_t n = 0;
  for (const auto &v : vars_) {
    if (((v.attributes & kNV) != 0) != nv) continue;
    if (((v.attributes & kHW) != 0) != hwErr) continue;
    n += cfg_.perVariableOverhead + (v.name.size() + 1) * 2 + v.data.size();
  }
  return n;
}

void VariableStore::RecordChange(const char *what, const Variable &v, size_t oldSize) {
  m_.GetTrace().Add(TraceKind::kVariable, what, Args({QuoteName(v.name.c_str()), GuidName(&v.guid), AttrText(v.attributes)}),
                    std::to_string(oldSize) + " -> " + std::to_string(v.data.size()) + " bytes " + DataText(v.data));
}

void VariableStore::Put(const Variable &v) {
  if (Variable *old = FindMutable(v.name, v.guid)) {
    size_t oldSize = old->data.size();
    if (old->attributes == v.attributes) {
      old->data = v.data;
      RecordChange("machine-set", *old, oldSize);
      return;
    }
    Remove(v.name, v.guid);
  }
  auto pos = vars_.end();
  if (v.attributes & kNV)
    pos = std::find_if(vars_.begin(), vars_.end(), [](const Variable &x) { return !(x.attributes & kNV); });
  auto it = vars_.insert(pos, v);
  RecordChange("machine-set", *it, 0);
}

bool VariableStore::Remove(const std::u16string &name, const EFI_GUID &guid) {
  for (auto it = vars_.begin(); it != vars_.end(); ++it)
    if (it->name == name && GuidEqual(it->guid, guid)) {
      Variable gone = *it;
      vars_.erase(it);
      gone.data.clear();
      RecordChange("machine-delete", gone, 0);
      return true;
    }
  return false;
}

EFI_STATUS VariableStore::Get(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                              void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (name[0] == 0) return EFI_NOT_FOUND;
  const Variable *v = Find(std::u16string(name, StrLen16(name)), *guid);
  if (v == nullptr || (atRuntime_ && !(v->attributes & kRT))) return EFI_NOT_FOUND;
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

EFI_STATUS VariableStore::GetNextName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t maxChars = *nameSize / sizeof(CHAR16);
  size_t len = 0;
  while (len < maxChars && name[len] != 0) len++;
  if (len == maxChars) return EFI_INVALID_PARAMETER;  // no terminator within the buffer
  auto visible = [&](const Variable &v) { return !atRuntime_ || (v.attributes & kRT); };
  size_t next = 0;
  if (len > 0) {
    std::u16string cur(name, len);
    size_t i = 0;
    for (; i < vars_.size(); i++)
      if (vars_[i].name == cur && GuidEqual(vars_[i].guid, *guid) && visible(vars_[i])) break;
    if (i == vars_.size()) return EFI_INVALID_PARAMETER;
    next = i + 1;
  }
  while (next < vars_.size() && !visible(vars_[next])) next++;
  if (next >= vars_.size()) return EFI_NOT_FOUND;
  const Variable &v = vars_[next];
  UINTN need = (v.name.size() + 1) * sizeof(CHAR16);
  if (*nameSize < need) {
    *nameSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), need);
  *guid = v.guid;
  *nameSize = need;
  return EFI_SUCCESS;
}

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
  if (attributes & kHW) {
    if ((attributes & (kNV | kBS | kRT)) != (kNV | kBS | kRT) || !GuidEqual(*guid, gHardwareErrorVariableGuid) ||
        key.rfind(u"HwErrRec", 0) != 0)
      return EFI_INVALID_PARAMETER;
  }
  if (atRuntime_ && (attributes & (kBS | kRT)) && (!(attributes & kRT) || !(attributes & kNV)))
    return EFI_INVALID_PARAMETER;

  Variable *old = FindMutable(key, *guid);
  if (old && atRuntime_ && !(old->attributes & kRT)) old = nullptr;
  const uint32_t access = attributes & (kBS | kRT);
  const bool append = attributes & kAppend;
  const bool remove = access == 0 || (dataSize == 0 && !append);
  if (remove) {
    if (access == 0 && append) return EFI_INVALID_PARAMETER;
    if (old == nullptr) return EFI_NOT_FOUND;
    if (attributes != 0 && (attributes & ~kAppend) != old->attributes) return EFI_INVALID_PARAMETER;
    Variable gone = *old;
    size_t oldSize = gone.data.size();
    vars_.erase(vars_.begin() + (old - vars_.data()));
    gone.data.clear();
    RecordChange("delete", gone, oldSize);
    return EFI_SUCCESS;
  }
  if (old && (attributes & ~kAppend) != old->attributes) return EFI_INVALID_PARAMETER;
  if (append && dataSize == 0) return EFI_SUCCESS;

  const uint32_t stored = attributes & ~kAppend;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  size_t newSize = (append && old ? old->data.size() : 0) + dataSize;
  uint64_t nameBytes = (key.size() + 1) * sizeof(CHAR16);
  uint64_t limit = (stored & kHW) ? cfg_.maxHwErrVariableSize : cfg_.maxVariableSize;
  if (nameBytes + newSize > limit) return EFI_INVALID_PARAMETER;
  bool nv = stored & kNV;
  uint64_t cap = (stored & kHW) ? cfg_.hwErrStorageSize : nv ? cfg_.nvStorageSize : cfg_.volatileStorageSize;
  uint64_t used = Used(nv, stored & kHW);
  uint64_t mine = old ? cfg_.perVariableOverhead + nameBytes + old->data.size() : 0;
  if (used - mine + cfg_.perVariableOverhead + nameBytes + newSize > cap) return EFI_OUT_OF_RESOURCES;

  if (old) {
    size_t oldSize = old->data.size();
    if (append) {
      old->data.insert(old->data.end(), bytes, bytes + dataSize);
      RecordChange("append", *old, oldSize);
    } else if (old->data.size() == dataSize && (dataSize == 0 || std::memcmp(old->data.data(), bytes, dataSize) == 0)) {
      // The same contents again: nothing changes.
    } else {
      old->data.assign(bytes, bytes + dataSize);
      RecordChange("set", *old, oldSize);
    }
    return EFI_SUCCESS;
  }
  Variable v;
  v.name = key;
  v.guid = *guid;
  v.attributes = stored;
  v.data.assign(bytes, bytes + dataSize);
  auto pos = vars_.end();
  if (nv) pos = std::find_if(vars_.begin(), vars_.end(), [](const Variable &x) { return !(x.attributes & kNV); });
  auto it = vars_.insert(pos, std::move(v));
  RecordChange(append ? "append" : "set", *it, 0);
  return EFI_SUCCESS;
}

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
  uint64_t used = Used(nv, hw);
  *maxStorage = cap;
  *remaining = used > cap ? 0 : cap - used;
  *maxSize = (hw ? cfg_.maxHwErrVariableSize : cfg_.maxVariableSize);
  return EFI_SUCCESS;
}

// ---- Persistence -------------------------------------------------------------------------

std::string VariableStore::FileName(const std::u16string &name, const EFI_GUID &guid) {
  return Utf16ToUtf8(name) + "-" + GuidText(&guid);
}

bool VariableStore::ParseFileName(const std::string &file, std::u16string *name, EFI_GUID *guid, std::string *why) {
  const size_t kGuidLen = 36;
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
  if (wide.empty()) {
    *why = "the variable name is empty or not UTF-8";
    return false;
  }
  for (char16_t c : wide)
    if (c == 0 || c >= 0xD800) {
      if (c == 0 || c < 0xE000) {
        *why = "the variable name has characters UCS-2 cannot hold";
        return false;
      }
    }
  *guid = parsed;
  *name = wide;
  return true;
}

std::vector<VariableLoadProblem> VariableStore::Load(const std::string &dir) {
  std::vector<VariableLoadProblem> problems;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return problems;
  std::vector<std::string> files;
  while (dirent *e = readdir(d)) {
    std::string f = e->d_name;
    if (f == "." || f == "..") continue;
    files.push_back(f);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::u16string, EFI_GUID>> loaded;
  for (const std::string &f : files) {
    std::string path = dir + "/" + f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      problems.push_back({f, "not a regular file"});
      continue;
    }
    std::u16string name;
    EFI_GUID guid;
    std::string why;
    if (!ParseFileName(f, &name, &guid, &why)) {
      problems.push_back({f, why});
      continue;
    }
    if (static_cast<uint64_t>(st.st_size) > cfg_.maxVariableSize + 4 + 0x100000) {
      problems.push_back({f, "file too large for a variable"});
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      problems.push_back({f, "cannot be read"});
      continue;
    }
    if (bytes.size() < 4) {
      problems.push_back({f, "shorter than the four attribute bytes"});
      continue;
    }
    uint32_t attrs = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    if (!(attrs & kNV)) {
      problems.push_back({f, "attributes " + Hex(attrs) + " lack the non-volatile bit"});
      continue;
    }
    if ((attrs & ~kKnown) || (attrs & kAppend) || ((attrs & kRT) && !(attrs & kBS)) || !(attrs & (kBS | kRT))) {
      problems.push_back({f, "attributes " + Hex(attrs) + " are not valid for a stored variable"});
      continue;
    }
    if (bytes.size() == 4) {
      problems.push_back({f, "no data after the attributes"});
      continue;
    }
    uint64_t total = (name.size() + 1) * 2 + (bytes.size() - 4);
    if (total > ((attrs & kHW) ? cfg_.maxHwErrVariableSize : cfg_.maxVariableSize)) {
      problems.push_back({f, "larger than the maximum variable size"});
      continue;
    }
    // Two files of one directory naming one variable (the GUID in another case) are a fault of
    // the directory; a variable the machine was given before (its first-boot state) yields to the
    // stored one, which is what the machine wrote since.
    const auto same = [&](const std::pair<std::u16string, EFI_GUID> &l) {
      return l.first == name && GuidEqual(l.second, guid);
    };
    if (std::find_if(loaded.begin(), loaded.end(), same) != loaded.end()) {
      problems.push_back({f, "a second file for the same variable"});
      continue;
    }
    loaded.emplace_back(name, guid);
    Remove(name, guid);
    Variable v;
    v.name = name;
    v.guid = guid;
    v.attributes = attrs;
    v.data.assign(bytes.begin() + 4, bytes.end());
    auto pos = std::find_if(vars_.begin(), vars_.end(), [](const Variable &x) { return !(x.attributes & kNV); });
    vars_.insert(pos, std::move(v));
    loadedFiles_.push_back(f);
  }
  for (const auto &p : problems)
    m_.GetTrace().Add(TraceKind::kDiagnostic, "VariableFileRefused", Args({p.file, p.reason}));
  return problems;
}

bool VariableStore::Save(const std::string &dir, std::string *error) const {
  mkdir(dir.c_str(), 0700);
  std::vector<std::string> written;
  std::string errs;
  for (const auto &v : vars_) {
    if (!(v.attributes & kNV)) continue;
    bool ok = true;
    for (char16_t c : v.name) ok &= c != u'/' && c != 0 && !(c >= 0xD800 && c < 0xE000);
    if (!ok) {
      errs += "cannot name a file for variable " + Utf16ToUtf8(v.name) + "; ";
      continue;
    }
    std::string f = FileName(v.name, v.guid);
    std::string tmp = dir + "/.emu-tmp-" + f;
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      uint8_t a[4] = {static_cast<uint8_t>(v.attributes), static_cast<uint8_t>(v.attributes >> 8),
                      static_cast<uint8_t>(v.attributes >> 16), static_cast<uint8_t>(v.attributes >> 24)};
      out.write(reinterpret_cast<const char *>(a), 4);
      out.write(reinterpret_cast<const char *>(v.data.data()), static_cast<std::streamsize>(v.data.size()));
      out.close();
      if (!out) {
        errs += "cannot write " + tmp + "; ";
        unlink(tmp.c_str());
        continue;
      }
    }
    if (rename(tmp.c_str(), (dir + "/" + f).c_str()) != 0) {
      errs += "cannot rename " + tmp + "; ";
      unlink(tmp.c_str());
      continue;
    }
    written.push_back(f);
  }
  // Files of variables loaded at the start and deleted since.
  for (const auto &f : loadedFiles_)
    if (std::find(written.begin(), written.end(), f) == written.end()) {
      std::u16string n;
      EFI_GUID g;
      std::string why;
      if (!ParseFileName(f, &n, &g, &why)) continue;
      const Variable *v = Find(n, g);
      if (v == nullptr || !(v->attributes & kNV) || FileName(v->name, v->guid) != f) unlink((dir + "/" + f).c_str());
    }
  if (error) *error = errs;
  return errs.empty();
}

}  // namespace emu

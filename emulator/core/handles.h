// The handle database: handles in creation order, protocol interfaces in installation order,
// the open-information records of OpenProtocol, and protocol notify registrations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

struct OpenRecord {
  EFI_HANDLE agent = nullptr;
  EFI_HANDLE controller = nullptr;
  uint32_t attributes = 0;
  uint32_t openCount = 0;
};

struct ProtocolEntry {
  EFI_GUID guid{};
  void *iface = nullptr;
  uint64_t serial = 0;  // installation order across the database
  std::vector<OpenRecord> opens;
};

struct HandleRec {
  static constexpr uint64_t kMagic = 0x454c444e41484d45ull;  // "EMHANDLE"
  uint64_t magic = kMagic;
  size_t index = 0;  // creation order, from 1
  bool live = true;
  std::vector<std::unique_ptr<ProtocolEntry>> protocols;
  std::string pathKey;  // the device path bytes it is indexed under (see HandleDb::WithPath)
  bool pathIndexed = false;
  ProtocolEntry *Find(const EFI_GUID &g) {
    for (auto &p : protocols)
      if (GuidEqual(p->guid, g)) return p.get();
    return nullptr;
  }
};

struct NotifyRegistration {
  static constexpr uint64_t kMagic = 0x474552594649544eull;  // "NTIFYREG"
  uint64_t magic = kMagic;
  size_t index = 0;
  EFI_GUID guid{};
  EFI_EVENT event = nullptr;
  bool live = true;
  // Interfaces installed (or reinstalled) since the registration, not yet handed out.
  std::deque<std::pair<HandleRec *, uint64_t>> pending;  // handle and ProtocolEntry serial
};

class HandleDb {
 public:
  HandleRec *Create();
  // A live handle, or nullptr for anything else (NULL, freed, not a handle at all).
  HandleRec *Lookup(EFI_HANDLE h) const;
  void Destroy(HandleRec *h);  // when its last protocol goes; the record stays for stale checks
  const std::vector<std::unique_ptr<HandleRec>> &All() const { return handles_; }
  size_t IndexOf(const void *p) const;  // creation index of a handle, 0 when not one

  NotifyRegistration *AddRegistration(const EFI_GUID &g, EFI_EVENT event);
  NotifyRegistration *LookupRegistration(const void *key) const;
  void RemoveRegistrationsOf(EFI_EVENT event);  // a registration ends only when its event is closed
  std::vector<NotifyRegistration *> RegistrationsFor(const EFI_GUID &g) const;
  size_t RegistrationIndex(const void *p) const;

  // Handles whose device path protocol holds exactly these bytes (one instance, without its end
  // node), in creation order. Kept as device path interfaces are installed, reinstalled and
  // uninstalled: an installed device path is not changed in place.
  void PathInstalled(HandleRec *h, const void *path);
  void PathRemoved(HandleRec *h);
  const std::vector<HandleRec *> *WithPath(const std::string &bytes) const;

  uint64_t NextSerial() { return ++serial_; }
  // The entry on a live handle with that serial (nullptr when it has been removed).
  ProtocolEntry *EntryBySerial(HandleRec *h, uint64_t serial) const;

 private:
  std::vector<std::unique_ptr<HandleRec>> handles_;
  std::unordered_map<const void *, HandleRec *> byAddress_;
  std::unordered_map<std::string, std::vector<HandleRec *>> byPath_;
  std::vector<std::unique_ptr<NotifyRegistration>> registrations_;
  std::unordered_map<const void *, NotifyRegistration *> regByAddress_;
  uint64_t serial_ = 0;
};

}  // namespace emu

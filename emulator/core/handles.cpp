/*
 * Keeps the records of handles, the protocols on them and the notify registrations, and builds the
 * UEFI protocol services on top. A service function traces the call, checks arguments and passes
 * the work to a core operation, which reads and changes the records through HandleDb. Handles and
 * registrations are recognised by address and marked dead instead of being freed, so a stale value
 * can still be looked up. Calls into drivers can change the database, so code that makes them
 * keeps a protocol's serial and finds the entry again afterwards. Installing queues the new
 * interface on matching registrations before signalling their events.
 */
#include "emulator/core/handles.h"

#include <cstring>

#include "emulator/core/device_path.h"
#include "emulator/core/services_internal.h"
#include "uefi/protocol/driver_binding.h"

namespace emu {

// ---- The database ------------------------------------------------------------------------

HandleRec *HandleDb::Create() {
  auto h = std::make_unique<HandleRec>();
  // Numbering starts at 1, which leaves 0 free for IndexOf to mean "not a handle".
  h->index = handles_.size() + 1;
  // The record lives on the heap, so the address used as key, which is also the EFI_HANDLE value,
  // stays the same when handles_ grows.
  byAddress_[h.get()] = h.get();
  handles_.push_back(std::move(h));
  return handles_.back().get();
}

HandleRec *HandleDb::Lookup(EFI_HANDLE p) const {
  // Only pointers to records this database made are read through.
  auto it = byAddress_.find(p);
  if (it == byAddress_.end()) return nullptr;
  // A destroyed handle is still in the map, so the live flag decides whether callers may use it.
  return it->second->live ? it->second : nullptr;
}

// Unlike Lookup, this ignores the live flag: a destroyed handle keeps its number. 0 means the
// pointer was never a handle here.
size_t HandleDb::IndexOf(const void *p) const {
  auto it = byAddress_.find(p);
  return it == byAddress_.end() ? 0 : it->second->index;
}

// Ends a handle without freeing its record. A caller still holding the old value gets null from
// Lookup instead of reading freed memory, and BsUninstallMultipleProtocolInterfaces can bring the
// same record back to life.
void HandleDb::Destroy(HandleRec *h) {
  PathRemoved(h);
  h->live = false;
  h->protocols.clear();
}

void HandleDb::PathInstalled(HandleRec *h, const void *path) {
  // A handle has one path key at a time, so the old one must leave the index before pathKey is
  // overwritten; afterwards its list could no longer be found.
  PathRemoved(h);
  const size_t size = DpInstanceSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path));
  if (path == nullptr || size == SIZE_MAX) return;  // never found by a path
  // The key is a copy of the path bytes. PathRemoved can thus find the right list even if the
  // memory behind the path has changed since.
  h->pathKey.assign(static_cast<const char *>(path), size);
  h->pathIndexed = true;
  std::vector<HandleRec *> &list = byPath_[h->pathKey];
  // Each list is kept in handle creation order, so LocateDevicePath prefers the oldest handle
  // among equals. With handles 2 and 7 in the list, handle 5 goes in before 7.
  auto at = list.begin();
  while (at != list.end() && (*at)->index < h->index) ++at;
  list.insert(at, h);
}

void HandleDb::PathRemoved(HandleRec *h) {
  // Makes removal harmless for a handle that was never indexed or has already been removed, as
  // when UninstallProtocol removes the path and then destroys the handle.
  if (!h->pathIndexed) return;
  auto it = byPath_.find(h->pathKey);
  if (it != byPath_.end()) {
    std::erase(it->second, h);
    // Empty lists are dropped, so a path that no handle has any more gives null from WithPath.
    if (it->second.empty()) byPath_.erase(it);
  }
  h->pathIndexed = false;
  h->pathKey.clear();
}

// Matches the whole byte string exactly; prefixes are the caller's business. The result points
// into the index, so it must not be kept across PathInstalled or PathRemoved.
const std::vector<HandleRec *> *HandleDb::WithPath(const std::string &bytes) const {
  auto it = byPath_.find(bytes);
  return it == byPath_.end() ? nullptr : &it->second;
}

NotifyRegistration *HandleDb::AddRegistration(const EFI_GUID &g, EFI_EVENT event) {
  auto r = std::make_unique<NotifyRegistration>();
  r->index = registrations_.size() + 1;
  r->guid = g;
  r->event = event;
  // The record's address is what firmware receives as its registration key, and this map lets
  // LookupRegistration check a key without reading through it.
  regByAddress_[r.get()] = r.get();
  registrations_.push_back(std::move(r));
  return registrations_.back().get();
}

NotifyRegistration *HandleDb::LookupRegistration(const void *key) const {
  auto it = regByAddress_.find(key);
  if (it == regByAddress_.end()) return nullptr;
  return it->second->live ? it->second : nullptr;
}

// One event may serve several registrations, so the loop does not stop at the first. The records
// stay as dead ones, and their keys are refused from then on.
void HandleDb::RemoveRegistrationsOf(EFI_EVENT event) {
  for (auto &r : registrations_)
    if (r->live && r->event == event) {
      r->live = false;
      r->pending.clear();
    }
}

// Gives the matches in registration order as a separate list, so the caller's loop does not depend
// on registrations_ while it signals events.
std::vector<NotifyRegistration *> HandleDb::RegistrationsFor(const EFI_GUID &g) const {
  std::vector<NotifyRegistration *> out;
  for (const auto &r : registrations_)
    if (r->live && GuidEqual(r->guid, g)) out.push_back(r.get());
  return out;
}

size_t HandleDb::RegistrationIndex(const void *p) const {
  auto it = regByAddress_.find(p);
  return it == regByAddress_.end() ? 0 : it->second->index;
}

// Finds one particular installation of a protocol. Callers use it after driver code may have run,
// when an entry pointer could dangle; null means the handle died, or the interface was removed or
// reinstalled under a new serial.
ProtocolEntry *HandleDb::EntryBySerial(HandleRec *h, uint64_t serial) const {
  if (h == nullptr || !h->live) return nullptr;
  for (auto &p : h->protocols)
    if (p->serial == serial) return p.get();
  return nullptr;
}

// ---- Core operations ---------------------------------------------------------------------

namespace core {

namespace {
// Queues the notify registrations of a protocol and signals their events.
void NotifyInstalled(Machine &m, HandleRec *h, ProtocolEntry *e) {
  for (NotifyRegistration *r : m.Handles().RegistrationsFor(e->guid)) {
    // The pair is queued before the signal, so a notify function finds it waiting. The serial lets
    // later readers notice that the interface has gone in the meantime.
    r->pending.emplace_back(h, e->serial);
    // Callers hold the lock at TPL_NOTIFY, so notify functions of that level or lower wait until
    // the lock is released.
    m.Ev().Signal(r->event);
  }
}

// Disconnects every driver that has the interface open BY_DRIVER, then drops the GET_PROTOCOL,
// BY_HANDLE_PROTOCOL and TEST_PROTOCOL records. False when records remain (the interface is in
// use) or a driver refused to stop; the caller then reconnects and answers EFI_ACCESS_DENIED.
bool ReleaseInterface(Machine &m, HandleRec *h, uint64_t serial) {
  bool stopFailed = false;
  for (;;) {
    // Looked up anew on each round, because DisconnectController can change or remove the entry.
    ProtocolEntry *e = m.Handles().EntryBySerial(h, serial);
    if (e == nullptr) return false;
    EFI_HANDLE agent = nullptr;
    // Takes one agent per round, since disconnecting it may alter the list being read. The bit
    // test also catches BY_DRIVER|EXCLUSIVE records.
    for (const auto &o : e->opens)
      if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        agent = o.agent;
        break;
      }
    if (agent == nullptr) break;
    if (EFI_ERROR(DisconnectController(m, h, agent, nullptr))) {
      stopFailed = true;
      break;
    }
    // A driver whose Stop succeeded but kept the interface open would loop here forever.
    e = m.Handles().EntryBySerial(h, serial);
    if (e == nullptr) return false;
    bool still = false;
    for (const auto &o : e->opens) still |= (o.agent == agent && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER));
    if (still) {
      stopFailed = true;
      break;
    }
  }
  ProtocolEntry *e = m.Handles().EntryBySerial(h, serial);
  if (e == nullptr) return false;
  // Only BY_CHILD_CONTROLLER and plain EXCLUSIVE records can survive this filter, and either keeps
  // the interface in use. With one GET_PROTOCOL and one EXCLUSIVE record, one remains and the
  // result is false. After a failed stop the list is left alone.
  if (!stopFailed) {
    std::vector<OpenRecord> keep;
    for (const auto &o : e->opens)
      if (!(o.attributes & (EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
        keep.push_back(o);
    e->opens = std::move(keep);
  }
  return !stopFailed && e->opens.empty();
}
}  // namespace

// A null *handle asks for a new handle; otherwise the interface joins the given one. `handle`
// itself is read unchecked, so callers must rule out a null pointer first.
EFI_STATUS InstallProtocol(Machine &m, EFI_HANDLE *handle, const EFI_GUID &guid, void *iface) {
  HandleRec *h = nullptr;
  if (*handle != nullptr) {
    h = m.Handles().Lookup(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    // A handle carries at most one interface per GUID, which is why Find can return a single
    // entry.
    if (h->Find(guid)) return EFI_INVALID_PARAMETER;
  }
  // Held until return, so the entry, the path index and the caller's *handle are all in place
  // before waiting notify functions run.
  Events::Lock lock(m.Ev(), TPL_NOTIFY);
  if (h == nullptr) h = m.Handles().Create();
  auto e = std::make_unique<ProtocolEntry>();
  e->guid = guid;
  e->iface = iface;
  e->serial = m.Handles().NextSerial();
  // The pointer is taken before the move and stays good, because the vector moves only the owning
  // pointers and not the entries.
  ProtocolEntry *ep = e.get();
  h->protocols.push_back(std::move(e));
  // The path index has to follow each change of a device path interface, or LocateDevicePath would
  // miss this handle.
  if (GuidEqual(guid, gEfiDevicePathProtocolGuid)) m.Handles().PathInstalled(h, iface);
  *handle = h;
  NotifyInstalled(m, h, ep);
  return EFI_SUCCESS;
}

namespace {

// The first part of uninstalling or reinstalling `iface`: the handle and entry must be there, and
// the drivers holding the interface must let it go (when one does not, the controller is
// connected again and the answer is EFI_ACCESS_DENIED).
EFI_STATUS ReleaseForChange(Machine &m, EFI_HANDLE handle, const EFI_GUID &guid, void *iface, HandleRec **h,
                            uint64_t *serial) {
  *h = m.Handles().Lookup(handle);
  if (*h == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = (*h)->Find(guid);
  // GUID and interface pointer must both match, so a caller with an outdated pointer cannot remove
  // or replace the interface that is there now.
  if (e == nullptr || e->iface != iface) return EFI_NOT_FOUND;
  *serial = e->serial;
  if (!ReleaseInterface(m, *h, *serial)) {
    // Drivers may already have been stopped before one refused, so the controller is connected
    // again. The handle is looked up once more because the disconnecting may have ended it.
    if (m.Handles().Lookup(handle)) ConnectController(m, handle, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS UninstallProtocol(Machine &m, EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
  HandleRec *h = nullptr;
  uint64_t serial = 0;
  if (EFI_STATUS s = ReleaseForChange(m, handle, guid, iface, &h, &serial); EFI_ERROR(s)) return s;
  // Taken only after the drivers have let go, so this function's own lock does not raise the TPL
  // under which their stop code runs.
  Events::Lock lock(m.Ev(), TPL_NOTIFY);
  auto &ps = h->protocols;
  // The position is searched by serial, since indexes from before the release may have shifted.
  for (size_t i = 0; i < ps.size(); i++)
    if (ps[i]->serial == serial) {
      // Must come before the erase, which frees the entry whose GUID is read here.
      if (GuidEqual(ps[i]->guid, gEfiDevicePathProtocolGuid)) m.Handles().PathRemoved(h);
      ps.erase(ps.begin() + static_cast<long>(i));
      break;
    }
  // A handle exists only as long as it carries a protocol; removing the last one ends it.
  if (ps.empty()) m.Handles().Destroy(h);
  return EFI_SUCCESS;
}

// Swaps the interface inside the existing entry instead of uninstalling and installing, so the
// handle never becomes empty and does not die in between.
EFI_STATUS ReinstallProtocol(Machine &m, EFI_HANDLE handle, const EFI_GUID &guid, void *oldIface, void *newIface) {
  HandleRec *h = nullptr;
  uint64_t serial = 0;
  if (EFI_STATUS s = ReleaseForChange(m, handle, guid, oldIface, &h, &serial); EFI_ERROR(s)) return s;
  ProtocolEntry *e = nullptr;
  {
    // This scope ends before ConnectController is called: notify functions held back by the lock
    // get their turn first, and the drivers then connect at the caller's TPL.
    Events::Lock lock(m.Ev(), TPL_NOTIFY);
    e = m.Handles().EntryBySerial(h, serial);
    if (e == nullptr) return EFI_NOT_FOUND;
    e->iface = newIface;
    if (GuidEqual(guid, gEfiDevicePathProtocolGuid)) m.Handles().PathInstalled(h, newIface);
    // Must precede NotifyInstalled, which queues the serial. Pairs queued under the old serial no
    // longer match and are skipped. If the entry had serial 3 and now gets 12, a search for the
    // lowest serial prefers one with 8.
    e->serial = m.Handles().NextSerial();  // now the most recently installed interface
    NotifyInstalled(m, h, e);
  }
  // The release disconnected the drivers that held the old interface; this gives them the chance
  // to start on the new one.
  ConnectController(m, handle, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

// A quick read for internal use that leaves no open record, so it does not hold the interface in
// place. Null can mean a dead handle, a missing protocol or an interface installed as null.
void *GetInterface(Machine &m, EFI_HANDLE handle, const EFI_GUID &guid) {
  HandleRec *h = m.Handles().Lookup(handle);
  if (h == nullptr) return nullptr;
  ProtocolEntry *e = h->Find(guid);
  return e ? e->iface : nullptr;
}

// The lowest serial wins, which is the oldest installation and not the oldest handle: if handle 1
// got the protocol as serial 9 and handle 2 as serial 4, the one on handle 2 is returned.
void *FirstInterface(Machine &m, const EFI_GUID &guid) {
  ProtocolEntry *best = nullptr;
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    ProtocolEntry *e = h->Find(guid);
    if (e && (best == nullptr || e->serial < best->serial)) best = e;
  }
  return best ? best->iface : nullptr;
}

// Works in stages: check the arguments for the given attributes, find the entry, settle conflicts
// for driver and exclusive opens, then record the open. Settling conflicts may call drivers, so
// the entry is found again by serial before it is used.
EFI_STATUS OpenProtocol(Machine &m, EFI_HANDLE handle, const EFI_GUID *guid, void **iface, EFI_HANDLE agent,
                        EFI_HANDLE controller, uint32_t attributes) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && iface == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *h = m.Handles().Lookup(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  HandleDb &db = m.Handles();
  // The whole value is compared, not single bits, so the only combination let through is
  // BY_DRIVER|EXCLUSIVE; any other mix ends in the default case.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller must be a different handle from the one whose protocol it uses.
      if (!db.Lookup(agent) || !db.Lookup(controller) || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!db.Lookup(agent) || !db.Lookup(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!db.Lookup(agent)) return EFI_INVALID_PARAMETER;
      break;
    // These opens never conflict with others, so agent and controller are recorded without being
    // checked.
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *e = h->Find(*guid);
  if (e == nullptr) {
    if (iface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = nullptr;
    return EFI_UNSUPPORTED;
  }
  uint64_t serial = e->serial;

  const bool wantsDriver = attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
  const bool wantsExclusive = attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
  if (wantsDriver || wantsExclusive) {
    // Pass 0 looks for conflicts and may disconnect drivers; pass 1 looks at what is left. A
    // driver still holding the interface then means refusal, so there is no third pass.
    for (int pass = 0;; pass++) {
      e = db.EntryBySerial(h, serial);
      if (e == nullptr) return EFI_UNSUPPORTED;
      bool exclusiveByOther = false, exclusiveBySame = false, driverByOther = false, driverBySame = false;
      bool driverExclusiveBySame = false;
      for (const auto &o : e->opens) {
        bool same = o.agent == agent;
        // One BY_DRIVER|EXCLUSIVE record sets both an exclusive flag and a driver flag, each on
        // the side of the same or another agent.
        if (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) (same ? exclusiveBySame : exclusiveByOther) = true;
        if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) (same ? driverBySame : driverByOther) = true;
        driverExclusiveBySame |= same && o.attributes == (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
      }
      if (attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
        // Tested before the refusal below, because an agent's own BY_DRIVER|EXCLUSIVE open also
        // sets exclusiveBySame and has to count as already started. The interface is handed out
        // along with the status.
        if (driverBySame && !exclusiveByOther) {
          *iface = e->iface;
          return EFI_ALREADY_STARTED;
        }
        if (driverByOther || exclusiveByOther || exclusiveBySame) {
          *iface = e->iface;
          return EFI_ACCESS_DENIED;
        }
        // A plain BY_DRIVER open never pushes another driver out: it either finds no conflict here
        // or has been answered above.
        break;
      }
      // EXCLUSIVE, alone or with BY_DRIVER. Only a BY_DRIVER|EXCLUSIVE open by the same agent is
      // already started; an EXCLUSIVE open again is refused like any other.
      if (wantsDriver && driverExclusiveBySame) {
        *iface = e->iface;
        return EFI_ALREADY_STARTED;
      }
      if (exclusiveByOther || exclusiveBySame) {
        *iface = e->iface;
        return EFI_ACCESS_DENIED;
      }
      // Only records that tolerate an exclusive open are left, so it can go ahead.
      if (!driverByOther && !driverBySame) break;
      if (pass > 0) {
        *iface = e->iface;
        return EFI_ACCESS_DENIED;
      }
      // Ask the drivers that hold it BY_DRIVER to let go.
      for (;;) {
        e = db.EntryBySerial(h, serial);
        if (e == nullptr) return EFI_UNSUPPORTED;
        EFI_HANDLE holder = nullptr;
        // The agent's own BY_DRIVER open is not disconnected. If agent A holds BY_DRIVER and asks
        // for EXCLUSIVE, no holder is found here, pass 1 still sees A's record, and the answer is
        // EFI_ACCESS_DENIED.
        for (const auto &o : e->opens)
          if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent != agent) {
            holder = o.agent;
            break;
          }
        if (holder == nullptr) break;
        // A refusal just leaves the loop; the next pass finds the remaining record and turns it
        // into EFI_ACCESS_DENIED.
        if (EFI_ERROR(DisconnectController(m, handle, holder, nullptr))) break;
        e = db.EntryBySerial(h, serial);
        if (e == nullptr) return EFI_UNSUPPORTED;
        bool still = false;
        for (const auto &o : e->opens) still |= (o.agent == holder && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER));
        // Without this check, a driver that reports success but keeps its open would be picked as
        // holder again and again.
        if (still) break;
      }
    }
  }

  e = db.EntryBySerial(h, serial);
  if (e == nullptr) return EFI_UNSUPPORTED;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = e->iface;
  // A test only asks whether the protocol is there, so it leaves no open record.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  // The same agent, controller and attributes share one record. Opening twice with GET_PROTOCOL
  // gives one record with openCount 2, while a different controller gets its own.
  for (auto &o : e->opens)
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      o.openCount++;
      return EFI_SUCCESS;
    }
  e->opens.push_back(OpenRecord{agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

// Removes every record of this agent and controller pair, whatever its attributes or openCount. A
// record opened five times is gone after one close, and a second close answers EFI_NOT_FOUND.
EFI_STATUS CloseProtocol(Machine &m, EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent,
                         EFI_HANDLE controller) {
  HandleDb &db = m.Handles();
  HandleRec *h = db.Lookup(handle);
  if (h == nullptr || guid == nullptr || db.Lookup(agent) == nullptr) return EFI_INVALID_PARAMETER;
  // A null controller is valid and matches records opened without one, such as those
  // BsHandleProtocol makes.
  if (controller != nullptr && db.Lookup(controller) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = h->Find(*guid);
  if (e == nullptr) return EFI_NOT_FOUND;
  bool found = false;
  // The index moves on only when nothing was erased, because an erase shifts the next record into
  // the current place.
  for (size_t i = 0; i < e->opens.size();) {
    if (e->opens[i].agent == agent && e->opens[i].controller == controller) {
      e->opens.erase(e->opens.begin() + static_cast<long>(i));
      found = true;
    } else {
      i++;
    }
  }
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// On success *path is moved past the matched part, so the caller sees what remains; when nothing
// matches, *path and *device stay unchanged.
EFI_STATUS LocateDevicePath(Machine &m, const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (guid == nullptr || path == nullptr || *path == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL *src = *path;
  size_t srcSize = DpInstanceSize(src);
  if (srcSize == SIZE_MAX) return EFI_INVALID_PARAMETER;
  // The handle whose whole path is the longest prefix of the source, ending on a node boundary
  // of it: each such prefix is looked up in the path index, the longest first.
  std::vector<size_t> ends{0};
  const uint8_t *b = reinterpret_cast<const uint8_t *>(src);
  // Each node stores its length in bytes 2 and 3, low byte first. Nodes of 12 and 6 bytes give the
  // ends 0, 12 and 18.
  for (size_t off = 0; off < srcSize;) {
    off += static_cast<size_t>(b[off + 2] | (b[off + 3] << 8));
    ends.push_back(off);
  }
  HandleRec *best = nullptr;
  size_t bestSize = 0;
  std::string key;
  // Walks the ends backwards, in that example 18, 12 and 0, and stops at the first hit. The end 0
  // is the empty prefix, which matches a handle whose indexed path has no bytes.
  for (size_t k = ends.size(); k-- > 0 && best == nullptr;) {
    key.assign(reinterpret_cast<const char *>(src), ends[k]);
    const std::vector<HandleRec *> *list = m.Handles().WithPath(key);
    if (list == nullptr) continue;
    // The list is in creation order, so the oldest handle that also carries the wanted protocol is
    // taken. If none does, the search goes on with a shorter prefix.
    for (HandleRec *h : *list) {
      if (!h->live || h->Find(*guid) == nullptr) continue;
      best = h;
      bestSize = ends[k];
      break;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  if (device == nullptr) return EFI_INVALID_PARAMETER;  // only an error once a handle matched
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + bestSize);
  return EFI_SUCCESS;
}

}  // namespace core

// ---- The boot services -------------------------------------------------------------------

namespace {

// Names only the attribute values that OpenProtocol accepts; any other value appears in the trace
// as a hex number.
std::string OpenAttrName(uint32_t a) {
  switch (a) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL: return "BY_HANDLE_PROTOCOL";
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL: return "GET_PROTOCOL";
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL: return "TEST_PROTOCOL";
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER: return "BY_CHILD_CONTROLLER";
    case EFI_OPEN_PROTOCOL_BY_DRIVER: return "BY_DRIVER";
    case EFI_OPEN_PROTOCOL_EXCLUSIVE: return "EXCLUSIVE";
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE: return "BY_DRIVER|EXCLUSIVE";
    default: return Hex(a);
  }
}

// Shows the handle value as it was on entry, before the service writes to it. The "&" marks that
// the argument was a pointer to the handle.
std::string HandleArg(EFI_HANDLE *h) {
  if (h == nullptr) return "NULL";
  return "&" + M().Sym(*h);
}

const char *SearchName(EFI_LOCATE_SEARCH_TYPE t) {
  switch (t) {
    case AllHandles: return "AllHandles";
    case ByRegisterNotify: return "ByRegisterNotify";
    case ByProtocol: return "ByProtocol";
    default: return "SearchType?";
  }
}

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                             VOID *iface) {
  Call c(TraceKind::kBootService, "InstallProtocolInterface", Args({HandleArg(handle), GuidName(protocol)}));
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return c.Ret(EFI_INVALID_PARAMETER);
  EFI_STATUS s = core::InstallProtocol(M(), handle, *protocol, iface);
  // *handle is named only on success, when it is certain to hold the handle that received the
  // interface.
  return c.Ret(s, s == EFI_SUCCESS ? M().Sym(*handle) : std::string());
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *iface) {
  Call c(TraceKind::kBootService, "UninstallProtocolInterface", Args({M().Sym(handle), GuidName(protocol)}));
  if (protocol == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  return c.Ret(core::UninstallProtocol(M(), handle, *protocol, iface));
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *oldIface,
                                               VOID *newIface) {
  Call c(TraceKind::kBootService, "ReinstallProtocolInterface", Args({M().Sym(handle), GuidName(protocol)}));
  if (protocol == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  return c.Ret(core::ReinstallProtocol(M(), handle, *protocol, oldIface, newIface));
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **iface) {
  Call c(TraceKind::kBootService, "HandleProtocol", Args({M().Sym(handle), GuidName(protocol)}));
  // The open is recorded for the core image with no controller, so repeated calls for one protocol
  // only raise the openCount of a single record.
  return c.Ret(core::OpenProtocol(M(), handle, protocol, iface, M().CoreImageHandle(), nullptr,
                                  EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL));
}

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **iface, EFI_HANDLE agent,
                                 EFI_HANDLE controller, UINT32 attributes) {
  Call c(TraceKind::kBootService, "OpenProtocol",
         Args({M().Sym(handle), GuidName(protocol), M().Sym(agent), M().Sym(controller), OpenAttrName(attributes)}));
  return c.Ret(core::OpenProtocol(M(), handle, protocol, iface, agent, controller, attributes));
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                  EFI_HANDLE controller) {
  Call c(TraceKind::kBootService, "CloseProtocol",
         Args({M().Sym(handle), GuidName(protocol), M().Sym(agent), M().Sym(controller)}));
  return c.Ret(core::CloseProtocol(M(), handle, protocol, agent, controller));
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  Call c(TraceKind::kBootService, "OpenProtocolInformation", Args({M().Sym(handle), GuidName(protocol)}));
  Machine &m = M();
  HandleRec *h = m.Handles().Lookup(handle);
  if (h == nullptr || protocol == nullptr || entries == nullptr || count == nullptr)
    return c.Ret(EFI_INVALID_PARAMETER);
  ProtocolEntry *e = h->Find(*protocol);
  if (e == nullptr) return c.Ret(EFI_NOT_FOUND);
  size_t n = e->opens.size();
  void *buf = nullptr;
  // Asks for room for at least one entry, so a protocol that nobody has open still gives a real
  // buffer along with a count of 0.
  EFI_STATUS s = core::AllocateForCaller(m, (n ? n : 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buf,
                                         "OpenProtocolInformation", __builtin_return_address(0));
  if (EFI_ERROR(s)) return c.Ret(EFI_OUT_OF_RESOURCES);
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(buf);
  for (size_t i = 0; i < n; i++)
    out[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{e->opens[i].agent, e->opens[i].controller, e->opens[i].attributes,
                                                 e->opens[i].openCount};
  *entries = out;
  *count = n;
  return c.Ret(EFI_SUCCESS, std::to_string(n) + " entries");
}

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  Call c(TraceKind::kBootService, "ProtocolsPerHandle", M().Sym(handle));
  Machine &m = M();
  HandleRec *h = m.Handles().Lookup(handle);
  if (h == nullptr || buffer == nullptr || count == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  size_t n = h->protocols.size();
  void *buf = nullptr;
  if (EFI_ERROR(core::AllocateForCaller(m, (n ? n : 1) * sizeof(EFI_GUID *), &buf, "ProtocolsPerHandle",
                                        __builtin_return_address(0))))
    return c.Ret(EFI_OUT_OF_RESOURCES);
  auto **out = static_cast<EFI_GUID **>(buf);
  // These point at the GUIDs inside the entries and are not copies, so each one is good only while
  // its protocol stays installed.
  for (size_t i = 0; i < n; i++) out[i] = &h->protocols[i]->guid;
  *buffer = out;
  *count = n;
  return c.Ret(EFI_SUCCESS, std::to_string(n) + " protocols");
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  Call c(TraceKind::kBootService, "RegisterProtocolNotify", Args({GuidName(protocol), M().Sym(event)}));
  Machine &m = M();
  // A registration ends only when its event is closed.
  if (protocol == nullptr || registration == nullptr || m.Ev().Lookup(event) == nullptr)
    return c.Ret(EFI_INVALID_PARAMETER);
  // The queue of a new registration starts empty: interfaces installed before this call are not
  // reported through it, only those installed or reinstalled later.
  NotifyRegistration *r = m.Handles().AddRegistration(*protocol, event);
  *registration = r;
  return c.Ret(EFI_SUCCESS, m.Sym(r));
}

// The handles a search gives, in handle creation order; for ByRegisterNotify the next one only.
EFI_STATUS Search(Machine &m, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                  std::vector<EFI_HANDLE> &out, NotifyRegistration **reg) {
  *reg = nullptr;
  switch (type) {
    case AllHandles:
      for (const auto &h : m.Handles().All())
        if (h->live) out.push_back(h.get());
      return EFI_SUCCESS;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (const auto &h : m.Handles().All())
        if (h->live && h->Find(*protocol)) out.push_back(h.get());
      return EFI_SUCCESS;
    case ByRegisterNotify: {
      NotifyRegistration *r = m.Handles().LookupRegistration(key);
      if (r == nullptr) return EFI_INVALID_PARAMETER;
      // Pairs whose interface has gone are dropped until a current one is found. That one stays at
      // the front and *reg tells the caller to pop it after delivery. With (h2, 5) uninstalled and
      // (h3, 8) present, the first is dropped and h3 returned.
      while (!r->pending.empty()) {
        auto [h, serial] = r->pending.front();
        if (m.Handles().EntryBySerial(h, serial)) {
          out.push_back(h);
          *reg = r;
          break;
        }
        r->pending.pop_front();
      }
      // An empty queue is still a success here; the callers turn an empty result into
      // EFI_NOT_FOUND.
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key, UINTN *size,
                                 EFI_HANDLE *buffer) {
  Call c(TraceKind::kBootService, "LocateHandle",
         Args({SearchName(type), type == ByProtocol ? GuidName(protocol) : M().Sym(key),
               size ? std::to_string(*size) : std::string("NULL")}));
  Machine &m = M();
  if (size == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found;
  NotifyRegistration *reg = nullptr;
  EFI_STATUS s = Search(m, type, protocol, key, found, &reg);
  if (EFI_ERROR(s)) return c.Ret(s);
  UINTN need = found.size() * sizeof(EFI_HANDLE);
  if (found.empty()) {
    *size = 0;
    return c.Ret(EFI_NOT_FOUND);
  }
  // Tested before the buffer pointer, so a caller can pass size 0 and no buffer to learn the size.
  // Three handles of 8 bytes need 24; with *size 16 the call stores 24 and fails.
  if (*size < need) {
    *size = need;
    return c.Ret(EFI_BUFFER_TOO_SMALL, "size " + std::to_string(need));
  }
  if (buffer == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  std::memcpy(buffer, found.data(), need);
  *size = need;
  // Popped only once the handle has been copied out. A call that ended in EFI_BUFFER_TOO_SMALL
  // leaves the pair queued, so the retry gets the same handle.
  if (reg) reg->pending.pop_front();
  std::string list;
  for (EFI_HANDLE h : found) list += (list.empty() ? "" : " ") + m.Sym(h);
  return c.Ret(EFI_SUCCESS, "[" + list + "]");
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                       UINTN *count, EFI_HANDLE **buffer) {
  Call c(TraceKind::kBootService, "LocateHandleBuffer",
         Args({SearchName(type), type == ByProtocol ? GuidName(protocol) : M().Sym(key)}));
  Machine &m = M();
  if (count == nullptr || buffer == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found;
  NotifyRegistration *reg = nullptr;
  EFI_STATUS s = Search(m, type, protocol, key, found, &reg);
  if (EFI_ERROR(s)) return c.Ret(s);
  *count = 0;
  *buffer = nullptr;
  if (found.empty()) return c.Ret(EFI_NOT_FOUND);
  void *buf = nullptr;
  if (EFI_ERROR(core::AllocateForCaller(m, found.size() * sizeof(EFI_HANDLE), &buf, "LocateHandleBuffer",
                                        __builtin_return_address(0))))
    return c.Ret(EFI_OUT_OF_RESOURCES);
  std::memcpy(buf, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *>(buf);
  *count = found.size();
  // Comes after the allocation for the same reason as in BsLocateHandle: a failed call must not
  // use up the notification.
  if (reg) reg->pending.pop_front();
  std::string list;
  for (EFI_HANDLE h : found) list += (list.empty() ? "" : " ") + m.Sym(h);
  return c.Ret(EFI_SUCCESS, "[" + list + "]");
}

EFI_STATUS EFIAPI BsLocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  Call c(TraceKind::kBootService, "LocateDevicePath",
         Args({GuidName(protocol), path && *path ? DpText(*path) : std::string("NULL")}));
  EFI_STATUS s = core::LocateDevicePath(M(), protocol, path, device);
  // The core call has already moved *path, so the trace shows the part that no handle covered.
  return c.Ret(s, s == EFI_SUCCESS ? M().Sym(*device) + " rest " + DpText(*path) : std::string());
}

EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **iface) {
  Call c(TraceKind::kBootService, "LocateProtocol", Args({GuidName(protocol), M().Sym(registration)}));
  Machine &m = M();
  if (protocol == nullptr || iface == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  *iface = nullptr;
  // With a registration key the search follows that registration's own queue, and `protocol` is
  // only checked for null.
  if (registration != nullptr) {
    NotifyRegistration *r = m.Handles().LookupRegistration(registration);
    if (r == nullptr) return c.Ret(EFI_NOT_FOUND);
    while (!r->pending.empty()) {
      auto [h, serial] = r->pending.front();
      // Popped at once, unlike in Search, since nothing can fail between finding the interface and
      // returning it. h and serial are copies and outlive the pop.
      r->pending.pop_front();
      if (ProtocolEntry *e = m.Handles().EntryBySerial(h, serial)) {
        *iface = e->iface;
        return c.Ret(EFI_SUCCESS, "on " + m.Sym(h));
      }
    }
    return c.Ret(EFI_NOT_FOUND);
  }
  ProtocolEntry *best = nullptr;
  HandleRec *bestH = nullptr;
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    ProtocolEntry *e = h->Find(*protocol);
    // Same choice as core::FirstInterface, but the handle is remembered too for the trace.
    if (e && (best == nullptr || e->serial < best->serial)) best = e, bestH = h.get();
  }
  if (best == nullptr) return c.Ret(EFI_NOT_FOUND);
  *iface = best->iface;
  return c.Ret(EFI_SUCCESS, "on " + m.Sym(bestH));
}

// Sizes the fixed arrays on the stack of both multiple-interface services.
constexpr size_t kMaxPairs = 128;

std::string GuidList(const EFI_GUID *const *guids, size_t n) {
  std::string names;
  for (size_t i = 0; i < n; i++) names += (i ? ", " : "") + GuidName(guids[i]);
  return names;
}

// Reads the (GUID, interface) pairs of a multiple-interface call up to the NULL GUID; more
// than kMaxPairs pairs sets *tooMany and stops.
size_t ReadProtocolPairs(EFI_VA_LIST &ap, const EFI_GUID **guids, void **ifaces, bool *tooMany) {
  size_t n = 0;
  for (;;) {
    const EFI_GUID *g = EFI_VA_ARG(ap, const EFI_GUID *);
    // The closing NULL has no interface after it, so the loop must stop before reading another
    // argument.
    if (g == nullptr) break;
    void *i = EFI_VA_ARG(ap, void *);
    // Checked after the GUID is known not to be NULL, so exactly 128 pairs followed by NULL are
    // accepted and only a 129th sets *tooMany.
    if (n == kMaxPairs) {
      *tooMany = true;
      break;
    }
    guids[n] = g, ifaces[n] = i, n++;
  }
  return n;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  Machine &m = M();
  const EFI_GUID *guids[kMaxPairs];
  void *ifaces[kMaxPairs];
  EFI_VA_LIST ap;
  EFI_VA_START(ap, handle);
  bool tooMany = false;
  size_t n = ReadProtocolPairs(ap, guids, ifaces, &tooMany);
  EFI_VA_END(ap);
  // The argument text is a temporary: nothing heap-owning stays on this frame while
  // notifications run.
  Call c(TraceKind::kBootService, "InstallMultipleProtocolInterfaces",
         Args({HandleArg(handle), GuidList(guids, n)}));
  if (handle == nullptr || tooMany) return c.Ret(EFI_INVALID_PARAMETER);
  // Kept so that a failed call can give the caller's variable its old value back, which may be
  // null.
  EFI_HANDLE original = *handle;
  EFI_STATUS s = EFI_SUCCESS;
  size_t done = 0;
  {
    // Notifications wait until every interface is on the handle.
    Events::Lock lock(m.Ev(), TPL_NOTIFY);
    // `done` counts the pairs installed so far, which is what the undo below relies on. If *handle
    // starts as null, the first pair creates the handle and the later ones join it.
    for (; done < n; done++) {
      if (GuidEqual(*guids[done], gEfiDevicePathProtocolGuid) && ifaces[done] != nullptr) {
        // A handle with exactly this device path already exists.
        EFI_DEVICE_PATH_PROTOCOL *dp = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(ifaces[done]);
        EFI_HANDLE existing = nullptr;
        // LocateDevicePath moves the local dp past the matched part, and only an end node there
        // means the whole path is taken. A handle covering just the first of two nodes leaves dp
        // on the second, so the install goes on.
        if (core::LocateDevicePath(m, &gEfiDevicePathProtocolGuid, &dp, &existing) == EFI_SUCCESS && DpIsEnd(dp)) {
          s = EFI_ALREADY_STARTED;
          break;
        }
      }
      s = core::InstallProtocol(m, handle, *guids[done], ifaces[done]);
      if (EFI_ERROR(s)) break;
    }
    if (EFI_ERROR(s)) {
      // Undone in reverse order. Removing the last interface also destroys a handle created by
      // this call. Pairs already queued for registrations then fail the lookup by serial and are
      // skipped.
      while (done > 0) {
        done--;
        core::UninstallProtocol(m, *handle, *guids[done], ifaces[done]);
      }
      *handle = original;
    }
  }
  return c.Ret(s, s == EFI_SUCCESS ? m.Sym(*handle) : std::string());
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  Machine &m = M();
  const EFI_GUID *guids[kMaxPairs];
  void *ifaces[kMaxPairs];
  EFI_VA_LIST ap;
  EFI_VA_START(ap, handle);
  bool tooMany = false;
  size_t n = ReadProtocolPairs(ap, guids, ifaces, &tooMany);
  EFI_VA_END(ap);
  Call c(TraceKind::kBootService, "UninstallMultipleProtocolInterfaces", Args({m.Sym(handle), GuidList(guids, n)}));
  if (tooMany) return c.Ret(EFI_INVALID_PARAMETER);
  size_t done = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (; done < n; done++) {
    s = core::UninstallProtocol(m, handle, *guids[done], ifaces[done]);
    // Stops at the first failure with `done` equal to the number of interfaces already removed;
    // the failing pair itself is not counted.
    if (EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    // Put back what was taken off; the handle may have gone with its last protocol.
    EFI_HANDLE h = m.Handles().Lookup(handle) ? handle : nullptr;
    while (done > 0) {
      done--;
      // If the handle carried only A and the call names A and B, removing A destroys it and B
      // fails. The cast is sound because done > 0 means an uninstall on this handle succeeded, so
      // it is a record of this database.
      if (h == nullptr) {
        HandleRec *rec = static_cast<HandleRec *>(handle);
        rec->live = true;  // the same handle value comes back, as the interfaces were on it
        h = handle;
      }
      // Goes through the normal install, so a device path is indexed again, the interface gets a
      // new serial and matching registrations are signalled.
      core::InstallProtocol(m, &h, *guids[done], ifaces[done]);
    }
    // The caller gets this one status for any failure: even an EFI_ACCESS_DENIED from a driver
    // that would not stop is reported this way.
    return c.Ret(EFI_INVALID_PARAMETER);
  }
  return c.Ret(EFI_SUCCESS);
}

}  // namespace

namespace core {
// Puts the handle and protocol services into the boot services table, the only way firmware
// reaches the Bs functions above; the table's other fields are left alone.
void FillHandleServices(EFI_BOOT_SERVICES &bs) {
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = BsLocateHandle;
  bs.LocateDevicePath = BsLocateDevicePath;
  bs.OpenProtocol = BsOpenProtocol;
  bs.CloseProtocol = BsCloseProtocol;
  bs.OpenProtocolInformation = BsOpenProtocolInformation;
  bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  bs.LocateHandleBuffer = BsLocateHandleBuffer;
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
}
}  // namespace core

}  // namespace emu

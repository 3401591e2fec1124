// The UEFI driver model (UEFI 2.10, 7.3.12 and 7.3.13): ConnectController with its driver
// ordering, remaining device path and recursion over children, and DisconnectController.
#include <algorithm>

#include "emulator/core/services_internal.h"
#include "uefi/pi/security_arch.h"
#include "uefi/protocol/driver_binding.h"

namespace emu {
namespace core {

namespace {

using BindingList = std::vector<EFI_DRIVER_BINDING_PROTOCOL *>;
using HandleList = std::vector<EFI_HANDLE>;

// Driver bindings in the order ConnectController tries them: the caller's list first, then
// every other binding by descending Version (database order among equals).
void OrderBindings(Machine &m, EFI_HANDLE *drivers, BindingList &out) {
  // Skipping known bindings keeps the first place each one gets, so a binding from the caller's
  // list is not moved or tried twice when the database scan meets it again.
  auto add = [&](EFI_DRIVER_BINDING_PROTOCOL *b) {
    if (b && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  };
  if (drivers) {
    // The caller's list must end with a null handle. A handle without a driver binding gives null,
    // which add drops.
    for (size_t i = 0; drivers[i] != nullptr; i++)
      add(static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(GetInterface(m, drivers[i], gEfiDriverBindingProtocolGuid)));
  }
  struct Item {
    EFI_DRIVER_BINDING_PROTOCOL *binding;
    uint64_t serial;
  };
  std::vector<Item> rest;
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    if (ProtocolEntry *e = h->Find(gEfiDriverBindingProtocolGuid))
      rest.push_back({static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(e->iface), e->serial});
  }
  // Two sorts make one order: by serial first, then a stable sort by Version that keeps serial
  // order among equals. Versions 0x10 (serial 5), 0x20 (serial 9) and 0x10 (serial 2) end up as
  // serials 9, 2, 5.
  std::sort(rest.begin(), rest.end(), [](const Item &a, const Item &b) { return a.serial < b.serial; });
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Item &a, const Item &b) { return a.binding->Version > b.binding->Version; });
  for (const auto &it : rest) add(it.binding);
}

// Offers the controller to the bindings in order and starts those that support it. One successful
// Start is enough for success, and several drivers may be started on the same controller.
EFI_STATUS ConnectSingle(Machine &m, EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  Machine::Scratch<BindingList> sorted(m);
  OrderBindings(m, drivers, *sorted);
  if (sorted->empty()) return EFI_NOT_FOUND;
  bool oneStarted = false;
  // After each Start attempt the scan begins again at the front, because a started driver may have
  // changed what earlier bindings support. Each such pass clears one entry, so the loop ends.
  for (;;) {
    bool found = false;
    for (size_t i = 0; i < sorted->size() && !found; i++) {
      EFI_DRIVER_BINDING_PROTOCOL *b = (*sorted)[i];
      if (b == nullptr) continue;
      // A driver called in an earlier step may have removed the controller, so it is looked up
      // again before each call.
      if (!m.Handles().Lookup(controller)) return oneStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
      const size_t asked =
          m.GetTrace().Open(TraceKind::kDispatch, "Supported", Args({m.Sym(b->DriverBindingHandle), m.Sym(controller)}));
      EFI_STATUS s = b->Supported(b, controller, remaining);
      m.GetTrace().Close(asked, StatusName(s));
      // The entry is cleared before Start, so a binding is started at most once per call even when
      // its Start fails; the others still get their turn.
      if (!EFI_ERROR(s)) {
        (*sorted)[i] = nullptr;
        found = true;
        size_t t = m.GetTrace().Open(TraceKind::kDispatch, "Start", Args({m.Sym(b->DriverBindingHandle), m.Sym(controller)}));
        s = b->Start(b, controller, remaining);
        m.GetTrace().Close(t, StatusName(s));
        if (!EFI_ERROR(s)) oneStarted = true;
      }
    }
    if (!found) break;
  }
  if (oneStarted) return EFI_SUCCESS;
  // A remaining path that is only an end node asks for no child, so having started nothing still
  // counts as success.
  if (remaining != nullptr && DpIsEnd(remaining)) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

// Children of a controller: the controllers of its BY_CHILD_CONTROLLER open records.
void ChildrenOf(Machine &m, EFI_HANDLE controller, EFI_HANDLE agent, HandleList &out) {
  // A null agent collects the children of all drivers. A child opened through several protocols is
  // listed once, and a controller no longer in the database adds nothing.
  HandleRec *h = m.Handles().Lookup(controller);
  if (h == nullptr) return;
  for (const auto &p : h->protocols)
    for (const auto &o : p->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (agent == nullptr || o.agent == agent) &&
          std::find(out.begin(), out.end(), o.controller) == out.end())
        out.push_back(o.controller);
}

}  // namespace

// The status is that of the controller itself; results from its children are dropped.
EFI_STATUS ConnectController(Machine &m, EFI_HANDLE controller, EFI_HANDLE *drivers,
                             EFI_DEVICE_PATH_PROTOCOL *remaining, bool recursive) {
  HandleRec *h = m.Handles().Lookup(controller);
  if (h == nullptr) return EFI_INVALID_PARAMETER;

  // The connect policy of the security architectural protocol: may drivers be started for the
  // device this path names?
  auto *sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(FirstInterface(m, gEfiSecurity2ArchProtocolGuid));
  if (sec2 != nullptr) {
    auto *dp = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(GetInterface(m, controller, gEfiDevicePathProtocolGuid));
    if (dp != nullptr) {
      Machine::Scratch<DevicePath> joined(m);
      const EFI_DEVICE_PATH_PROTOCOL *path = dp;
      // Joined, the two paths name the device to be created: PciRoot(0x0)/Pci(0x1F,0x2) and a
      // remaining Sata node become one path. If either copy comes back empty, the controller's own
      // path is used.
      if (remaining != nullptr && !recursive) {
        DevicePath a = DpCopy(dp), b = DpCopy(remaining);
        if (!a.empty() && !b.empty()) {
          *joined = Dp({a, b});
          path = DpPtr(*joined);
        }
      }
      size_t t = m.GetTrace().Open(TraceKind::kDispatch, "FileAuthentication", Args({DpText(path), "NULL", "0"}));
      // No file buffer is passed, so the decision rests on the path. An error returns before a
      // single driver has been asked.
      EFI_STATUS s = sec2->FileAuthentication(sec2, path, nullptr, 0, FALSE);
      m.GetTrace().Close(t, StatusName(s));
      if (EFI_ERROR(s)) return s;
    }
  }

  EFI_STATUS result = ConnectSingle(m, controller, drivers, remaining);
  // Children are visited even when nothing new started here, since a driver started earlier may
  // have made them. The lookup guards against a Start that removed the controller.
  if (recursive && m.Handles().Lookup(controller)) {
    Machine::Scratch<HandleList> kids(m);
    // The list is taken after ConnectSingle so that it includes children just created. It is a
    // snapshot, so each child is looked up again before its turn.
    ChildrenOf(m, controller, nullptr, *kids);
    for (EFI_HANDLE kid : *kids)
      if (m.Handles().Lookup(kid)) ConnectController(m, kid, nullptr, nullptr, true);
  }
  return result;
}

// Stops the drivers managing the controller, or only the given one, first for their children and
// then for the controller itself. With a child given, drivers that do not own it are passed over.
EFI_STATUS DisconnectController(Machine &m, EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  HandleDb &db = m.Handles();
  HandleRec *h = db.Lookup(controller);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // A driver image handle must carry a driver binding (an unknown handle carries none).
  if (driver != nullptr && GetInterface(m, driver, gEfiDriverBindingProtocolGuid) == nullptr)
    return EFI_INVALID_PARAMETER;
  if (child != nullptr && db.Lookup(child) == nullptr) return EFI_INVALID_PARAMETER;

  // The drivers managing the controller: agents of its BY_DRIVER open records.
  Machine::Scratch<HandleList> managers(m);
  // The agents are copied out before any Stop call, because stopping a driver changes the open
  // records walked here. A driver with several such records is listed once.
  for (const auto &p : h->protocols)
    for (const auto &o : p->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (driver == nullptr || o.agent == driver) &&
          std::find(managers->begin(), managers->end(), o.agent) == managers->end())
        managers->push_back(o.agent);
  if (managers->empty()) return EFI_SUCCESS;

  size_t stopped = 0;
  bool failed = false;
  Machine::Scratch<HandleList> kids(m);
  for (EFI_HANDLE agent : *managers) {
    // The Stop of an earlier driver may have removed the controller.
    if (!db.Lookup(controller)) break;
    auto *b = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(GetInterface(m, agent, gEfiDriverBindingProtocolGuid));
    if (b == nullptr) continue;
    kids->clear();
    ChildrenOf(m, controller, agent, *kids);
    bool childOfThis = child != nullptr && std::find(kids->begin(), kids->end(), child) != kids->end();
    if (child != nullptr && !childOfThis) continue;
    EFI_STATUS s = EFI_SUCCESS;
    size_t toStop = 0;
    if (!kids->empty()) {
      EFI_HANDLE one = child;
      // With a child given only that one is stopped, however many the driver has.
      toStop = child ? 1 : kids->size();
      size_t t = m.GetTrace().Open(TraceKind::kDispatch, "Stop",
                                   Args({m.Sym(agent), m.Sym(controller), std::to_string(toStop) + " children"}));
      s = b->Stop(b, controller, toStop, child ? &one : kids->data());
      m.GetTrace().Close(t, StatusName(s));
    }
    // The driver lets go of the controller only when no child is left. With 3 children and one
    // named, 3 differs from 1 and the driver stays; if the named child was the only one, it is
    // stopped too.
    if (!EFI_ERROR(s) && (child == nullptr || kids->size() == toStop)) {
      size_t t = m.GetTrace().Open(TraceKind::kDispatch, "Stop", Args({m.Sym(agent), m.Sym(controller), "0 children"}));
      s = b->Stop(b, controller, 0, nullptr);
      m.GetTrace().Close(t, StatusName(s));
    }
    // s holds the last Stop result, so a failure on the children skips the second call and counts
    // as failed.
    if (EFI_ERROR(s)) {
      failed = true;
    } else {
      stopped++;
    }
  }
  // One stopped driver outweighs failures of others. EFI_NOT_FOUND is left for the case where
  // every manager was passed over, such as a child that belongs to none of them.
  if (stopped > 0) return EFI_SUCCESS;
  return failed ? EFI_DEVICE_ERROR : EFI_NOT_FOUND;
}

}  // namespace core

namespace {

// Boot service entry: records the call and its status in the trace around the core function. Any
// nonzero recursive value counts as true.
EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                      BOOLEAN recursive) {
  Call c(TraceKind::kBootService, "ConnectController",
         Args({M().Sym(controller), drivers ? "list" : "NULL", remaining ? DpText(remaining) : std::string("NULL"),
               recursive ? "TRUE" : "FALSE"}));
  return c.Ret(core::ConnectController(M(), controller, drivers, remaining, recursive != 0));
}

EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  Call c(TraceKind::kBootService, "DisconnectController", Args({M().Sym(controller), M().Sym(driver), M().Sym(child)}));
  return c.Ret(core::DisconnectController(M(), controller, driver, child));
}

}  // namespace

namespace core {
// Sets just these two table entries and leaves the rest of the boot services as they are.
void FillDriverModelServices(EFI_BOOT_SERVICES &bs) {
  bs.ConnectController = BsConnectController;
  bs.DisconnectController = BsDisconnectController;
}
}  // namespace core

}  // namespace emu

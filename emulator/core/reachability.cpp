/*
 * Sorts the allocations still outstanding into reachable and leaked ones with a conservative mark
 * pass, much as a garbage collector would. SplitOutstanding builds a Scan from the outstanding
 * records and feeds it roots, as memory ranges through Words or as single pointers through Value.
 * Close then follows the marked allocations' own contents, and Result reads off the marks. An
 * allocation keeps the label of whatever reached it first, so the order of the roots affects the
 * labels but not the split.
 */
#include "emulator/core/reachability.h"

#include <link.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "emulator/core/trace.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_root_bridge.h"

namespace emu {

namespace {

struct Region {
  uintptr_t start, end;
  std::string by;
};

// A shared object's writable segments: its data and bss, where its globals live.
std::vector<Region> WritableSegments(const std::string &path, const std::string &name) {
  struct Search {
    const std::string *path;
    const std::string *name;
    std::vector<Region> out;
  } search{&path, &name, {}};
  // A zero return lets the loader's walk go on and 1 ends it at the matching object. The lambda
  // has to convert to a plain function pointer and so cannot capture; its state travels through
  // arg. If no loaded object has exactly this path, the result is empty.
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *arg) {
        auto *s = static_cast<Search *>(arg);
        if (info->dlpi_name == nullptr || *s->path != info->dlpi_name) return 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // The size in memory is used, not the size in the file, because only the former covers
          // bss.
          s->out.push_back({start, start + ph.p_memsz, *s->name + " data"});
        }
        return 1;
      },
      &search);
  return search.out;
}

class Scan {
 public:
  explicit Scan(std::vector<AllocationRecord> outstanding) : all_(std::move(outstanding)) {
    byAddress_.resize(all_.size());
    // Only this index is sorted. The records in all_ keep their order, so Result can return both
    // lists in request order.
    for (size_t i = 0; i < all_.size(); i++) byAddress_[i] = i;
    std::sort(byAddress_.begin(), byAddress_.end(),
              [this](size_t a, size_t b) { return all_[a].address < all_[b].address; });
    by_.assign(all_.size(), {});
    marked_.assign(all_.size(), false);
  }

  // The allocation holding address a (interior pointers count), or -1.
  long Find(uintptr_t a) const {
    // Finds the first allocation starting above a; the one before it is the only candidate. With
    // 32 bytes at 0x1000 and another block at 0x2000, address 0x1010 hits the first and 0x1020
    // hits nothing.
    auto it = std::upper_bound(byAddress_.begin(), byAddress_.end(), a,
                               [this](uintptr_t v, size_t i) { return v < all_[i].address; });
    if (it == byAddress_.begin()) return -1;
    const AllocationRecord &r = all_[*--it];
    // An empty allocation counts as one byte long, so a pointer to its start still retains it.
    return a >= r.address && a < r.address + std::max<uint64_t>(r.size, 1) ? static_cast<long>(*it) : -1;
  }

  void Value(uintptr_t v, const std::string &by) {
    const long i = Find(v);
    // Stopping at a marked allocation keeps the first label and queues each one once, so blocks
    // pointing at each other cannot loop forever.
    if (i < 0 || marked_[i]) return;
    marked_[i] = true;
    by_[i] = by;
    work_.push_back(static_cast<size_t>(i));
  }

  // Every aligned word of [start, end). Globals of a sanitized shared object sit between
  // poisoned red zones; the scan reads them as plain memory.
  __attribute__((no_sanitize("address"))) void Words(uintptr_t start, uintptr_t end, const std::string &by) {
    // The start is rounded up and a partial last word is dropped: from 0x1003 the first word read
    // is at 0x1008. The whole range must be readable.
    for (uintptr_t p = (start + 7) & ~uintptr_t{7}; p + 8 <= end; p += 8) {
      uintptr_t v;
      std::memcpy(&v, reinterpret_cast<const void *>(p), sizeof v);
      Value(v, by);
    }
  }

  // Follows what the retained allocations point at, until nothing new is found.
  void Close() {
    while (!work_.empty()) {
      const size_t i = work_.front();
      work_.pop_front();
      // Reads the allocation's live contents, so the split has to run before the outstanding
      // memory is released.
      Words(all_[i].address, all_[i].address + all_[i].size, "pool#" + std::to_string(all_[i].index));
    }
  }

  OutstandingSplit Result() const {
    OutstandingSplit out;
    for (size_t i = 0; i < all_.size(); i++) {
      if (marked_[i]) out.retained.push_back({all_[i], by_[i]});
      else out.leaks.push_back(all_[i]);
    }
    return out;
  }

 private:
  std::vector<AllocationRecord> all_;
  std::vector<size_t> byAddress_;
  std::vector<std::string> by_;
  std::vector<bool> marked_;
  std::deque<size_t> work_;
};

}  // namespace

OutstandingSplit SplitOutstanding(Machine &m) {
  Scan scan(m.Mem().Outstanding());

  for (const auto &img : m.Images()) {
    // An unloaded image is no root, so what only its globals pointed at counts as leaked.
    if (img->unloaded) continue;
    if (img->form == ImageForm::kPe && img->pe.base != nullptr) {
      const auto base = reinterpret_cast<uintptr_t>(img->pe.base);
      scan.Words(base, base + img->pe.mappedSize, img->name + " data");
    } else if (img->form == ImageForm::kSharedObject && !img->dlPath.empty()) {
      for (const Region &r : WritableSegments(img->dlPath, img->name)) scan.Words(r.start, r.end, r.by);
    }
    for (const auto &[data, size] : img->nativeData) {
      const auto start = reinterpret_cast<uintptr_t>(data);
      scan.Words(start, start + size, img->name + " data");
    }
    const auto loaded = reinterpret_cast<uintptr_t>(&img->loaded);
    scan.Words(loaded, loaded + sizeof img->loaded, img->name + " loaded image");
  }
  {
    // What the firmware publishes through the system table (its vendor string, say).
    const auto st = reinterpret_cast<uintptr_t>(m.SystemTable());
    scan.Words(st, st + sizeof(EFI_SYSTEM_TABLE), "the system table");
  }
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    for (const auto &p : h->protocols)
      scan.Value(reinterpret_cast<uintptr_t>(p->iface),
                 "protocol " + GuidName(&p->guid) + " on H" + std::to_string(h->index));
  }
  // A buffer mapped for bus-master access and not unmapped is the device's: a controller that
  // holds its address in a register reads and writes it still.
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    const ProtocolEntry *root = h->Find(gEfiPciRootBridgeIoProtocolGuid);
    if (root == nullptr || root->iface == nullptr) continue;
    for (const auto &[token, map] : static_cast<const PciRootBridge *>(root->iface)->mappings)
      scan.Value(reinterpret_cast<uintptr_t>(map.host), "a bus-master mapping of H" + std::to_string(h->index));
  }
  for (const EFI_CONFIGURATION_TABLE &t : m.ConfigurationTables())
    scan.Value(reinterpret_cast<uintptr_t>(t.VendorTable), "configuration table " + GuidName(&t.VendorGuid));
  for (const auto &e : m.Ev().All())
    if (e->live) scan.Value(reinterpret_cast<uintptr_t>(e->context), "event E" + std::to_string(e->index) + " context");
  {
    const auto hobs = reinterpret_cast<uintptr_t>(m.Hobs().Current());
    scan.Words(hobs, hobs + m.Hobs().Size(), "HOB list");
  }
  for (uintptr_t v : m.EndStackWords()) scan.Value(v, "a firmware stack frame live when the run ended");
  // Must come after the last root: an allocation marked later would be retained, but what it
  // points at would not be followed.
  scan.Close();
  return scan.Result();
}

}  // namespace emu

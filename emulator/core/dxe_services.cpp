/*
 * Keeps a machine's maps of memory and I/O address space and answers the DXE services calls that
 * read or change them. Both maps sit in one Gcd per machine, which GcdOf fills on first use, so
 * the service functions reach them through that call. A request then passes through one shared
 * helper (Add, Remove, Allocate, Free, UpdateMemoryRange or a descriptor reader) that works on
 * either map or on memory alone. The helpers check the whole range before they change an entry,
 * and a change ends in Merge, which joins equal neighbours. InstallDxeServices puts the functions
 * into the table that firmware finds among the configuration tables.
 */
#include "emulator/core/dxe_services.h"
#include <algorithm>
#include <cstring>

#include "emulator/core/services_internal.h"
#include "uefi/pi/hob.h"

namespace emu {

// Makes `at` the start of an entry without changing what any address maps to. Stepping back from
// upper_bound needs an entry at or below `at`; the one at key 0 provides it, since Init creates it
// and Merge erases only the later of two neighbours. With one entry at 0, Split(0x1000) copies it
// to key 0x1000. At the limit there is nothing to cut, so a range that ends there is fine.
void GcdSpace::Split(uint64_t at) {
  if (at >= limit) return;
  auto it = map.upper_bound(at);
  --it;
  if (it->first == at) return;
  map[at] = it->second;
}

bool GcdSpace::Uniform(uint64_t base, uint64_t len, int64_t type, bool unallocated) const {
  // The middle test catches a sum that wraps past 2^64, which would otherwise look like a small
  // end address and pass the limit test.
  if (len == 0 || base + len < base || base + len > limit) return false;
  auto it = map.upper_bound(base);
  // The first entry may start below base, so the walk begins with the one that holds base rather
  // than the first key inside the range.
  --it;
  for (; it != map.end() && it->first < base + len; ++it) {
    if (type >= 0 && it->second.type != static_cast<uint32_t>(type)) return false;
    // A non-null image is what marks an entry as allocated; the device handle is not looked at.
    if (unallocated && it->second.image != nullptr) return false;
  }
  return true;
}

// Replaces whatever the range held, with no check of its own: callers have to verify the bounds
// and the old contents first.
void GcdSpace::Set(uint64_t base, uint64_t len, const Entry &e) {
  Split(base);
  // Cutting at the end before erasing keeps the old entry for the addresses behind the range. In a
  // single entry from 0, setting 0x1000 bytes at 0x1000 leaves keys 0, 0x1000 and 0x2000, with the
  // first and last unchanged.
  Split(base + len);
  auto it = map.find(base);
  while (it != map.end() && it->first < base + len) it = map.erase(it);
  map[base] = e;
  Merge();
}

// Joins neighbours that agree in all five fields, so a run reported to firmware is as long as it
// can be.
void GcdSpace::Merge() {
  for (auto it = map.begin(); it != map.end();) {
    auto next = std::next(it);
    if (next == map.end()) break;
    const Entry &a = it->second, &b = next->second;
    if (a.type == b.type && a.capabilities == b.capabilities && a.attributes == b.attributes && a.image == b.image &&
        a.device == b.device) {
      // The iterator stays where it is after an erase, because the entry that now follows may be
      // equal too. Erasing from a std::map leaves the other iterators valid.
      map.erase(next);
    } else {
      it = next;
    }
  }
}

namespace {

// Translates resource attribute bits one by one, because the HOB and the memory map use different
// bit positions. The result says what a range can do, not what is switched on: entries made from
// HOBs keep their attributes at 0.
uint64_t CapsFromResource(uint32_t attr) {
  uint64_t c = 0;
  if (attr & EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE) c |= EFI_MEMORY_UC;
  if (attr & EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE) c |= EFI_MEMORY_WC;
  if (attr & EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE) c |= EFI_MEMORY_WT;
  if (attr & EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE) c |= EFI_MEMORY_WB;
  if (attr & EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED) c |= EFI_MEMORY_UCE;
  if (attr & EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE) c |= EFI_MEMORY_RP;
  if (attr & EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE) c |= EFI_MEMORY_WP;
  if (attr & EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE) c |= EFI_MEMORY_XP;
  if (attr & EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE) c |= EFI_MEMORY_RO;
  if (attr & EFI_RESOURCE_ATTRIBUTE_PERSISTABLE) c |= EFI_MEMORY_NV;
  if (attr & EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE) c |= EFI_MEMORY_MORE_RELIABLE;
  return c;
}

}  // namespace

Gcd &GcdOf(Machine &m) {
  Gcd &g = m.Ext<Gcd>();
  // Later calls return the maps as they are, so a HOB added after the first use does not show up
  // in them.
  if (g.ready) return g;
  g.ready = true;
  // Memory spans 48 address bits and I/O the 64 KiB of x86 ports; a HOB that reaches past its
  // limit fails Uniform and is skipped.
  g.memory.Init(1ull << 48);
  g.io.Init(0x10000);
  // Resource descriptor HOBs first, then the machine's own memory where nothing covers it. The
  // list firmware sees is read as it is, not rebuilt under it.
  const uint8_t *p = static_cast<const uint8_t *>(m.Hobs().Current());
  for (;;) {
    EFI_HOB_GENERIC_HEADER h;
    // Headers are copied out instead of being read through a cast pointer, so the list needs no
    // particular alignment.
    std::memcpy(&h, p, sizeof h);
    // A length shorter than the header also ends the walk; a length of 0 would otherwise keep p on
    // the same HOB for ever.
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof h) break;
    if (h.HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      EFI_HOB_RESOURCE_DESCRIPTOR r;
      std::memcpy(&r, p, sizeof r);
      GcdSpace::Entry e;
      e.capabilities = CapsFromResource(r.ResourceAttribute);
      // Chooses the map as well as the type: the two I/O resource types go to the port map, all
      // others to memory. Types not listed become reserved memory.
      bool io = false;
      switch (r.ResourceType) {
        case EFI_RESOURCE_SYSTEM_MEMORY: e.type = EfiGcdMemoryTypeSystemMemory; break;
        case EFI_RESOURCE_MEMORY_MAPPED_IO:
        case EFI_RESOURCE_FIRMWARE_DEVICE:
        case EFI_RESOURCE_MEMORY_MAPPED_IO_PORT: e.type = EfiGcdMemoryTypeMemoryMappedIo; break;
        case EFI_RESOURCE_MEMORY_RESERVED: e.type = EfiGcdMemoryTypeReserved; break;
        case EFI_RESOURCE_IO: e.type = EfiGcdIoTypeIo, io = true; break;
        case EFI_RESOURCE_IO_RESERVED: e.type = EfiGcdIoTypeReserved, io = true; break;
        default: e.type = EfiGcdMemoryTypeReserved; break;
      }
      GcdSpace &s = io ? g.io : g.memory;
      // Only wholly unclaimed ranges are taken, so where two HOBs overlap the first in the list
      // wins and the later one is dropped entirely. The memory constant serves for I/O too, as
      // non-existent is 0 in both enumerations.
      if (s.Uniform(r.PhysicalStart, r.ResourceLength, EfiGcdMemoryTypeNonExistent, true))
        s.Set(r.PhysicalStart, r.ResourceLength, e);
    }
    p += h.HobLength;
  }
  uint64_t base = m.Mem().ArenaBase(), len = m.Mem().ArenaBytes();
  // All or nothing: one HOB that covers even part of the arena keeps this default entry out.
  if (g.memory.Uniform(base, len, EfiGcdMemoryTypeNonExistent, true)) {
    GcdSpace::Entry e;
    e.type = EfiGcdMemoryTypeSystemMemory;
    e.capabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    e.attributes = EFI_MEMORY_WB;
    g.memory.Set(base, len, e);
  }
  // Applies only when no HOB described any ports. A single I/O HOB leaves the remaining ports
  // non-existent until they are added.
  if (g.io.Uniform(0, 0x10000, EfiGcdIoTypeNonExistent, true)) {
    GcdSpace::Entry e;
    e.type = EfiGcdIoTypeIo;
    g.io.Set(0, 0x10000, e);
  }
  return g;
}

namespace {

// Turns non-existent addresses into usable ones. The new entry starts with no owner and with
// attributes 0, whatever the capabilities allow.
EFI_STATUS Add(GcdSpace &s, uint32_t type, uint32_t maxType, uint64_t base, uint64_t len, uint64_t caps) {
  if (len == 0 || type == 0 || type >= maxType) return EFI_INVALID_PARAMETER;
  if (base + len < base || base + len > s.limit) return EFI_UNSUPPORTED;
  // Type 0 here demands that the whole range is still non-existent; one address already added
  // refuses the call.
  if (!s.Uniform(base, len, 0, true)) return EFI_ACCESS_DENIED;
  GcdSpace::Entry e;
  e.type = type;
  e.capabilities = caps;
  s.Set(base, len, e);
  return EFI_SUCCESS;
}

// Makes a range non-existent again. It may span several runs of different types, but each must
// have been added and be free. The lowest offending run decides which error comes back, and
// nothing is changed before the walk is complete.
EFI_STATUS Remove(GcdSpace &s, uint64_t base, uint64_t len) {
  if (len == 0) return EFI_INVALID_PARAMETER;
  if (base + len < base || base + len > s.limit) return EFI_UNSUPPORTED;
  auto it = s.map.upper_bound(base);
  --it;
  for (; it != s.map.end() && it->first < base + len; ++it) {
    if (it->second.type == 0) return EFI_NOT_FOUND;
    if (it->second.image != nullptr) return EFI_ACCESS_DENIED;
  }
  s.Set(base, len, GcdSpace::Entry{});
  return EFI_SUCCESS;
}

// Gives a free range of one type to an image, either at the address in *base or by searching. For
// the two searches with a maximum address, *base is an input too: the highest address the range
// may touch. It is overwritten only on success.
EFI_STATUS Allocate(GcdSpace &s, EFI_GCD_ALLOCATE_TYPE how, uint32_t type, UINTN alignBits, uint64_t len,
                    EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image, EFI_HANDLE device) {
  // alignBits is a power of two exponent, so 12 means 4 KiB; above 63 the shift below would be
  // undefined.
  if (base == nullptr || image == nullptr || len == 0 || how >= EfiGcdMaxAllocateType || alignBits > 63)
    return EFI_INVALID_PARAMETER;
  uint64_t align = 1ull << alignBits;
  auto fits = [&](uint64_t b) { return (b & (align - 1)) == 0 && s.Uniform(b, len, type, true); };
  uint64_t found = 0;
  bool ok = false;
  if (how == EfiGcdAllocateAddress) {
    ok = fits(*base);
    found = *base;
    if (!ok) return EFI_NOT_FOUND;
  } else {
    bool topDown = how == EfiGcdAllocateAnySearchTopDown || how == EfiGcdAllocateMaxAddressSearchTopDown;
    uint64_t maxAddr = (how == EfiGcdAllocateMaxAddressSearchBottomUp || how == EfiGcdAllocateMaxAddressSearchTopDown)
                           ? *base
                           : s.limit - 1;
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // free runs of the type
    for (auto it = s.map.begin(); it != s.map.end(); ++it) {
      auto next = std::next(it);
      // A run is exactly one map entry, so a search never joins two neighbours that differ in,
      // say, capabilities to reach the length.
      uint64_t end = next == s.map.end() ? s.limit : next->first;
      if (it->second.type == type && it->second.image == nullptr) runs.emplace_back(it->first, end);
    }
    // Reversing the list makes the first fit the highest one for top-down searches.
    if (topDown) std::reverse(runs.begin(), runs.end());
    for (auto [a, e] : runs) {
      // Ends are exclusive while maxAddr is inclusive. With maxAddr 0x4FFF, a run up to 0x8000 is
      // cut to 0x5000; a run that starts above the maximum ends up with e <= a and is skipped.
      if (e - 1 > maxAddr) e = maxAddr + 1;
      if (e <= a || e - a < len) continue;
      // Top-down rounds the start down and bottom-up rounds it up. With 4 KiB alignment and length
      // 0x1000, a run ending at 0x5800 gives 0x4800, then 0x4000; a run starting at 0x1800 gives
      // 0x2000.
      uint64_t b = topDown ? ((e - len) & ~(align - 1)) : ((a + align - 1) & ~(align - 1));
      // Rounding can push the start below the run or the end beyond it, even though the length
      // alone fitted.
      if (b < a || b + len > e) continue;
      found = b;
      ok = true;
      break;
    }
    if (!ok) return EFI_NOT_FOUND;
  }
  auto it = s.map.upper_bound(found);
  --it;
  GcdSpace::Entry e = it->second;
  // From here on the run counts as allocated, because image was checked to be non-null on entry.
  e.image = image;
  e.device = device;
  s.Set(found, len, e);
  *base = found;
  return EFI_SUCCESS;
}

// Clears the owner of a range and leaves type, capabilities and attributes alone. The range need
// not match an earlier allocation: it may be a part of one or span several, as long as no address
// in it is free already.
EFI_STATUS Free(GcdSpace &s, uint64_t base, uint64_t len) {
  if (len == 0 || base + len < base || base + len > s.limit) return EFI_INVALID_PARAMETER;
  auto it = s.map.upper_bound(base);
  --it;
  for (auto j = it; j != s.map.end() && j->first < base + len; ++j)
    if (j->second.image == nullptr) return EFI_NOT_FOUND;
  s.Split(base);
  s.Split(base + len);
  for (auto j = s.map.find(base); j != s.map.end() && j->first < base + len; ++j) j->second.image = j->second.device = nullptr;
  // Without an owner the pieces can equal their neighbours again, so freed space grows back into
  // longer runs for the next search.
  s.Merge();
  return EFI_SUCCESS;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR MemoryDescriptor(uint64_t base, uint64_t len, const GcdSpace::Entry &e) {
  return {base, len, e.capabilities, e.attributes, static_cast<EFI_GCD_MEMORY_TYPE>(e.type), e.image, e.device};
}

EFI_GCD_IO_SPACE_DESCRIPTOR IoDescriptor(uint64_t base, uint64_t len, const GcdSpace::Entry &e) {
  return {base, len, static_cast<EFI_GCD_IO_TYPE>(e.type), e.image, e.device};
}

// End of the run that starts at `it` (the next entry's start, or the space's limit).
uint64_t RunEnd(const GcdSpace &s, std::map<uint64_t, GcdSpace::Entry>::const_iterator it) {
  auto next = std::next(it);
  return next == s.map.end() ? s.limit : next->first;
}

// The descriptor of the run holding `base`.
template <class D>
EFI_STATUS DescriptorAt(const GcdSpace &s, uint64_t base, D (*describe)(uint64_t, uint64_t, const GcdSpace::Entry &),
                        D *out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  if (base >= s.limit) return EFI_NOT_FOUND;
  // The answer describes the whole run, not the part from base on: asking for 0x1500 inside a run
  // from 0x1000 to 0x3000 returns base 0x1000 and length 0x2000.
  auto it = std::prev(s.map.upper_bound(base));
  *out = describe(it->first, RunEnd(s, it) - it->first, it->second);
  return EFI_SUCCESS;
}

// Every run of the space as descriptors, in a pool buffer the caller frees.
template <class D>
EFI_STATUS DescriptorMap(Machine &m, const GcdSpace &s, D (*describe)(uint64_t, uint64_t, const GcdSpace::Entry &),
                         const char *service, const void *caller, UINTN *count, D **out) {
  if (count == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
  void *buf = nullptr;
  size_t n = s.map.size();
  // A failed allocation returns before either output is written.
  if (EFI_ERROR(core::AllocateForCaller(m, n * sizeof(D), &buf, service, caller))) return EFI_OUT_OF_RESOURCES;
  auto *d = static_cast<D *>(buf);
  size_t i = 0;
  for (auto it = s.map.begin(); it != s.map.end(); ++it) d[i++] = describe(it->first, RunEnd(s, it) - it->first, it->second);
  *count = n;
  *out = d;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DsAddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 len, UINT64 caps) {
  Call c(TraceKind::kDxeService, "AddMemorySpace", Args({std::to_string(type), Hex(base), Hex(len), Hex(caps)}));
  return c.Ret(Add(GcdOf(M()).memory, type, EfiGcdMemoryTypeMaximum, base, len, caps));
}

EFI_STATUS EFIAPI DsAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE how, EFI_GCD_MEMORY_TYPE type, UINTN align, UINT64 len,
                                        EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image, EFI_HANDLE device) {
  Call c(TraceKind::kDxeService, "AllocateMemorySpace", Args({std::to_string(how), std::to_string(type), Hex(len)}));
  // Allocate does not check the type itself; with type 0 its search would match the non-existent
  // runs.
  if (type == 0 || type >= EfiGcdMemoryTypeMaximum) return c.Ret(EFI_INVALID_PARAMETER);
  return c.Ret(Allocate(GcdOf(M()).memory, how, type, align, len, base, image, device));
}

EFI_STATUS EFIAPI DsFreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 len) {
  Call c(TraceKind::kDxeService, "FreeMemorySpace", Args({Hex(base), Hex(len)}));
  return c.Ret(Free(GcdOf(M()).memory, base, len));
}

EFI_STATUS EFIAPI DsRemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 len) {
  Call c(TraceKind::kDxeService, "RemoveMemorySpace", Args({Hex(base), Hex(len)}));
  return c.Ret(Remove(GcdOf(M()).memory, base, len));
}

EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d) {
  Call c(TraceKind::kDxeService, "GetMemorySpaceDescriptor", Hex(base));
  return c.Ret(DescriptorAt(GcdOf(M()).memory, base, MemoryDescriptor, d));
}

// Sets one field of every descriptor in [base, base + len) of the memory space: page-aligned,
// inside the space, every range added, and `allowed` true for each; the runs are split at the
// ends and merged again afterwards.
template <class Allowed, class Set>
EFI_STATUS UpdateMemoryRange(EFI_PHYSICAL_ADDRESS base, UINT64 len, Allowed allowed, Set set) {
  GcdSpace &s = GcdOf(M()).memory;
  // The low 12 bits of both values must be clear, which is the 4 KiB page rule; the I/O services
  // have no such rule.
  if (len == 0 || (base & 0xFFF) || (len & 0xFFF)) return EFI_INVALID_PARAMETER;
  if (base + len < base || base + len > s.limit) return EFI_UNSUPPORTED;
  s.Split(base);
  s.Split(base + len);
  // Tests each run before the first one is set, so a refusal leaves types, capabilities and
  // attributes as they were.
  for (auto it = s.map.find(base); it != s.map.end() && it->first < base + len; ++it)
    if (it->second.type == 0 || !allowed(it->second)) return EFI_UNSUPPORTED;
  for (auto it = s.map.find(base); it != s.map.end() && it->first < base + len; ++it) set(it->second);
  s.Merge();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 len, UINT64 attrs) {
  Call c(TraceKind::kDxeService, "SetMemorySpaceAttributes", Args({Hex(base), Hex(len), Hex(attrs)}));
  return c.Ret(UpdateMemoryRange(
      base, len, [&](const auto &e) { return ((attrs & ~EFI_MEMORY_RUNTIME) & ~e.capabilities) == 0; },
      [&](auto &e) { e.attributes = attrs; }));
}

EFI_STATUS EFIAPI DsSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 len, UINT64 caps) {
  Call c(TraceKind::kDxeService, "SetMemorySpaceCapabilities", Args({Hex(base), Hex(len), Hex(caps)}));
  return c.Ret(UpdateMemoryRange(
      base, len, [&](const auto &e) { return (e.attributes & ~EFI_MEMORY_RUNTIME & ~caps) == 0; },
      [&](auto &e) { e.capabilities = caps; }));
}

EFI_STATUS EFIAPI DsGetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **out) {
  Call c(TraceKind::kDxeService, "GetMemorySpaceMap", "");
  Machine &m = M();
  EFI_STATUS st = DescriptorMap(m, GcdOf(m).memory, MemoryDescriptor, "GetMemorySpaceMap",
                                __builtin_return_address(0), count, out);
  // *count is read only after success, when DescriptorMap has checked the pointer and filled it.
  return EFI_ERROR(st) ? c.Ret(st) : c.Ret(st, std::to_string(*count) + " descriptors");
}

EFI_STATUS EFIAPI DsAddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 len) {
  Call c(TraceKind::kDxeService, "AddIoSpace", Args({std::to_string(type), Hex(base), Hex(len)}));
  // I/O descriptors carry no capabilities, so 0 is stored and ports can merge whatever call added
  // them.
  return c.Ret(Add(GcdOf(M()).io, type, EfiGcdIoTypeMaximum, base, len, 0));
}

EFI_STATUS EFIAPI DsAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE how, EFI_GCD_IO_TYPE type, UINTN align, UINT64 len,
                                    EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image, EFI_HANDLE device) {
  Call c(TraceKind::kDxeService, "AllocateIoSpace", Args({std::to_string(how), std::to_string(type), Hex(len)}));
  if (type == 0 || type >= EfiGcdIoTypeMaximum) return c.Ret(EFI_INVALID_PARAMETER);
  return c.Ret(Allocate(GcdOf(M()).io, how, type, align, len, base, image, device));
}

EFI_STATUS EFIAPI DsFreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 len) {
  Call c(TraceKind::kDxeService, "FreeIoSpace", Args({Hex(base), Hex(len)}));
  return c.Ret(Free(GcdOf(M()).io, base, len));
}

EFI_STATUS EFIAPI DsRemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 len) {
  Call c(TraceKind::kDxeService, "RemoveIoSpace", Args({Hex(base), Hex(len)}));
  return c.Ret(Remove(GcdOf(M()).io, base, len));
}

EFI_STATUS EFIAPI DsGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR *d) {
  Call c(TraceKind::kDxeService, "GetIoSpaceDescriptor", Hex(base));
  return c.Ret(DescriptorAt(GcdOf(M()).io, base, IoDescriptor, d));
}

EFI_STATUS EFIAPI DsGetIoSpaceMap(UINTN *count, EFI_GCD_IO_SPACE_DESCRIPTOR **out) {
  Call c(TraceKind::kDxeService, "GetIoSpaceMap", "");
  Machine &m = M();
  return c.Ret(DescriptorMap(m, GcdOf(m).io, IoDescriptor, "GetIoSpaceMap", __builtin_return_address(0), count, out));
}

struct DispatchState {
  bool inDispatch = false;
};

EFI_STATUS EFIAPI DsDispatch(VOID) {
  Call c(TraceKind::kDxeService, "Dispatch", "");
  Machine &m = M();
  DispatchState &st = m.Ext<DispatchState>();
  // A driver started by the running dispatch may call Dispatch itself; the flag, kept per machine,
  // turns that nested call away.
  if (st.inDispatch) return c.Ret(EFI_ALREADY_STARTED);
  st.inDispatch = true;
  bool any = m.DispatchPending();
  st.inDispatch = false;
  return c.Ret(any ? EFI_SUCCESS : EFI_NOT_FOUND);
}

// Answers not found for any volume and file; the arguments serve only the trace.
EFI_STATUS EFIAPI DsSchedule(EFI_HANDLE fv, const EFI_GUID *file) {
  Call c(TraceKind::kDxeService, "Schedule", Args({M().Sym(fv), GuidName(file)}));
  return c.Ret(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI DsTrust(EFI_HANDLE fv, const EFI_GUID *file) {
  Call c(TraceKind::kDxeService, "Trust", Args({M().Sym(fv), GuidName(file)}));
  return c.Ret(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI DsProcessFirmwareVolume(const VOID *header, UINTN size, EFI_HANDLE *handle) {
  Call c(TraceKind::kDxeService, "ProcessFirmwareVolume", std::to_string(size));
  Machine &m = M();
  if (header == nullptr || handle == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  // The handler is a replaceable member of the machine, and while it is unset a volume is reported
  // as corrupted.
  if (!m.processFirmwareVolume) return c.Ret(EFI_VOLUME_CORRUPTED);
  return c.Ret(m.processFirmwareVolume(header, size, handle));
}

}  // namespace

namespace core {
void InstallDxeServices(Machine &m) {
  EFI_DXE_SERVICES *ds = m.Make<EFI_DXE_SERVICES>();
  ds->Hdr.Signature = DXE_SERVICES_SIGNATURE;
  ds->Hdr.Revision = DXE_SERVICES_REVISION;
  ds->Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  ds->AddMemorySpace = DsAddMemorySpace;
  ds->AllocateMemorySpace = DsAllocateMemorySpace;
  ds->FreeMemorySpace = DsFreeMemorySpace;
  ds->RemoveMemorySpace = DsRemoveMemorySpace;
  ds->GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  ds->SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;
  ds->GetMemorySpaceMap = DsGetMemorySpaceMap;
  ds->AddIoSpace = DsAddIoSpace;
  ds->AllocateIoSpace = DsAllocateIoSpace;
  ds->FreeIoSpace = DsFreeIoSpace;
  ds->RemoveIoSpace = DsRemoveIoSpace;
  ds->GetIoSpaceDescriptor = DsGetIoSpaceDescriptor;
  ds->GetIoSpaceMap = DsGetIoSpaceMap;
  ds->Dispatch = DsDispatch;
  ds->Schedule = DsSchedule;
  ds->Trust = DsTrust;
  ds->ProcessFirmwareVolume = DsProcessFirmwareVolume;
  ds->SetMemorySpaceCapabilities = DsSetMemorySpaceCapabilities;
  // The table is published last, when the function pointers above are in place. The maps are not
  // built here but at the first call that needs them.
  m.InstallConfigTable(&gEfiDxeServicesTableGuid, ds);
}
}  // namespace core

}  // namespace emu

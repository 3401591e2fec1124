/*
 * Hands out pool and pages to firmware and keeps the accounts of both. The allocation services
 * near the end trace a call and pass it to Memory, which checks the arguments, numbers the
 * request, puts it to the fault plan and only then looks for memory. ranges_ records which arena
 * pages are taken, whether by firmware, pool bins or the emulator, and the gaps between its
 * entries are the free memory. A change to ranges_ has to be followed by MapChanged, which moves
 * the map key, recounts pages by type and calls the listeners. Pool blocks live on the host heap
 * and reach ranges_ only through ChargePool.
 */
#include "emulator/core/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "emulator/core/services_internal.h"

namespace emu {

namespace {
constexpr uint64_t kPage = EFI_PAGE_SIZE;
constexpr uint64_t kPoolOverhead = 0x20;  // per-block header a pool allocator would keep
constexpr uint64_t kPoolBinPages = 16;    // pools grow by at least this many pages
constexpr uint64_t kFourGiB = 0x100000000ull;

bool IsRuntimeType(uint32_t t) { return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData; }
}  // namespace

// The value is held as uint32_t so that types from 0x80000000 up compare as large numbers, not
// negative ones. Conventional memory is refused because GetMemoryMap uses that type for the free
// gaps.
bool Memory::ValidAllocationType(EFI_MEMORY_TYPE type) {
  uint32_t t = type;
  if (t >= 0x70000000u) return true;  // OEM and OS loader ranges
  if (t >= EfiMaxMemoryType) return false;
  return t != EfiConventionalMemory && t != EfiPersistentMemory && t != EfiUnacceptedMemoryType;
}

Memory::Memory(Machine &m, const MemoryConfig &cfg) : m_(m), cfg_(cfg) {
  // Rounded up to whole pages, since the range checks and the map count the arena in pages.
  uint64_t bytes = (cfg.arenaBytes + kPage - 1) & ~(kPage - 1);
  // Somewhere below 4 GiB that nothing else uses: try a few places in the low 2 GiB (free in
  // sanitizer builds too), then let the kernel pick a 32-bit address.
  static const uint64_t kHints[] = {0x40000000ull, 0x50000000ull, 0x20000000ull, 0x10000000ull, 0x60000000ull};
  void *p = MAP_FAILED;
  for (uint64_t hint : kHints) {
    // The arena must end at or below 2 GiB here: 512 MiB at 0x60000000 ends exactly at 0x80000000
    // and is still tried, while a larger arena skips that hint.
    if (hint + bytes > 0x80000000ull) continue;
    p = mmap(reinterpret_cast<void *>(hint), bytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // Kernels that don't know MAP_FIXED_NOREPLACE take the address as a mere hint and may map
    // elsewhere. Such a mapping is given back before the next hint is tried.
    if (p != MAP_FAILED && reinterpret_cast<uint64_t>(p) != hint) {
      munmap(p, bytes);
      p = MAP_FAILED;
    }
    if (p != MAP_FAILED) break;
  }
  if (p == MAP_FAILED)
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) + bytes > kFourGiB) {
    std::fprintf(stderr, "emulator: cannot reserve %llu bytes of memory below 4 GiB\n",
                 static_cast<unsigned long long>(bytes));
    std::abort();
  }
  arenaBase_ = reinterpret_cast<uint64_t>(p);
  arenaBytes_ = bytes;
}

Memory::~Memory() {
  // Blocks the firmware never freed are still in pool_ and belong to the host heap, so unmapping
  // the arena would not release them.
  for (auto &kv : pool_) ::operator delete(kv.first);
  pool_.clear();
  if (arenaBase_) munmap(reinterpret_cast<void *>(arenaBase_), arenaBytes_);
}

void Memory::Fill(void *p, size_t n) const {
  if (n) std::memset(p, cfg_.fillPattern, n);
}

// The conditions are independent and one match is enough. The record has its index, kind, type,
// size, service and caller filled in by now, but its address is still 0, so a predicate can't go
// by address.
bool Memory::ShouldFail(const AllocationRecord &r) const {
  if (plan_.failNth && r.index == *plan_.failNth) return true;
  if (plan_.failAfter && r.index > *plan_.failAfter) return true;
  if (!plan_.callerContains.empty() && r.caller.find(plan_.callerContains) != std::string::npos) return true;
  if (plan_.predicate && plan_.predicate(r)) return true;
  return false;
}

// Ranges in the map don't overlap, so two neighbours settle it: the first range starting after
// start must not begin before end, and the one before it must have ended by start.
bool Memory::RangeFree(uint64_t start, uint64_t pages) const {
  uint64_t end = start + pages * kPage;
  if (start < arenaBase_ || end > arenaBase_ + arenaBytes_ || end < start) return false;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.end() && it->first < end) return false;
  if (it != ranges_.begin()) {
    --it;
    if (it->first + it->second.pages * kPage > start) return false;
  }
  return true;
}

// Top-down first fit, as DXE cores allocate: the highest free range that ends at or below maxEnd.
bool Memory::FindFree(uint64_t pages, uint64_t maxEnd, uint64_t *start) const {
  // With an empty arena from 0x40000000 to 0x60000000 and no limit, a request for 4 pages (0x4000
  // bytes) gets 0x5FFFC000. When nothing fits, *start is left unwritten.
  uint64_t need = pages * kPage;
  uint64_t limit = std::min(maxEnd, arenaBase_ + arenaBytes_);
  if (limit < arenaBase_ + need) return false;
  uint64_t top = limit;  // candidate gap end
  // No range from it onwards starts below top, so the gap under test lies between the end of the
  // range before it and top. Each round moves one range down.
  auto it = ranges_.lower_bound(top);
  while (true) {
    uint64_t gapStart = arenaBase_;
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      gapStart = prev->first + prev->second.pages * kPage;
      // For example, with a range at 0x5FFF0000 to 0x60000000 and a limit of 0x5FFF8000, top drops
      // to 0x5FFF0000 and the search goes on below that range.
      if (gapStart > top) {  // prev overlaps the limit
        top = prev->first;
        it = prev;
        continue;
      }
    }
    if (top >= gapStart + need) {
      *start = (top - need) & ~(kPage - 1);
      return true;
    }
    if (it == ranges_.begin()) return false;
    --it;
    top = it->first;
  }
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer, const char *service,
                                const void *caller) {
  if (buffer == nullptr || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  // Refused before it takes a request number. The bound also keeps the rounding of size + 7
  // further down from wrapping.
  if (size > (1ull << 40)) return EFI_OUT_OF_RESOURCES;
  AllocationRecord r;
  r.index = ++requests_;
  // The caller is turned into text before the plan is asked, because callerContains matches on
  // that text.
  r.kind = AllocKind::kPool;
  r.type = type;
  r.size = size;
  r.service = service;
  r.caller = m_.Symbolize(caller);
  if (ShouldFail(r)) {
    // failed_ holds injected failures only; a request that finds no memory uses up its number but
    // is not listed here.
    failed_.push_back(r);
    m_.GetTrace().Add(TraceKind::kDiagnostic, "FaultInjected",
                      Args({service, "#" + std::to_string(r.index), MemTypeName(type), std::to_string(size), r.caller}));
    return EFI_OUT_OF_RESOURCES;
  }
  // A request for 0 bytes still gets a block of 1 byte, so it has an address of its own to serve
  // as the key in pool_. The record keeps size 0.
  void *p = ::operator new(size ? size : 1, std::nothrow);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  Fill(p, size);
  r.address = reinterpret_cast<uint64_t>(p);
  pool_[p] = PoolBlock{r};
  // A block of 100 bytes is charged 104 + 32 = 136 bytes. FreePool has to compute the same sum
  // from the recorded size, or the total would never return to 0 and the bins would stay.
  poolBytes_[type] += ((size + 7) & ~uint64_t{7}) + kPoolOverhead;
  ChargePool(type);
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(void *buffer) {
  auto it = pool_.find(buffer);
  if (buffer == nullptr || it == pool_.end()) return EFI_INVALID_PARAMETER;
  // Type and charge are read before the erase, which destroys the record they come from.
  uint32_t type = it->second.rec.type;
  uint64_t charge = ((it->second.rec.size + 7) & ~uint64_t{7}) + kPoolOverhead;
  pool_.erase(it);
  ::operator delete(buffer);
  poolBytes_[type] -= charge;
  ChargePool(static_cast<EFI_MEMORY_TYPE>(type));
  return EFI_SUCCESS;
}

// Keeps the pages charged to a pool type in step with its use: bins of at least 16 pages are
// added as the pool grows, and all of them go back when the pool of that type is empty.
void Memory::ChargePool(EFI_MEMORY_TYPE type) {
  uint64_t used = poolBytes_[type];
  auto &bins = poolBins_[type];
  uint64_t &have = poolBinPages_[type];
  // Bins are not tied to single blocks, so they can't be given back one by one; they stay until
  // the last block of the type is freed.
  if (used == 0) {
    for (uint64_t start : bins) ranges_.erase(start);
    if (!bins.empty()) MapChanged();
    bins.clear();
    have = 0;
    return;
  }
  while (have * kPage < used) {
    // The first 136 bytes of a type need 1 page but get a bin of 16, so later blocks add no bin
    // until the charge passes 65536 bytes. Until then the map key doesn't move either.
    uint64_t need = EFI_SIZE_TO_PAGES(used - have * kPage);
    uint64_t pages = std::max(need, kPoolBinPages);
    uint64_t start;
    // The pool buffer already exists on the host heap, so a full arena doesn't fail the
    // allocation. The shortfall is tried again at the next charge for this type.
    if (!FindFree(pages, ~0ull, &start)) return;  // the charge is best effort
    ranges_[start] = PageRange{pages, type, PageRange::kPoolBin, 0};
    bins.push_back(start);
    have += pages;
    MapChanged();
  }
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory, const char *service, const void *caller) {
  if (how >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  if (memory == nullptr || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  // Checked before pages is multiplied by the page size, so that product can't overflow below.
  if (pages > arenaBytes_ / kPage) return EFI_OUT_OF_RESOURCES;
  uint64_t start = 0;
  if (how == AllocateAddress) {
    if (*memory & (kPage - 1)) return EFI_INVALID_PARAMETER;
  }
  AllocationRecord r;
  r.index = ++requests_;
  r.kind = AllocKind::kPages;
  r.type = type;
  r.size = pages * kPage;
  r.service = service;
  r.caller = m_.Symbolize(caller);
  if (ShouldFail(r)) {
    failed_.push_back(r);
    m_.GetTrace().Add(TraceKind::kDiagnostic, "FaultInjected",
                      Args({service, "#" + std::to_string(r.index), MemTypeName(type), std::to_string(pages) + " pages",
                            r.caller}));
    return EFI_OUT_OF_RESOURCES;
  }
  switch (how) {
    case AllocateAnyPages:
      if (!FindFree(pages, ~0ull, &start)) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress: {
      // *memory is the highest address the allocation may use, so the exclusive end is one more,
      // rounded down to a page: 0x5FFFFFFF gives 0x60000000, 0x5FFFFFFE gives 0x5FFFF000. The
      // all-ones value is kept apart because adding 1 would wrap it to 0.
      uint64_t maxEnd = *memory == ~0ull ? ~0ull : ((*memory + 1) & ~(kPage - 1));
      if (!FindFree(pages, maxEnd, &start)) return EFI_NOT_FOUND;
      break;
    }
    case AllocateAddress:
      start = *memory;
      if (!RangeFree(start, pages)) return EFI_NOT_FOUND;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ranges_[start] = PageRange{pages, type, PageRange::kFirmware, r.index};
  r.address = start;
  pageRecords_[start] = r;
  Fill(reinterpret_cast<void *>(start), pages * kPage);
  MapChanged();
  *memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory & (kPage - 1)) return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  // The range must lie inside one firmware allocation; freeing part of it splits it.
  auto it = ranges_.upper_bound(memory);
  if (it == ranges_.begin()) return EFI_NOT_FOUND;
  --it;
  uint64_t aStart = it->first;
  PageRange pr = it->second;
  uint64_t aEnd = aStart + pr.pages * kPage;
  uint64_t end = memory + pages * kPage;
  // Pool bins and emulator reservations are in the same map, and the owner test keeps firmware
  // from freeing them as pages.
  if (pr.owner != PageRange::kFirmware || end < memory || memory < aStart || end > aEnd) return EFI_NOT_FOUND;
  // The whole allocation is taken out and the parts not freed are put back. Freeing 2 pages at
  // 0x50003000 from 10 pages at 0x50000000 leaves 3 pages at 0x50000000 and 5 at 0x50005000, both
  // with the original request number.
  AllocationRecord rec = pageRecords_[aStart];
  ranges_.erase(it);
  pageRecords_.erase(aStart);
  if (memory > aStart) {
    ranges_[aStart] = PageRange{(memory - aStart) / kPage, pr.type, PageRange::kFirmware, pr.record};
    AllocationRecord r = rec;
    r.size = memory - aStart;
    pageRecords_[aStart] = r;
  }
  if (end < aEnd) {
    ranges_[end] = PageRange{(aEnd - end) / kPage, pr.type, PageRange::kFirmware, pr.record};
    AllocationRecord r = rec;
    r.address = end;
    r.size = aEnd - end;
    pageRecords_[end] = r;
  }
  // Freed pages stay mapped in the arena, so they are overwritten with the fill pattern to make a
  // later read through an old pointer show up.
  Fill(reinterpret_cast<void *>(memory), pages * kPage);
  MapChanged();
  return EFI_SUCCESS;
}

// Takes no request number and never meets the fault plan, so emulator reservations don't shift the
// count that failNth and failAfter go by. The pages are zeroed, unlike firmware's.
EFI_STATUS Memory::ReservePages(EFI_MEMORY_TYPE type, UINTN pages, uint64_t *address, uint64_t maxAddress) {
  uint64_t start;
  if (pages == 0 || !FindFree(pages, maxAddress, &start)) return EFI_OUT_OF_RESOURCES;
  ranges_[start] = PageRange{pages, type, PageRange::kEmulator, 0};
  std::memset(reinterpret_cast<void *>(start), 0, pages * kPage);
  MapChanged();
  *address = start;
  return EFI_SUCCESS;
}

// Takes the start address ReservePages gave and frees the whole range; an address that starts no
// emulator range is ignored.
void Memory::ReleasePages(uint64_t address) {
  auto it = ranges_.find(address);
  if (it != ranges_.end() && it->second.owner == PageRange::kEmulator) {
    ranges_.erase(it);
    MapChanged();
  }
}

// Recounts from ranges_ instead of adjusting totals, so callers must update ranges_ first. Types
// with no pages left drop out of pagesByType_ but keep their peak.
void Memory::MapChanged() {
  mapKey_++;
  std::map<uint32_t, uint64_t> pages;
  for (const auto &kv : ranges_) pages[kv.second.type] += kv.second.pages;
  for (const auto &[type, n] : pages) peakPages_[type] = std::max(peakPages_[type], n);
  pagesByType_ = std::move(pages);
  // Called last, so a listener that asks for PagesOf, PeakPagesOf or MapKey sees the new state.
  for (const auto &listener : mapListeners_) listener();
}

uint64_t Memory::PagesOf(EFI_MEMORY_TYPE type) const {
  auto it = pagesByType_.find(type);
  return it == pagesByType_.end() ? 0 : it->second;
}

uint64_t Memory::PeakPagesOf(EFI_MEMORY_TYPE type) const {
  auto it = peakPages_.find(type);
  return it == peakPages_.end() ? 0 : it->second;
}

EFI_STATUS Memory::GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descSize,
                                UINT32 *version) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // A descriptor stride larger than the structure, as DXE cores use, so that callers that step
  // by sizeof(EFI_MEMORY_DESCRIPTOR) instead of DescriptorSize are caught.
  const UINTN stride = sizeof(EFI_MEMORY_DESCRIPTOR) + sizeof(uint64_t);
  struct Desc {
    uint32_t type;
    uint64_t start, pages;
  };
  std::vector<Desc> descs;
  // Joins a range to the previous descriptor when type and address both run on, so neighbouring
  // allocations of one type, pool bins included, appear as one entry.
  auto add = [&](uint32_t type, uint64_t start, uint64_t pages) {
    if (pages == 0) return;
    if (!descs.empty() && descs.back().type == type && descs.back().start + descs.back().pages * kPage == start) {
      descs.back().pages += pages;
      return;
    }
    descs.push_back({type, start, pages});
  };
  uint64_t cursor = arenaBase_;
  for (const auto &kv : ranges_) {
    add(EfiConventionalMemory, cursor, (kv.first - cursor) / kPage);
    add(kv.second.type, kv.first, kv.second.pages);
    cursor = kv.first + kv.second.pages * kPage;
  }
  add(EfiConventionalMemory, cursor, (arenaBase_ + arenaBytes_ - cursor) / kPage);
  if (descSize) *descSize = stride;
  if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // Three descriptors at a stride of 48 bytes need 144. A short buffer gets the size, stride and
  // version but no key. A caller that then allocates its buffer may add a range, so the size can
  // grow before the second call.
  UINTN need = descs.size() * stride;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested after the size, so the usual first query with size 0 and no buffer gets
  // EFI_BUFFER_TOO_SMALL.
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  uint8_t *out = reinterpret_cast<uint8_t *>(map);
  for (const auto &d : descs) {
    EFI_MEMORY_DESCRIPTOR md{};
    md.Type = d.type;
    md.PhysicalStart = d.start;
    md.VirtualStart = 0;
    md.NumberOfPages = d.pages;
    md.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    if (IsRuntimeType(d.type)) md.Attribute |= EFI_MEMORY_RUNTIME;
    std::memset(out, 0, stride);
    std::memcpy(out, &md, sizeof md);
    out += stride;
  }
  *size = need;
  if (key) *key = mapKey_;
  return EFI_SUCCESS;
}

// pool_ has no order of its own, hence the sort. The address breaks ties between the pieces of a
// split page allocation, which share one index.
std::vector<AllocationRecord> Memory::Outstanding() const {
  std::vector<AllocationRecord> out;
  for (const auto &kv : pool_) out.push_back(kv.second.rec);
  for (const auto &kv : pageRecords_) out.push_back(kv.second);
  std::sort(out.begin(), out.end(), [](const AllocationRecord &a, const AllocationRecord &b) {
    return a.index != b.index ? a.index < b.index : a.address < b.address;
  });
  return out;
}

const AllocationRecord *Memory::PoolContaining(const void *p) const {
  auto it = pool_.find(const_cast<void *>(p));
  if (it != pool_.end()) return &it->second.rec;
  return nullptr;
}

// Pool blocks are searched first, as they lie outside the arena ranges. The bounds are compared by
// subtraction so that no sum can wrap near the top of the address space.
std::optional<EFI_MEMORY_TYPE> Memory::TypeOfRange(uint64_t address, uint64_t size) const {
  if (size == 0 || address + size < address) return std::nullopt;
  for (const auto &[p, block] : pool_) {
    const uint64_t start = block.rec.address;
    if (address >= start && address - start <= block.rec.size && size <= block.rec.size - (address - start))
      return block.rec.type;
  }
  auto it = ranges_.upper_bound(address);
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  const uint64_t bytes = it->second.pages * kPage;
  if (address - it->first < bytes && size <= bytes - (address - it->first)) return it->second.type;
  return std::nullopt;
}

uint64_t Memory::PoolBytes(EFI_MEMORY_TYPE type) const {
  auto it = poolBytes_.find(type);
  return it == poolBytes_.end() ? 0 : it->second;
}

// ---- The boot services -------------------------------------------------------------------

namespace {

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  Call c(TraceKind::kBootService, "AllocatePool", Args({MemTypeName(type), std::to_string(size)}));
  // The return address has to be taken in this function, which firmware calls directly; taken any
  // deeper, it would name emulator code as the caller.
  EFI_STATUS s = M().Mem().AllocatePool(type, size, buffer, "AllocatePool", __builtin_return_address(0));
  // *buffer is read only on success, since a null buffer ends in an error status.
  return c.Ret(s, s == EFI_SUCCESS ? M().Sym(*buffer) : std::string());
}

EFI_STATUS EFIAPI BsFreePool(VOID *buffer) {
  // The address is put into words before the block is freed, while its record is still in pool_.
  Call c(TraceKind::kBootService, "FreePool", M().Sym(buffer));
  return c.Ret(M().Mem().FreePool(buffer));
}

const char *AllocTypeName(EFI_ALLOCATE_TYPE t) {
  switch (t) {
    case AllocateAnyPages: return "AllocateAnyPages";
    case AllocateMaxAddress: return "AllocateMaxAddress";
    case AllocateAddress: return "AllocateAddress";
    default: return "AllocateType?";
  }
}

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memType, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS *memory) {
  // Read before AllocatePages has checked the pointer, hence the null test. For AllocateAnyPages
  // the value is output only and may be uninitialised, so it isn't read.
  std::string addr = memory && type != AllocateAnyPages ? Hex(*memory) : std::string("-");
  Call c(TraceKind::kBootService, "AllocatePages",
         Args({AllocTypeName(type), MemTypeName(memType), std::to_string(pages), addr}));
  EFI_STATUS s = M().Mem().AllocatePages(type, memType, pages, memory, "AllocatePages", __builtin_return_address(0));
  return c.Ret(s);
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Call c(TraceKind::kBootService, "FreePages", Args({"pages", std::to_string(pages)}));
  return c.Ret(M().Mem().FreePages(memory, pages));
}

EFI_STATUS EFIAPI BsGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descSize,
                                 UINT32 *version) {
  Call c(TraceKind::kBootService, "GetMemoryMap",
         Args({size ? std::to_string(*size) : std::string("NULL"), map ? "map" : "NULL"}));
  EFI_STATUS s = M().Mem().GetMemoryMap(size, map, key, descSize, version);
  return c.Ret(s, size ? "size " + std::to_string(*size) : std::string());
}

VOID EFIAPI BsCopyMem(VOID *dst, const VOID *src, UINTN len) {
  Call c(TraceKind::kBootService, "CopyMem", Args({M().Sym(dst), M().Sym(src), std::to_string(len)}));
  // memmove, because source and destination may overlap.
  if (len) std::memmove(dst, src, len);
  c.RetVoid();
}

VOID EFIAPI BsSetMem(VOID *buf, UINTN size, UINT8 value) {
  Call c(TraceKind::kBootService, "SetMem", Args({M().Sym(buf), std::to_string(size), Hex(value)}));
  if (size) std::memset(buf, value, size);
  c.RetVoid();
}

}  // namespace

namespace core {
void FillMemoryServices(EFI_BOOT_SERVICES &bs) {
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  bs.GetMemoryMap = BsGetMemoryMap;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
}

// For buffers that a service allocates on firmware's behalf: they are numbered, open to fault
// injection and listed as outstanding like direct pool requests, and are freed with FreePool.
EFI_STATUS AllocateForCaller(Machine &m, size_t size, void **out, const char *service, const void *caller) {
  return m.Mem().AllocatePool(EfiBootServicesData, size, out, service, caller);
}
}  // namespace core

}  // namespace emu

// Boot services memory: pool and pages with memory types, the memory map, allocation tracking
// with the caller's address, a leak report and fault injection.
//
// Pages come from an arena reserved below 4 GiB (so AllocateMaxAddress below 4 GiB is honoured
// and AllocateAddress has somewhere to land). Pool buffers are ordinary host heap blocks of the
// exact size asked for, so the address sanitizer catches overruns; each pool type is charged
// arena pages in bins, as a DXE core grows its pools by pages, so that the memory map counts
// pool use under the pool's type.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

enum class AllocKind { kPool, kPages };

// One allocation handed to firmware (or made by the core on firmware's behalf, such as the
// buffer LocateHandleBuffer returns).
struct AllocationRecord {
  uint64_t index = 0;          // 1-based, in request order (failed requests count too)
  AllocKind kind = AllocKind::kPool;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  uint64_t size = 0;           // bytes (pages × 4096 for pages)
  uint64_t address = 0;
  std::string service;         // "AllocatePool", "AllocatePages", "LocateHandleBuffer", ...
  std::string caller;          // module+offset of the call site
};

// Fault injection, chosen per run. Counting covers every allocation request that would give
// memory to firmware, in order, starting at 1.
struct FaultPlan {
  std::optional<uint64_t> failNth;        // fail exactly the N-th request
  std::optional<uint64_t> failAfter;      // fail every request after the N-th
  std::string callerContains;             // fail requests whose caller text contains this
  std::function<bool(const AllocationRecord &)> predicate;  // or whatever this says
  bool Active() const { return failNth || failAfter || !callerContains.empty() || predicate; }
};

struct MemoryConfig {
  uint64_t arenaBytes = 512ull << 20;  // reserved below 4 GiB
  uint8_t fillPattern = 0xAF;          // fresh allocations are filled with this, never zero
};

class Machine;

class Memory {
 public:
  Memory(Machine &m, const MemoryConfig &cfg);
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  // The services (status-returning, as the boot services define them).
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer, const char *service, const void *caller);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory,
                           const char *service, const void *caller);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descSize, UINT32 *version);

  // The emulator's own use of arena pages (PE images, device buffers): not tracked as firmware
  // allocations, but shown in the memory map under `type`.
  EFI_STATUS ReservePages(EFI_MEMORY_TYPE type, UINTN pages, uint64_t *address, uint64_t maxAddress = ~0ull);
  void ReleasePages(uint64_t address);

  // Tracking.
  std::vector<AllocationRecord> Outstanding() const;   // live firmware allocations, in order
  const std::vector<AllocationRecord> &Failed() const { return failed_; }
  uint64_t RequestCount() const { return requests_; }
  bool IsPool(const void *p) const { return pool_.count(const_cast<void *>(p)) != 0; }
  // The pool allocation containing p (nullptr when none); for symbolic trace output.
  const AllocationRecord *PoolContaining(const void *p) const;
  uint64_t PoolBytes(EFI_MEMORY_TYPE type) const;
  // The memory type of the allocation (pool block or page range, the emulator's own included)
  // that holds all of [address, address + size); none when no single allocation does.
  std::optional<EFI_MEMORY_TYPE> TypeOfRange(uint64_t address, uint64_t size) const;
  uint64_t MapKey() const { return mapKey_; }

  void SetFaultPlan(FaultPlan plan) { plan_ = std::move(plan); }
  const FaultPlan &Plan() const { return plan_; }

  // Pages of a memory type in the memory map now, and the most it has had since the machine was
  // built. Listeners hear of every change to the map.
  uint64_t PagesOf(EFI_MEMORY_TYPE type) const;
  uint64_t PeakPagesOf(EFI_MEMORY_TYPE type) const;
  void OnMapChange(std::function<void()> listener) { mapListeners_.push_back(std::move(listener)); }

  // Arena bounds (for tests and the memory space map).
  uint64_t ArenaBase() const { return arenaBase_; }
  uint64_t ArenaBytes() const { return arenaBytes_; }

  static bool ValidAllocationType(EFI_MEMORY_TYPE type);

 private:
  struct PageRange {
    uint64_t pages = 0;
    EFI_MEMORY_TYPE type = EfiBootServicesData;
    enum Owner { kFirmware, kPoolBin, kEmulator } owner = kFirmware;
    uint64_t record = 0;  // allocation index for firmware ranges
  };
  bool ShouldFail(const AllocationRecord &r) const;
  bool FindFree(uint64_t pages, uint64_t maxEnd, uint64_t *start) const;
  bool RangeFree(uint64_t start, uint64_t pages) const;
  void ChargePool(EFI_MEMORY_TYPE type);
  void Fill(void *p, size_t n) const;
  void MapChanged();

  Machine &m_;
  MemoryConfig cfg_;
  uint64_t arenaBase_ = 0;
  uint64_t arenaBytes_ = 0;
  std::map<uint64_t, PageRange> ranges_;  // allocated ranges by start address
  struct PoolBlock {
    AllocationRecord rec;
  };
  std::unordered_map<void *, PoolBlock> pool_;
  std::map<uint64_t, AllocationRecord> pageRecords_;  // by start address
  std::map<uint32_t, uint64_t> poolBytes_;            // by type, with per-block overhead
  std::map<uint32_t, std::vector<uint64_t>> poolBins_;  // bin start addresses by type
  std::map<uint32_t, uint64_t> poolBinPages_;
  std::vector<AllocationRecord> failed_;
  FaultPlan plan_;
  uint64_t requests_ = 0;
  uint64_t mapKey_ = 1;
  std::map<uint32_t, uint64_t> pagesByType_;
  std::map<uint32_t, uint64_t> peakPages_;
  std::vector<std::function<void()>> mapListeners_;
};

}  // namespace emu

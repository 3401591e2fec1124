// The DXE services table (PI 1.8 volume 2, chapter 7): the global coherency domain maps of
// memory and I/O space, and the dispatcher services.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "uefi/pi/dxe_services.h"

namespace emu {

class Machine;

// One address space as the GCD keeps it: every address belongs to exactly one descriptor.
struct GcdSpace {
  struct Entry {
    uint32_t type = 0;  // EFI_GCD_MEMORY_TYPE or EFI_GCD_IO_TYPE; 0 is non-existent in both
    uint64_t capabilities = 0;
    uint64_t attributes = 0;
    EFI_HANDLE image = nullptr;
    EFI_HANDLE device = nullptr;
  };
  uint64_t limit = 0;              // one past the highest address
  std::map<uint64_t, Entry> map;   // entry covers [key, next key)
  void Init(uint64_t lim) {
    limit = lim;
    map.clear();
    map[0] = Entry{};
  }
  void Split(uint64_t at);
  // True when every address of [base, base+len) has the same type `type` (or any when < 0).
  bool Uniform(uint64_t base, uint64_t len, int64_t type, bool unallocated) const;
  void Set(uint64_t base, uint64_t len, const Entry &e);
  void Merge();
};

struct Gcd {
  bool ready = false;
  GcdSpace memory;
  GcdSpace io;
};

// The GCD maps of a machine, built on first use from the resource descriptor HOBs and the
// machine's memory (the memory map's arena is system memory).
Gcd &GcdOf(Machine &m);

}  // namespace emu

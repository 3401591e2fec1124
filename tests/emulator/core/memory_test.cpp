// Memory services: pool and pages with their types, the memory map rules, tracking, leak report
// and fault injection.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/machine.h"

namespace {

using emu::Machine;

TEST(Memory, PoolAllocationsAreTrackedWithTheirCallerAndFreedOnce) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &a), EFI_SUCCESS);
  // A request for zero bytes still succeeds, is tracked and has to be freed like any other.
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 0, &b), EFI_SUCCESS);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  auto live = m.Mem().Outstanding();
  ASSERT_EQ(live.size(), 2u);
  // Records come in the order of the requests, so the first one is `a`.
  EXPECT_EQ(live[0].size, 24u);
  EXPECT_EQ(live[0].type, EfiBootServicesData);
  // The caller text contains the name of the test program, so renaming that binary breaks this
  // check and the call site case of FaultInjection.
  EXPECT_NE(live[0].caller.find("emulator_tests"), std::string::npos) << live[0].caller;
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  // The first free removed the record, so the same pointer is now unknown and is refused instead
  // of being released twice.
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  EXPECT_TRUE(m.Mem().Outstanding().empty());
}

TEST(Memory, InvalidPoolAndPageTypesAreRefused) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  void *p = nullptr;
  EFI_PHYSICAL_ADDRESS a = 0;
  // The first three are defined types that callers may not ask for. The last two lie in the
  // reserved gap between the defined types and the OEM range, which starts at 0x70000000.
  for (uint32_t t : {uint32_t{EfiConventionalMemory}, uint32_t{EfiPersistentMemory}, uint32_t{EfiUnacceptedMemoryType},
                     uint32_t{EfiMaxMemoryType}, 0x6FFFFFFFu}) {
    EXPECT_EQ(bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(t), 8, &p), EFI_INVALID_PARAMETER) << t;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(t), 1, &a), EFI_INVALID_PARAMETER) << t;
  }
  EXPECT_EQ(bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x80000001u), 8, &p), EFI_SUCCESS);  // OS range
  EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Memory, PageAllocationTypes) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  EFI_PHYSICAL_ADDRESS any = 0;
  // The address is both input and output; for AllocateAnyPages the value passed in does not
  // matter.
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &any), EFI_SUCCESS);
  EXPECT_EQ(any % EFI_PAGE_SIZE, 0u);
  // Below a limit under 4 GiB; the whole range must lie at or below the limit.
  EFI_PHYSICAL_ADDRESS below = m.Mem().ArenaBase() + 0x10000 - 1;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 2, &below), EFI_SUCCESS);
  // The limit is the last usable byte, not the first one out of reach. With the limit at base +
  // 0xFFFF, two pages may start at base + 0xE000 at the highest, and then end exactly on it.
  EXPECT_LE(below + 2 * EFI_PAGE_SIZE - 1, m.Mem().ArenaBase() + 0x10000 - 1);
  EXPECT_LT(below, 0x100000000ull);
  // One byte below the arena, so no page can end at or under the limit.
  EFI_PHYSICAL_ADDRESS tooLow = m.Mem().ArenaBase() - 1;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &tooLow), EFI_NOT_FOUND);
  // At an address: taken once, refused when busy or unaligned.
  EFI_PHYSICAL_ADDRESS at = m.Mem().ArenaBase() + 0x100000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 4, &at), EFI_SUCCESS);
  EXPECT_EQ(at, m.Mem().ArenaBase() + 0x100000);
  // The second of the four pages just taken: an overlap with part of an allocation is enough to
  // refuse.
  EFI_PHYSICAL_ADDRESS again = at + EFI_PAGE_SIZE;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS odd = at + 0x10;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &odd), EFI_INVALID_PARAMETER);
  // Freeing part of an allocation splits it; freeing what is not allocated fails.
  EXPECT_EQ(bs->FreePages(at + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  // Pages 1 and 2 of the four are gone, so page 1 cannot be freed again, while pages 0 and 3 live
  // on and are freed one by one below.
  EXPECT_EQ(bs->FreePages(at + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs->FreePages(at, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(at + 3 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(any, 3), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(below, 2), EFI_SUCCESS);
  EXPECT_TRUE(m.Mem().Outstanding().empty());
}

// Sums the pages of one type in the memory map, striding by the descriptor size.
uint64_t PagesOfType(EFI_BOOT_SERVICES *bs, uint32_t type) {
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  // Asks with size 0 first; this call must also fill in descSize, which the buffer size below is
  // computed from.
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  // Room for eight more descriptors than reported, in case the map has grown by the second call.
  std::vector<uint8_t> buf(size + 8 * descSize);
  size = buf.size();
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buf.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  uint64_t pages = 0;
  // `size` is now the number of bytes written. The stride is descSize, which is larger than the
  // structure, so indexing an array of EFI_MEMORY_DESCRIPTOR would read the wrong places after the
  // first entry.
  for (size_t off = 0; off + descSize <= size; off += descSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buf.data() + off, sizeof d);
    if (d.Type == type) pages += d.NumberOfPages;
  }
  return pages;
}

TEST(Memory, MemoryMapSizesAndKeys) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(nullptr, nullptr, &key, &descSize, &version), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(descSize, sizeof(EFI_MEMORY_DESCRIPTOR));  // callers must stride by DescriptorSize
  EXPECT_EQ(version, uint32_t{EFI_MEMORY_DESCRIPTOR_VERSION});
  EXPECT_EQ(size % descSize, 0u);
  // Large enough, yet without a buffer: that is a bad parameter, no longer a buffer that is too
  // small.
  UINTN big = size + descSize;
  EXPECT_EQ(bs->GetMemoryMap(&big, nullptr, &key, &descSize, &version), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> buf(size);
  // Exactly the reported size has to be enough when nothing was allocated in between.
  UINTN exact = size;
  ASSERT_EQ(bs->GetMemoryMap(&exact, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buf.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  UINTN firstKey = key;
  // Pool use shows up as pages of the pool's type; the key changes with the map.
  uint64_t before = PagesOfType(bs, EfiBootServicesData);
  void *p = nullptr;
  // The map counts whole pages. A small request might fit into a page already counted and leave
  // the total as it was, which three pages at once avoid.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 3 * EFI_PAGE_SIZE, &p), EFI_SUCCESS);
  EXPECT_GT(PagesOfType(bs, EfiBootServicesData), before);
  // The allocation may have added descriptors, so the old size might no longer do.
  UINTN size2 = buf.size() * 2;
  buf.resize(size2);
  ASSERT_EQ(bs->GetMemoryMap(&size2, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buf.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  EXPECT_NE(key, firstKey);
  bs->FreePool(p);
  EXPECT_EQ(PagesOfType(bs, EfiBootServicesData), before);
}

TEST(Memory, CopyMemHandlesOverlapAndSetMemFills) {
  Machine m;
  uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Source and target share b[2] and b[3]. A plain copy from low to high would read them after
  // overwriting them and give 1, 2, 1, 2, 1, 2, 7, 8.
  m.BootServices()->CopyMem(b + 2, b, 4);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 7, 8}));
  m.BootServices()->SetMem(b, 3, 0xEE);
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(b[2], 0xEE);
  // Still the value from the copy, so the fill stopped after three bytes.
  EXPECT_EQ(b[3], 2);
}

// A fault plan with the result each request should have under it.
struct FaultCase {
  const char *name;
  emu::FaultPlan plan;
  std::vector<bool> expectOk;  // outcome of five requests
};

TEST(Memory, FaultInjection) {
  emu::FaultPlan nth;
  // Counted from 1, and only that one request fails.
  nth.failNth = 2;
  emu::FaultPlan after;
  // The number of requests that still succeed; each later one fails.
  after.failAfter = 3;
  emu::FaultPlan site;
  site.callerContains = "emulator_tests";
  const FaultCase cases[] = {
      {"none", {}, {true, true, true, true, true}},
      {"second", nth, {true, false, true, true, true}},
      {"after third", after, {true, true, true, false, false}},
      {"call site", site, {false, false, false, false, false}},
  };
  // A new Machine for each case, so its request count starts from zero and no allocation is
  // carried over.
  for (const auto &c : cases) {
    Machine m;
    m.Mem().SetFaultPlan(c.plan);
    std::vector<void *> got;
    for (size_t i = 0; i < 5; i++) {
      void *p = nullptr;
      // Pages for even i, pool for odd i. Both draw on one request count: "second" hits a pool
      // request, and "after third" fails request 4 from the pool and request 5 for pages.
      EFI_STATUS s = i % 2 ? m.BootServices()->AllocatePool(EfiBootServicesData, 16, &p)
                           : [&] {
                               EFI_PHYSICAL_ADDRESS a = 0;
                               EFI_STATUS r = m.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
                               p = reinterpret_cast<void *>(a);
                               return r;
                             }();
      EXPECT_EQ(s == EFI_SUCCESS, c.expectOk[i]) << c.name << " request " << i + 1;
      if (s != EFI_SUCCESS) {
        EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
      }
    }
    size_t failures = 0;
    for (bool ok : c.expectOk) failures += !ok;
    EXPECT_EQ(m.Mem().Failed().size(), failures) << c.name;
    // Nothing is freed here, so each success is still outstanding: with two failures, three
    // remain.
    EXPECT_EQ(m.Mem().Outstanding().size(), 5 - failures) << c.name;
    if (!m.Mem().Failed().empty()) {
      EXPECT_FALSE(m.Mem().Failed()[0].caller.empty());
    }
  }
}

}  // namespace

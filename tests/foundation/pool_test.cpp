// Pool wrappers against the emulated boot services.
#include <cstring>
#include <vector>

#include "emu_fixture.h"
#include "foundation/pool.h"

using Pool = FoundationMachine;

TEST_F(Pool, AllocationsAreBootServicesDataOwnedByTheCaller) {
  VOID *p = PoolAlloc(24);
  ASSERT_NE(p, nullptr);
  auto live = m.Mem().Outstanding();
  ASSERT_EQ(Live(), 1u);
  EXPECT_EQ(live.back().address, (uint64_t)(uintptr_t)p);
  EXPECT_EQ(live.back().type, EfiBootServicesData);
  EXPECT_EQ(live.back().kind, emu::AllocKind::kPool);
  // The record shows the requested 24 bytes, so a wrapper that padded the size or added a header
  // would fail here.
  EXPECT_EQ(live.back().size, 24u);
  PoolFree(p);
  EXPECT_EQ(Live(), 0u);
  PoolFree(nullptr);  // ignored
}

TEST_F(Pool, ZeroAndCopy) {
  // Fresh emulator pool is filled with a non-zero pattern, so zeroing is visible.
  auto *z = static_cast<uint8_t *>(PoolAllocZero(33));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(z, z + 33), std::vector<uint8_t>(33, 0));
  const char text[] = "copy me";
  auto *c = static_cast<char *>(PoolAllocCopy(sizeof(text), text));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, text);
  EXPECT_EQ(PoolAllocCopy(4, nullptr), nullptr);
  // Two, not three: the refused copy of a null source must not leave an allocation behind.
  EXPECT_EQ(Live(), 2u);
  PoolFree(z);
  PoolFree(c);
}

// PoolRealloc keeps the smaller of the two sizes and zeroes what is added: 4 to 6 gives 1, 2, 3,
// 4, 0, 0. An old size of 0 keeps nothing, although the buffer holds four bytes.
TEST_F(Pool, ReallocKeepsThePrefixAndZeroesTheRest) {
  struct Case {
    UINTN oldSize, newSize;
    std::vector<uint8_t> expected;
  } cases[] = {
      {4, 6, {1, 2, 3, 4, 0, 0}},
      {4, 2, {1, 2}},
      {4, 4, {1, 2, 3, 4}},
      {0, 3, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    const uint8_t data[] = {1, 2, 3, 4};
    VOID *old = PoolAllocCopy(4, data);
    ASSERT_NE(old, nullptr);
    auto *n = static_cast<uint8_t *>(PoolRealloc(c.oldSize, c.newSize, old));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(n, n + c.newSize), c.expected);
    // A new buffer at the old address is allowed; an old block still live next to a different new
    // one is a leak.
    EXPECT_FALSE(m.Mem().IsPool(old) && old != n) << "old buffer not freed";
    EXPECT_EQ(Live(), 1u);
    PoolFree(n);
  }
  // Without an old buffer the old size of 8 is ignored and 5 zero bytes come back.
  auto *fresh = static_cast<uint8_t *>(PoolRealloc(8, 5, nullptr));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(fresh, fresh + 5), std::vector<uint8_t>(5, 0));
  PoolFree(fresh);
}

TEST_F(Pool, FailuresReturnNullAndKeepTheOldBuffer) {
  FailNextAllocation();
  EXPECT_EQ(PoolAlloc(8), nullptr);
  FailNextAllocation();
  EXPECT_EQ(PoolAllocZero(8), nullptr);
  FailNextAllocation();
  EXPECT_EQ(PoolAllocCopy(2, "x"), nullptr);

  const uint8_t data[] = {9, 8, 7};
  VOID *old = PoolAllocCopy(3, data);
  ASSERT_NE(old, nullptr);
  FailNextAllocation();
  // The caller still owns old after a failed realloc and must free it, unlike VarReadGrow, which
  // frees the buffer when it cannot grow it.
  EXPECT_EQ(PoolRealloc(3, 100, old), nullptr);
  ASSERT_TRUE(m.Mem().IsPool(old));
  EXPECT_EQ(std::memcmp(old, data, 3), 0);
  PoolFree(old);
}

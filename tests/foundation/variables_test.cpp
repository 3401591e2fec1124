// VarReadGrow against the emulated variable store.
#include <cstring>
#include <vector>

#include "emu_fixture.h"
#include "foundation/pool.h"
#include "foundation/variables.h"

namespace {
constexpr EFI_GUID kVendor = {0x5d2c1a9e, 0x0b6f, 0x4c2e, {0x91, 0x3a, 0x44, 0x07, 0xe2, 0x6b, 0x18, 0xc5}};
constexpr UINT32 kAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Each byte depends on its position, so shifted data fails the comparison. A shorter pattern is
// the start of a longer one, so the size needs its own check.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 7 + 1);
  return v;
}
}  // namespace

using VarReadGrowTest = FoundationMachine;

TEST_F(VarReadGrowTest, GrowsATooSmallBuffer) {
  m.SetVariable(u"Forty", kVendor, kAttrs, Pattern(40));
  VOID *buffer = PoolAlloc(16);
  ASSERT_NE(buffer, nullptr);
  VOID *old = buffer;
  // In: the capacity of buffer. Out: the size of the data read.
  UINTN size = 16;
  UINT32 attributes = 0;
  ASSERT_EQ(VarReadGrow(u"Forty", &kVendor, &attributes, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(attributes, kAttrs);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::vector<uint8_t>((uint8_t *)buffer, (uint8_t *)buffer + 40), Pattern(40));
  EXPECT_EQ(Live(), 1u);  // the 16-byte buffer was freed
  auto live = m.Mem().Outstanding();
  EXPECT_EQ(live.back().size, 40u);
  // The allocator may hand out the old address again, so either case is accepted.
  EXPECT_TRUE(old == buffer || !m.Mem().IsPool(old));

  // The grown buffer serves a smaller variable without another allocation.
  m.SetVariable(u"Small", kVendor, kAttrs, Pattern(3));
  uint64_t requests = m.Mem().RequestCount();
  // Size has to be the buffer's capacity again before the call. Afterwards it is 3 although the
  // buffer still has 40 bytes, so a caller that reuses the buffer must remember the capacity
  // itself.
  size = 40;
  ASSERT_EQ(VarReadGrow(u"Small", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(m.Mem().RequestCount(), requests);
  PoolFree(buffer);
}

// Not found is no reason to free: the buffer and its ownership stay with the caller.
TEST_F(VarReadGrowTest, MissingVariableLeavesTheBuffer) {
  VOID *buffer = PoolAlloc(16);
  ASSERT_NE(buffer, nullptr);
  VOID *old = buffer;
  UINTN size = 16;
  EXPECT_EQ(VarReadGrow(u"Missing", &kVendor, nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, old);
  EXPECT_TRUE(m.Mem().IsPool(buffer));
  PoolFree(buffer);
}

TEST_F(VarReadGrowTest, NullBufferStartsFromSizeZero) {
  m.SetVariable(u"Data", kVendor, kAttrs, Pattern(9));
  VOID *buffer = nullptr;
  UINTN size = 1000;  // ignored: there is no buffer yet
  ASSERT_EQ(VarReadGrow(u"Data", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 9u);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::vector<uint8_t>((uint8_t *)buffer, (uint8_t *)buffer + 9), Pattern(9));
  PoolFree(buffer);

  buffer = nullptr;
  size = 1000;
  EXPECT_EQ(VarReadGrow(u"Missing", &kVendor, nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(VarReadGrowTest, AllocationFailureFreesTheOldBufferAndSaysSo) {
  m.SetVariable(u"Forty", kVendor, kAttrs, Pattern(40));
  VOID *buffer = PoolAlloc(16);
  ASSERT_NE(buffer, nullptr);
  UINTN size = 16;
  FailNextAllocation();
  EXPECT_EQ(VarReadGrow(u"Forty", &kVendor, nullptr, &size, &buffer), EFI_OUT_OF_RESOURCES);
  // Null tells the caller that the 16-byte buffer is gone and must not be freed again.
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Live(), 0u);
}

// A notification that writes the variable runs between the size query and the read (here it
// is signalled from inside the allocation of the grown buffer). The read is retried until it
// fits, and the size handed back never exceeds the buffer.
struct GrowOnNotify {
  emu::Machine *m;
  size_t grownTo;
  int runs = 0;
};

void EFIAPI GrowVariable(EFI_EVENT, VOID *Context) {
  auto *g = static_cast<GrowOnNotify *>(Context);
  // Counted first, so a 16-byte request made during the write would not signal the event again.
  g->runs++;
  g->m->SetVariable(u"Grows", kVendor, kAttrs, Pattern(g->grownTo));
}

// The 8-byte buffer is too small for 16 bytes, so VarReadGrow asks for 16. That request makes the
// variable grow to 40, the read into 16 no longer fits, and a further round gets 40. Growth to 17
// checks a miss by one byte.
TEST_F(VarReadGrowTest, VariableGrowingBetweenTheCallsIsReadAgain) {
  for (size_t grownTo : {40u, 17u, 4096u}) {
    SCOPED_TRACE(grownTo);
    m.SetVariable(u"Grows", kVendor, kAttrs, Pattern(16));
    GrowOnNotify grow{&m, grownTo};
    EFI_EVENT event = nullptr;
    ASSERT_EQ(m.Ev().Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GrowVariable, &grow, nullptr, &event), EFI_SUCCESS);
    emu::FaultPlan plan;
    // The fault plan serves as a hook here: it signals the event from inside the allocation and
    // returns false, so no request fails. The size test passes over the first PoolAlloc(8), and
    // runs keeps it to one signal.
    plan.predicate = [&](const emu::AllocationRecord &r) {
      if (r.size == 16 && grow.runs == 0) m.Ev().Signal(event);
      return false;
    };
    m.Mem().SetFaultPlan(plan);

    VOID *buffer = PoolAlloc(8);
    ASSERT_NE(buffer, nullptr);
    UINTN size = 8;
    ASSERT_EQ(VarReadGrow(u"Grows", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
    // The predicate refers to grow and event of this pass, so it must be removed before they go
    // out of scope.
    m.Mem().SetFaultPlan(emu::FaultPlan{});
    EXPECT_EQ(grow.runs, 1);
    EXPECT_EQ(size, grownTo);
    ASSERT_NE(m.Mem().PoolContaining(buffer), nullptr);
    EXPECT_LE(size, m.Mem().PoolContaining(buffer)->size);
    EXPECT_EQ(std::vector<uint8_t>((uint8_t *)buffer, (uint8_t *)buffer + size), Pattern(grownTo));
    EXPECT_EQ(Live(), 1u);
    PoolFree(buffer);
    m.Ev().Close(event);
  }
}

// A failed read hands back the size of the buffer it leaves, whatever the store reported.
TEST_F(VarReadGrowTest, FailedReadLeavesTheBufferSize) {
  VOID *buffer = PoolAlloc(16);
  ASSERT_NE(buffer, nullptr);
  UINTN size = 16;
  EXPECT_EQ(VarReadGrow(u"Missing", &kVendor, nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(size, 16u);
  PoolFree(buffer);

  m.SetVariable(u"Forty", kVendor, kAttrs, Pattern(40));
  buffer = PoolAlloc(16);
  size = 16;
  FailNextAllocation();
  EXPECT_EQ(VarReadGrow(u"Forty", &kVendor, nullptr, &size, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  // The size follows the buffer: 16 while it is kept, 0 once it is freed.
  EXPECT_EQ(size, 0u);
}

// The attributes pointer is optional, as other tests pass null for it, but size and buffer are
// not.
TEST_F(VarReadGrowTest, NullArguments) {
  VOID *buffer = nullptr;
  UINTN size = 0;
  EXPECT_EQ(VarReadGrow(u"X", &kVendor, nullptr, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VarReadGrow(u"X", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
}

// VarReadGrow against the emulated variable store.
#include <cstring>
#include <vector>

#include "emu_fixture.h"
#include "foundation/pool.h"
#include "foundation/variables.h"

namespace {
constexpr EFI_GUID kVendor = {0x5d2c1a9e, 0x0b6f, 0x4c2e, {0x91, 0x3a, 0x44, 0x07, 0xe2, 0x6b, 0x18, 0xc5}};
constexpr UINT32 kAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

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
  EXPECT_TRUE(old == buffer || !m.Mem().IsPool(old));

  // The grown buffer serves a smaller variable without another allocation.
  m.SetVariable(u"Small", kVendor, kAttrs, Pattern(3));
  uint64_t requests = m.Mem().RequestCount();
  size = 40;
  ASSERT_EQ(VarReadGrow(u"Small", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(m.Mem().RequestCount(), requests);
  PoolFree(buffer);
}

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
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(VarReadGrowTest, NullArguments) {
  VOID *buffer = nullptr;
  UINTN size = 0;
  EXPECT_EQ(VarReadGrow(u"X", &kVendor, nullptr, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VarReadGrow(u"X", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
}

// GUID extension HOB walking and configuration table lookups over hand-built tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/hob.h"
#include "foundation/module_state.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"

namespace {
// The two names differ only in their last byte, 8 against 9, so a lookup that compared less than
// the full GUID would mix them up.
constexpr EFI_GUID kNameA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kNameB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A HOB list built in 8-byte units; Add returns the offset of the HOB.
struct HobList {
  std::vector<uint64_t> words;
  // HobLength keeps the length exactly as passed while the storage is rounded up, which lets a
  // test plant a length of 0 or 4.
  size_t Add(uint16_t type, uint16_t length, const EFI_GUID *name = nullptr) {
    // An offset survives later growth, where a pointer would dangle once resize moves the storage.
    // Call At after the last Add.
    size_t offset = words.size() * 8;
    // 24 bytes take (24 + 7) / 8 = 3 words. Lengths below 8 get one word, because the division
    // gives 0 for length 0 and would leave no room for the header.
    words.resize(words.size() + (length < 8 ? 1 : (length + 7) / 8), 0);
    auto *h = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Bytes() + offset);
    h->HobType = type;
    h->HobLength = length;
    if (name) std::memcpy(Bytes() + offset + 8, name, sizeof(EFI_GUID));
    return offset;
  }
  uint8_t *Bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
  VOID *At(size_t offset) { return Bytes() + offset; }
};
}  // namespace

// The walk ends at End-of-HOB-list and at a HOB shorter than its header; GuidHobFrom includes
// the HOB it starts at.
TEST(HobWalk, EndsAtTheEndHobOrAShortHob) {
  HobList list;
  size_t a = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kNameA);
  size_t r = list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  size_t shortHob = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 4, &kNameB);
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kNameB);  // behind the short HOB: never reached
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

  const EFI_HOB_GENERIC_HEADER *first = HobFirst(list.At(0));
  ASSERT_EQ(first, list.At(a));
  EXPECT_EQ(HobNext(first), list.At(r));
  EXPECT_EQ(HobNext(HobNext(first)), nullptr) << "a HOB shorter than its header ends the list";
  EXPECT_EQ(reinterpret_cast<const VOID *>(GuidHobFrom(first, &kNameA)), list.At(a));
  EXPECT_EQ(GuidHobFrom(first, &kNameB), nullptr);
  (void)shortHob;

  HobList empty;
  empty.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  EXPECT_EQ(HobFirst(empty.At(0)), nullptr);
  EXPECT_EQ(HobFirst(nullptr), nullptr);
}

// hob is both the starting point and the result. A match moves it forward, so repeating the call
// steps from phit to a1 to a2, and the final miss leaves it on a2.
TEST(NextGuidHob, WalksFromAfterTheCurrentHob) {
  HobList list;
  size_t phit = list.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  size_t a1 = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kNameA);
  // Carries kNameB right behind the header, where a GUID HOB has its name, so the search must
  // check the type to get past it to b.
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), &kNameB);  // not a GUID HOB
  size_t b = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kNameB);
  size_t a2 = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &kNameA);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

  VOID *hob = list.At(phit);
  ASSERT_EQ(NextGuidHob(&kNameA, &hob), EFI_SUCCESS);
  EXPECT_EQ(hob, list.At(a1));
  ASSERT_EQ(NextGuidHob(&kNameA, &hob), EFI_SUCCESS);
  EXPECT_EQ(hob, list.At(a2));
  EXPECT_EQ(NextGuidHob(&kNameA, &hob), EFI_NOT_FOUND);
  EXPECT_EQ(hob, list.At(a2));

  hob = list.At(phit);
  ASSERT_EQ(NextGuidHob(&kNameB, &hob), EFI_SUCCESS);
  EXPECT_EQ(hob, list.At(b));

  // The HOB at the pointer itself is never the answer.
  hob = list.At(a1);
  ASSERT_EQ(NextGuidHob(&kNameA, &hob), EFI_SUCCESS);
  EXPECT_EQ(hob, list.At(a2));
}

TEST(NextGuidHob, ArgumentsAndBrokenLists) {
  HobList list;
  size_t first = list.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  size_t broken = list.Add(EFI_HOB_TYPE_CPU, 0);  // a zero length would loop in place
  // A real match behind the broken HOB, so EFI_NOT_FOUND below means the walk stopped and not that
  // the name was missing.
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kNameA);
  size_t end = list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // A GUID HOB too short to hold its name does not match.
  HobList shortList;
  size_t s0 = shortList.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  shortList.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16, &kNameA);
  shortList.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

  VOID *hob = nullptr;
  EXPECT_EQ(NextGuidHob(&kNameA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextGuidHob(&kNameA, &hob), EFI_INVALID_PARAMETER);
  hob = list.At(first);
  EXPECT_EQ(NextGuidHob(nullptr, &hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextGuidHob(&kNameA, &hob), EFI_NOT_FOUND);
  hob = list.At(broken);
  EXPECT_EQ(NextGuidHob(&kNameA, &hob), EFI_NOT_FOUND);
  hob = list.At(end);
  EXPECT_EQ(NextGuidHob(&kNameA, &hob), EFI_NOT_FOUND);
  // 8 header bytes and a 16-byte name need a length of 24, so the HOB of length 16 cannot match
  // even for the right name.
  hob = shortList.At(s0);
  EXPECT_EQ(NextGuidHob(&kNameA, &hob), EFI_NOT_FOUND);
}

// Runs the lookups on a system table made by hand, with no boot services bound. Module state is
// reset around each test because DxeServicesTableGet keeps the pointer it finds, and here that
// points into a fixture that is gone by the next test.
class ConfigTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ModuleStateReset();
    std::memset(&system_, 0, sizeof(system_));
    system_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  }
  void TearDown() override { ModuleStateReset(); }
  // May be called again to change the table mid-test; a pointer cached earlier survives that. The
  // entries move into a member because system_ keeps a raw pointer to them after the call.
  void Bind(std::vector<EFI_CONFIGURATION_TABLE> entries) {
    entries_ = std::move(entries);
    system_.NumberOfTableEntries = entries_.size();
    system_.ConfigurationTable = entries_.empty() ? nullptr : entries_.data();
    ServicesBind(nullptr, &system_);
  }
  EFI_SYSTEM_TABLE system_;
  std::vector<EFI_CONFIGURATION_TABLE> entries_;
  // Only the addresses of these matter: they stand for vendor tables and are never read as such.
  int a_ = 0, b_ = 0, dup_ = 0, dxe_ = 0;
};

TEST_F(ConfigTables, LookupReturnsTheFirstMatch) {
  Bind({{kNameA, &a_}, {kNameB, &b_}, {kNameA, &dup_}});
  EXPECT_EQ(ConfigTableLookup(&kNameA), &a_);
  EXPECT_EQ(ConfigTableLookup(&kNameB), &b_);
  EXPECT_EQ(ConfigTableLookup(&gEfiHobListGuid), nullptr);
  Bind({});
  EXPECT_EQ(ConfigTableLookup(&kNameA), nullptr);
}

TEST_F(ConfigTables, DxeServicesAbsentThenCachedOnceFound) {
  Bind({{kNameA, &a_}});
  EFI_DXE_SERVICES *table = reinterpret_cast<EFI_DXE_SERVICES *>(&b_);
  EXPECT_EQ(DxeServicesTableGet(&table), EFI_OEM_DXE_SERVICES_ABSENT);
  EXPECT_EQ(DxeServicesTableGet(nullptr), EFI_OEM_DXE_SERVICES_ABSENT);
  EXPECT_EQ(table, reinterpret_cast<EFI_DXE_SERVICES *>(&b_));  // untouched

  // The earlier miss was not cached, so the table is found as soon as it appears. A null output
  // just asks whether it exists.
  Bind({{kNameA, &a_}, {gEfiDxeServicesTableGuid, &dxe_}});
  EXPECT_EQ(DxeServicesTableGet(nullptr), EFI_SUCCESS);
  ASSERT_EQ(DxeServicesTableGet(&table), EFI_SUCCESS);
  EXPECT_EQ(table, reinterpret_cast<EFI_DXE_SERVICES *>(&dxe_));
  // Cached: a table that disappears later is still returned.
  Bind({});
  ASSERT_EQ(DxeServicesTableGet(&table), EFI_SUCCESS);
  EXPECT_EQ(table, reinterpret_cast<EFI_DXE_SERVICES *>(&dxe_));
}

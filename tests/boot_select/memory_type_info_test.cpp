// The memory type information of the next boot: the values MemoryTypeInfoNext computes within
// the system memory limit, and the update that saves them and decides on the reset.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "boot_select/context/driver_context.h"
#include "boot_select/platform/memory_capsule.h"
#include "engine_fixture.h"
#include "uefi/pi/hob.h"

namespace {

using enginetest::EngineMachine;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kEnd = MEMORY_TYPE_INFORMATION_END;
const std::u16string kCurrent = u"MemoryTypeInformation";
const std::u16string kPrevious = u"PreviousMemoryTypeInformation";

// Lays entries out as the raw packed bytes used here for the HOB, the table of pages used and the
// expected variable contents. An empty list skips the copy, since data() of an empty vector may be
// null and memcpy must not get a null pointer.
std::vector<uint8_t> Array(const std::vector<EFI_MEMORY_TYPE_INFORMATION> &entries) {
  std::vector<uint8_t> bytes(entries.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
  if (!entries.empty()) std::memcpy(bytes.data(), entries.data(), bytes.size());
  return bytes;
}

// A bound machine of 512 MiB (the default arena) with the resource HOBs a test adds.
struct NextMachine {
  EngineMachine em;
  // Extra ranges are stacked from 4 GiB upward, each starting where the one before ends, so they
  // never overlap one another. All of them are added before the HOB list is published.
  explicit NextMachine(const std::vector<std::pair<uint64_t, uint32_t>> &extraMemory = {}) {
    em.Bind();
    uint64_t base = 0x100000000ull;
    for (const auto &[bytes, attributes] : extraMemory) {
      em.m.Hobs().AddResource(EFI_RESOURCE_SYSTEM_MEMORY, attributes, base, bytes);
      base += bytes;
    }
    em.PublishHobs();
  }
};

// Limits are in 4 KiB pages: 512 MiB halves to 256 MiB, or 65,536 pages. With 8192 MiB more, half
// would be 4352 MiB, so the cap of 2048 MiB applies. The persistable range would lift the first
// result to that cap if it were counted.
TEST(MemoryTypeInfoLimit, HalfTheVolatileSystemMemoryAtMostTwoGiB) {
  constexpr uint32_t kPresent = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
  struct Case {
    const char *name;
    std::vector<std::pair<uint64_t, uint32_t>> extra;
    uint64_t pages;
  } cases[] = {
      {"the arena alone", {}, 256 * kMiB / 4096},
      {"persistent memory left out", {{4096 * kMiB, kPresent | EFI_RESOURCE_ATTRIBUTE_PERSISTABLE}}, 256 * kMiB / 4096},
      {"more system memory counts", {{512 * kMiB, kPresent}}, 512 * kMiB / 4096},
      {"capped at 2 GiB", {{8192 * kMiB, kPresent}}, 2048 * kMiB / 4096},
  };
  for (const Case &c : cases) {
    NextMachine nm(c.extra);
    EXPECT_EQ(MemoryTypeInfoLimitPages(), c.pages) << c.name;
  }
}

TEST(MemoryTypeInfoLimit, WithoutDxeServicesTheMemoryCountsAsUnbounded) {
  NextMachine nm;
  // With the table gone the machine's 512 MiB cannot show up in the result: the expected value is
  // the 2 GiB cap, 524,288 pages, not 65,536.
  nm.em.m.SetConfigurationTable(gEfiDxeServicesTableGuid, nullptr);
  EXPECT_EQ(MemoryTypeInfoLimitPages(), 2048 * kMiB / 4096);
}

// Use is rounded up to a multiple of 256 pages: 1025 gives 1280, while 1000 gives 1024, which
// equals the previous value and so is no change. In the last row 65,792 pages exceed the limit, so
// the previous 64 stays.
TEST(MemoryTypeInfoNext, BootServicesDataFollowsItsUseInWholeMegabytes) {
  struct Case {
    uint32_t usedOverStartUp;
    uint32_t previous;
    uint32_t next;
    bool changed;
  } cases[] = {
      {1000, 1024, 1024, false},
      {1025, 1024, 1280, true},
      {100, 1024, 256, true},  // it may shrink
      {256 * 257, 64, 64, false},  // rounded past the limit of 65,536 pages
  };
  for (const Case &c : cases) {
    NextMachine nm;
    // A throwaway call before the baseline is taken: any boot services data that a first call
    // leaves allocated then counts as start-up use and cannot disturb the exact check of Current
    // below.
    MEMORY_TYPE_WORK_ENTRY warmUp{EfiRuntimeServicesData, 0, 0, 0};
    MemoryTypeInfoNext(&warmUp, 1);
    BootServicesDataPagesAtStartSet(BootServicesDataPageCount());
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(nm.em.m.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, c.usedOverStartUp, &pages),
              EFI_SUCCESS);
    // The fields are type, previous pages, current pages and next pages. Current starts at 7,
    // which no row expects, so the check below shows that for this type the call replaces it with
    // the measured use.
    MEMORY_TYPE_WORK_ENTRY e{EfiBootServicesData, c.previous, 7, c.previous};
    EXPECT_EQ(MemoryTypeInfoNext(&e, 1), c.changed) << c.usedOverStartUp;
    EXPECT_EQ(e.Next, c.next) << c.usedOverStartUp;
    EXPECT_EQ(e.Current, c.usedOverStartUp);
  }
}

TEST(MemoryTypeInfoNext, ACountBelowTheStartUpCountIsTakenWholeAndAZeroCountKeepsThePrevious) {
  NextMachine nm;
  // A start count above the real one would wrap if it were subtracted, so the whole page count is
  // expected as the use.
  BootServicesDataPagesAtStartSet(0xFFFFFFFF);
  MEMORY_TYPE_WORK_ENTRY e{EfiBootServicesData, 0, 0, 0};
  MemoryTypeInfoNext(&e, 1);
  EXPECT_EQ(e.Current, BootServicesDataPageCount());
  // The page count is not known beforehand, so only the rounding is checked: whole megabytes, and
  // not less than the use.
  EXPECT_EQ(e.Next % 256, 0u);
  EXPECT_GE(e.Next, e.Current);
}

// The quarter is an integer division, so 90 adds 22. 200 + 50 = 250 exceeds the previous 120 and
// is taken; 96 + 24 only equals it. 60,000 + 15,000 passes the 65,536 limit, so the bare 60,000 is
// used, while 70,000 is itself too large and leaves 30 in place.
TEST(MemoryTypeInfoNext, OtherTypesGrowByAQuarterAndNeverShrink) {
  struct Case {
    uint32_t current;
    uint32_t previous;
    uint32_t next;
    bool changed;
  } cases[] = {
      {90, 120, 120, false},       // 90 + 22 = 112 stays below
      {200, 120, 250, true},
      {96, 120, 120, false},       // exactly 120: no growth
      {0, 0, 0, false},
      {60000, 0, 60000, true},     // a quarter more would pass the limit: the use itself
      {70000, 30, 30, false},      // the use is past the limit
  };
  for (const Case &c : cases) {
    NextMachine nm;
    MEMORY_TYPE_WORK_ENTRY e{EfiRuntimeServicesData, c.previous, c.current, c.previous};
    EXPECT_EQ(MemoryTypeInfoNext(&e, 1), c.changed) << c.current;
    EXPECT_EQ(e.Next, c.next) << c.current;
  }
}

TEST(MemoryTypeInfoNext, AGrowthPastTheLimitInAllIsDiscarded) {
  NextMachine nm;
  // 60,000 + 10,000 pages is more than the 65,536 of half of 512 MiB.
  MEMORY_TYPE_WORK_ENTRY e[] = {{EfiRuntimeServicesCode, 0, 48000, 0}, {EfiACPIReclaimMemory, 10000, 0, 10000}};
  // 48,000 grows to 60,000, which fits by itself. Only the sum with the 10,000 pages kept by the
  // second entry goes over, so the limit must be applied to the total as well as to each entry.
  EXPECT_FALSE(MemoryTypeInfoNext(e, 2));
  // Previous values from a damaged variable that add up past 32 bits do not wrap below the limit.
  MEMORY_TYPE_WORK_ENTRY wrap[] = {{EfiRuntimeServicesCode, 0, 100, 0},
                                   {EfiACPIMemoryNVS, 0xFFFFFF00u, 0, 0xFFFFFF00u},
                                   {EfiReservedMemoryType, 0x200u, 0, 0x200u}};
  // The total is 125 + 0xFFFFFF00 + 0x200. In 32 bits it would wrap to 381 and pass as a small
  // sum, so it has to be added up in a wider type.
  EXPECT_FALSE(MemoryTypeInfoNext(wrap, 3));
}

// ---- The update -------------------------------------------------------------------------------

// A bound machine with the memory type information HOB, the table of pages used and PCD 583.
struct UpdateMachine {
  EngineMachine em;
  std::vector<uint8_t> *used = nullptr;

  UpdateMachine(const std::vector<EFI_MEMORY_TYPE_INFORMATION> &hob, bool resetAllowed,
                const std::vector<EFI_MEMORY_TYPE_INFORMATION> &table) {
    em.Bind();
    em.m.Hobs().AddGuid(gEfiMemoryTypeInformationGuid, Array(hob));
    em.m.Pcds().SetBool({}, 583, resetAllowed);
    if (!table.empty()) Publish(table);
  }
  void Publish(const std::vector<EFI_MEMORY_TYPE_INFORMATION> &table) {
    // The configuration table holds just a pointer, and Array returns a temporary, so the machine
    // keeps the bytes beyond this call.
    void *kept = em.m.Keep(Array(table));
    em.m.SetConfigurationTable(gEfiMemoryTypeInformationGuid, kept);
  }
  // Returns nullopt for a missing variable, which the tests tell apart from one with contents.
  // Each successful read also checks that the variable is non-volatile with boot service access
  // and nothing more.
  std::optional<std::vector<uint8_t>> Var(const std::u16string &name, const EFI_GUID &guid = gEfiMemoryTypeInformationGuid) {
    auto v = em.m.GetVariable(name, guid);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    return v->data;
  }
  bool Update() {
    // Publishing waits for the first update so that a test can still add HOBs after construction.
    // The flag keeps later updates from publishing again.
    if (!hobsPublished) em.PublishHobs(), hobsPublished = true;
    BOOLEAN reset = FALSE;
    MemoryTypeInfoUpdate(&reset);
    return reset;
  }
  bool hobsPublished = false;
};

const std::vector<EFI_MEMORY_TYPE_INFORMATION> kHob = {
    {EfiACPIReclaimMemory, 32}, {EfiRuntimeServicesCode, 64}, {EfiRuntimeServicesData, 128}, {kEnd, 0}};

TEST(MemoryTypeInfoUpdate, ResetsOnlyOnAFirstBootWithTheResetAllowedAndAMovingTypeChanged) {
  struct Case {
    const char *name;
    bool previousExists;
    bool resetAllowed;
    std::vector<EFI_MEMORY_TYPE_INFORMATION> used;
    bool reset;
  } cases[] = {
      {"first boot, runtime code grew", false, true, {{EfiRuntimeServicesCode, 100}, {kEnd, 0}}, true},
      {"a later boot only saves", true, true, {{EfiRuntimeServicesCode, 100}, {kEnd, 0}}, false},
      {"the platform does not allow it", false, false, {{EfiRuntimeServicesCode, 100}, {kEnd, 0}}, false},
      {"loader data is no moving type", false, true, {{EfiLoaderData, 4000}, {kEnd, 0}}, false},
  };
  for (const Case &c : cases) {
    std::vector<EFI_MEMORY_TYPE_INFORMATION> hob = kHob;
    // The extra entry gives loader data something to change, since 4000 used pages grow to 5000.
    // It also shifts the others by one, which puts runtime code at index 2 and the terminator at
    // index 4 below.
    hob.insert(hob.begin(), {EfiLoaderData, 0});
    UpdateMachine um(hob, c.resetAllowed, c.used);
    // An existing previous variable is what marks a later boot. Attribute value 3 is non-volatile
    // plus boot service access, as Var expects.
    if (c.previousExists)
      um.em.m.SetVariable(kPrevious, gEfiMemoryTypeInformationGuid, 3, Array(hob));
    EXPECT_EQ(um.Update(), c.reset) << c.name;
    // The previous variable holds the HOB's values from before the update, although the HOB itself
    // is overwritten by it.
    EXPECT_EQ(um.Var(kPrevious), Array(hob)) << c.name;
    ASSERT_TRUE(um.Var(kCurrent)) << c.name;
    // Types and their next pages, in the HOB's order, with the terminator kept.
    std::vector<uint8_t> saved = *um.Var(kCurrent);
    ASSERT_EQ(saved.size(), Array(hob).size()) << c.name;
    const auto *e = reinterpret_cast<const EFI_MEMORY_TYPE_INFORMATION *>(saved.data());
    EXPECT_EQ(e[2].Type, EfiRuntimeServicesCode);
    // 100 used pages plus a quarter make 125. In the loader data row the table has no runtime code
    // entry, so its 64 pages stay.
    EXPECT_EQ(e[2].NumberOfPages, c.used[0].Type == EfiRuntimeServicesCode ? 125u : 64u) << c.name;
    EXPECT_EQ(e[4].Type, kEnd);
    // The HOB holds the new values as well.
    const auto *h = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(GuidHobFirst(&gEfiMemoryTypeInformationGuid));
    EXPECT_EQ(std::memcmp(h + 1, saved.data(), saved.size()), 0) << c.name;
    // A boot that resets leaves the update to run again; one that does not is done.
    um.em.m.Variables().Remove(kPrevious, gEfiMemoryTypeInformationGuid);
    // With the previous variable removed, a second update gives itself away by writing it again.
    // It must reappear only where the first update asked for a reset.
    um.Update();
    EXPECT_EQ(um.Var(kPrevious).has_value(), c.reset) << c.name;
  }
}

TEST(MemoryTypeInfoUpdate, NothingChangedWritesOnlyThePreviousInformation) {
  // 90 + 22 = 112 stays below the 128 in the HOB, and the types absent from the table keep their
  // values, so there is nothing new to save.
  UpdateMachine um(kHob, true, {{EfiRuntimeServicesData, 90}, {kEnd, 0}});
  EXPECT_FALSE(um.Update());
  EXPECT_EQ(um.Var(kPrevious), Array(kHob));
  EXPECT_FALSE(um.Var(kCurrent));
}

TEST(MemoryTypeInfoUpdate, WithoutTheUsedPagesTableTheUpdateWaitsForALaterEvent) {
  UpdateMachine um(kHob, true, {});
  EXPECT_FALSE(um.Update());
  EXPECT_EQ(um.Var(kPrevious), Array(kHob));
  EXPECT_FALSE(um.Var(kCurrent));
  um.Publish({{EfiRuntimeServicesData, 200}, {kEnd, 0}});
  // "PreviousMemoryTypeInformation" exists by now: the change is saved without a reset.
  EXPECT_FALSE(um.Update());
  ASSERT_TRUE(um.Var(kCurrent));
  // Index 2 of kHob is runtime services data: 200 + 50 = 250 pages.
  EXPECT_EQ(reinterpret_cast<const EFI_MEMORY_TYPE_INFORMATION *>(um.Var(kCurrent)->data())[2].NumberOfPages, 250u);
}

TEST(MemoryTypeInfoUpdate, TheArrayEndsAtTheHobsEnd) {
  // One entry and no terminator, followed by a HOB whose bytes would read as more entries.
  const std::vector<EFI_MEMORY_TYPE_INFORMATION> hob = {{EfiRuntimeServicesCode, 8}};
  // The 800 pages of ACPI NVS are bait: they would matter only if the walk ran past the single
  // entry into the HOB added next.
  UpdateMachine um(hob, false, {{EfiRuntimeServicesCode, 80}, {EfiACPIMemoryNVS, 800}, {kEnd, 0}});
  const EFI_GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  um.em.m.Hobs().AddGuid(other, Array({{EfiACPIMemoryNVS, 1}, {kEnd, 0}}));
  EXPECT_FALSE(um.Update());
  // 80 + 20 = 100, and the saved array has the HOB's one entry, with no terminator added.
  EXPECT_EQ(um.Var(kCurrent), Array({{EfiRuntimeServicesCode, 100}}));
}

TEST(MemoryTypeInfoUpdate, AHobWithoutAnEntryCountsAsAbsent) {
  EngineMachine em;
  em.Bind();
  em.m.Hobs().AddGuid(gEfiMemoryTypeInformationGuid, nullptr, 0);
  em.PublishHobs();
  // Starting from TRUE shows that the call itself writes FALSE, even when it finds nothing to do.
  BOOLEAN reset = TRUE;
  MemoryTypeInfoUpdate(&reset);
  EXPECT_FALSE(reset);
  EXPECT_FALSE(em.m.GetVariable(kPrevious, gEfiMemoryTypeInformationGuid));
}

// A GUID HOB is a 24-byte header plus data, so a 16-byte GUID makes the 40 bytes. Both variables
// move only if that data names the memory type information GUID; otherwise they stay under their
// usual GUID.
TEST(MemoryTypeInfoUpdate, ThePlatformVariableGuidHobMovesBothVariables) {
  struct Case {
    std::vector<uint8_t> hobData;
    const EFI_GUID *guid;
  } cases[] = {
      {enginetest::BytesOf(gEfiMemoryTypeInformationGuid), &gPlatformVariableGuid},
      {enginetest::BytesOf(gEfiGlobalVariableGuid), &gEfiMemoryTypeInformationGuid},  // names another GUID
      {std::vector<uint8_t>(24, 0), &gEfiMemoryTypeInformationGuid},                  // not 40 bytes long
  };
  for (const Case &c : cases) {
    // 200 used pages grow to 250 against 128 in the HOB, so the update has a change to save and
    // writes both variables.
    UpdateMachine um(kHob, false, {{EfiRuntimeServicesData, 200}, {kEnd, 0}});
    um.em.m.Hobs().AddGuid(gPlatformVariableGuid, c.hobData);
    um.Update();
    EXPECT_TRUE(um.Var(kPrevious, *c.guid));
    EXPECT_TRUE(um.Var(kCurrent, *c.guid));
  }
}

}  // namespace

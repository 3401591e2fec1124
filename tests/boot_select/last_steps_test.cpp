// The platform's last steps before boot: capsule update clean-up, the before-boot hook, the
// release of tagged reserved memory, and what the boot manager publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot_select/context/boot_option_list.h"
#include "boot_select/platform/memory_capsule.h"
#include "emulator/platform/capsules.h"
#include "engine_fixture.h"
#include "uefi/capsule.h"
#include "uefi/protocol/boot_manager_policy.h"
#include "uefi/pi/dxe_services.h"
#include "uefi/protocol/platform_boot_hooks.h"

namespace {

using enginetest::EngineMachine;

// Platform protocols that count their calls and answer with a chosen status.
struct Calls {
  int capsuleDone = 0;
  // Starts at a value the step does not pass, so an argument of 0 can be told from a call that
  // never came.
  UINTN capsuleDoneArgument = 99;
  void *capsuleDoneThis = nullptr;
  int beforeBoot = 0;
  int frontEnd = 0;
  // Returned by BeforeBoot and FrontEnd. CapsuleDone does not use it and reports success.
  EFI_STATUS answer = EFI_SUCCESS;
};
// BeforeBoot and FrontEnd take no arguments, so the counters are reached through this pointer.
// Each StepsMachine points it at its own counters, so just one such machine can be in use at a
// time.
Calls *gCalls;

EFI_STATUS EFIAPI CapsuleDone(CAPSULE_DONE_PROTOCOL *This, UINTN Argument) {
  gCalls->capsuleDone++;
  gCalls->capsuleDoneThis = This;
  gCalls->capsuleDoneArgument = Argument;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BeforeBoot(void) {
  gCalls->beforeBoot++;
  return gCalls->answer;
}
EFI_STATUS EFIAPI FrontEnd(void) {
  gCalls->frontEnd++;
  return gCalls->answer;
}

// The protocol structures are members, so they live as long as the machine they are installed in.
// None is installed by the constructor; a test that leaves one out sees the step's behavior
// without it.
struct StepsMachine {
  EngineMachine em;
  Calls calls;
  CAPSULE_DONE_PROTOCOL done{CapsuleDone};
  BEFORE_BOOT_HOOK_PROTOCOL hook{{}, BeforeBoot};
  BOOT_FRONT_END_PROTOCOL frontEnd{FrontEnd};

  StepsMachine() {
    gCalls = &calls;
    em.Bind();
  }
  void Install(const EFI_GUID &guid, void *iface) {
    // A null handle makes the installation create a new one, so each protocol gets a handle of its
    // own.
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(em.m.Install(&h, guid, iface), EFI_SUCCESS);
  }
  bool Has(const std::u16string &name, const EFI_GUID &guid = gCapsuleVendorGuid) const {
    return em.m.GetVariable(name, guid).has_value();
  }
};

TEST(CapsuleUpdateDataCleanup, DeletesTheNumberedVariablesUpToTheFirstGap) {
  struct Case {
    std::vector<std::u16string> present;
    std::vector<std::u16string> left;
  } cases[] = {
      {{u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData2"}, {}},
      {{u"CapsuleUpdateData", u"CapsuleUpdateData2"}, {u"CapsuleUpdateData2"}},
      {{u"CapsuleUpdateData1"}, {u"CapsuleUpdateData1"}},
      {{u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData10"}, {u"CapsuleUpdateData10"}},
  };
  // The cleanup begins with the name without a number, goes on with 1, 2 and so on, and stops at
  // the first name that is missing. In the second case 1 is missing, so 2 stays; in the third the
  // plain name is missing, so 1 stays; in the last 2 is missing, so 10 is not reached.
  for (const Case &c : cases) {
    // A fresh machine for each case, because the cleanup does its work once per boot and would
    // skip the later cases.
    StepsMachine sm;
    for (const auto &name : c.present) sm.em.m.SetVariable(name, gCapsuleVendorGuid, 7, {1, 2, 3, 4, 5, 6, 7, 8});
    sm.em.PublishHobs();
    CapsuleUpdateDataCleanup();
    for (const auto &name : c.present) {
      const bool kept = std::find(c.left.begin(), c.left.end(), name) != c.left.end();
      // The names are plain ASCII, so narrowing each character keeps the failure message readable.
      EXPECT_EQ(sm.Has(name), kept) << std::string(name.begin(), name.end());
    }
  }
}

TEST(CapsuleUpdateDataCleanup, RunsOncePerBootWithTheDoneCallAndTheCapsuleTables) {
  StepsMachine sm;
  const EFI_GUID capsuleGuid = {0x6dcbd5ed, 0xe82d, 0x4c44, {0xbd, 0xa1, 0x71, 0x94, 0x19, 0x9a, 0xd9, 0x2a}};
  // Both capsules carry the same GUID, so they must end up in one configuration table instead of
  // two. The returned addresses are kept for comparison with that table's entries.
  const uint64_t first = emu::AddCapsuleHob(sm.em.m, {capsuleGuid, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, {1, 2}});
  const uint64_t second = emu::AddCapsuleHob(sm.em.m, {capsuleGuid, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, {3}});
  sm.em.PublishHobs();
  sm.Install(gCapsuleDoneProtocolGuid, &sm.done);
  sm.em.m.SetVariable(u"CapsuleUpdateData", gCapsuleVendorGuid, 7, {1, 2, 3, 4, 5, 6, 7, 8});

  CapsuleUpdateDataCleanup();
  EXPECT_FALSE(sm.Has(u"CapsuleUpdateData"));
  EXPECT_EQ(sm.calls.capsuleDone, 1);
  EXPECT_EQ(sm.calls.capsuleDoneThis, &sm.done);
  EXPECT_EQ(sm.calls.capsuleDoneArgument, 0u);
  const EFI_CAPSULE_TABLE *table = nullptr;
  for (const EFI_CONFIGURATION_TABLE &t : sm.em.m.ConfigurationTables())
    if (std::memcmp(&t.VendorGuid, &capsuleGuid, sizeof(EFI_GUID)) == 0)
      table = static_cast<const EFI_CAPSULE_TABLE *>(t.VendorTable);
  ASSERT_NE(table, nullptr);
  // The table lists both capsules in the order in which their HOBs were added.
  ASSERT_EQ(table->CapsuleArrayNumber, 2u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(table->CapsulePtr[0]), first);
  // The structure declares a pointer array of one element, although the table holds as many as
  // CapsuleArrayNumber says. The second one is reached by indexing from the address of the first.
  EXPECT_EQ(reinterpret_cast<uint64_t>((&table->CapsulePtr[0])[1]), second);

  // The second call of the boot (step 80 after step 3) finds nothing to do.
  sm.em.m.SetVariable(u"CapsuleUpdateData", gCapsuleVendorGuid, 7, {1, 2, 3, 4, 5, 6, 7, 8});
  // The variable has just been put back, so a cleanup that ran again would delete it. The count of
  // table installations is taken now to catch a repeated installation as well.
  const size_t installs = sm.em.m.GetTrace().Calls("InstallConfigurationTable").size();
  CapsuleUpdateDataCleanup();
  EXPECT_TRUE(sm.Has(u"CapsuleUpdateData"));
  EXPECT_EQ(sm.calls.capsuleDone, 1);
  EXPECT_EQ(sm.em.m.GetTrace().Calls("InstallConfigurationTable").size(), installs);
}

TEST(BeforeBootPlatformCall, ReturnsTheHooksAnswerOrTheLocateStatus) {
  StepsMachine sm;
  // No hook is installed yet, so the status of the failed protocol lookup comes back.
  EXPECT_EQ(BeforeBootPlatformCall(), EFI_NOT_FOUND);
  sm.Install(gBeforeBootHookProtocolGuid, &sm.hook);
  // An error unlike the lookup's own, so the result below can have come from the hook alone.
  sm.calls.answer = EFI_WRITE_PROTECTED;
  EXPECT_EQ(BeforeBootPlatformCall(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(sm.calls.beforeBoot, 1);
}

TEST(ReservedMemoryRelease, OnlyRangesTaggedThreeAndNotAllocatedBecomeSystemMemory) {
  // The tag is the three-bit field in bits 56 to 58 of the capabilities. For 0x0300000000000000 it
  // is 3.
  constexpr uint64_t kTagMask = 0x0700000000000000ull;
  struct Range {
    // The bases lie 0x10000000 apart and each range is 0x100000 long, so the ranges do not touch.
    // Each keeps its own descriptor, which the length check further down relies on.
    uint64_t base;
    uint64_t tagBits;
    bool allocated;
    uint32_t typeAfter;
  } ranges[] = {
      {0x200000000ull, 0x0300000000000000ull, false, EfiGcdMemoryTypeSystemMemory},
      {0x210000000ull, 0x0100000000000000ull, false, EfiGcdMemoryTypeReserved},
      {0x220000000ull, 0x0700000000000000ull, false, EfiGcdMemoryTypeReserved},  // bits 56-58 are 7
      {0x230000000ull, 0x0300000000000000ull, true, EfiGcdMemoryTypeReserved},   // another driver holds it
  };
  StepsMachine sm;
  sm.em.PublishHobs();
  EFI_DXE_SERVICES *ds = nullptr;
  for (const EFI_CONFIGURATION_TABLE &t : sm.em.m.ConfigurationTables())
    if (std::memcmp(&t.VendorGuid, &gEfiDxeServicesTableGuid, sizeof(EFI_GUID)) == 0)
      ds = static_cast<EFI_DXE_SERVICES *>(t.VendorTable);
  ASSERT_NE(ds, nullptr);
  constexpr uint64_t kSize = 0x100000;
  const uint64_t caps = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;
  for (const Range &r : ranges) {
    ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeReserved, r.base, kSize, caps | r.tagBits), EFI_SUCCESS);
    // The allocation takes the address by pointer, as both input and output, so it gets a copy and
    // the table's base stays as it is.
    EFI_PHYSICAL_ADDRESS at = r.base;
    if (r.allocated) {
      // Claims exactly this range for the test's image. Its tag is 3 like that of the first range,
      // so the owner is the one difference that keeps it reserved.
      ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, kSize, &at, sm.em.image,
                                        nullptr),
                EFI_SUCCESS);
    }
  }
  ReservedMemoryRelease();
  // The value 7 contains both bits of 3, so its range shows that the whole field is compared and
  // not just tested for those bits. Ranges that were not released must still carry their tag.
  for (const Range &r : ranges) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    ASSERT_EQ(ds->GetMemorySpaceDescriptor(r.base, &d), EFI_SUCCESS);
    EXPECT_EQ(d.GcdMemoryType, r.typeAfter) << std::hex << r.base;
    EXPECT_EQ(d.Length, kSize);
    if (r.typeAfter == EfiGcdMemoryTypeSystemMemory)
      EXPECT_EQ(d.Capabilities, EFI_MEMORY_WB) << "tag and runtime bits cleared";
    else
      EXPECT_EQ(d.Capabilities & kTagMask, r.tagBits);
  }
}

TEST(BootManagerPublish, WritesTheSupportVariablesInstallsThePolicyAndCallsTheFrontEnd) {
  for (bool withFrontEnd : {false, true}) {
    StepsMachine sm;
    // Two options are put in the list so that the empty list at the end of the round is the work
    // of BootManagerPublish.
    ASSERT_NE(BootOptionCreate(), nullptr);
    ASSERT_NE(BootOptionCreate(), nullptr);
    // A stale value with other attributes is replaced.
    sm.em.m.SetVariable(u"BootOptionSupport", gEfiGlobalVariableGuid, 7, {0, 0, 0, 0});
    if (withFrontEnd) sm.Install(gBootFrontEndProtocolGuid, &sm.frontEnd);
    sm.calls.answer = EFI_ABORTED;

    // The status is that of the front end, or of the failed lookup when there is none. All the
    // checks that follow hold in both rounds, so neither error keeps the rest from being
    // published.
    EXPECT_EQ(BootManagerPublish(), withFrontEnd ? EFI_ABORTED : EFI_NOT_FOUND);
    EXPECT_EQ(sm.calls.frontEnd, withFrontEnd ? 1 : 0);
    auto support = sm.em.m.GetVariable(u"BootOptionSupport", gEfiGlobalVariableGuid);
    ASSERT_TRUE(support);
    // 6 is boot-service plus runtime access; the stale value had 7, which adds non-volatile. UEFI
    // rejects a write whose attributes differ from those of the existing variable, so the old one
    // has to be deleted before the new one is written.
    EXPECT_EQ(support->attributes, 6u);
    // The 32-bit value 0x00000313 in little-endian order.
    EXPECT_EQ(support->data, (std::vector<uint8_t>{0x13, 0x03, 0, 0}));
    auto indications = sm.em.m.GetVariable(u"OsIndicationsSupported", gEfiGlobalVariableGuid);
    ASSERT_TRUE(indications);
    EXPECT_EQ(indications->attributes, 6u);
    EXPECT_EQ(indications->data, (std::vector<uint8_t>{0x1F, 0, 0, 0, 0, 0, 0, 0}));
    void *policy = nullptr;
    ASSERT_EQ(sm.em.m.BootServices()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiBootManagerPolicyProtocolGuid),
                                                     nullptr, &policy),
              EFI_SUCCESS);
    EXPECT_EQ(static_cast<EFI_BOOT_MANAGER_POLICY_PROTOCOL *>(policy)->Revision, 0x10001u);
    // Both options created above are gone, from the count as well as from the head of the list.
    EXPECT_EQ(BootOptions()->Count, 0u);
    EXPECT_EQ(BootOptions()->First, nullptr);
  }
}

}  // namespace

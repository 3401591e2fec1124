// The driver-wide context of the boot selection driver: HOB lookups, the timer calibration,
// variable reads, the capsule tables, the setup variable records and the start-up pieces of
// the connection policy and the trusted-device data.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "boot_select/connection/rom_policy.h"
#include "boot_select/console/trusted_device.h"
#include "boot_select/context/driver_context.h"
#include "boot_select/context/setup_variables.h"
#include "emulator/platform/capsules.h"
#include "engine_fixture.h"
#include "uefi/capsule.h"
#include "uefi/csm/legacy_bios.h"

namespace {

using enginetest::EngineMachine;

// Each GUID differs from the others in its first field and its last byte, so a lookup that took
// the wrong one would show up. In the capsule tests A and B get tables, C appears only on a HOB
// without the populate flag, and D is already in the configuration table.
constexpr EFI_GUID kGuidA = {0xa0a0a0a0, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr EFI_GUID kGuidB = {0xb0b0b0b0, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr EFI_GUID kGuidC = {0xc0c0c0c0, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
constexpr EFI_GUID kGuidD = {0xd0d0d0d0, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}};

// Returns the first configuration table entry with this GUID, or null when there is none. The cast
// checks nothing: for kGuidD the entry points at a plain int, so that result may be compared as an
// address but not read as a capsule table.
const EFI_CAPSULE_TABLE *CapsuleTable(emu::Machine &m, const EFI_GUID &g) {
  EFI_SYSTEM_TABLE *st = m.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, g))
      return static_cast<const EFI_CAPSULE_TABLE *>(st->ConfigurationTable[i].VendorTable);
  return nullptr;
}
// Reads the slots as 64-bit values from offset 8, where the pointer array starts after the 32-bit
// count, so they compare directly with what AddCapsuleHob returned.
std::vector<uint64_t> CapsulesOf(const EFI_CAPSULE_TABLE *t) {
  std::vector<uint64_t> out;
  auto *slots = reinterpret_cast<const uint64_t *>(reinterpret_cast<const uint8_t *>(t) + 8);
  for (UINT32 i = 0; i < t->CapsuleArrayNumber; i++) out.push_back(slots[i]);
  return out;
}

TEST(CapsuleTables, GroupedByGuidInHobOrder) {
  EngineMachine em;
  em.Bind();
  // Only the address of this variable matters. It is registered under kGuidD before the pass runs
  // and stands for a table that somebody else has already published.
  int existing = 0;
  ASSERT_EQ(em.m.SetConfigurationTable(kGuidD, &existing), EFI_SUCCESS);
  // The persist flag is set on each capsule, so the populate flag is the one difference between
  // those that belong in a table and those that don't. The returned value is what the table slots
  // are compared with below.
  auto add = [&](const EFI_GUID &g, bool populate) {
    uint32_t flags = CAPSULE_FLAGS_PERSIST_ACROSS_RESET;
    if (populate) flags |= CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE;
    return emu::AddCapsuleHob(em.m, {g, flags, {1, 2, 3}});
  };
  // The GUIDs are interleaved on purpose: A, B, A, C, A without the flag, B, D, an empty HOB, A.
  // Grouping has to collect a1, a2, a3 and b1, b2 across the gaps, and the unflagged A must stay
  // out although its GUID does get a table.
  uint64_t a1 = add(kGuidA, true), b1 = add(kGuidB, true), a2 = add(kGuidA, true);
  add(kGuidC, false);
  add(kGuidA, false);
  uint64_t b2 = add(kGuidB, true);
  add(kGuidD, true);
  // A capsule HOB without a capsule behind it is passed over.
  EFI_HOB_UEFI_CAPSULE empty{{EFI_HOB_TYPE_UEFI_CAPSULE, sizeof(EFI_HOB_UEFI_CAPSULE), 0}, 0, 0};
  em.m.Hobs().AddRaw(&empty, sizeof(empty));
  uint64_t a3 = add(kGuidA, true);
  em.PublishHobs();

  ASSERT_EQ(CapsuleTablesPublish(), EFI_SUCCESS);
  const EFI_CAPSULE_TABLE *ta = CapsuleTable(em.m, kGuidA);
  const EFI_CAPSULE_TABLE *tb = CapsuleTable(em.m, kGuidB);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(CapsulesOf(ta), (std::vector<uint64_t>{a1, a2, a3}));
  EXPECT_EQ(CapsulesOf(tb), (std::vector<uint64_t>{b1, b2}));
  EXPECT_EQ(CapsuleTable(em.m, kGuidC), nullptr);
  // The entry still holds the old address, so a GUID that is already published is left alone
  // rather than replaced or extended.
  EXPECT_EQ(CapsuleTable(em.m, kGuidD), reinterpret_cast<const EFI_CAPSULE_TABLE *>(&existing));
  // Each table has to be its own allocation of runtime services data, because the operating system
  // still reads the tables after boot services memory is gone. Matching on the address ties the
  // count to these two tables.
  size_t runtimeTables = 0;
  for (const emu::AllocationRecord &r : em.m.Mem().Outstanding())
    if (r.type == EfiRuntimeServicesData && (r.address == reinterpret_cast<uint64_t>(ta) ||
                                             r.address == reinterpret_cast<uint64_t>(tb)))
      runtimeTables++;
  EXPECT_EQ(runtimeTables, 2u);

  // A second pass finds every GUID published and adds nothing.
  size_t before = em.m.Mem().Outstanding().size();
  EXPECT_EQ(CapsuleTablesPublish(), EFI_SUCCESS);
  EXPECT_EQ(em.m.Mem().Outstanding().size(), before);
}

TEST(CapsuleTables, AllocationFailureStopsAtOnce) {
  EngineMachine em;
  em.Bind();
  emu::AddCapsuleHob(em.m, {kGuidA, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, {}});
  emu::AddCapsuleHob(em.m, {kGuidB, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, {}});
  em.PublishHobs();
  emu::FaultPlan plan;
  // RequestCount() + 1 is the next allocation made, which is the one for the first table.
  plan.failNth = em.m.Mem().RequestCount() + 1;
  em.m.Mem().SetFaultPlan(plan);
  EXPECT_EQ(CapsuleTablesPublish(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CapsuleTable(em.m, kGuidA), nullptr);
  // B comes after A in the HOB list, so its absence shows that the pass returned on the first
  // failure instead of going on to the next GUID.
  EXPECT_EQ(CapsuleTable(em.m, kGuidB), nullptr);
}

TEST(HobAccess, BootModeAndGuidHobs) {
  EngineMachine em;
  em.Bind();
  // The two HOBs share a GUID but differ in length and content, so the comparison below can only
  // pass when the first one in the list is returned.
  const uint8_t first[] = {1, 2, 3, 4}, second[] = {9};
  em.m.Hobs().SetBootMode(BOOT_ON_FLASH_UPDATE);
  em.m.Hobs().AddGuid(kGuidA, first, sizeof(first));
  em.m.Hobs().AddGuid(kGuidA, second, sizeof(second));
  em.PublishHobs();
  HobListBind();
  EXPECT_EQ(HobBootMode(), static_cast<EFI_BOOT_MODE>(BOOT_ON_FLASH_UPDATE));
  const EFI_HOB_GUID_TYPE *hob = GuidHobFirst(&kGuidA);
  ASSERT_NE(hob, nullptr);
  // The payload starts right behind the EFI_HOB_GUID_TYPE header, so the lookup has to return the
  // HOB itself and not its data.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(hob) + sizeof(EFI_HOB_GUID_TYPE), first, sizeof(first)), 0);
  EXPECT_EQ(GuidHobFirst(&kGuidB), nullptr);
}

TEST(HobAccess, NoHobListFindsNothing) {
  EngineMachine em;
  em.Bind();
  // A boot mode other than 0, so that the 0 expected below can't have come from the HOBs.
  em.m.Hobs().SetBootMode(BOOT_IN_RECOVERY_MODE);
  em.m.Hobs().AddGuid(kGuidA, std::vector<uint8_t>{1});
  em.PublishHobs();
  // A null table for the HOB list GUID, set after publishing, leaves HobListBind with nothing to
  // bind even though the HOBs were built.
  ASSERT_EQ(em.m.SetConfigurationTable(gEfiHobListGuid, nullptr), EFI_SUCCESS);
  HobListBind();
  EXPECT_EQ(HobListGet(), nullptr);
  // Without a list the boot mode reads as 0, which is BOOT_WITH_FULL_CONFIGURATION, so callers see
  // an ordinary boot.
  EXPECT_EQ(HobBootMode(), 0u);
  EXPECT_EQ(GuidHobFirst(&kGuidA), nullptr);
}

// An ACPI power-management timer that moves one tick per read, from a chosen start.
struct SteppingPmTimer : emu::PortDevice {
  explicit SteppingPmTimer(uint32_t start) : now(start) {}
  uint64_t Read(uint16_t, uint32_t) override {
    reads++;
    // Only the value handed out is cut to 24 bits: 0xFFFFFF is followed by 0, while `now` itself
    // counts on in 32 bits.
    return (now++) & 0xFFFFFF;
  }
  void Write(uint16_t, uint32_t, uint64_t) override {}
  uint32_t now;
  uint64_t reads = 0;
};

TEST(TimerCalibration, WaitsThe363TicksAcrossTheCounterWrap) {
  struct Case {
    const char *name;
    // 363 is 0x16B. From 0x100000 the target is 0x10016B, with no wrap. From 0xFFFF00 it is
    // 0x100006B, which the 24-bit counter shows as 0x00006B. From 0xFFFE95 it is exactly
    // 0x1000000, shown as 0, where a plain "greater than" comparison of raw readings would go
    // wrong.
    uint32_t start;
  } cases[] = {{"no wrap", 0x100000}, {"wraps during the wait", 0xFFFF00}, {"target exactly at the wrap", 0xFFFE95}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    auto timer = std::make_shared<SteppingPmTimer>(c.start);
    em.m.Hw().MapPorts(0x1808, 4, timer);
    TimerCalibrate();
    // The first read, then one per tick until the timer is one past start + 363.
    EXPECT_EQ(timer->reads, 1u + 364u);
    // Whatever the wait does to the interrupt state, interrupts have to be on again when it
    // returns.
    EXPECT_TRUE(em.m.Ev().InterruptsEnabled());
  }
}

TEST(TimerCalibration, SkippedWithTheCalibrationHob) {
  EngineMachine em;
  em.Bind();
  em.m.Hobs().AddGuid(gTimerCalibrationHobGuid, std::vector<uint8_t>(8, 0));
  em.PublishHobs();
  // The list is bound before the calibration runs, since the calibration decides by looking for
  // this HOB.
  HobListBind();
  auto timer = std::make_shared<SteppingPmTimer>(0);
  // These are the same ports as in the wait test, so zero reads means the wait was skipped and not
  // that the timer was looked for elsewhere.
  em.m.Hw().MapPorts(0x1808, 4, timer);
  TimerCalibrate();
  EXPECT_EQ(timer->reads, 0u);
}

TEST(VariableRead, IntoANewBuffer) {
  EngineMachine em;
  em.Bind();
  std::vector<uint8_t> data(37);
  // The largest value is 36 * 7 = 252, which still fits a byte, so all 37 bytes differ and a
  // shifted or shortened copy can't compare equal.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  em.m.SetVariable(u"BootOrder", gEfiGlobalVariableGuid, 7, data);

  // Both outputs start with junk so that the failing read has to overwrite them. A caller can then
  // rely on a null buffer and size 0 without keeping the status.
  VOID *buffer = reinterpret_cast<VOID *>(1);
  UINTN size = 99;
  EXPECT_EQ(GlobalVarReadAlloc(u"Missing", &buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);

  ASSERT_EQ(GlobalVarReadAlloc(u"BootOrder", &buffer, &size), EFI_SUCCESS);
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(std::memcmp(buffer, data.data(), size), 0);
  // The buffer belongs to the caller, who returns it with FreePool.
  em.m.BootServices()->FreePool(buffer);

  size_t before = em.m.Mem().Outstanding().size();
  emu::FaultPlan plan;
  plan.failNth = em.m.Mem().RequestCount() + 1;
  em.m.Mem().SetFaultPlan(plan);
  // `buffer` still holds the address freed above, so the null check below shows that a failed
  // allocation clears it too. The size pointer is optional and is left out here.
  EXPECT_EQ(VarReadAlloc(u"BootOrder", &gEfiGlobalVariableGuid, &buffer, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(em.m.Mem().Outstanding().size(), before);
}

TEST(SetupVariables, ReadIntoTheFixedRecord) {
  struct Case {
    const char *name;
    std::optional<size_t> variableSize;
    EFI_STATUS status;
    // Expected size output, and also the number of leading record bytes that must come from the
    // variable; the rest of the record must be zero.
    size_t bytesRead;
  } cases[] = {
      {"missing", std::nullopt, EFI_NOT_FOUND, 0},
      {"exact size", SETUP_VARIABLE_SIZE, EFI_SUCCESS, SETUP_VARIABLE_SIZE},
      {"shorter", 0xD86, EFI_SUCCESS, 0xD86},
      {"larger than the record", SETUP_VARIABLE_SIZE + 1, EFI_BUFFER_TOO_SMALL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    if (c.variableSize) {
      std::vector<uint8_t> data(*c.variableSize, 0x5A);
      em.m.SetVariable(u"Setup", gSetupVariableGuid, 3, data);
    }
    auto setup = std::make_unique<SETUP_VARIABLE>();
    // The record starts as 0xEE so that zeros at the end can only come from the read itself. In
    // the "shorter" case offsets 0 to 0xD85 must be 0x5A and those from 0xD86 on must be 0; in the
    // two failing cases the whole record must be 0.
    std::memset(setup.get(), 0xEE, sizeof(*setup));
    UINT32 attributes = 0xFFFF;
    UINTN size = 0xFFFF;
    EXPECT_EQ(SetupVariableRead(setup.get(), &attributes, &size), c.status);
    EXPECT_EQ(size, c.bytesRead);
    // 3 is the attribute value the variable was set with; a failed read has to report 0 in place
    // of the 0xFFFF put in above.
    EXPECT_EQ(attributes, c.status == EFI_SUCCESS ? 3u : 0u);
    const auto *bytes = reinterpret_cast<const uint8_t *>(setup.get());
    for (size_t i = 0; i < sizeof(*setup); i++) {
      ASSERT_EQ(bytes[i], i < c.bytesRead ? 0x5A : 0x00) << "offset " << i;
    }
  }
}

TEST(SetupVariables, SaSetupAndPchSetupFields) {
  EngineMachine em;
  em.Bind();
  std::vector<uint8_t> sa(SA_SETUP_VARIABLE_SIZE, 0), pch(PCH_SETUP_VARIABLE_SIZE, 0);
  // Pins the record layouts to byte offsets: 57, which is 0x39, in the SaSetup record, and 0x39
  // and 0x80 in the PchSetup record. A field added or resized before them would move them and fail
  // here.
  sa[57] = 1;
  pch[0x39] = 1;
  pch[0x80] = 1;
  em.m.SetVariable(u"SaSetup", gSaSetupVariableGuid, 7, sa);
  em.m.SetVariable(u"PchSetup", gPchSetupVariableGuid, 7, pch);
  auto saRec = std::make_unique<SA_SETUP_VARIABLE>();
  auto pchRec = std::make_unique<PCH_SETUP_VARIABLE>();
  ASSERT_EQ(SaSetupVariableRead(saRec.get(), nullptr), EFI_SUCCESS);
  ASSERT_EQ(PchSetupVariableRead(pchRec.get(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(saRec->ClearScreenOnGop, 1);
  EXPECT_EQ(pchRec->NvmeForceConnectA, 1);
  EXPECT_EQ(pchRec->NvmeForceConnectB, 1);
}

TEST(ConnectionPolicyStartup, SettingsFromSetupAndTheLegacyBiosForcing) {
  // None of the first three values equals its default without "Setup", and the first and fourth
  // differ from what is forced without a legacy BIOS. Forcing therefore shows as {1, 2, 3, 0, 2}
  // turning into {0, 2, 3, 1, 2}.
  const CONNECTION_POLICY fromSetup = {1, 2, 3, 0, 2};
  struct Case {
    const char *name;
    size_t setupSize;  // 0: no "Setup"
    bool legacyBios;
    // The settings in force after both start-up calls. Without a legacy BIOS the first byte
    // becomes 0 and the fourth becomes 1, whatever was read: the defaults {2, 0, 1, 1, 1} end as
    // {0, 0, 1, 1, 1}.
    CONNECTION_POLICY expected;
    // The bytes as "Setup" gave them, untouched by the forcing, and all zero when "Setup" is
    // missing or too short.
    CONNECTION_POLICY expectedSetup;
  } cases[] = {
      {"setup, no legacy BIOS", SETUP_VARIABLE_SIZE, false, {0, 2, 3, 1, 2}, fromSetup},
      {"setup, legacy BIOS", SETUP_VARIABLE_SIZE, true, fromSetup, fromSetup},
      {"setup just covering the policy bytes", 0xD89, true, fromSetup, fromSetup},
      {"no setup, no legacy BIOS", 0, false, {0, 0, 1, 1, 1}, {0, 0, 0, 0, 0}},
      {"no setup, legacy BIOS", 0, true, {2, 0, 1, 1, 1}, {0, 0, 0, 0, 0}},
      // A "Setup" that ends before the bytes used reads as unreadable, not as zeros.
      {"short setup (3,000 bytes), no legacy BIOS", 3000, false, {0, 0, 1, 1, 1}, {0, 0, 0, 0, 0}},
      {"short setup (3,000 bytes), legacy BIOS", 3000, true, {2, 0, 1, 1, 1}, {0, 0, 0, 0, 0}},
      {"setup ending inside the policy bytes", 0xD88, true, {2, 0, 1, 1, 1}, {0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine em;
    em.Bind();
    if (c.setupSize != 0) {
      std::vector<uint8_t> data(SETUP_VARIABLE_SIZE, 0);
      // The five policy bytes fill offsets 0xD84 to 0xD88. They are written at full size and the
      // variable is cut afterwards, so a size of 0xD89 keeps all five while 0xD88 loses the last
      // one and makes the whole policy count as unreadable.
      std::memcpy(&data[0xD84], &fromSetup, sizeof(fromSetup));
      data.resize(c.setupSize);
      em.m.SetVariable(u"Setup", gSetupVariableGuid, 7, data);
    }
    auto *legacy = em.m.Make<EFI_LEGACY_BIOS_PROTOCOL>();
    if (c.legacyBios) {
      EFI_HANDLE h = nullptr;
      ASSERT_EQ(em.m.Install(&h, gEfiLegacyBiosProtocolGuid, legacy), EFI_SUCCESS);
    }
    ConnectionPolicyStartup();
    LegacyBiosBindingStartup();
    EXPECT_EQ(std::memcmp(ConnectionPolicySettings(), &c.expected, sizeof(CONNECTION_POLICY)), 0);
    EXPECT_EQ(std::memcmp(ConnectionPolicySetupSettings(), &c.expectedSetup, sizeof(CONNECTION_POLICY)), 0);
    // Without a legacy BIOS its arrival is waited for.
    EXPECT_EQ(em.CallsWith("RegisterProtocolNotify", emu::GuidName(&gEfiLegacyBiosProtocolGuid)),
              c.legacyBios ? 0u : 1u);
  }
}

TEST(TrustedDeviceData, CopiedAtStartupOrWhenTheProtocolArrives) {
  uint8_t info[16];
  for (int i = 0; i < 16; i++) info[i] = static_cast<uint8_t>(0x10 + i);
  for (bool atStartup : {true, false}) {
    SCOPED_TRACE(atStartup ? "present at start-up" : "installed later");
    EngineMachine em;
    em.Bind();
    EFI_HANDLE h = nullptr;
    if (atStartup) {
      ASSERT_EQ(em.m.Install(&h, gTrustedDeviceInfoProtocolGuid, info), EFI_SUCCESS);
    }
    TrustedDeviceDataStartup();
    if (!atStartup) {
      EXPECT_EQ(TrustedDeviceData(), nullptr);
      // No driver function is called between this install and the check below, so the copy has to
      // be made by the protocol notification registered at start-up.
      ASSERT_EQ(em.m.Install(&h, gTrustedDeviceInfoProtocolGuid, info), EFI_SUCCESS);
    }
    ASSERT_NE(TrustedDeviceData(), nullptr);
    EXPECT_EQ(std::memcmp(TrustedDeviceData(), info, TRUSTED_DEVICE_DATA_SIZE), 0);
    EXPECT_NE(TrustedDeviceData(), info);
    // The test's own bytes change while the driver's must not.
    info[0] ^= 0xFF;  // a copy, not the interface
    EXPECT_NE(TrustedDeviceData()[0], info[0]);
    // Flipped back because both passes of the loop share this array.
    info[0] ^= 0xFF;

    size_t before = em.m.Mem().Outstanding().size();
    TrustedDeviceStartupUndo();
    EXPECT_EQ(TrustedDeviceData(), nullptr);
    // Undo gives back exactly one allocation, the copy itself, and the accessor returns null again
    // instead of a stale pointer.
    EXPECT_EQ(em.m.Mem().Outstanding().size(), before - 1);
  }
}

TEST(TrustedDeviceData, NullInterfaceGivesNoData) {
  EngineMachine em;
  em.Bind();
  EFI_HANDLE h = nullptr;
  // The protocol is found but its interface pointer is null, so start-up must check the pointer
  // before copying from it.
  ASSERT_EQ(em.m.Install(&h, gTrustedDeviceInfoProtocolGuid, nullptr), EFI_SUCCESS);
  TrustedDeviceDataStartup();
  EXPECT_EQ(TrustedDeviceData(), nullptr);
}

}  // namespace

// A whole boot of the driver frame (module entry and Entry) repeated with the N-th allocation
// failing, for every allocation a normal boot makes: the boot completes, and what stays
// allocated is never more than a normal boot keeps for the rest of boot services.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "emulator/platform/boot_performance.h"
#include "emulator/platform/capsules.h"
#include "emulator/platform/s3_save.h"
#include "emulator/platform/smm_lock.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/step_hook.h"
#include "engine_fixture.h"
#include "uefi/capsule.h"
#include "uefi/pi/firmware_volume.h"

namespace {

using enginetest::EngineMachine;

// A machine with everything the frame touches: root bridges, S3 save, the SMM side, a
// performance record, a step hook, trusted-device data, firmware volumes, "Setup".
void Populate(emu::Machine &m) {
  emu::AddPciRootBridge(m, {});
  emu::AddS3Save(m);
  emu::AddSmmLockWatcher(m);
  emu::AddBootPerformanceRecord(m);
  emu::AddStepHook(m);
  auto *info = m.Make<std::array<uint8_t, 16>>();
  EFI_HANDLE h = nullptr;
  m.Install(&h, gTrustedDeviceInfoProtocolGuid, info->data());
  auto *fv = m.Make<EFI_FIRMWARE_VOLUME2_PROTOCOL>();
  *fv = enginetest::EmptyVolume();
  h = m.AddDevice(emu::Dp({emu::DpFvVol({0x22223333, 0x4444, 0x5555, {1, 2, 3, 4, 5, 6, 7, 8}})}));
  m.Install(&h, gEfiFirmwareVolume2ProtocolGuid, fv);
  m.SetVariable(u"Setup", gSetupVariableGuid, 7, std::vector<uint8_t>(4362, 1));
}

// Live allocations by (service, memory type): what a boot leaves behind.
std::map<std::pair<std::string, uint32_t>, size_t> Kept(const std::vector<emu::AllocationRecord> &leaks) {
  std::map<std::pair<std::string, uint32_t>, size_t> kept;
  for (const emu::AllocationRecord &r : leaks) kept[{r.service, r.type}]++;
  return kept;
}

TEST(AllocationFaults, EveryAllocationOfANormalBootMayFail) {
  uint64_t requests = 0;
  std::map<std::pair<std::string, uint32_t>, size_t> normal;
  {
    EngineMachine em;
    Populate(em.m);
    emu::RunResult r = em.Boot();
    ASSERT_EQ(r.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.outcome.detail;
    requests = em.m.Mem().RequestCount();
    normal = Kept(r.leaks);
  }
  ASSERT_GT(requests, 0u);
  // What a normal boot keeps: the vendor string and the BIOS Guard buffer (runtime pool), the
  // trusted-device copy, and the handle lists of Entry, steps 1 and 2 and the end of DXE.
  EXPECT_EQ(normal[std::make_pair(std::string("AllocatePool"), static_cast<uint32_t>(EfiRuntimeServicesData))], 2u);
  EXPECT_EQ(normal[std::make_pair(std::string("AllocatePool"), static_cast<uint32_t>(EfiBootServicesData))], 1u);
  EXPECT_EQ(normal[std::make_pair(std::string("LocateHandleBuffer"), static_cast<uint32_t>(EfiBootServicesData))], 4u);

  for (uint64_t n = 1; n <= requests; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    emu::MachineConfig cfg;
    cfg.faults.failNth = n;
    EngineMachine em(cfg);
    Populate(em.m);
    emu::RunResult r = em.Boot();
    EXPECT_TRUE(r.outcome.kind == emu::OutcomeKind::kBdsReturned || r.outcome.kind == emu::OutcomeKind::kNoBds)
        << emu::OutcomeName(r.outcome.kind) << ": " << r.outcome.detail;
    EXPECT_EQ(r.failedAllocations.size(), 1u);
    for (const auto &[key, count] : Kept(r.leaks))
      EXPECT_LE(count, normal[key]) << key.first << " of memory type " << key.second;
  }
}

}  // namespace

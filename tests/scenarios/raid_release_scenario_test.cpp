// RAID driver blocking: a platform driver holds the RAID controller's device path from dispatch
// on, so the RAID driver cannot start in the ordinary connects; the boot flow releases the
// controller and connects it again only when "RaidDriverBlockingStatus" is nonzero, and only then
// does the RAID volume's disk appear.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "emulator/description/machine_description.h"
#include "emulator/storage/block_device.h"
#include "support/firmware_scenario.h"

namespace {

constexpr const char *kVolumePath = "PciRoot(0x0)/Pci(0x17,0x0)/Ctrl(0x0)";

// The built-in machine with a RAID controller at 00:17.0 that the platform holds, its volume,
// and "RaidDriverBlockingStatus" as given (absent when nullopt).
void RaidMachine(emu::Machine &m, std::optional<int> blocking, bool held) {
  nlohmann::json d = nlohmann::json::parse(emu::desc::DefaultMachineJson());
  d["pci"].push_back({{"kind", "function"},
                      {"device", "0x17"},
                      {"class", "0x01"},
                      {"sub_class", "0x04"},
                      {"embedded", true},
                      {"held_by_platform", held}});
  d["disks"].push_back({{"path", kVolumePath},
                        {"size", "4 MiB"},
                        {"gpt", {{"partitions", {{{"type", "basic-data"}, {"size", "1 MiB"}}}}}}});
  if (blocking)
    d["variables"].push_back(
        {{"name", "RaidDriverBlockingStatus"}, {"guid", "platform"}, {"attributes", "NV|BS|RT"}, {"u8", *blocking}});
  emu::desc::ApplyMachineDescription(emu::desc::ParseMachineDescription(d.dump(), "<raid machine>", ""), m);
}

// The volume's disk has a handle (block I/O on its own path) and a partition below it.
bool VolumeAppeared(emu::Machine &m) {
  for (emu::DiskDevice *disk : emu::Disks(m))
    if (disk->config.raidVolume) return disk->handle != nullptr;
  ADD_FAILURE() << "no RAID volume in the machine";
  return false;
}

FIRMWARE_SCENARIO(RaidVolumeReleasedByTheBootFlow, true) {
  s.setup = [](emu::Machine &m) { RaidMachine(m, 1, true); };
  s.check = [](const firmware_scenario::Run &r) {
    EXPECT_TRUE(VolumeAppeared(*r.machine));
    EXPECT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
  };
}

TEST(RaidRelease, TheVolumeAppearsOnlyWhenTheBlockingStatusReleasesIt) {
  struct Case {
    const char *what;
    std::optional<int> blocking;
    bool held, appears;
  } cases[] = {
      {"held, released", 1, true, true},
      {"held, status 0", 0, true, false},
      {"held, no status", std::nullopt, true, false},
      {"not held", 0, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    firmware_scenario::Scenario s;
    s.name = c.what;
    s.setup = [&c](emu::Machine &m) { RaidMachine(m, c.blocking, c.held); };
    s.check = [&c](const firmware_scenario::Run &r) { EXPECT_EQ(VolumeAppeared(*r.machine), c.appears); };
    firmware_scenario::RunForm(s, firmware_scenario::DriverForm::kSharedObjects);
  }
}

}  // namespace

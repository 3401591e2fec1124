// Whole boots of described machines over one variable store: what the first boot writes, the
// next boot keeps. Binding, refresh and the write-back agree, so no stored option the firmware
// made or kept is deleted as unbound on the boot after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "emulator/description/machine_description.h"
#include "engine_fixture.h"
#include "support/disk_images.h"

namespace {

using enginetest::EngineMachine;

std::string ReadText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The boot options of the store after a boot of the machine: Boot#### names and their bytes.
std::map<std::u16string, std::vector<uint8_t>> BootOnce(const emu::desc::MachineDescription &d, const std::string &dir) {
  emu::MachineConfig cfg;
  cfg.variableDir = dir;
  EngineMachine em(cfg);
  emu::desc::ApplyMachineDescription(d, em.m);
  emu::RunResult r = em.Boot();
  EXPECT_TRUE(r.variableProblems.empty());
  std::map<std::u16string, std::vector<uint8_t>> options;
  for (const auto &v : em.m.Variables().All())
    if (GuidEqual(v.guid, gEfiGlobalVariableGuid) && v.name.size() == 8 && v.name.compare(0, 4, u"Boot") == 0 &&
        v.name != u"BootNext")
      options[v.name] = v.data;
  return options;
}

TEST(EnumerationFlow, TheBootAfterKeepsEveryOptionTheFirstBootWrote) {
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
  const std::string machines[] = {"machines/default.json", "tests/machines/gpt_desktop.json",
                                  "tests/machines/mbr_removable.json", "tests/machines/network_boot.json",
                                  "machines/legacy-usb-network.json"};
  for (const std::string &name : machines) {
    SCOPED_TRACE(name);
    const std::string file = std::string(SOURCE_DIR) + "/" + name;
    const std::string text = ReadText(file);
    if (text.empty()) {
      ADD_FAILURE() << "cannot read " << file;
      continue;
    }
    const auto d = emu::desc::ParseMachineDescription(text, file, emu::desc::DescriptionDirectory(file));
    const std::string dir = disk_images::ScratchDir(TEST_WORK_DIR, "flow_" + std::to_string(&name - machines));
    const auto first = BootOnce(d, dir);
    EXPECT_FALSE(first.empty()) << "the first boot writes options";
    const auto second = BootOnce(d, dir);
    for (const auto &[option, bytes] : first)
      EXPECT_TRUE(second.count(option)) << std::string(option.begin(), option.end()) << " deleted on the boot after";
  }
  unsetenv("BOOTSIM_IMAGE_CACHE");
}

}  // namespace

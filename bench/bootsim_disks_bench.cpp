// A whole `bootsim run` of generated machines with N disks, each a GPT disk with an EFI system
// partition holding a loader and a boot option for it (the built-in machine's devices besides),
// reported per disk so that growth shows at a glance: a boot whose cost is linear in the machine
// keeps `per_disk` flat. Warm boots find the images in the cache; the first boot builds them.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench/bench_process.h"

namespace {

struct Fixture {
  bench::ScratchDirectory dir;
  std::string cache = dir.Path() + "/images";
  Fixture() {
    std::filesystem::create_directories(cache);
    chmod(cache.c_str(), 0700);
    setenv("BOOTSIM_IMAGE_CACHE", cache.c_str(), 1);
  }
};

Fixture &F() {
  static Fixture f;  // destroyed at exit, taking the scratch directory with it
  return f;
}

std::string Guid(uint32_t head, unsigned i) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", head + i, i);
  return text;
}

// The built-in machine with an AHCI controller and `disks` SATA disks of 4 MiB, each with a
// 2 MiB FAT12 EFI system partition holding \EFI\BOOT\BOOTX64.EFI, and Boot0010... for them first
// in BootOrder. `tag` makes the FAT volume IDs, and so the cached images, of each run its own.
std::string Machine(unsigned disks, const std::string &tag) {
  const std::string path = F().dir.Path() + "/disks-" + std::to_string(disks) + tag + ".json";
  std::ifstream in(std::string(SOURCE_DIR) + "/machines/default.json");
  nlohmann::json m = nlohmann::json::parse(in);
  m["name"] = "bench-" + std::to_string(disks) + tag;
  m["pci"].push_back({{"kind", "function"}, {"device", "0x17"}, {"class", "0x01"}, {"sub_class", "0x06"},
                      {"prog_if", "0x01"}, {"embedded", true},
                      {"bars", nlohmann::json::array({{{"kind", "mem32"}, {"size", "8 KiB"}}})}});
  nlohmann::json list = nlohmann::json::array(), order = nlohmann::json::array();
  for (unsigned i = 0; i < disks; i++) {
    const std::string partition = Guid(0x5A000000, i);
    char sata[64], option[16];
    std::snprintf(sata, sizeof sata, "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x%X,0xFFFF,0x0)", i);
    std::snprintf(option, sizeof option, "Boot%04X", 0x10 + i);
    nlohmann::json fat = {{"bits", 12},
                          {"files", nlohmann::json::array({{{"path", "EFI/BOOT/BOOTX64.EFI"},
                                                            {"efi_application", "loader " + std::to_string(i)}}})}};
    nlohmann::json part = {{"type", "efi-system"}, {"guid", partition}, {"size", "2 MiB"}, {"fat", fat}};
    list.push_back({{"path", sata},
                    {"size", "4 MiB"},
                    {"gpt", {{"disk_guid", Guid(0x4D000000, i)}, {"partitions", nlohmann::json::array({part})}}}});
    m["variables"].push_back(
        {{"name", option},
         {"guid", "global"},
         {"load_option",
          {{"description", "disk " + std::to_string(i)},
           {"paths", nlohmann::json::array({"HD(1,GPT," + partition + ",0x800,0x1000)/\\EFI\\BOOT\\BOOTX64.EFI"})}}}});
    order.push_back(0x10 + i);
  }
  m["variables"].push_back({{"name", "BootOrder"}, {"guid", "global"}, {"u16_list", order}});
  m["disks"] = list;
  std::ofstream(path) << m.dump(1);
  return path;
}

void PerDisk(benchmark::State &state, unsigned disks, long peak) {
  state.counters["per_disk"] = benchmark::Counter(static_cast<double>(disks),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

// A boot with every image in the cache (built by an untimed first run).
void BM_WarmBoot(benchmark::State &state) {
  const unsigned disks = static_cast<unsigned>(state.range(0));
  const std::string machine = Machine(disks, "");
  if (bench::RunProcess({BOOTSIM_BINARY, "run", machine}).status != 0) {
    state.SkipWithError("the machine does not boot");
    return;
  }
  long peak = 0;
  for (auto _ : state) {
    const bench::ProcessResult r = bench::RunProcess({BOOTSIM_BINARY, "run", machine});
    if (r.status != 0) state.SkipWithError("the boot did not end in the hand-off");
    peak = std::max(peak, r.peakResidentKiB);
  }
  PerDisk(state, disks, peak);
}

// The first boot of a machine: its disk images are built (in parallel) before it boots.
void BM_FirstBoot(benchmark::State &state) {
  const unsigned disks = static_cast<unsigned>(state.range(0));
  unsigned run = 0;
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string machine = Machine(disks, "-first" + std::to_string(run++));
    state.ResumeTiming();
    const bench::ProcessResult r = bench::RunProcess({BOOTSIM_BINARY, "run", machine});
    if (r.status != 0) state.SkipWithError("the boot did not end in the hand-off");
    peak = std::max(peak, r.peakResidentKiB);
  }
  PerDisk(state, disks, peak);
}

BENCHMARK(BM_WarmBoot)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WarmBoot)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FirstBoot)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// `bootsim hash` and `bootsim verify` end to end against `openssl dgst -sha256` on the same
// generated 256 MiB PE32+ image (pseudo-random section data, written once to a scratch file).
// Each iteration is a whole process; the report ends with the wall-time ratios and the peak
// memory of each command. Targets: hash at most 1.05 times openssl with memory that does not grow
// with the file; verify at most twice openssl's time and twice the file in memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_process.h"

namespace {

constexpr uint64_t kImageBytes = 256ull << 20;
constexpr uint32_t kHeaders = 0x400;

void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Writes a PE32+ EFI application of kImageBytes: headers and one section of pseudo-random data.
bool WriteImage(const std::string &path) {
  const uint32_t raw = static_cast<uint32_t>(kImageBytes - kHeaders);
  std::vector<uint8_t> h(kHeaders, 0);
  Put16(h, 0, 0x5a4d);
  Put32(h, 0x3c, 0x80);
  Put32(h, 0x80, 0x00004550);
  Put16(h, 0x84, 0x8664);
  Put16(h, 0x86, 1);
  Put16(h, 0x94, 240);
  const size_t opt = 0x98;
  Put16(h, opt, 0x20b);
  Put32(h, opt + 16, 0x1000);  // entry point
  Put32(h, opt + 32, 0x1000);
  Put32(h, opt + 36, 0x200);
  Put32(h, opt + 56, 0x1000 + ((raw + 0xFFF) & ~0xFFFu));
  Put32(h, opt + 60, kHeaders);
  Put16(h, opt + 68, 10);
  Put32(h, opt + 108, 16);
  const size_t s = opt + 240;
  std::memcpy(h.data() + s, ".data", 5);
  Put32(h, s + 8, raw);
  Put32(h, s + 12, 0x1000);
  Put32(h, s + 16, raw);
  Put32(h, s + 20, kHeaders);
  Put32(h, s + 36, 0xC0000040);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(h.data()), static_cast<std::streamsize>(h.size()));
  std::vector<uint64_t> chunk((4u << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t left = raw; left > 0;) {
    for (uint64_t &w : chunk) x ^= x << 13, x ^= x >> 7, x ^= x << 17, w = x;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size() * 8));
    out.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  return static_cast<bool>(out);
}

struct Fixture {
  bench::ScratchDirectory dir;
  std::string image = dir.Path() + "/large.efi";
  bool ok = !dir.Path().empty() && WriteImage(image);
};

Fixture &F() {
  static Fixture f;  // destroyed at exit, taking the scratch directory with it
  return f;
}

// Exit statuses above `maxStatus` (2: bad usage) or a crash fail the benchmark.
void Measure(benchmark::State &state, const std::vector<std::string> &argv, int maxStatus) {
  if (!F().ok) {
    state.SkipWithError("cannot write the image");
    return;
  }
  bench::RunProcess(argv);  // the file in the page cache, as for every later run
  long peak = 0;
  for (auto _ : state) {
    const bench::ProcessResult r = bench::RunProcess(argv);
    if (r.status < 0 || r.status > maxStatus) state.SkipWithError((argv[0] + " " + argv[1] + " failed").c_str());
    peak = std::max(peak, r.peakResidentKiB);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImageBytes));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_OpensslDgst(benchmark::State &state) { Measure(state, {"openssl", "dgst", "-sha256", F().image}, 0); }
void BM_BootsimHash(benchmark::State &state) { Measure(state, {BOOTSIM_BINARY, "hash", F().image}, 0); }
// The image is unsigned and Secure Boot is on: the verifier hashes it (SHA-256, SHA-384 and
// SHA-512 for the database checks) and refuses it (exit status 1). With Secure Boot off its
// SizeOfImage is above what the emulator loads, so the load is refused after the check.
void BM_BootsimVerify(benchmark::State &state) { Measure(state, {BOOTSIM_BINARY, "verify", F().image}, 1); }
void BM_BootsimVerifySecureBootOff(benchmark::State &state) {
  Measure(state, {BOOTSIM_BINARY, "verify", "--secure-boot", "0", F().image}, 1);
}

BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BootsimHash)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BootsimVerify)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BootsimVerifySecureBootOff)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (auto c = run.counters.find("peak_rss_MiB"); c != run.counters.end()) peaks_[run.benchmark_name()] = c->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto time = [&](const char *prefix) {
      for (const auto &[name, t] : times_)
        if (name.rfind(prefix, 0) == 0) return t;
      return 0.0;
    };
    const double openssl = time("BM_OpensslDgst");
    if (openssl <= 0) return;
    const double fileMiB = static_cast<double>(kImageBytes >> 20);
    auto line = [&](const char *prefix, const char *what, double timeTarget, double memoryTarget) {
      const double t = time(prefix);
      if (t <= 0) return;
      double peak = 0;
      for (const auto &[name, mib] : peaks_)
        if (name.rfind(prefix, 0) == 0) peak = mib;
      std::cout << what << ": " << t / openssl << " x openssl (target <= " << timeTarget << "), peak " << peak
                << " MiB for a " << fileMiB << " MiB file (target <= " << memoryTarget << " MiB)\n";
    };
    line("BM_BootsimHash", "bootsim hash", 1.05, 64);
    line("BM_BootsimVerify/", "bootsim verify", 2.0, 2 * fileMiB);
    line("BM_BootsimVerifySecureBootOff", "bootsim verify --secure-boot 0", 2.0, 2 * fileMiB);
  }

 private:
  std::map<std::string, double> times_, peaks_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Authenticode hashing throughput: HashImage through the signature service against plain
// OpenSSL SHA-256 over the same bytes, in the same run. The report ends with the ratio of the two
// throughputs; the target is at least 0.95 (the region list and the service add next to nothing
// to the digest itself).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/signature_crypto.h"
#include "foundation/services.h"
#include "image_verify/authenticode_hash.h"

namespace {

constexpr uint32_t kSections = 16;
constexpr uint32_t kSectionBytes = 4u << 20;  // 64 MiB of section data
constexpr uint32_t kHeaders = 0x400;

void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// A PE32+ image with kSections sections of kSectionBytes each, listed in reverse file order so
// that the sort has work to do, and pseudo-random contents.
std::vector<uint8_t> LargeImage() {
  std::vector<uint8_t> b(kHeaders + static_cast<size_t>(kSections) * kSectionBytes);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= b.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(b.data() + i, &x, 8);
  }
  std::memset(b.data(), 0, kHeaders);
  Put16(b, 0, 0x5a4d);
  Put32(b, 0x3c, 0x80);
  Put32(b, 0x80, 0x00004550);
  Put16(b, 0x84, 0x8664);
  Put16(b, 0x86, static_cast<uint16_t>(kSections));
  Put16(b, 0x94, 240);
  const size_t opt = 0x98;
  Put16(b, opt, 0x20b);
  Put32(b, opt + 32, 0x1000);
  Put32(b, opt + 36, 0x200);
  Put32(b, opt + 56, 0x1000 + kSections * kSectionBytes + 0x1000);
  Put32(b, opt + 60, kHeaders);
  Put16(b, opt + 68, 10);
  Put32(b, opt + 108, 16);
  for (uint32_t i = 0; i < kSections; i++) {
    const size_t h = opt + 240 + 40 * i;
    const uint32_t fileIndex = kSections - 1 - i;
    std::memcpy(b.data() + h, ".data", 5);
    Put32(b, h + 8, kSectionBytes);
    Put32(b, h + 12, 0x1000 + fileIndex * kSectionBytes);
    Put32(b, h + 16, kSectionBytes);
    Put32(b, h + 20, kHeaders + fileIndex * kSectionBytes);
  }
  return b;
}

struct Platform {
  emu::Machine machine{Config()};
  emu::SignatureCryptoService crypto{[this](size_t size) {
    void *p = nullptr;
    return EFI_ERROR(machine.BootServices()->AllocatePool(EfiBootServicesData, size, &p)) ? nullptr : p;
  }};
  std::vector<uint8_t> image = LargeImage();

  Platform() {
    ServicesBind(machine.AddTestImage("bench"), machine.SystemTable());
    ImageHashSetCrypto(crypto.protocol());
    ImageHashBind(image.data(), image.size(), 0x80);
  }
  static emu::MachineConfig Config() {
    emu::MachineConfig cfg;
    cfg.trace = false;
    return cfg;
  }
};

Platform &P() {
  static Platform *p = new Platform;
  return *p;
}

void BM_HashImageSha256(benchmark::State &state) {
  Platform &p = P();
  for (auto _ : state) {
    if (!HashImage(IMAGE_HASH_SHA256)) state.SkipWithError("HashImage failed");
    benchmark::DoNotOptimize(ImageDigest()->Digest[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.image.size()));
}

void BM_PlainSha256(benchmark::State &state) {
  Platform &p = P();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(p.image.data(), p.image.size(), digest, &size, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.image.size()));
}

BENCHMARK(BM_PlainSha256)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HashImageSha256)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The console report, plus the throughput ratio once both benchmarks have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double plain = 0, hashed = 0;
    for (const auto &[name, time] : times_) {
      if (name.rfind("BM_PlainSha256", 0) == 0) plain = time;
      if (name.rfind("BM_HashImageSha256", 0) == 0) hashed = time;
    }
    if (plain <= 0 || hashed <= 0) return;
    const double ratio = plain / hashed;
    std::cout << "HashImage throughput / plain SHA-256 throughput: " << ratio << " (target >= 0.95): "
              << (ratio >= 0.95 ? "met" : "NOT met") << "\n";
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Scenario runs in both driver forms (see firmware_scenario.h).
#include "support/firmware_scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "emulator/host/mmio_windows.h"

namespace firmware_scenario {
namespace {

// BootSelectDriver first: the emulator's dispatch volume is not a firmware volume the image
// verification driver recognises, so it would refuse BootSelectDriver loaded after it.
const char *const kDrivers[] = {"BootSelectDriver", "ImageVerifyDriver"};

std::vector<uint8_t> ReadFile(const std::string &path, bool *found) {
  std::ifstream f(path, std::ios::binary);
  *found = static_cast<bool>(f);
  // A missing file gives *found = false and an empty vector; an existing empty file gives true and
  // an empty vector, so callers that need contents test both.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool Exists(const std::string &path) { return static_cast<bool>(std::ifstream(path)); }

std::string HexBytes(const std::vector<uint8_t> &b) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    // High nibble first: 0x3A becomes "3a".
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// Walks the matches from left to right, copying the text between them unchanged and deciding for
// each number whether it looks like an address.
std::string ReplaceAddresses(const std::string &text) {
  static const std::regex kHex("0x[0-9a-fA-F]+");
  std::string out;
  auto last = text.cbegin();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kHex); it != std::sregex_iterator(); ++it) {
    const std::smatch &m = *it;
    out.append(last, m[0].first);
    const std::string digits = m.str().substr(2);
    // Leading zeros do not count: 0x0000000000001000 has 4 significant digits. For an all-zero
    // number find_first_not_of returns npos, which min turns into the length, giving 0.
    const size_t significant = digits.size() - std::min(digits.find_first_not_of('0'), digits.size());
    // More than 16 significant digits would overflow 64 bits and make stoull throw, so such
    // numbers are never parsed and stay as they are.
    uint64_t v = significant <= 16 ? std::stoull(digits, nullptr, 16) : 0;
    // 0x7f0012345678 lies in the range and is replaced; 0xfed00000 is below it and stays.
    if (significant <= 16 && v >= 0x10000000000ull && v < 0x800000000000ull)
      out += "<address>";
    else
      out += m.str();
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

namespace {

// One gtest case for a registered scenario. The plain case runs the shared objects only; the
// firmware case runs both forms itself and compares their records, so it does not depend on the
// other case having run. s_ is not owned and points into Registry().
class ScenarioTest : public ::testing::Test {
 public:
  ScenarioTest(const Scenario *s, bool firmware) : s_(s), firmware_(firmware) {}
  void TestBody() override {
    if (!firmware_) {
      RunForm(*s_, DriverForm::kSharedObjects);
      return;
    }
    // Asked before either run, so a skipped case boots no machine.
    const std::string why = FirmwareImagesUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string shared = RunForm(*s_, DriverForm::kSharedObjects);
    // RunForm reports missing drivers with ADD_FAILURE, which is not fatal; the empty record is
    // what reveals that case here.
    if (HasFatalFailure() || shared.empty()) return;
    const std::string images = RunForm(*s_, DriverForm::kFirmwareImages);
    if (HasFatalFailure() || images.empty()) return;
    EXPECT_TRUE(SameRecord(shared, images));
  }

 private:
  const Scenario *s_;
  bool firmware_;
};

// Created on first use, so Register can be called from static initialisers of other source files
// in any order. It is never freed. The unique_ptr elements keep each Scenario at a fixed address
// while the vector grows, which the pointers held by the registered tests rely on.
std::vector<std::unique_ptr<Scenario>> &Registry() {
  static auto *scenarios = new std::vector<std::unique_ptr<Scenario>>;
  return *scenarios;
}

}  // namespace

const char *FormName(DriverForm form) {
  return form == DriverForm::kSharedObjects ? "shared objects" : "firmware images";
}

std::string DriverPath(const std::string &name, DriverForm form) {
  if (form == DriverForm::kSharedObjects) return std::string(HOST_DRIVER_DIR) + "/" + name + ".so";
  return std::string(FIRMWARE_IMAGE_DIR) + "/" + name + ".efi";
}

// Stops at the first missing file, so on false the machine may already hold the driver added
// before it.
bool AddShippedDrivers(emu::Machine &m, DriverForm form, std::string *why) {
  for (const char *name : kDrivers) {
    bool haveImage = false;
    // The .efi is read for both forms, but its absence is an error only when it is the image to
    // run; the shared object form then goes on without it.
    std::vector<uint8_t> image = ReadFile(DriverPath(name, DriverForm::kFirmwareImages), &haveImage);
    emu::DriverSpec d;
    d.name = name;
    if (form == DriverForm::kFirmwareImages) {
      if (!haveImage || image.empty()) {
        if (why) *why = DriverPath(name, form) + " not built";
        return false;
      }
      d.form = emu::DriverSpec::Form::kPe;
      d.image = std::move(image);
    } else {
      d.form = emu::DriverSpec::Form::kSharedObject;
      d.path = DriverPath(name, form);
      if (!Exists(d.path)) {
        if (why) *why = d.path + " not built";
        return false;
      }
      // The security protocols see the shipped file in both forms.
      if (haveImage) d.image = std::move(image);
      // The HII package list the firmware image carries in its resource section.
      bool haveHii = false;
      std::vector<uint8_t> hii = ReadFile(std::string(HOST_DRIVER_DIR) + "/" + name + ".hpk", &haveHii);
      // The .hpk file is optional: without it the driver is added with no package list.
      if (haveHii) d.hiiPackageList = std::move(hii);
    }
    m.AddDriver(std::move(d));
  }
  return true;
}

std::string FirmwareImagesUnavailable() {
#if defined(__SANITIZE_ADDRESS__)
  return "sanitized build: AddressSanitizer owns the address range of the MMIO windows (run the release build)";
#else
  for (const char *name : kDrivers) {
    const std::string path = DriverPath(name, DriverForm::kFirmwareImages);
    if (!Exists(path)) return path + " not built (firmware preset)";
  }
  // Tried last, once both image files are known to exist.
  if (emu::mmio::MapFixedWindows() != EFI_SUCCESS) return "the MMIO windows cannot be reserved in this process";
  return "";
#endif
}

std::string Comparable(const emu::Machine &m, const emu::RunResult &result) {
  std::ostringstream out;
  out << const_cast<emu::Machine &>(m).GetTrace().Text();
  for (const emu::StatusCodeRecord &r : m.StatusCodes()) {
    out << "status-code type=" << emu::Hex(r.type) << " value=" << emu::Hex(r.value) << " instance=" << r.instance;
    if (r.hasCallerId) out << " caller=" << emu::GuidName(&r.callerId);
    // The time is part of the record, so both forms must report each status code at the same time
    // value.
    out << " data=" << HexBytes(r.data) << " t=" << r.timeNs << "\n";
  }
  out << "outcome " << emu::OutcomeName(result.outcome.kind) << " " << result.outcome.detail << "\n";
  out << "leaks " << result.leaks.size() << "\n";
  // Addresses and code offsets differ between a shared object and a firmware image.
  static const std::regex kCodeOffset("\\+0x[0-9a-fA-F]+");
  static const std::regex kFileName("(BootSelectDriver|ImageVerifyDriver)\\.(so|efi)");
  // A CRC of a table holding pointers (the system table header) is derived from addresses too.
  static const std::regex kCrc("(CalculateCrc32\\([^)]*\\) = EFI_SUCCESS) 0x[0-9a-fA-F]+");
  std::string text = out.str();
  // "BootSelectDriver.so+0x1a2b" and "BootSelectDriver.efi+0x3c4d" both end up as
  // "BootSelectDriver+<offset>". Offsets this small and 32-bit CRCs lie below the range
  // ReplaceAddresses acts on, so they need patterns of their own.
  text = std::regex_replace(text, kFileName, "$1");
  text = std::regex_replace(text, kCrc, "$1 <crc>");
  text = std::regex_replace(text, kCodeOffset, "+<offset>");
  return ReplaceAddresses(text);
}

std::string RunForm(const Scenario &s, DriverForm form) {
  emu::Machine m(s.config);
  // The platform is set up before the drivers are added, and both before Run.
  if (s.setup) s.setup(m);
  std::string why;
  if (!AddShippedDrivers(m, form, &why)) {
    ADD_FAILURE() << s.name << " with " << FormName(form) << ": " << why;
    return "";
  }
  Run run;
  run.form = form;
  run.machine = &m;
  run.result = m.Run();
  // Taken before the checks, so nothing a check does to the machine shows up in the record that is
  // compared.
  run.record = Comparable(m, run.result);
  if (s.check) {
    // Names the scenario and form in failures raised inside check, since the same check serves
    // both forms.
    SCOPED_TRACE(std::string(s.name) + " with " + FormName(form));
    s.check(run);
  }
  return run.record;
}

int Register(Scenario s) {
  // The scenario must be in the registry before the tests are registered, because their factories
  // capture its address.
  Registry().push_back(std::make_unique<Scenario>(std::move(s)));
  const Scenario *p = Registry().back().get();
  ::testing::RegisterTest("Scenario", (p->name + "_SharedObjects").c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [p]() -> ::testing::Test * { return new ScenarioTest(p, false); });
  if (p->firmwareImagesToo)
    ::testing::RegisterTest("Scenario", (p->name + "_FirmwareImages").c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [p]() -> ::testing::Test * { return new ScenarioTest(p, true); });
  return static_cast<int>(Registry().size());
}

::testing::AssertionResult SameRecord(const std::string &sharedObjects, const std::string &firmwareImages) {
  // Equal records succeed at once. Otherwise i becomes the index of the first differing line, or
  // the length of the shorter record when that one is a prefix of the other.
  if (sharedObjects == firmwareImages) return ::testing::AssertionSuccess();
  const std::vector<std::string> a = Lines(sharedObjects), b = Lines(firmwareImages);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  std::ostringstream msg;
  msg << "records differ at line " << i + 1 << " (shared objects " << a.size() << " lines, firmware images "
      << b.size() << " lines)\n";
  const size_t from = i >= 3 ? i - 3 : 0;
  for (size_t k = from; k < i; k++) msg << "    " << a[k] << "\n";
  for (size_t k = i; k < a.size() && k < i + 3; k++) msg << "  - " << a[k] << "\n";
  for (size_t k = i; k < b.size() && k < i + 3; k++) msg << "  + " << b[k] << "\n";
  return ::testing::AssertionFailure() << msg.str();
}

}  // namespace firmware_scenario

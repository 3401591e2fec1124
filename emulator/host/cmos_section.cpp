// Description section "cmos": bytes of the two CMOS banks of the hardware bus (the standard bank
// at ports 0x70/0x71, the extended bank at 0x72/0x73), by index.
#include <string>
#include <utility>
#include <vector>

#include "emulator/description/section.h"
#include "emulator/host/hw_bus.h"
#include "emulator/machine.h"

namespace emu::desc {
namespace {

struct CmosBytes {
  // Pairs of index and value, in the order in which the document is walked.
  std::vector<std::pair<uint8_t, uint8_t>> standard, extended;
};

// Reads one bank of `size` bytes. JSON keys are strings, so each index is parsed from its key.
std::vector<std::pair<uint8_t, uint8_t>> ReadBank(const Node &n, uint64_t size) {
  if (!n.IsObject()) n.Fail("a CMOS bank is an object of index: byte");
  std::vector<std::pair<uint8_t, uint8_t>> bytes;
  for (auto it = n.Json().begin(); it != n.Json().end(); ++it) {
    // Built by hand so that an error names the entry, such as a path ending in ".0x10".
    const Node value(it.value(), n.File(), n.Path() + "." + it.key());
    uint64_t index = 0;
    try {
      size_t used = 0;
      // Base 0 accepts the 0x prefix. stoull stops quietly at text it cannot use, so `used` is
      // compared with the key length to refuse "12z".
      index = std::stoull(it.key(), &used, 0);
      if (used != it.key().size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception &) {
      value.Fail("a CMOS index is a number (decimal or 0x hexadecimal)");
    }
    // Also catches "-1", which stoull wraps to a huge value. With at most 256 bytes in a bank, the
    // index then fits the cast.
    if (index >= size) value.Fail("the bank has " + std::to_string(size) + " bytes");
    bytes.push_back({(uint8_t)index, (uint8_t)value.Uint(0xFF)});
  }
  return bytes;
}

CmosBytes ReadCmosSection(const Node &n, const MachineDescription &) {
  if (!n.IsObject()) n.Fail("\"cmos\" is an object with the banks \"standard\" and \"extended\"");
  n.OnlyFields({"standard", "extended"});
  CmosBytes c;
  if (n.Has("standard")) c.standard = ReadBank(n.Field("standard"), 128);
  if (n.Has("extended")) c.extended = ReadBank(n.Field("extended"), 256);
  return c;
}

void ApplyCmosSection(const CmosBytes &c, Machine &m, const MachineDescription &) {
  // Bank 0 is the standard one, bank 1 the extended one.
  for (const auto &b : c.standard) m.Hw().SetCmos(0, b.first, b.second);
  for (const auto &b : c.extended) m.Hw().SetCmos(1, b.first, b.second);
}

// Exists for its initializer, which registers the section at program start.
[[maybe_unused]] const bool kCmosSection =
    RegisterModelSection<CmosBytes>("cmos", SectionOrder::kMachine, ReadCmosSection, ApplyCmosSection);

}  // namespace
}  // namespace emu::desc

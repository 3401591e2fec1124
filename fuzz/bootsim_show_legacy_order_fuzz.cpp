// Fuzzes the legacy device order decoder of `bootsim show` (LegacyDevOrder, OldLegacyDevOrder,
// DefaultLegacyDevOrder): any bytes decode without a fault; the groups it reports encode back to
// the input (all of it, or the part before the offset a malformed group is named at).
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "tools/bootsim/show_command.h"

namespace {

void PutLe(std::vector<uint8_t> &out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> data(Data, Data + Size);
  const nlohmann::ordered_json j = bootsim::DecodeVariable("LegacyDevOrder", data);
  (void)j.dump();
  std::vector<uint8_t> again;
  for (const auto &group : j.at("groups")) {
    PutLe(again, group.at("type").get<uint32_t>(), 4);
    PutLe(again, 2 + 2 * group.at("entries").size(), 2);
    for (const auto &e : group.at("entries")) {
      const uint64_t index = e.at("bbs_index").get<uint64_t>();
      if (index > 0xFFFF || (e.at("disabled").get<bool>() && index > 0xFF)) __builtin_trap();
      PutLe(again, e.at("disabled").get<bool>() ? 0xFF00 | index : index, 2);
    }
  }
  if (j.contains("error")) {
    // The groups before the malformed one are the input's first bytes.
    const size_t offset = j.at("offset").get<size_t>();
    if (offset >= Size || again.size() > offset) __builtin_trap();
    if (!std::equal(again.begin(), again.end(), Data)) __builtin_trap();
    return 0;
  }
  if (again != data) __builtin_trap();
  return 0;
}

// Fuzzes the trace hub's SyS-T message decoder over arbitrary channel writes: every input decodes
// or says why not, within its bytes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "emulator/platform/trace_hub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const emu::TraceMessage m = emu::DecodeSystMessage(std::vector<uint8_t>(Data, Data + Size));
  if (m.error.empty() && m.text.size() > Size) __builtin_trap();
  return 0;
}

// Fuzzes the capsule update agent's capsule reader: a capsule it takes has every payload's image
// and vendor code inside the capsule's bytes.
#include <stddef.h>
#include <stdint.h>

#include "emulator/platform/update_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  emu::FmpCapsule capsule;
  if (!emu::ReadFmpCapsule(Data, Size, capsule).empty()) return 0;
  for (const emu::FmpPayload &p : capsule.payloads) {
    if (p.image < Data || p.image + p.imageBytes > Data + Size) __builtin_trap();
    if (p.vendorCodeBytes != 0 && (p.vendorCode < Data || p.vendorCode + p.vendorCodeBytes > Data + Size))
      __builtin_trap();
  }
  return 0;
}

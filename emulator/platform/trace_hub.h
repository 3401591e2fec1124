// The platform's trace hub: the configuration byte at 0xFE1000E8 that tells whether trace output
// is on, and the software trace channels at 0xFE1E0000 (64 bytes per channel, 128 channels per
// master). A message starts with a time-stamped data write (offset 0x10), goes on with data
// writes (offset 0x00, 1 to 8 bytes each, little-endian) and ends with a flag write (offset 0x30);
// each complete message is decoded as a MIPI SyS-T message.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

class Machine;

struct TraceHubConfig {
  uint8_t config = 0x05;  // bit 0 on, bits 1-2 mode 2
};

struct TraceMessage {
  uint32_t master = 0;
  uint32_t channel = 0;
  uint64_t timeNs = 0;
  std::vector<uint8_t> bytes;  // the message as written
  // The SyS-T decoding; `error` says why it failed.
  uint8_t type = 0, severity = 0, subtype = 0;
  std::optional<EFI_GUID> origin;
  std::string text;
  std::string error;
};

// Decodes one SyS-T message (header, optional origin GUID, location, length, timestamp, payload).
TraceMessage DecodeSystMessage(const std::vector<uint8_t> &bytes);

struct TraceHubModel {
  TraceHubConfig config;
  std::vector<TraceMessage> messages;
};

TraceHubModel *AddTraceHub(Machine &m, TraceHubConfig cfg = {});
TraceHubModel *FindTraceHub(Machine &m);

}  // namespace emu

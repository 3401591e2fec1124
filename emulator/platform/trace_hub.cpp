/*
 * Collects trace messages that firmware writes into memory-mapped channels and decodes them.
 * Channels gathers the bytes of each channel separately until a flag write ends the message, then
 * DecodeSystMessage turns them into a TraceMessage that joins the hub's list with its master,
 * channel and virtual time. ConfigByte shows the configured byte at a separate address. Both
 * devices share the one TraceHubModel that AddTraceHub creates for a machine.
 */
#include "emulator/platform/trace_hub.h"

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "emulator/host/hw_bus.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"

namespace emu {
namespace {

constexpr uint64_t kConfigAddress = 0xFE1000E8;
constexpr uint64_t kChannelBase = 0xFE1E0000;
constexpr uint32_t kChannelsPerMaster = 128;
constexpr uint64_t kChannelBytes = 64;
constexpr uint64_t kMasters = 256;
constexpr uint64_t kDataOffset = 0x00;
constexpr uint64_t kTimestampedOffset = 0x10;
constexpr uint64_t kFlagOffset = 0x30;

struct TraceHubSlot {
  TraceHubModel *model = nullptr;
};

struct ConfigByte : MmioDevice {
  explicit ConfigByte(TraceHubModel *t) : hub(t) {}
  // Read from the model at the time of access, so a later change to its config shows up here.
  uint64_t Read(uint64_t, uint32_t) override { return hub->config.config; }
  void Write(uint64_t, uint32_t, uint64_t) override {}
  TraceHubModel *hub;
};

struct Channels : MmioDevice {
  Channels(Machine &m, TraceHubModel *t) : machine(m), hub(t) {}
  uint64_t Read(uint64_t, uint32_t) override { return 0; }
  void Write(uint64_t offset, uint32_t width, uint64_t value) override {
    // Offset 0x2050 gives index 129 and register 0x10, which is a timestamped write on master 1,
    // channel 1.
    const uint64_t index = offset / kChannelBytes;
    const uint64_t reg = offset % kChannelBytes;
    std::vector<uint8_t> &open = pending[index];
    // A timestamped write starts a new message, so bytes left from an unfinished one on this
    // channel are dropped.
    if (reg == kTimestampedOffset) open.clear();
    if (reg == kTimestampedOffset || reg == kDataOffset) {
      // Lowest byte first: a 4-byte write of 0x11223344 appends 44 33 22 11.
      for (uint32_t i = 0; i < width && i < 8; i++) open.push_back(static_cast<uint8_t>(value >> (8 * i)));
      return;
    }
    // A flag with no bytes gathered adds no message.
    if (reg != kFlagOffset || open.empty()) return;
    TraceMessage msg = DecodeSystMessage(open);
    msg.master = static_cast<uint32_t>(index / kChannelsPerMaster);
    msg.channel = static_cast<uint32_t>(index % kChannelsPerMaster);
    msg.timeNs = machine.Ev().Now();
    // Messages that fail to decode are kept too, with their raw bytes and the error text.
    hub->messages.push_back(std::move(msg));
    // Erasing comes last because open refers to this map entry and dangles afterwards.
    pending.erase(index);
  }
  Machine &machine;
  TraceHubModel *hub;
  std::map<uint64_t, std::vector<uint8_t>> pending;
};

}  // namespace

// Walks the optional fields in their fixed order: GUID, location, length, timestamp, payload. On a
// cut-short field it returns early with the error set, and what was decoded before stays filled
// in.
TraceMessage DecodeSystMessage(const std::vector<uint8_t> &bytes) {
  TraceMessage m;
  m.bytes = bytes;
  size_t at = 0;
  // Refuses to step past the end, so at stays within the size and the subtraction cannot wrap. A
  // null out skips bytes whose value is not kept.
  auto take = [&](size_t n, void *out) {
    if (bytes.size() - at < n) return false;
    if (out != nullptr) std::memcpy(out, bytes.data() + at, n);
    at += n;
    return true;
  };
  uint32_t header = 0;
  if (!take(4, &header)) {
    m.error = "shorter than a message header";
    return m;
  }
  // Header 0x02000234 gives type 4, severity 3 and subtype 2, with bit 9 announcing a payload
  // length.
  m.type = header & 0xF;
  m.severity = (header >> 4) & 0x7;
  m.subtype = (header >> 24) & 0x3F;
  const bool location = header & (1u << 8), length = header & (1u << 9), checksum = header & (1u << 10),
             timestamp = header & (1u << 11), guid = header & (1u << 23);
  if (guid) {
    uint8_t g[16];
    if (!take(16, g)) {
      m.error = "the origin GUID is cut short";
      return m;
    }
    // RFC 4122 byte order: the first three fields big-endian.
    EFI_GUID o{};
    o.Data1 = (uint32_t)g[0] << 24 | (uint32_t)g[1] << 16 | (uint32_t)g[2] << 8 | g[3];
    o.Data2 = (uint16_t)(g[4] << 8 | g[5]);
    o.Data3 = (uint16_t)(g[6] << 8 | g[7]);
    std::memcpy(o.Data4, g + 8, 8);
    m.origin = o;
  }
  if (location) {
    uint8_t format = 0;
    if (!take(1, &format) || !take((format & 1) ? 8 : 4, nullptr)) {
      m.error = "the location record is cut short";
      return m;
    }
  }
  // Used when no length field follows: 20 bytes with only the header read and a checksum flagged
  // leave 12. With under 4 bytes left the unsigned result wraps to a huge value, which the size
  // check below refuses.
  size_t payload = bytes.size() - at - (checksum ? 4 : 0);
  if (length) {
    uint16_t n = 0;
    if (!take(2, &n)) {
      m.error = "the payload length is cut short";
      return m;
    }
    payload = n;
  }
  if (timestamp && !take(8, nullptr)) {
    m.error = "the timestamp is cut short";
    return m;
  }
  if (bytes.size() - at < payload) {
    m.error = "the payload is shorter than its length";
    return m;
  }
  const char *text = reinterpret_cast<const char *>(bytes.data() + at);
  // Stops at the first NUL or at the payload's end, so an unterminated text is not read past its
  // bounds.
  m.text.assign(text, strnlen(text, payload));
  return m;
}

TraceHubModel *AddTraceHub(Machine &m, TraceHubConfig cfg) {
  auto &slot = m.Ext<TraceHubSlot>();
  if (slot.model != nullptr) throw std::logic_error("a machine has one trace hub");
  auto *t = m.Make<TraceHubModel>();
  t->config = cfg;
  slot.model = t;
  m.Hw().MapMmio(kConfigAddress, 1, std::make_shared<ConfigByte>(t));
  // The window spans 256 masters of 128 channels at 64 bytes, 0x200000 bytes in all, so the master
  // computed in Write stays below 256.
  m.Hw().MapMmio(kChannelBase, kMasters * kChannelsPerMaster * kChannelBytes, std::make_shared<Channels>(m, t));
  return t;
}

TraceHubModel *FindTraceHub(Machine &m) { return m.Ext<TraceHubSlot>().model; }

// ---- Description section "trace_hub" -----------------------------------------------------------

namespace desc {
namespace {

TraceHubConfig ReadTraceHubSection(const Node &n, const MachineDescription &) {
  if (!n.IsObject()) n.Fail("\"trace_hub\" is an object");
  n.OnlyFields({"config"});
  TraceHubConfig c;
  c.config = (uint8_t)n.UintOr("config", c.config, 0xFF);
  return c;
}

void ApplyTraceHubSection(const TraceHubConfig &c, Machine &m, const MachineDescription &) { AddTraceHub(m, c); }

[[maybe_unused]] const bool kTraceHubSection = RegisterModelSection<TraceHubConfig>(
    "trace_hub", SectionOrder::kDevices, ReadTraceHubSection, ApplyTraceHubSection);

}  // namespace
}  // namespace desc

}  // namespace emu

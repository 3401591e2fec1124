/*
 * Adds BIOS Guard to an emulated machine and plays the two platform pieces that act on update
 * data. SMM messages enter at Handle, which sends them to Chunk or Validate; both work on the
 * model's received bytes, so the chunks must come in order before validation. A trigger write,
 * through the port device or SMI command 0, leads to RunBiosGuardModule, which checks the block in
 * reserved memory itself and does not consult the SMM verdict. Both paths take key, identifier and
 * flash size from ChecksOf. AddBiosGuard wires this up from the configuration that the description
 * section reads.
 */
#include "emulator/platform/bios_guard.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "emulator/description/section.h"
#include "emulator/host/hw_bus.h"
#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/smm.h"
#include "emulator/platform/smm_communication.h"

namespace emu {
namespace {

constexpr uint64_t kOfferedBit = 1ull << 35;
constexpr uint32_t kConfigMsr = 0x110;
constexpr uint64_t kEnabledBit = 1ull << 1;
constexpr uint64_t kCertificateAreaBytes = 0x28000;
constexpr uint64_t kMaxPackageBytes = 0x2600000;
// Message fields from the start of the communicate header.
constexpr size_t kFunctionAt = 24, kStatusAt = 32, kAddressAt = 40, kOffsetAt = 48, kChunkAt = 56, kDataAt = 72;
// The header's Data starts at 24, so this is 72 - 8 - 24 = 40 bytes: five 8-byte fields. The 8
// bytes between ChunkSize and the data area are not counted.
constexpr uint64_t kFieldBytes = kDataAt - 8 - offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);  // Function to ChunkSize

struct BiosGuardSlot {
  BiosGuardModel *model = nullptr;
};

uint64_t Get64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The key pointer is borrowed from the model, so the result must not outlive it. Without a flash
// part flashBytes stays 0, which makes the block check refuse every script command.
BiosGuardChecks ChecksOf(Machine &m, const BiosGuardModel &g) {
  BiosGuardChecks c;
  c.key = g.key.get();
  c.platformId = g.config.platformId;
  if (SpiFlashModel *f = FindSpiFlash(m)) c.flashBytes = f->flash.size();
  return c;
}

EFI_STATUS StatusOf(BiosGuardFault f) {
  switch (f) {
    case BiosGuardFault::kNone: return EFI_SUCCESS;
    case BiosGuardFault::kPlatform: return EFI_INCOMPATIBLE_VERSION;
    case BiosGuardFault::kKey:
    case BiosGuardFault::kSignature: return EFI_SECURITY_VIOLATION;
    case BiosGuardFault::kFormat:
    case BiosGuardFault::kScript: break;
  }
  return EFI_INVALID_PARAMETER;
}

uint32_t ResultOf(BiosGuardFault f) {
  switch (f) {
    case BiosGuardFault::kNone: return kBiosGuardDone;
    case BiosGuardFault::kFormat: return kBiosGuardBadBlock;
    case BiosGuardFault::kPlatform: return kBiosGuardWrongPlatform;
    case BiosGuardFault::kKey: return kBiosGuardWrongKey;
    case BiosGuardFault::kSignature: return kBiosGuardBadSignature;
    case BiosGuardFault::kScript: break;
  }
  return kBiosGuardBadScript;
}

// ---- The SMM handler ------------------------------------------------------------------------

void Answer(Machine &m, BiosGuardModel &g, SmmRequest &r, BiosGuardSmmRecord rec, EFI_STATUS s, std::string why) {
  // A message too short for the fields gets no status written, since the status field might lie
  // outside it; the refusal then shows only in the records.
  if (r.messageLength >= kFieldBytes) std::memcpy(r.buffer + kStatusAt, &s, sizeof s);
  rec.status = s;
  rec.reason = std::move(why);
  RecordPlatformCall(m, "bios_guard", rec.function == 1 ? "SmmChunk" : "SmmValidate",
                     std::to_string(rec.offset) + ", " + std::to_string(rec.bytes),
                     StatusName(s) + (rec.reason.empty() ? "" : " (" + rec.reason + ")"));
  g.messages.push_back(std::move(rec));
}

void Chunk(Machine &m, BiosGuardModel &g, SmmRequest &r, BiosGuardSmmRecord rec) {
  const uint64_t address = Get64(r.buffer + kAddressAt);
  const uint64_t area = reinterpret_cast<uint64_t>(r.buffer) + kDataAt;
  const uint64_t areaEnd = reinterpret_cast<uint64_t>(r.buffer) + r.bufferBytes;
  // The order of these tests matters: once the address is known to be at most areaEnd, the
  // subtraction cannot wrap. Comparing address + bytes instead would let a huge size wrap round to
  // a small sum and pass.
  if (r.bufferBytes < kDataAt || address < area || address > areaEnd || rec.bytes > areaEnd - address ||
      rec.bytes > BIOS_GUARD_SMM_CHUNK_MAX) {
    // Each refusal in this function drops what was collected, so the sender has to start again
    // from offset 0.
    g.received.clear();
    return Answer(m, g, r, rec, EFI_BAD_BUFFER_SIZE, "the chunk does not lie in the message's data area");
  }
  // Offset 0 starts a new package, even in the middle of another one.
  if (rec.offset == 0) g.received.clear();
  // Chunks must join without gap or overlap. After two chunks of 0x1000 bytes only offset 0x2000
  // continues the package; sending offset 0x1000 again is refused.
  if (rec.offset != g.received.size()) {
    // The text is built before the clear because it reports the size reached so far.
    const std::string why = "a chunk at offset " + std::to_string(rec.offset) + " after " +
                            std::to_string(g.received.size()) + " bytes";
    g.received.clear();
    return Answer(m, g, r, rec, EFI_INVALID_PARAMETER, why);
  }
  // The received size never exceeds the limit, so the subtraction cannot wrap. With 0x25FF000
  // bytes held, a chunk of 0x1000 just fits and one of 0x1001 is refused.
  if (rec.bytes > kMaxPackageBytes - g.received.size()) {
    g.received.clear();
    return Answer(m, g, r, rec, EFI_BAD_BUFFER_SIZE, "the package grows past 0x2600000 bytes");
  }
  const auto *data = reinterpret_cast<const uint8_t *>(address);
  // The bytes are copied out of the message, so later changes to the caller's buffer do not reach
  // the package that Validate checks.
  g.received.insert(g.received.end(), data, data + rec.bytes);
  Answer(m, g, r, rec, EFI_SUCCESS, "");
}

void Validate(Machine &m, BiosGuardModel &g, SmmRequest &r, BiosGuardSmmRecord rec) {
  // The package is what the chunks brought: the caller's address is not read.
  std::vector<uint8_t> package = std::move(g.received);
  // Validation uses up the chunks whatever its verdict, so another attempt must send them all
  // again.
  g.received.clear();
  // For this function the offset field carries the package size. A size of 0 with nothing received
  // passes here and is then refused by the package check as shorter than its header.
  if (rec.offset != package.size())
    return Answer(m, g, r, rec, EFI_BAD_BUFFER_SIZE,
                  "a package of " + std::to_string(rec.offset) + " bytes, " + std::to_string(package.size()) +
                      " received");
  const BiosGuardVerdict v = CheckBiosGuardPackage(package.data(), package.size(), ChecksOf(m, g));
  Answer(m, g, r, rec, StatusOf(v.fault), v.reason);
}

void Handle(Machine &m, BiosGuardModel &g, SmmRequest &r) {
  BiosGuardSmmRecord rec;
  rec.step = CurrentStep(m);
  if (r.messageLength < kFieldBytes) {
    // No function could be read from so short a message; all ones keeps its record apart from
    // functions 0 and 1.
    rec.function = ~0ull;
    return Answer(m, g, r, rec, EFI_INVALID_PARAMETER, "a message of " + std::to_string(r.messageLength) + " bytes");
  }
  rec.function = Get64(r.buffer + kFunctionAt);
  rec.offset = Get64(r.buffer + kOffsetAt);
  rec.bytes = Get64(r.buffer + kChunkAt);
  if (rec.function == BIOS_GUARD_SMM_FUNCTION_CHUNK) return Chunk(m, g, r, rec);
  if (rec.function == BIOS_GUARD_SMM_FUNCTION_VALIDATE) return Validate(m, g, r, rec);
  Answer(m, g, r, rec, EFI_UNSUPPORTED, "function " + std::to_string(rec.function));
}

// ---- The module -----------------------------------------------------------------------------

struct TriggerPort : PortDevice {
  TriggerPort(Machine &m, BiosGuardModel *g) : machine(m), guard(g) {}
  // Reads give all ones for the width in bytes, such as 0xFFFF for 2. Width 8 is handled apart
  // because shifting a 64-bit value by 64 is undefined.
  uint64_t Read(uint16_t, uint32_t width) override { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }
  void Write(uint16_t, uint32_t width, uint64_t value) override {
    // Each write is recorded, also those of another value or width that do not run the module.
    guard->triggers.push_back({value, width, CurrentStep(machine)});
    if (width == 1 && value == 0) RunBiosGuardModule(machine, *guard);
  }
  Machine &machine;
  BiosGuardModel *guard;
};

}  // namespace

void RunBiosGuardModule(Machine &m, BiosGuardModel &g) {
  BiosGuardBlockRun run;
  run.step = CurrentStep(m);
  const uint64_t memory = uint64_t(g.info.MemorySizeMiB) << 20;
  // This must come before any access to the buffers: with 0 MiB configured the base is 0. A
  // refusal here leaves a run record but writes no result to memory.
  if (memory <= kCertificateAreaBytes) {
    run.result = kBiosGuardBadBlock;
    run.reason = "no room for the update and certificate buffers";
    g.runs.push_back(run);
    return;
  }
  auto *update = reinterpret_cast<uint8_t *>(g.info.MemoryBase);
  // With 16 MiB the certificate buffer starts at base + 0x1000000 - 0x28000 = base + 0xFD8000, and
  // the update buffer is the 0xFD8000 bytes below it.
  uint8_t *certificate = update + (memory - kCertificateAreaBytes);
  const uint64_t room = memory - kCertificateAreaBytes;
  uint32_t script = 0, data = 0;
  std::memcpy(&script, update + 28, 4);
  std::memcpy(&data, update + 32, 4);
  // The sum is taken in 64 bits, so script and data sizes near 4 GiB cannot wrap to a small block
  // that seems to fit.
  const uint64_t blockBytes = kBiosGuardBlockHeaderBytes + uint64_t(script) + data;
  SpiFlashModel *flash = FindSpiFlash(m);
  BiosGuardVerdict v;
  // The sizes come from the buffer itself, so they are held against the room before the check
  // hashes that many bytes. No position is passed, so a block from any place in a package is
  // accepted.
  if (blockBytes > room) v = {BiosGuardFault::kFormat, "the block does not fit the update buffer"};
  else v = CheckBiosGuardBlock(update, size_t(blockBytes), certificate, ChecksOf(m, g));
  run.result = ResultOf(v.fault);
  run.reason = v.reason;
  if (v && flash == nullptr) {
    run.result = kBiosGuardNoFlash;
    run.reason = "no flash part";
  }
  if (run.result == kBiosGuardDone) {
    // The check has gone through the whole script by now, so a bad command near its end stops the
    // run before the first erase. Commands run in script order, which matters because programming
    // can only clear bits that an erase has set.
    for (const BiosGuardCommand &c : BiosGuardScript(update)) {
      if (c.op == kBiosGuardErase) {
        SpiFlashErase(m, *flash, c.flashOffset, c.bytes, "bios_guard");
        run.erased += c.bytes;
      } else {
        // Data offsets count from the end of the script: with a 32-byte script, data offset 0 is
        // update + 80.
        SpiFlashProgram(m, *flash, c.flashOffset, update + kBiosGuardBlockHeaderBytes + script + c.dataOffset, c.bytes,
                        "bios_guard");
        run.written += c.bytes;
      }
    }
  }
  // The result overwrites the block's version and the certificate's format, so it goes in only
  // when nothing more is read from either buffer.
  std::memcpy(update, &run.result, 4);
  std::memcpy(certificate, &run.result, 4);
  RecordPlatformCall(m, "bios_guard", "Module", "block of " + std::to_string(blockBytes) + " bytes",
                     std::to_string(run.result) + (run.reason.empty() ? "" : " (" + run.reason + ")"));
  g.runs.push_back(std::move(run));
}

BiosGuardModel *AddBiosGuard(Machine &m, const BiosGuardConfig &cfg) {
  BiosGuardSlot &slot = m.Ext<BiosGuardSlot>();
  if (slot.model != nullptr) throw std::invalid_argument("the machine has BIOS Guard already");
  if (cfg.enabled && !cfg.supported) throw std::invalid_argument("BIOS Guard is on only where the processor offers it");
  if (cfg.memoryMiB > 255) throw std::invalid_argument("BIOS Guard memory is at most 255 MiB");
  if (cfg.triggerPort == kSmiDataPort) throw std::invalid_argument("port 0xB3 is the SMI data port");
  if (cfg.platformId.size() > kBiosGuardPlatformIdBytes)
    throw std::invalid_argument("the platform identifier has at most 16 characters");

  auto *g = m.Make<BiosGuardModel>();
  g->config = cfg;
  // The key is parsed before the slot is filled, so after a refused key FindBiosGuard still gives
  // null.
  if (!cfg.keyPem.empty()) g->key = std::make_shared<BiosGuardKey>(cfg.keyPem);
  slot.model = g;
  // An unsupported or disabled BIOS Guard still leaves a model to find; it just has no memory,
  // trigger, handlers or protocol.
  if (!cfg.supported) return g;
  // The bit is ORed into the value already set, or into the default if there is none, so the MSR's
  // other bits survive.
  m.Hw().SetMsr(kPlatformInfoMsr, m.Hw().Msr(kPlatformInfoMsr).value_or(kPlatformInfoDefault) | kOfferedBit);
  m.Hw().SetMsr(kConfigMsr, cfg.enabled ? kEnabledBit : 0);
  if (!cfg.enabled) return g;

  uint64_t base = 0;
  // The shift turns MiB into 4 KiB pages: 16 MiB is 4096 pages. The upper bound keeps the memory
  // below 4 GiB. A size of 0 reserves nothing and makes each module run end with a bad-block
  // result.
  if (cfg.memoryMiB != 0 &&
      m.Mem().ReservePages(EfiReservedMemoryType, UINTN(cfg.memoryMiB) << 8, &base, 0xFFFFFFFFull) != EFI_SUCCESS)
    throw std::invalid_argument("the machine's memory cannot hold " + std::to_string(cfg.memoryMiB) +
                                " MiB of BIOS Guard memory");
  g->info.MemoryBase = base;
  g->info.MemorySizeMiB = uint8_t(cfg.memoryMiB);
  g->info.TriggerPort = cfg.triggerPort;
  // The installed protocol points into the model, so the model must stay where it is while the
  // machine uses it.
  g->protocol.Info = &g->info;
  if (cfg.triggerPort == kSmiCommandPort) {
    // The write of 0 is a software SMI: the module runs as the SMM handler of command 0.
    RegisterSmiHandler(m, 0, "bios_guard", [g](Machine &mm, uint8_t, uint8_t data) {
      g->triggers.push_back({0, 1, CurrentStep(mm)});
      RunBiosGuardModule(mm, *g);
      // RunBiosGuardModule appends a run on each of its paths, the early return included, so
      // back() is this run's result.
      return nlohmann::ordered_json{{"data", data}, {"result", g->runs.back().result}};
    });
  } else {
    m.Hw().MapPorts(cfg.triggerPort, 1, std::make_shared<TriggerPort>(m, g));
  }
  // Only a flash part that exists by now gets protected.
  if (SpiFlashModel *flash = FindSpiFlash(m)) flash->biosWriteProtected = true;
  RegisterSmmHandler(m, gBiosGuardSmmCommGuid, "bios_guard", [&m, g](SmmRequest &r) { Handle(m, *g, r); });
  m.Install(&g->handle, gBiosGuardInfoProtocolGuid, &g->protocol);
  return g;
}

// Null means none was added; a model found here may still be disabled, so look at its config.
BiosGuardModel *FindBiosGuard(Machine &m) { return m.Ext<BiosGuardSlot>().model; }

// ---- Description section "bios_guard" ----------------------------------------------------------

namespace desc {
namespace {

// Repeats the checks of AddBiosGuard so that an error points at the field in the description that
// caused it.
BiosGuardConfig ReadBiosGuardSection(const Node &n, const MachineDescription &d) {
  if (!n.IsObject()) n.Fail("\"bios_guard\" is an object");
  n.OnlyFields({"supported", "enabled", "memory", "trigger_port", "key", "key_file", "platform_id"});
  BiosGuardConfig c;
  c.supported = n.BoolOr("supported", true);
  // Following "supported" lets a description say only "supported": false without running into the
  // next check.
  c.enabled = n.BoolOr("enabled", c.supported);
  if (c.enabled && !c.supported) n.Field("enabled").Fail("BIOS Guard is on only where the processor offers it");
  c.memoryMiB = uint32_t(n.UintOr("memory", c.memoryMiB, 255));
  c.triggerPort = uint16_t(n.UintOr("trigger_port", c.triggerPort, 0xFFFF));
  if (c.triggerPort == kSmiDataPort) n.Field("trigger_port").Fail("port 0xB3 is the SMI data port");
  if (n.Has("key") && n.Has("key_file")) n.Field("key_file").Fail("give \"key\" or \"key_file\", not both");
  if (n.Has("key")) c.keyPem = n.Field("key").String();
  if (n.Has("key_file")) {
    const Node f = n.Field("key_file");
    const std::vector<uint8_t> bytes = ReadHostFile(f, ResolvePath(d.directory, f.String()));
    c.keyPem.assign(bytes.begin(), bytes.end());
  }
  // This key is built only to test the text and then dropped; AddBiosGuard builds the one that is
  // kept. Empty text counts as no key and is not an error here.
  if (!c.keyPem.empty()) {
    try {
      BiosGuardKey check(c.keyPem);
    } catch (const std::invalid_argument &e) {
      n.Field(n.Has("key") ? "key" : "key_file").Fail(e.what());
    }
  }
  if (n.Has("platform_id")) {
    c.platformId = n.Field("platform_id").String();
    if (c.platformId.size() > kBiosGuardPlatformIdBytes)
      n.Field("platform_id").Fail("the platform identifier has at most 16 characters");
  }
  return c;
}

void ApplyBiosGuardSection(const BiosGuardConfig &c, Machine &m, const MachineDescription &) { AddBiosGuard(m, c); }

// After "msrs" and "spi_flash": it adds its bit to MSR 0xCE and protects the flash.
[[maybe_unused]] const bool kBiosGuardSection = RegisterModelSection<BiosGuardConfig>(
    "bios_guard", SectionOrder::kPlatform, ReadBiosGuardSection, ApplyBiosGuardSection);

}  // namespace
}  // namespace desc

}  // namespace emu

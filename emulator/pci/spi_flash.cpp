/*
 * Emulates a register-driven flash controller whose cycles advance only when software polls the
 * status register. A control write with the go bit makes Controller::Start record a cycle;
 * StatusRead counts the polls, and Finish then carries out the operation and posts the outcome.
 * Registers, contents and history live in the SpiFlashModel, which AddSpiFlash builds once per
 * machine from a checked configuration. The description section at the end is another way into
 * AddSpiFlash.
 */
#include "emulator/pci/spi_flash.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "emulator/description/section.h"
#include "emulator/host/hw_bus.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

constexpr uint8_t kSpiBus = 0, kSpiDevice = 31, kSpiFunction = 5;
constexpr uint32_t kStatus = 0x04, kControl = 0x06, kAddress = 0x08, kData = 0x10, kDataBytes = 64;
constexpr uint8_t kDone = 0x01, kCycleError = 0x02, kAccessError = 0x04, kInProgress = 0x20;
constexpr uint32_t kTopSwapOffset = 0xDC;
constexpr uint8_t kTopSwapBit = 0x10;
// Status reads of a cycle: the first still shows it idle, the next two in progress, the fourth
// shows how it ended.
constexpr uint64_t kReadsToStart = 1, kReadsToEnd = 4;

enum CycleType : uint8_t { kRead = 0, kWrite = 2, kErase4K = 3, kErase64K = 4, kJedecId = 6 };

// Stays null until AddSpiFlash has succeeded, which is how a second controller is detected.
struct SpiFlashSlot {
  SpiFlashModel *model = nullptr;
};

// Little-endian: bytes 00 10 20 01 give 0x01201000. The caller keeps at + 3 inside the register
// array.
uint32_t Get32(const SpiFlashModel &f, uint32_t at) {
  return uint32_t(f.regs[at]) | uint32_t(f.regs[at + 1]) << 8 | uint32_t(f.regs[at + 2]) << 16 |
         uint32_t(f.regs[at + 3]) << 24;
}

struct Controller : MmioDevice {
  Controller(Machine &m, SpiFlashModel *f) : machine(m), flash(f) {}

  uint64_t Read(uint64_t offset, uint32_t width) override {
    // Any read that overlaps the status byte counts as one poll, whatever its width: four bytes at
    // 0x04 do, four bytes at 0x00 do not. The poll comes first so that the value returned already
    // shows its effect.
    if (offset <= kStatus && kStatus < offset + width) StatusRead();
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; i++)
      if (offset + i < flash->regs.size()) v |= uint64_t(flash->regs[offset + i]) << (8 * i);
    return v;
  }

  void Write(uint64_t offset, uint32_t width, uint64_t value) override {
    // The go bit is only noted in the loop, because one wide write can carry the count too.
    // Writing 0x3F01 at 0x06 asks for a 64-byte read; starting at the low byte would use the old
    // count.
    bool go = false;
    for (uint32_t i = 0; i < width; i++) {
      const uint64_t at = offset + i;
      const uint8_t b = uint8_t(value >> (8 * i));
      if (at == kStatus) {
        flash->regs[at] &= uint8_t(~(b & (kDone | kCycleError | kAccessError)));
      } else if (at == kControl) {
        // The go bit keeps its present value: writing 0 does not stop a running cycle, and Start
        // alone sets it.
        flash->regs[at] = uint8_t((flash->regs[at] & 0x01) | (b & 0x1E));
        go = go || (b & 0x01) != 0;
      } else if (at == kControl + 1) {
        flash->regs[at] = b & 0x3F;
      } else if (at >= kAddress && at < kAddress + 4) {
        // Three bits in the top byte make a 27-bit address, enough for 128 MiB.
        flash->regs[at] = at == kAddress + 3 ? (b & 0x07) : b;
      } else if (at >= kData && at < kData + kDataBytes) {
        flash->regs[at] = b;
      }
    }
    if (go) Start();
  }

  void Start() {
    if (flash->pendingReads >= 0) return;  // a cycle is running: the go bit is ignored
    flash->regs[kControl] |= 0x01;
    // Type, address and count are copied here, so later register writes do not alter the running
    // cycle. The data bytes of a write are taken from the registers only in Finish.
    SpiCycle c;
    c.type = (flash->regs[kControl] >> 1) & 0x0F;
    c.address = Get32(*flash, kAddress) & 0x07FFFFFF;
    c.bytes = uint32_t(flash->regs[kControl + 1] & 0x3F) + 1;
    // Provisional: Finish replaces it, so a cycle that is never polled to its end stays on record
    // as stuck.
    c.result = "stuck";
    c.step = CurrentStep(machine);
    flash->cycles.push_back(c);
    flash->pendingReads = 0;
  }

  void StatusRead() {
    flash->statusReads++;
    if (flash->pendingReads < 0) return;
    const uint64_t reads = uint64_t(++flash->pendingReads);
    if (reads <= kReadsToStart) return;
    flash->regs[kStatus] |= kInProgress;
    // A stuck cycle keeps the in-progress bit and a non-negative pendingReads, so Start ignores
    // every later go bit.
    if (flash->config.cycle == SpiFlashConfig::Cycle::kStuck || reads < kReadsToEnd) return;
    // The last entry is the running cycle, since Start adds none while one is pending.
    Finish(flash->cycles.back());
  }

  // Overlap test with an inclusive biosLimit and an exclusive end. With the region at 0x800000, 64
  // bytes at 0x7FFFC0 end just below it and pass; at 0x7FFFE0 they reach into it and are refused.
  bool Protected(uint64_t first, uint64_t bytes) const {
    return flash->biosWriteProtected && first <= flash->config.biosLimit && flash->config.biosBase < first + bytes;
  }

  void Finish(SpiCycle &c) {
    uint8_t outcome = kDone;
    const uint64_t size = flash->flash.size();
    // Tested first, so a configured error leaves the flash and the data registers untouched.
    if (flash->config.cycle == SpiFlashConfig::Cycle::kError) {
      outcome = kCycleError;
    } else if (c.type == kJedecId) {
      const uint32_t id = flash->config.jedecId;
      // Most significant byte first: 0xEF4018 reads as EF, 40, 18, then zeros up to the requested
      // count.
      const uint8_t bytes[3] = {uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
      for (uint32_t i = 0; i < c.bytes; i++) flash->regs[kData + i] = i < 3 ? bytes[i] : 0;
    } else if (c.type == kRead || c.type == kWrite) {
      // The range check must precede the copy and the program, which do not check bounds
      // themselves.
      if (uint64_t(c.address) + c.bytes > size) outcome = kCycleError;
      else if (c.type == kWrite && Protected(c.address, c.bytes)) outcome = kAccessError;
      else if (c.type == kRead) std::copy_n(flash->flash.begin() + c.address, c.bytes, flash->regs.begin() + kData);
      else SpiFlashProgram(machine, *flash, c.address, flash->regs.data() + kData, c.bytes, "spi");
    } else if (c.type == kErase4K || c.type == kErase64K) {
      const uint64_t block = c.type == kErase4K ? 0x1000 : 0x10000;
      // Rounds down to the block and ignores the byte count: address 0x12345 erases from 0x12000
      // with a 4 KiB cycle, from 0x10000 with a 64 KiB one.
      const uint64_t first = c.address & ~(block - 1);
      if (first + block > size) outcome = kCycleError;
      else if (Protected(first, block)) outcome = kAccessError;
      else SpiFlashErase(machine, *flash, uint32_t(first), uint32_t(block), "spi");
    } else {
      outcome = kCycleError;
    }
    c.result = outcome == kDone ? "done" : outcome == kCycleError ? "error" : "access-error";
    // In-progress gives way to the outcome in one step. Outcome bits software has not cleared from
    // earlier cycles remain set.
    flash->regs[kStatus] = uint8_t((flash->regs[kStatus] & ~kInProgress) | outcome);
    flash->regs[kControl] &= uint8_t(~0x01);
    // Marks the controller idle, which lets Start accept the next cycle.
    flash->pendingReads = -1;
  }

  Machine &machine;
  SpiFlashModel *flash;
};

void Put(PciFunction &f, uint32_t at, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; i++) f.config[at + i] = uint8_t(value >> (8 * i));
}

}  // namespace

SpiFlashModel *AddSpiFlash(Machine &m, const SpiFlashConfig &in) {
  SpiFlashSlot &slot = m.Ext<SpiFlashSlot>();
  if (slot.model != nullptr) throw std::invalid_argument("the machine has an SPI flash controller already");
  // A copy, because the default BIOS region is filled in below and the model must keep the final
  // values.
  SpiFlashConfig cfg = in;
  if (cfg.jedecId > 0xFFFFFF) throw std::invalid_argument("a JEDEC identifier has three bytes");
  if (cfg.size == 0 || cfg.size % 0x1000 != 0 || cfg.size > kSpiMaxFlashBytes)
    throw std::invalid_argument("the flash size is a multiple of 4 KiB of at most 128 MiB");
  if (cfg.image.size() > cfg.size) throw std::invalid_argument("the image is larger than the flash part");
  if (cfg.biosBase == 0 && cfg.biosLimit == 0) {
    cfg.biosBase = cfg.size / 2;
    cfg.biosLimit = cfg.size - 1;
  }
  if (cfg.biosBase % 0x1000 != 0 || (cfg.biosLimit + 1) % 0x1000 != 0 || cfg.biosBase > cfg.biosLimit ||
      cfg.biosLimit >= cfg.size)
    throw std::invalid_argument("the BIOS region lies in the part in whole 4 KiB blocks");
  if (m.Hw().FindPci(kSpiBus, kSpiDevice, kSpiFunction) != nullptr)
    throw std::invalid_argument("PCI function 0:31.5 is present already");

  auto *f = m.Make<SpiFlashModel>();
  f->config = cfg;
  f->flash.assign(cfg.size, 0xFF);
  std::copy(cfg.image.begin(), cfg.image.end(), f->flash.begin());
  f->initial = f->flash;
  // Base and limit in 4 KiB units: for 0x800000 to 0xFFFFFF the register holds 0x0FFF0800.
  const uint32_t region = uint32_t(cfg.biosBase >> 12) | uint32_t(cfg.biosLimit >> 12) << 16;
  for (uint32_t i = 0; i < 4; i++) f->regs[i] = uint8_t(region >> (8 * i));

  PciFunction &pci = m.Hw().Pci(kSpiBus, kSpiDevice, kSpiFunction);
  Put(pci, 0x00, 0x8086, 2);
  Put(pci, 0x02, 0x0001, 2);
  Put(pci, 0x0A, 0x80, 1);  // other serial bus controller
  Put(pci, 0x0B, 0x0C, 1);
  Put(pci, 0x10, kSpiControllerBase, 4);
  // The header is the platform's and the BAR fixed: only the command register takes writes.
  std::fill(pci.writeMask.begin(), pci.writeMask.begin() + 0x40, 0);
  pci.writeMask[0x04] = pci.writeMask[0x05] = 0xFF;
  pci.writeMask[kTopSwapOffset] = 0;
  if (cfg.topSwap) {
    pci.config[kTopSwapOffset] |= kTopSwapBit;
    // The bridge gets the bit only if it exists by now, so it has to be added before the flash.
    if (PciFunction *lpc = m.Hw().FindPci(kSpiBus, kSpiDevice, 0)) lpc->config[kTopSwapOffset] |= kTopSwapBit;
  }
  m.Hw().MapMmio(kSpiControllerBase, kSpiControllerBytes, std::make_shared<Controller>(m, f));
  slot.model = f;
  return f;
}

SpiFlashModel *FindSpiFlash(Machine &m) { return m.Ext<SpiFlashSlot>().model; }

// Checks neither bounds nor write protection; the caller does both, as Finish does.
void SpiFlashErase(Machine &m, SpiFlashModel &f, uint32_t offset, uint32_t bytes, const std::string &by) {
  std::fill_n(f.flash.begin() + offset, bytes, 0xFF);
  f.writes.push_back({"erase", offset, bytes, by, CurrentStep(m)});
}

void SpiFlashProgram(Machine &m, SpiFlashModel &f, uint32_t offset, const uint8_t *data, uint32_t bytes,
                     const std::string &by) {
  // Programming can only clear bits: 0xF0 programmed with 0x3C becomes 0x30. Setting a bit again
  // takes an erase.
  for (uint32_t i = 0; i < bytes; i++) f.flash[offset + i] &= data[i];
  f.writes.push_back({"write", offset, bytes, by, CurrentStep(m)});
}

// ---- Description section "spi_flash" -----------------------------------------------------------

namespace desc {
namespace {

SpiFlashConfig ReadSpiFlashSection(const Node &n, const MachineDescription &d) {
  if (!n.IsObject()) n.Fail("\"spi_flash\" is an object");
  n.OnlyFields({"jedec_id", "size", "image", "bios_region", "top_swap", "cycle"});
  SpiFlashConfig c;
  c.jedecId = uint32_t(n.UintOr("jedec_id", c.jedecId, 0xFFFFFF));
  // Size is read before the image and the region, because both are checked against it.
  if (n.Has("size")) {
    c.size = ReadByteSize(n.Field("size"), kSpiMaxFlashBytes);
    if (c.size == 0 || c.size % 0x1000 != 0) n.Field("size").Fail("the flash size is a whole number of 4 KiB blocks");
  }
  if (n.Has("image")) {
    c.image = ReadDataForms(n.Field("image"), d.directory);
    if (c.image.size() > c.size)
      n.Field("image").Fail("the image has " + std::to_string(c.image.size()) + " bytes, more than the part's " +
                            std::to_string(c.size));
  }
  if (n.Has("bios_region")) {
    const Node r = n.Field("bios_region");
    if (!r.IsObject()) r.Fail("\"bios_region\" is an object with \"base\" and \"limit\"");
    r.OnlyFields({"base", "limit"});
    c.biosBase = r.Field("base").Uint(c.size - 1);
    c.biosLimit = r.Field("limit").Uint(c.size - 1);
    if (c.biosBase % 0x1000 != 0) r.Field("base").Fail("the BIOS region starts on a 4 KiB boundary");
    // The limit is inclusive, so 0xFFFFFF fits. Base 0 with limit 0 is refused here, so it cannot
    // be mistaken for the default region.
    if ((c.biosLimit + 1) % 0x1000 != 0) r.Field("limit").Fail("the BIOS region ends on the last byte of a 4 KiB block");
    if (c.biosLimit < c.biosBase) r.Field("limit").Fail("the limit lies below the base");
  }
  c.topSwap = n.BoolOr("top_swap", false);
  if (n.Has("cycle"))
    c.cycle = Choose<SpiFlashConfig::Cycle>(n.Field("cycle"),
                                            {{"ok", SpiFlashConfig::Cycle::kOk},
                                             {"error", SpiFlashConfig::Cycle::kError},
                                             {"stuck", SpiFlashConfig::Cycle::kStuck}},
                                            "cycle behaviour");
  return c;
}

void ApplySpiFlashSection(const SpiFlashConfig &c, Machine &m, const MachineDescription &) { AddSpiFlash(m, c); }

// After "pci" (same order, later path): the top swap bit goes to the LPC bridge it made.
[[maybe_unused]] const bool kSpiFlashSection = RegisterModelSection<SpiFlashConfig>(
    "spi_flash", SectionOrder::kDevices, ReadSpiFlashSection, ApplySpiFlashSection);

}  // namespace
}  // namespace desc

}  // namespace emu

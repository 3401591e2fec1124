/*
 * Condenses the flash model's logs and the capsule update records into report structures, and
 * prints these as text or JSON. The Collect functions read the machine's state as it stands, so
 * they belong after the run; the two printers use only the collected structures. Neighbouring
 * flash operations are folded into runs, which keeps a long transfer to one line. Each firmware
 * update is joined with the BIOS Guard messages and block runs that fall within its index ranges.
 */
#include "tools/bootsim/flash_report.h"

#include <openssl/evp.h>

#include <cstdio>

#include "emulator/core/trace.h"
#include "emulator/pci/spi_flash.h"
#include "tools/bootsim/json_text.h"

namespace bootsim {
namespace {

std::string Sha256(const std::vector<uint8_t> &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success; a failure gives an empty string in place of a hash.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return HexText(digest, size);
}

// The names also serve as the merge key in CollectFlashReport, so two different types that both
// read "other" can fall into one run.
const char *CycleName(uint8_t type) {
  switch (type) {
    case 0: return "read";
    case 2: return "write";
    case 3: return "erase-4k";
    case 4: return "erase-64k";
    case 6: return "read-jedec-id";
    default: return "other";
  }
}

// The value is printed without padding and is not cut to 32 bits. The longest text, "0x" with 16
// digits and the terminator, takes 19 of the 24 bytes.
std::string Hex32(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

nlohmann::json StatusJson(uint64_t s) { return emu::StatusName(s); }

}  // namespace

std::optional<FlashReport> CollectFlashReport(emu::Machine &m) {
  const emu::SpiFlashModel *f = emu::FindSpiFlash(m);
  if (f == nullptr) return std::nullopt;
  FlashReport r;
  r.jedecId = f->config.jedecId;
  r.size = f->flash.size();
  r.biosBase = f->config.biosBase;
  r.biosLimit = f->config.biosLimit;
  r.protectedByBiosGuard = f->biosWriteProtected;
  for (const emu::SpiCycle &c : f->cycles) {
    // The pointer is taken anew for each cycle, since push_back may move the elements.
    FlashCycleRun *last = r.cycles.empty() ? nullptr : &r.cycles.back();
    // A cycle extends the last run only if it starts where that run ends and has the same type,
    // result and step. Reads of 64 bytes at 0x1000 and 0x1040 become one run of 128 bytes with
    // count 2. Only the last run is tried, so the order of the log is kept.
    if (last != nullptr && last->type == CycleName(c.type) && last->result == c.result && last->step == c.step &&
        uint64_t(last->address) + last->bytes == c.address) {
      last->bytes += c.bytes;
      last->count++;
      continue;
    }
    r.cycles.push_back({CycleName(c.type), c.result, c.address, c.bytes, 1, c.step});
  }
  for (const emu::SpiFlashWrite &w : f->writes) {
    FlashRangeRecord *last = r.written.empty() ? nullptr : &r.written.back();
    // The same folding as for cycles, but who wrote must match as well, and no count is kept. An
    // erase and a write of the same range stay apart because their kinds differ.
    if (last != nullptr && last->kind == w.kind && last->by == w.by && last->step == w.step &&
        uint64_t(last->offset) + last->bytes == w.offset) {
      last->bytes += w.bytes;
      continue;
    }
    r.written.push_back({w.kind, w.by, w.offset, w.bytes, w.step});
  }
  // The first hash covers the contents the model started with, the second those it holds now.
  r.sha256Before = Sha256(f->initial);
  r.sha256After = Sha256(f->flash);
  return r;
}

std::vector<FirmwareUpdateReport> CollectFirmwareUpdates(emu::Machine &m) {
  std::vector<FirmwareUpdateReport> out;
  const emu::BiosGuardModel *g = emu::FindBiosGuard(m);
  for (const emu::FirmwareUpdateRecord &u : emu::UpdateAgent(m).updates) {
    FirmwareUpdateReport r;
    r.call = u;
    // Without a BIOS Guard model the update is still reported, with both lists empty.
    if (g != nullptr) {
      // The ranges exclude their end and are clipped to the list: first 2 and end 5 with four
      // messages recorded gives messages 2 and 3.
      for (size_t i = u.smmFirst; i < u.smmEnd && i < g->messages.size(); i++) r.smmMessages.push_back(g->messages[i]);
      for (size_t i = u.blockFirst; i < u.blockEnd && i < g->runs.size(); i++) r.blocks.push_back(g->runs[i]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void FlashReportText(std::ostringstream &o, const std::optional<FlashReport> &flash,
                     const std::vector<FirmwareUpdateReport> &updates) {
  // Without a flash the text has no section at all, whereas the JSON form writes null.
  if (flash) {
    const FlashReport &f = *flash;
    o << "\nflash: JEDEC " << Hex32(f.jedecId) << ", " << f.size << " bytes, BIOS region " << Hex32(f.biosBase) << "-"
      << Hex32(f.biosLimit) << (f.protectedByBiosGuard ? " (BIOS Guard)" : "") << "\n";
    for (const FlashCycleRun &c : f.cycles)
      o << "  cycle " << c.type << " at " << Hex32(c.address) << ", " << c.bytes << " bytes" << (c.count > 1 ? " in " + std::to_string(c.count) + " cycles" : "") << ": " << c.result
        << " (step " << c.step << ")\n";
    // Any kind other than "erase" is printed as written.
    for (const FlashRangeRecord &w : f.written)
      o << "  " << (w.kind == "erase" ? "erased " : "written ") << Hex32(w.offset) << ", " << w.bytes << " bytes by "
        << w.by << " (step " << w.step << ")\n";
    o << "  sha256 before " << f.sha256Before << "\n  sha256 after  " << f.sha256After
      << (f.sha256Before == f.sha256After ? " (unchanged)" : "") << "\n";
  }
  if (updates.empty()) return;
  o << "\nfirmware updates (" << updates.size() << "):\n";
  for (const FirmwareUpdateReport &u : updates) {
    const emu::FirmwareUpdateRecord &c = u.call;
    // The conversion makes the index print as a number; a byte-sized type would come out as a
    // character.
    o << "  capsule " << c.capsule << " payload " << c.payload << ": SetImage of \"" << c.instance << "\" index "
      << unsigned(c.index) << ", " << c.size << " bytes: " << emu::StatusName(c.status)
      << (c.abortReason.empty() ? "" : " \"" + c.abortReason + "\"") << "; result in " << c.resultVariable << "\n";
    if (!c.progress.empty()) {
      o << "    progress";
      for (uint64_t p : c.progress) o << " " << p;
      o << "\n";
    }
    for (const emu::BiosGuardSmmRecord &s : u.smmMessages)
      o << "    smm function " << s.function << " (" << s.offset << ", " << s.bytes << "): " << emu::StatusName(s.status)
        << (s.reason.empty() ? "" : " (" + s.reason + ")") << "\n";
    // Blocks are numbered from 0 within each update, not by their place in the model's list.
    for (size_t i = 0; i < u.blocks.size(); i++)
      o << "    block " << i << ": result " << u.blocks[i].result << (u.blocks[i].reason.empty() ? "" : " (" + u.blocks[i].reason + ")")
        << ", " << u.blocks[i].erased << " bytes erased, " << u.blocks[i].written << " written\n";
  }
}

// Sets "flash" and "firmware_updates" in j whatever the boot did, so a reader can rely on both
// keys: null stands for no flash and an empty array for no updates.
void FlashReportJson(nlohmann::json &j, const std::optional<FlashReport> &flash,
                     const std::vector<FirmwareUpdateReport> &updates) {
  if (flash) {
    const FlashReport &f = *flash;
    // Starting from array() makes an empty list come out as [] where a default json value would be
    // null.
    nlohmann::json cycles = nlohmann::json::array(), written = nlohmann::json::array();
    for (const FlashCycleRun &c : f.cycles)
      cycles.push_back({{"type", c.type}, {"address", c.address}, {"bytes", c.bytes}, {"count", c.count},
                        {"result", c.result}, {"step", c.step}});
    for (const FlashRangeRecord &w : f.written)
      written.push_back({{"kind", w.kind}, {"offset", w.offset}, {"bytes", w.bytes}, {"by", w.by}, {"step", w.step}});
    j["flash"] = {{"jedec_id", f.jedecId},
                  {"size", f.size},
                  {"bios_region", {{"base", f.biosBase}, {"limit", f.biosLimit}}},
                  {"bios_guard_protected", f.protectedByBiosGuard},
                  {"cycles", cycles},
                  {"written", written},
                  {"sha256_before", f.sha256Before},
                  {"sha256_after", f.sha256After}};
  } else {
    j["flash"] = nullptr;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const FirmwareUpdateReport &u : updates) {
    const emu::FirmwareUpdateRecord &c = u.call;
    nlohmann::json smm = nlohmann::json::array(), blocks = nlohmann::json::array();
    // An empty reason becomes null here and in the blocks below. The step of each message and
    // block appears only in this form, not in the text.
    for (const emu::BiosGuardSmmRecord &s : u.smmMessages)
      smm.push_back({{"function", s.function}, {"offset", s.offset}, {"bytes", s.bytes}, {"status", StatusJson(s.status)},
                     {"reason", s.reason.empty() ? nlohmann::json() : nlohmann::json(s.reason)}, {"step", s.step}});
    for (const emu::BiosGuardBlockRun &b : u.blocks)
      blocks.push_back({{"result", b.result}, {"reason", b.reason.empty() ? nlohmann::json() : nlohmann::json(b.reason)},
                        {"erased", b.erased}, {"written", b.written}, {"step", b.step}});
    // The status is given by name, as in the text, and the image type GUID is added, which the
    // text leaves out.
    list.push_back({{"capsule", c.capsule},
                    {"payload", c.payload},
                    {"instance", c.instance},
                    {"image_type", emu::GuidText(&c.imageType)},
                    {"index", c.index},
                    {"size", c.size},
                    {"status", StatusJson(c.status)},
                    {"abort_reason", c.abortReason.empty() ? nlohmann::json() : nlohmann::json(c.abortReason)},
                    {"progress", c.progress},
                    {"smm_messages", smm},
                    {"blocks", blocks},
                    {"result_variable", c.resultVariable}});
  }
  j["firmware_updates"] = list;
}

}  // namespace bootsim

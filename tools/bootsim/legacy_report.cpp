/*
 * Reconstructs, once a boot has run, which boot options were tried and how each ended, and what
 * became of the option ROMs of PCI functions. CollectLegacyReport rebuilds the attempts from the
 * service trace and the ROM records from the PCI and legacy BIOS models. LegacyReportText and
 * LegacyReportJson then work from that finished report without touching the machine. The two
 * outcome functions stand apart and describe the BBS entry of a legacy boot. Optional text left
 * empty means there is no value; the JSON shows it as null.
 */
#include "tools/bootsim/legacy_report.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "emulator/core/device_path.h"
#include "emulator/core/trace.h"
#include "emulator/pci/option_rom.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/platform/legacy_bios.h"
#include "tools/bootsim/json_text.h"
#include "tools/bootsim/show_command.h"
#include "uefi/guids.h"
#include "uefi/load_option.h"

namespace bootsim {

namespace {

// Trace results may carry more after the status, such as a handle: only the part before the first
// blank is kept. Without a blank, find gives npos and the whole text is returned.
std::string ResultStatus(const std::string &result) { return result.substr(0, result.find(' ')); }

// An empty status, as from a call with no recorded result, is not taken for an error.
bool IsError(const std::string &status) { return !status.empty() && status != "EFI_SUCCESS"; }

// The option number of a GetVariable call on "Boot####" (either case of hexadecimal digits).
std::optional<uint16_t> BootVariableNumber(const emu::TraceEntry &e, std::string *name) {
  // The arguments start with the quoted name, so "Boot0001" takes ten characters and its closing
  // quote is at index 9. "BootOrder" has a letter there and fails; the size test comes first so
  // that the index is valid.
  if (e.service != "GetVariable" || e.args.size() < 10 || e.args.compare(0, 5, "\"Boot") != 0 || e.args[9] != '"')
    return std::nullopt;
  const std::string digits = e.args.substr(5, 4);
  // Turns away names of the right length such as "BootNext". With four hexadecimal digits assured,
  // stoul cannot throw and the value fits 16 bits.
  if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  *name = e.args.substr(1, 8);
  return static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
}

const char *DeviceTypeName(uint16_t type) {
  switch (type) {
    case BBS_FLOPPY: return "floppy";
    case BBS_HARDDISK: return "hard-disk";
    case BBS_CDROM: return "cdrom";
    case BBS_PCMCIA: return "pcmcia";
    case BBS_USB: return "usb";
    case BBS_EMBED_NETWORK: return "network";
    case BBS_BEV_DEVICE: return "bev";
    default: return "unknown";
  }
}

// Gives an empty string when OpenSSL cannot compute the digest.
std::string Sha256Hex(const std::vector<uint8_t> &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return HexText(digest, size);
}

// The description string of a BBS entry, read where the CSM keeps it in legacy memory.
std::string EntryDescription(const BBS_TABLE &t) {
  std::string text;
  // The address comes from table data and is dereferenced directly as a host pointer, so it is
  // first checked against the legacy memory range. Zero means the entry has no description.
  const uint64_t at = emu::RealModeAddress(t.DescStringSegment, t.DescStringOffset);
  if (at == 0 || at < emu::kLegacyMemoryBase || at > emu::kLegacyMemoryTop) return text;
  const char *p = reinterpret_cast<const char *>(at);
  // Stops at the terminator, at the top of legacy memory or after 256 characters, whichever comes
  // first, so an unterminated string cannot run on.
  for (uint64_t i = 0; at + i <= emu::kLegacyMemoryTop && p[i] != 0 && i < 256; i++) text += p[i];
  return text;
}

// How one attempt ended, from the calls the boot step made for it (trace entries at its depth).
// The calls are trace indices: decoding the option may add trace entries and move them.
std::string AttemptResult(emu::Machine &m, BootAttempt &a, const std::vector<size_t> &calls, bool readOk) {
  // No successful read of the variable was seen, so there is nothing to decode and the kind stays
  // empty.
  if (!readOk) return "unreadable";
  // The contents come from the variable store as it is now, after the boot, not from the trace.
  // The name is plain ASCII, so widening it character by character is enough.
  const emu::Variable *v = m.Variables().Find(std::u16string(a.option.begin(), a.option.end()), gEfiGlobalVariableGuid);
  nlohmann::ordered_json option = v != nullptr ? DecodeLoadOption(v->data) : nlohmann::ordered_json();
  const bool parsed = option.is_object() && !option.contains("error") && option.contains("device_paths") &&
                      !option["device_paths"].empty();
  // The first device path decides the kind: text starting with "BBS(" makes it a legacy option,
  // anything else a UEFI one.
  if (parsed) a.kind = option["device_paths"][0].get<std::string>().rfind("BBS(", 0) == 0 ? "legacy" : "uefi";
  const emu::TraceEntry *legacyBoot = nullptr, *locate = nullptr, *load = nullptr, *start = nullptr;
  // Pointers to entries are taken only from here on, once the decoding above is over. If a service
  // was called more than once, its last call counts.
  const auto &entries = m.GetTrace().Entries();
  for (size_t index : calls) {
    const emu::TraceEntry *e = &entries[index];
    if (e->service == "LegacyBios.LegacyBoot") legacyBoot = e;
    if (e->service == "LocateProtocol" && e->args.find("gEfiLegacyBiosProtocolGuid") != std::string::npos) locate = e;
    if (e->service == "LoadImage") load = e;
    if (e->service == "StartImage") start = e;
  }
  if (a.kind == "legacy") {
    // A LegacyBoot call that never returned, or whose result mentions the hand-off, means control
    // went to the boot sector; otherwise its status is the result.
    if (legacyBoot != nullptr)
      return !legacyBoot->done || legacyBoot->result.find("hand-off") != std::string::npos
                 ? "handoff"
                 : ResultStatus(legacyBoot->result);
    // With no LegacyBoot call, the protocol lookup tells how far the attempt got: a failed lookup
    // gives its own status.
    if (locate != nullptr && IsError(ResultStatus(locate->result))) return ResultStatus(locate->result);
    if (locate != nullptr) return "EFI_NOT_FOUND";  // no usable BBS entry of its type
    return "malformed";
  }
  // The latest stage reached decides, so StartImage is looked at before LoadImage. A StartImage
  // that never returned means the loaded image kept control.
  if (start != nullptr) return start->done ? ResultStatus(start->result) : "handoff";
  // An image that loaded without an error but was never started is reported as EFI_UNSUPPORTED.
  if (load != nullptr) return IsError(ResultStatus(load->result)) ? ResultStatus(load->result) : "EFI_UNSUPPORTED";
  // Reached only when neither image call was made; a decoded option with its active bit clear
  // explains that.
  if (parsed && option.contains("attributes") && (option["attributes"].get<uint64_t>() & LOAD_OPTION_ACTIVE) == 0)
    return "inactive";
  // The kind may have been set from the decoded path above; it is cleared so that a malformed
  // option shows none.
  a.kind.clear();
  return "malformed";
}

// Attempts are delimited by reads of Boot#### variables: each new number closes the previous
// attempt, and the calls that follow belong to the new one. If BootOrder was not read from
// traceStart on, the list is empty.
std::vector<BootAttempt> CollectAttempts(emu::Machine &m, size_t traceStart) {
  std::vector<BootAttempt> attempts;
  const auto &entries = m.GetTrace().Entries();
  size_t i = traceStart;
  while (i < entries.size() && !(entries[i].service == "GetVariable" && entries[i].args.rfind("\"BootOrder\"", 0) == 0))
    i++;
  if (i >= entries.size()) return attempts;
  // The boot step's own calls share the depth of its BootOrder read; entries at other depths, such
  // as calls nested inside those, are skipped.
  const uint32_t depth = entries[i].depth;
  std::vector<size_t> calls;
  bool readOk = false;
  // Settles the newest attempt from the calls gathered so far. It has to run before `calls` and
  // `readOk` are reset, and once more after the loop for the last attempt.
  auto finish = [&]() {
    if (attempts.empty()) return;
    attempts.back().result = AttemptResult(m, attempts.back(), calls, readOk);
  };
  // Only the boot's own entries: finish() may add some (and move them all), so each is read by index.
  const size_t end = entries.size();
  for (i++; i < end; i++) {
    if (entries[i].depth != depth || entries[i].kind == emu::TraceKind::kVariable) continue;
    std::string name;
    std::optional<uint16_t> number = BootVariableNumber(entries[i], &name);
    // Repeated reads of one number stay in one attempt: a Boot0001 read that ends in
    // EFI_BUFFER_TOO_SMALL and a second that succeeds give a single record with readOk set.
    if (number && (attempts.empty() || attempts.back().number != *number)) {
      finish();
      attempts.push_back({*number, name, "", ""});
      calls.clear();
      readOk = false;
    }
    if (attempts.empty()) continue;
    if (number) {
      // Takes the spelling of the read that succeeded, since Boot000a and Boot000A have the same
      // number and AttemptResult looks the variable up by this name.
      if (ResultStatus(entries[i].result) == "EFI_SUCCESS" && !readOk) {
        readOk = true;
        attempts.back().option = name;
      }
      continue;
    }
    calls.push_back(i);
  }
  finish();
  return attempts;
}

// The load of a ROM driver's image from its path after the bus driver's own (the image
// verification driver deferred it, and the boot flow loads it again after End of DXE).
void ReleasedLoad(emu::Machine &m, RomDriverRecord &drv) {
  bool first = true;
  // The separators on both sides make the path match as a whole argument, not as the beginning of
  // a longer path.
  const std::string needle = ", " + drv.path + ",";
  for (const emu::TraceEntry *e : m.GetTrace().Calls("LoadImage")) {
    if (e->args.find(needle) == std::string::npos) continue;
    if (first) {
      first = false;
      continue;
    }
    drv.releasedLoad = ResultStatus(e->result);
    const size_t blank = e->result.find(' ');
    // A successful LoadImage result has the new handle after the status. StartImage has that
    // handle as its argument text, which is how the two calls are paired.
    const std::string handle = blank == std::string::npos ? std::string() : e->result.substr(blank + 1);
    for (const emu::TraceEntry *s : m.GetTrace().Calls("StartImage"))
      if (!handle.empty() && s->args == handle) drv.releasedStart = s->done ? ResultStatus(s->result) : "handoff";
    return;
  }
}

std::vector<RomRecord> CollectRoms(emu::Machine &m) {
  std::vector<RomRecord> roms;
  emu::PciModel &pci = m.Ext<emu::PciModel>();
  emu::LegacyBiosModel *bios = emu::FindLegacyBios(m);
  for (const auto &d : pci.records) {
    // Functions without an option ROM get no record.
    if (d->def == nullptr || d->def->config.rom.empty()) continue;
    if (std::any_of(roms.begin(), roms.end(), [&](const RomRecord &r) { return r.function == emu::DpText(d->path); }))
      continue;  // a child made again after a stop
    RomRecord r;
    r.function = emu::DpText(d->path);
    // Drops the 4-byte end node, so that the function's path can be compared with the start of the
    // longer paths of drivers loaded from its ROM.
    const emu::DevicePath prefix(d->path.begin(), d->path.end() - 4);
    for (const emu::PciRomLoad &l : pci.romLoads) {
      if (l.path.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), l.path.begin())) continue;
      RomDriverRecord drv;
      drv.path = emu::DpText(l.path);
      drv.allowed = !l.refusedByPolicy;
      // Statuses are filled in only for steps that were taken: a refused driver has neither, and
      // one whose load failed has no start status.
      if (!l.refusedByPolicy) drv.load = emu::StatusName(l.load);
      if (!l.refusedByPolicy && l.load == EFI_SUCCESS) drv.start = emu::StatusName(l.start);
      ReleasedLoad(m, drv);
      r.drivers.push_back(drv);
    }
    const std::vector<uint8_t> &rom = d->def->config.rom;
    // One ROM may hold several images; a single legacy one among them is enough.
    for (const emu::OptionRomImage &img : emu::WalkOptionRom(rom.data(), rom.size())) r.legacyImage |= img.legacy;
    for (const emu::PciLegacyRomCheck &c : pci.legacyRomChecks)
      if (c.path == d->path) r.legacyPolicy = emu::StatusName(c.answer);
    if (bios != nullptr) {
      // Shadow results are matched by handle, installed ROMs by device path. A status can thus be
      // present although no installed ROM matches, which the text report prints as "not shadowed"
      // with that status.
      for (const auto &[handle, status] : bios->shadowResults)
        if (handle == d->handle) r.shadowResult = emu::StatusName(status);
      for (const emu::LegacyBiosModel::InstalledRom &installed : bios->installed) {
        if (installed.path != d->path) continue;
        r.shadowed = true;
        r.shadowAddress = installed.shadow;
        r.shadowSize = installed.size;
        r.product = installed.product;
        // The ROM's entries are consecutive: firstEntry 3 with 2 added gives entries 3 and 4. The
        // table size bounds the loop as well.
        for (uint16_t k = installed.firstEntry; k < installed.firstEntry + installed.entriesAdded && k < bios->table.size(); k++) {
          const BBS_TABLE &t = bios->table[k];
          // `bios->rom` is indexed like the table but may be shorter; an entry beyond its end gets
          // no device.
          r.bbsEntries.push_back({k, t.DeviceType, static_cast<uint16_t>(t.BootPriority), EntryDescription(t),
                                  k < bios->rom.size() ? emu::DpText(bios->rom[k]) : std::string()});
        }
      }
    }
    roms.push_back(std::move(r));
  }
  return roms;
}

// Lets a JSON reader tell "no value" from text, without empty strings.
nlohmann::json NullOr(const std::string &s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); }

}  // namespace

// Without a trace start the attempts are marked as not recorded, which is different from a boot
// that tried none.
LegacyReport CollectLegacyReport(emu::Machine &m, std::optional<size_t> traceStart) {
  LegacyReport r;
  r.attemptsRecorded = traceStart.has_value();
  if (traceStart) r.attempts = CollectAttempts(m, *traceStart);
  r.roms = CollectRoms(m);
  return r;
}

// The optional parts are added only when present, for example: BBS entry 3 (hard-disk "Disk"),
// with the device after the description and the boot sector digest after the parenthesis.
std::string LegacyOutcomeText(const emu::Outcome::Legacy &l) {
  std::string s = "BBS entry " + std::to_string(l.bbsIndex) + " (" + DeviceTypeName(l.deviceType);
  if (!l.description.empty()) s += " \"" + l.description + "\"";
  if (!l.device.empty()) s += ", " + emu::DpText(l.device);
  s += ")";
  if (!l.bootSector.empty()) s += ", boot sector sha256 " + Sha256Hex(l.bootSector);
  return s;
}

// All keys are present for each outcome; missing values are null, so readers need not test for the
// key.
nlohmann::json LegacyOutcomeJson(const emu::Outcome::Legacy &l) {
  nlohmann::json j;
  j["bbs_index"] = l.bbsIndex;
  j["device_type"] = DeviceTypeName(l.deviceType);
  j["description"] = NullOr(l.description);
  j["device"] = l.device.empty() ? nlohmann::json() : nlohmann::json(emu::DpText(l.device));
  j["boot_sector_sha256"] = l.bootSector.empty() ? nlohmann::json() : nlohmann::json(Sha256Hex(l.bootSector));
  j["priorities"] = l.priorities;
  return j;
}

// The attempts heading is printed even with a count of 0, as long as they were recorded, while the
// ROM section is left out entirely when there are no ROMs.
void LegacyReportText(std::ostringstream &o, const LegacyReport &r) {
  if (r.attemptsRecorded) {
    o << "\nboot attempts (" << r.attempts.size() << "):\n";
    for (const BootAttempt &a : r.attempts)
      o << "  " << a.option << (a.kind.empty() ? "" : " " + a.kind) << " -> " << a.result << "\n";
  }
  if (r.roms.empty()) return;
  o << "\noption ROMs (" << r.roms.size() << "):\n";
  for (const RomRecord &rom : r.roms) {
    o << "  " << rom.function << "\n";
    for (const RomDriverRecord &d : rom.drivers) {
      o << "    UEFI driver " << d.path << ": ";
      if (!d.allowed) o << "refused by the ROM policy\n";
      else
        o << "LoadImage " << d.load << (d.start.empty() ? "" : ", StartImage " + d.start)
          << (d.releasedLoad.empty() ? ""
                                     : "; loaded again after End of DXE: LoadImage " + d.releasedLoad +
                                           (d.releasedStart.empty() ? "" : ", StartImage " + d.releasedStart))
          << "\n";
    }
    // The remaining lines concern only the legacy image, so a ROM with UEFI drivers alone ends
    // here.
    if (!rom.legacyImage) continue;
    o << "    legacy image: " << (rom.legacyPolicy.empty() ? "not offered to the ROM policy" : "policy " + rom.legacyPolicy);
    if (rom.shadowed) {
      char at[32];
      // "0x" and at most 16 digits take 19 bytes with the terminator, well within the buffer.
      std::snprintf(at, sizeof at, "0x%llX", static_cast<unsigned long long>(rom.shadowAddress));
      o << ", shadowed at " << at << " (" << rom.shadowSize << " bytes)";
      if (!rom.product.empty()) o << ", \"" << rom.product << "\"";
    } else if (!rom.shadowResult.empty()) {
      o << ", not shadowed (" << rom.shadowResult << ")";
    } else {
      o << ", not shadowed";
    }
    o << "\n";
    for (const RomBbsEntry &e : rom.bbsEntries)
      o << "      BBS entry " << e.index << ": " << DeviceTypeName(e.deviceType) << " priority " << e.priority
        << (e.description.empty() ? "" : " \"" + e.description + "\"") << (e.device.empty() ? "" : " " + e.device) << "\n";
  }
}

void LegacyReportJson(nlohmann::json &j, const LegacyReport &r) {
  // Null means not recorded and an empty array means none tried. The loop below adds nothing in
  // the first case, because CollectLegacyReport then leaves the attempts empty; a push_back would
  // turn the null into an array.
  j["boot_attempts"] = r.attemptsRecorded ? nlohmann::json::array() : nlohmann::json();
  for (const BootAttempt &a : r.attempts)
    j["boot_attempts"].push_back(
        {{"number", a.number}, {"option", a.option}, {"kind", NullOr(a.kind)}, {"result", a.result}});
  j["option_roms"] = nlohmann::json::array();
  for (const RomRecord &rom : r.roms) {
    nlohmann::json one;
    one["function"] = rom.function;
    one["uefi_drivers"] = nlohmann::json::array();
    for (const RomDriverRecord &d : rom.drivers)
      one["uefi_drivers"].push_back(
          {{"path", d.path}, {"allowed", d.allowed}, {"load", NullOr(d.load)}, {"start", NullOr(d.start)},
           {"released_load", NullOr(d.releasedLoad)}, {"released_start", NullOr(d.releasedStart)}});
    if (rom.legacyImage) {
      nlohmann::json legacy;
      legacy["policy"] = NullOr(rom.legacyPolicy);
      legacy["shadowed"] = rom.shadowed;
      legacy["shadow_result"] = NullOr(rom.shadowResult);
      // Address and size mean something only for a shadowed ROM; null keeps their defaults from
      // being read as real values.
      legacy["address"] = rom.shadowed ? nlohmann::json(rom.shadowAddress) : nlohmann::json();
      legacy["size"] = rom.shadowed ? nlohmann::json(rom.shadowSize) : nlohmann::json();
      legacy["product"] = NullOr(rom.product);
      legacy["bbs_entries"] = nlohmann::json::array();
      for (const RomBbsEntry &e : rom.bbsEntries)
        legacy["bbs_entries"].push_back({{"index", e.index},
                                         {"device_type", DeviceTypeName(e.deviceType)},
                                         {"boot_priority", e.priority},
                                         {"description", NullOr(e.description)},
                                         {"device", NullOr(e.device)}});
      one["legacy"] = legacy;
    } else {
      // Written explicitly, so that "legacy" is there for each ROM and null says it holds no
      // legacy image.
      one["legacy"] = nullptr;
    }
    j["option_roms"].push_back(one);
  }
}

}  // namespace bootsim

#include "emulator/platform/legacy_bios.h"

#include <sys/mman.h>

#include <cstring>
#include <set>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "uefi/guids.h"

namespace emu {
namespace {

// Legacy memory is one process-wide mapping at fixed addresses, held while any machine with a
// legacy BIOS is alive. A page past FFFF:FFFF stays mapped and zero, so a bounded read of a
// string placed near the top stays inside the mapping.
constexpr uint64_t kLegacyMapBytes = 0x110000 - kLegacyMemoryBase;

struct LegacyMemory {
  size_t users = 0;
  void *base = nullptr;
};
LegacyMemory &Shared() {
  static LegacyMemory memory;
  return memory;
}

void LegacyMemoryAcquire() {
  LegacyMemory &mem = Shared();
  if (mem.users++ > 0) return;
  void *p = mmap(reinterpret_cast<void *>(kLegacyMemoryBase), kLegacyMapBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != kLegacyMemoryBase) {
    if (p != MAP_FAILED) munmap(p, kLegacyMapBytes);
    mem.users--;
    throw std::runtime_error("cannot map legacy memory at 0x10000");
  }
  mem.base = p;
}

void LegacyMemoryRelease() {
  LegacyMemory &mem = Shared();
  if (mem.users == 0 || --mem.users > 0) return;
  munmap(mem.base, kLegacyMapBytes);
  mem.base = nullptr;
}

// Holds legacy memory for as long as the machine keeps it.
struct LegacyMemoryHold {
  LegacyMemoryHold() { LegacyMemoryAcquire(); }
  ~LegacyMemoryHold() { LegacyMemoryRelease(); }
  LegacyMemoryHold(const LegacyMemoryHold &) = delete;
  LegacyMemoryHold &operator=(const LegacyMemoryHold &) = delete;
};

struct LegacyBiosSlot {
  LegacyBiosModel *model = nullptr;
};

LegacyBiosModel &Model(EFI_LEGACY_BIOS_PROTOCOL *This) { return *reinterpret_cast<LegacyBiosModel *>(This); }

EFI_STATUS Record(LegacyBiosModel &d, const char *member, EFI_STATUS s) {
  d.calls.emplace_back(member, s);
  return s;
}

// Writes the table and its strings into place: the slots no entry uses are ignored entries.
void WriteTable(LegacyBiosModel &d) {
  BBS_TABLE unused{};
  unused.BootPriority = BBS_IGNORE_ENTRY;
  d.table.assign(d.table.size(), unused);
  for (const BbsEntryConfig &e : d.config.bbs) {
    BBS_TABLE &t = d.table[e.index];
    t.BootPriority = e.bootPriority;
    t.Bus = e.bus;
    t.Device = e.device;
    t.Function = e.function;
    t.Class = e.classCode;
    t.SubClass = e.subClass;
    t.DeviceType = e.deviceType;
    t.StatusFlags = e.statusFlags;
    if (e.description && e.descriptionAt) {
      t.DescStringSegment = e.descriptionAt->first;
      t.DescStringOffset = e.descriptionAt->second;
      std::memcpy(reinterpret_cast<void *>(RealModeAddress(t.DescStringSegment, t.DescStringOffset)),
                  e.description->data(), e.description->size());
    }
    if (e.ibv) {
      t.IBV1 = (uint32_t)*e.ibv;
      t.IBV2 = (uint32_t)(*e.ibv >> 32);
    }
  }
}

// The live handle whose device path is exactly `path`, or NULL.
EFI_HANDLE HandleWithPath(Machine &m, const DevicePath &path) {
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    ProtocolEntry *e = h->Find(gEfiDevicePathProtocolGuid);
    if (e == nullptr || e->iface == nullptr) continue;
    DevicePath p = DpCopy(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(e->iface));
    if (p == path) return reinterpret_cast<EFI_HANDLE>(h.get());
  }
  return nullptr;
}

BOOLEAN EFIAPI Int86(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt, EFI_IA32_REGISTER_SET *Regs) {
  Call call(TraceKind::kProtocol, "LegacyBios.Int86", Args({M().Sym(This), std::to_string(BiosInt), M().Sym(Regs)}));
  Record(Model(This), "Int86", EFI_UNSUPPORTED);
  if (Regs != nullptr) Regs->E.EFlags.Bits |= 1;  // carry: the BIOS call failed
  call.Ret(EFI_UNSUPPORTED);
  return TRUE;
}

BOOLEAN EFIAPI FarCall86(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Regs,
                         VOID *, UINTN) {
  Call call(TraceKind::kProtocol, "LegacyBios.FarCall86",
            Args({M().Sym(This), std::to_string(Segment), std::to_string(Offset), M().Sym(Regs)}));
  Record(Model(This), "FarCall86", EFI_UNSUPPORTED);
  if (Regs != nullptr) Regs->E.EFlags.Bits |= 1;
  call.Ret(EFI_UNSUPPORTED);
  return TRUE;
}

#define UNSUPPORTED_MEMBER(Name, ...)                                                   \
  EFI_STATUS EFIAPI Name(EFI_LEGACY_BIOS_PROTOCOL *This, ##__VA_ARGS__) {               \
    Call call(TraceKind::kProtocol, "LegacyBios." #Name, Args({M().Sym(This)}));         \
    return call.Ret(Record(Model(This), #Name, EFI_UNSUPPORTED));                       \
  }

UNSUPPORTED_MEMBER(CheckPciRom, EFI_HANDLE, VOID **, UINTN *, UINTN *)
UNSUPPORTED_MEMBER(InstallPciRom, EFI_HANDLE, VOID **, UINTN *, UINT8 *, UINT8 *, VOID **, UINT32 *)
UNSUPPORTED_MEMBER(LegacyBoot, BBS_BBS_DEVICE_PATH *, UINT32, VOID *)
UNSUPPORTED_MEMBER(UpdateKeyboardLedStatus, UINT8)
UNSUPPORTED_MEMBER(ShadowAllLegacyOproms)
UNSUPPORTED_MEMBER(PrepareToBootEfi, UINT16 *, BBS_TABLE **)
UNSUPPORTED_MEMBER(GetLegacyRegion, UINTN, UINTN, UINTN, VOID **)
UNSUPPORTED_MEMBER(CopyLegacyRegion, UINTN, VOID *, VOID *)
UNSUPPORTED_MEMBER(BootUnconventionalDevice, UDC_ATTRIBUTES, UINTN, VOID *, VOID *)

#undef UNSUPPORTED_MEMBER

EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo, UINT16 *BbsCount,
                             BBS_TABLE **BbsTable) {
  Call call(TraceKind::kProtocol, "LegacyBios.GetBbsInfo",
            Args({M().Sym(This), M().Sym(HddCount), M().Sym(HddInfo), M().Sym(BbsCount), M().Sym(BbsTable)}));
  if (This == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  LegacyBiosModel &d = Model(This);
  d.bbsInfoCalls++;
  if (HddCount == nullptr || HddInfo == nullptr || BbsCount == nullptr || BbsTable == nullptr)
    return call.Ret(Record(d, "GetBbsInfo", EFI_INVALID_PARAMETER));
  if (EFI_ERROR(d.config.status)) return call.Ret(Record(d, "GetBbsInfo", d.config.status));
  // The handles of the named devices as they are now.
  for (const BbsEntryConfig &e : d.config.bbs) {
    if (!e.devicePath) continue;
    const uint64_t h = reinterpret_cast<uint64_t>(HandleWithPath(*d.machine, *e.devicePath));
    d.table[e.index].IBV1 = (uint32_t)h;
    d.table[e.index].IBV2 = (uint32_t)(h >> 32);
  }
  *HddCount = 0;
  *HddInfo = reinterpret_cast<HDD_INFO *>(d.hddInfo);
  *BbsCount = d.config.nullTable ? 0 : (uint16_t)d.table.size();
  *BbsTable = d.config.nullTable ? nullptr : d.table.data();
  return call.Ret(Record(d, "GetBbsInfo", d.config.status), std::to_string(*BbsCount) + " entries");
}

}  // namespace

const BbsEntryConfig *LegacyBiosModel::EntryConfig(uint16_t index) const {
  for (const BbsEntryConfig &e : config.bbs)
    if (e.index == index) return &e;
  return nullptr;
}

LegacyBiosModel *FindLegacyBios(Machine &m) { return m.Ext<LegacyBiosSlot>().model; }

LegacyBiosModel *AddLegacyBios(Machine &m, LegacyBiosConfig cfg) {
  auto &slot = m.Ext<LegacyBiosSlot>();
  if (slot.model != nullptr) throw std::logic_error("a machine has one legacy BIOS");
  size_t size = cfg.tableSize;
  if (size == 0)
    for (const BbsEntryConfig &e : cfg.bbs) size = std::max<size_t>(size, (size_t)e.index + 1);
  std::vector<bool> used(size, false);
  // Strings without an address go one after another from the model's own segment.
  uint32_t next = 0;
  for (BbsEntryConfig &e : cfg.bbs) {
    if (e.index >= size) throw std::invalid_argument("BBS entry " + std::to_string(e.index) + " lies past the table");
    if (used[e.index]) throw std::invalid_argument("two BBS entries in slot " + std::to_string(e.index));
    used[e.index] = true;
    if (!e.description) continue;
    if (!e.descriptionAt) {
      if (next + e.description->size() > 0xFFFF) throw std::invalid_argument("the BBS descriptions fill their segment");
      e.descriptionAt = std::make_pair(kLegacyStringSegment, (uint16_t)next);
      next += (uint32_t)e.description->size();
    }
    const uint64_t at = RealModeAddress(e.descriptionAt->first, e.descriptionAt->second);
    if (at < kLegacyMemoryBase || e.description->size() > kLegacyMemoryTop + 1 - at)
      throw std::invalid_argument("the description of BBS entry " + std::to_string(e.index) +
                                  " lies outside legacy memory (0x10000-0x10FFEF)");
  }
  m.Make<LegacyMemoryHold>();
  auto *d = m.Make<LegacyBiosModel>();
  d->machine = &m;
  d->config = std::move(cfg);
  d->table.resize(size);
  WriteTable(*d);
  EFI_LEGACY_BIOS_PROTOCOL &p = d->protocol;
  p.Int86 = Int86;
  p.FarCall86 = FarCall86;
  p.CheckPciRom = CheckPciRom;
  p.InstallPciRom = InstallPciRom;
  p.LegacyBoot = LegacyBoot;
  p.UpdateKeyboardLedStatus = UpdateKeyboardLedStatus;
  p.GetBbsInfo = GetBbsInfo;
  p.ShadowAllLegacyOproms = ShadowAllLegacyOproms;
  p.PrepareToBootEfi = PrepareToBootEfi;
  p.GetLegacyRegion = GetLegacyRegion;
  p.CopyLegacyRegion = CopyLegacyRegion;
  p.BootUnconventionalDevice = BootUnconventionalDevice;
  slot.model = d;
  if (EFI_ERROR(m.Install(&d->handle, gEfiLegacyBiosProtocolGuid, &d->protocol)))
    throw std::runtime_error("installing the legacy BIOS service failed");
  return d;
}

// ---- Description section "platform.legacy_bios" ------------------------------------------------

namespace desc {
namespace {

// ---- legacy_bios ------------------------------------------------------------------------------

uint16_t ReadDeviceType(const Node &n) {
  static const std::vector<std::pair<const char *, uint16_t>> types = {
      {"floppy", BBS_FLOPPY}, {"hard-disk", BBS_HARDDISK},    {"cdrom", BBS_CDROM},  {"pcmcia", BBS_PCMCIA},
      {"usb", BBS_USB},       {"network", BBS_EMBED_NETWORK}, {"bev", BBS_BEV_DEVICE}, {"unknown", BBS_UNKNOWN}};
  if (n.IsNumber()) return (uint16_t)n.Uint(0xFFFF);
  const std::string s = n.String();
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') return (uint16_t)n.Uint(0xFFFF);
  return Choose(n, types, "BBS device type");
}

// "SEG:OFF", both hexadecimal (an optional 0x each).
std::pair<uint16_t, uint16_t> ReadSegmentOffset(const Node &n) {
  const std::string s = n.String();
  const size_t colon = s.find(':');
  auto part = [&](const std::string &text) -> uint16_t {
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      n.Fail("a real-mode address is written SEGMENT:OFFSET in hexadecimal, such as \"F600:0010\"");
    return (uint16_t)std::stoul(digits, nullptr, 16);
  };
  if (colon == std::string::npos) part("");
  return {part(s.substr(0, colon)), part(s.substr(colon + 1))};
}

BbsEntryConfig ReadBbsEntry(const Node &n, size_t position, const std::string &dir) {
  n.OnlyFields({"index", "device_type", "bus", "device", "function", "class", "sub_class", "boot_priority",
                "status_flags", "description", "description_at", "device_path", "ibv"});
  BbsEntryConfig e;
  e.index = (uint16_t)n.UintOr("index", position, 0xFFFE);
  if (n.Has("device_type")) e.deviceType = ReadDeviceType(n.Field("device_type"));
  e.bus = (uint32_t)n.UintOr("bus", 0, 0xFFFFFFFF);
  e.device = (uint32_t)n.UintOr("device", 0, 0xFFFFFFFF);
  e.function = (uint32_t)n.UintOr("function", 0, 0xFFFFFFFF);
  e.classCode = (uint8_t)n.UintOr("class", 0, 0xFF);
  e.subClass = (uint8_t)n.UintOr("sub_class", 0, 0xFF);
  e.bootPriority = (uint16_t)n.UintOr("boot_priority", BBS_UNPRIORITIZED_ENTRY, 0xFFFF);
  e.statusFlags = (uint16_t)n.UintOr("status_flags", 0, 0xFFFF);
  if (n.Has("description")) {
    const Node d = n.Field("description");
    if (d.IsString()) {
      std::string text = d.String();
      for (char c : text)
        if (c == 0 || (unsigned char)c >= 0x80) d.Fail("a BBS description is ASCII text without NUL characters");
      e.description = std::vector<uint8_t>(text.begin(), text.end());
      e.description->push_back(0);
    } else if (d.IsObject()) {
      // Bytes placed as they are: no NUL is added.
      d.OnlyFields({"hex"});
      e.description = d.Field("hex").Hex();
    } else if (!d.Json().is_null()) {
      d.Fail("a BBS description is a text, {\"hex\": ...} (placed as it is) or null (no string, 0:0)");
    }
  }
  (void)dir;
  if (n.Has("description_at")) {
    if (!e.description) n.Field("description_at").Fail("an entry without a description string has no address for it");
    e.descriptionAt = ReadSegmentOffset(n.Field("description_at"));
    const uint64_t at = RealModeAddress(e.descriptionAt->first, e.descriptionAt->second);
    if (at < kLegacyMemoryBase || e.description->size() > kLegacyMemoryTop + 1 - at)
      n.Field("description_at").Fail("the string lies outside legacy memory (1000:0000 to FFFF:FFFF)");
  }
  if (n.Has("device_path") && n.Has("ibv")) n.Fail("give the device as \"device_path\" or as raw \"ibv\", not both");
  if (n.Has("device_path")) e.devicePath = ReadDevicePath(n.Field("device_path"));
  if (n.Has("ibv")) e.ibv = n.Field("ibv").Uint();
  return e;
}

LegacyBiosConfig ReadLegacyBiosSection(const Node &n, const MachineDescription &d) {
  const std::string &dir = d.directory;
  n.OnlyFields({"bbs", "table_size", "status"});
  LegacyBiosConfig c;
  if (n.Has("bbs")) {
    const Node bbs = n.Field("bbs");
    if (bbs.Json().is_null()) {
      c.nullTable = true;
    } else {
      std::set<uint16_t> slots;
      const std::vector<Node> items = bbs.Items();
      for (size_t i = 0; i < items.size(); i++) {
        c.bbs.push_back(ReadBbsEntry(items[i], i, dir));
        if (!slots.insert(c.bbs.back().index).second) items[i].Fail("two BBS entries cannot share an index");
      }
    }
  }
  c.tableSize = (uint16_t)n.UintOr("table_size", 0, 0xFFFF);
  if (c.tableSize != 0)
    for (size_t i = 0; i < c.bbs.size(); i++)
      if (c.bbs[i].index >= c.tableSize)
        n.Field("bbs").At(i).Fail("index " + std::to_string(c.bbs[i].index) + " lies past the table of " +
                                  std::to_string(c.tableSize) + " entries");
  if (n.Has("status")) c.status = ReadStatus(n.Field("status"));
  return c;
}

void ApplyLegacyBiosSection(const LegacyBiosConfig &c, Machine &m, const MachineDescription &) { AddLegacyBios(m, c); }

[[maybe_unused]] const bool kLegacyBiosSection = RegisterModelSection<LegacyBiosConfig>(
    "platform.legacy_bios", SectionOrder::kPlatform, ReadLegacyBiosSection, ApplyLegacyBiosSection);

}  // namespace
}  // namespace desc

}  // namespace emu

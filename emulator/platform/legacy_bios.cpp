/*
 * Stands in for the legacy BIOS service: it keeps a BBS table, shadows legacy option ROMs and ends
 * the run with a hand-off to a boot entry. AddLegacyBios checks the configured entries, maps
 * real-mode memory, writes the table and strings and installs the protocol. InstallPciRom and
 * ShadowAllLegacyOproms then copy ROMs into that memory and append entries, GetBbsInfo hands the
 * table itself to the caller, and LegacyBoot reads back whatever priorities the caller left in it.
 * Because the caller holds a raw pointer, the table must not reallocate. A platform.legacy_bios
 * section supplies the same configuration.
 */
#include "emulator/platform/legacy_bios.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/pci/option_rom.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/platform/network_boot.h"
#include "uefi/guids.h"
#include "uefi/protocol/block_io.h"

namespace emu {
namespace {

// Legacy memory is one process-wide mapping at fixed addresses, held while any machine with a
// legacy BIOS is alive. A page past FFFF:FFFF stays mapped and zero, so a bounded read of a
// string placed near the top stays inside the mapping.
constexpr uint64_t kLegacyMapBytes = 0x110000 - kLegacyMemoryBase;

// The mapping exists while users is above zero; base is what the last release unmaps.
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
  // Only the first user maps; later ones share the same bytes.
  if (mem.users++ > 0) return;
  // Real-mode addresses are used directly as pointers, so the mapping must land exactly at the
  // base. MAP_FIXED_NOREPLACE fails instead of replacing a mapping that is already there.
  void *p = mmap(reinterpret_cast<void *>(kLegacyMemoryBase), kLegacyMapBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know the flag treats the address as a hint and may map elsewhere, so
  // the result is compared too.
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != kLegacyMemoryBase) {
    if (p != MAP_FAILED) munmap(p, kLegacyMapBytes);
    // Takes back the count made above, so that the next attempt tries to map again instead of
    // assuming memory is there.
    mem.users--;
    throw std::runtime_error("cannot map legacy memory at 0x10000");
  }
  mem.base = p;
}

void LegacyMemoryRelease() {
  LegacyMemory &mem = Shared();
  // The first test keeps the count from wrapping below zero; the second leaves the mapping to the
  // remaining users.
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

// The cast relies on the protocol being at the start of LegacyBiosModel.
LegacyBiosModel &Model(EFI_LEGACY_BIOS_PROTOCOL *This) { return *reinterpret_cast<LegacyBiosModel *>(This); }

// Logs the call and passes the status through, so that a member can record and return in one
// expression.
EFI_STATUS Record(LegacyBiosModel &d, const char *member, EFI_STATUS s) {
  d.calls.emplace_back(member, s);
  return s;
}

// Writes the table and its strings into place: the slots no entry uses are ignored entries.
void WriteTable(LegacyBiosModel &d) {
  BBS_TABLE unused{};
  unused.BootPriority = BBS_IGNORE_ENTRY;
  // Assigning the same number of elements stays within the reserved capacity, so the table's
  // storage does not move.
  d.table.assign(d.table.size(), unused);
  for (const BbsEntryConfig &e : d.config.bbs) {
    // The index is in range and unique because AddLegacyBios checked both before the table was
    // sized.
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
      // Writes straight to the real-mode address, so legacy memory must already be mapped.
      std::memcpy(reinterpret_cast<void *>(RealModeAddress(t.DescStringSegment, t.DescStringOffset)),
                  e.description->data(), e.description->size());
    }
    // A raw 64-bit value is split low half first: 0x1122334455667788 gives IBV1 0x55667788 and
    // IBV2 0x11223344. GetBbsInfo overwrites these fields for entries with a device path.
    if (e.ibv) {
      t.IBV1 = (uint32_t)*e.ibv;
      t.IBV2 = (uint32_t)(*e.ibv >> 32);
    }
  }
}

// The live handle whose device path is exactly `path`, or NULL.
EFI_HANDLE HandleWithPath(Machine &m, const DevicePath &path) {
  // A linear search in which the first live handle whose path bytes are all equal wins; handles
  // without a path or with a null interface are passed over.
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
  // TRUE is this member's failure answer, in line with the carry flag set above.
  return TRUE;
}

BOOLEAN EFIAPI FarCall86(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Regs,
                         VOID *, UINTN) {
  Call call(TraceKind::kProtocol, "LegacyBios.FarCall86",
            Args({M().Sym(This), std::to_string(Segment), std::to_string(Offset), M().Sym(Regs)}));
  Record(Model(This), "FarCall86", EFI_UNSUPPORTED);
  // Fails in the same way as Int86: carry set, and TRUE returned.
  if (Regs != nullptr) Regs->E.EFlags.Bits |= 1;
  call.Ret(EFI_UNSUPPORTED);
  return TRUE;
}

// Defines a member that only traces, records and refuses the call. The extra parameters are types
// without names, as none of them is used, and ## drops the comma when there are none.
#define UNSUPPORTED_MEMBER(Name, ...)                                                   \
  EFI_STATUS EFIAPI Name(EFI_LEGACY_BIOS_PROTOCOL *This, ##__VA_ARGS__) {               \
    Call call(TraceKind::kProtocol, "LegacyBios." #Name, Args({M().Sym(This)}));         \
    return call.Ret(Record(Model(This), #Name, EFI_UNSUPPORTED));                       \
  }

UNSUPPORTED_MEMBER(UpdateKeyboardLedStatus, UINT8)
UNSUPPORTED_MEMBER(PrepareToBootEfi, UINT16 *, BBS_TABLE **)
UNSUPPORTED_MEMBER(GetLegacyRegion, UINTN, UINTN, UINTN, VOID **)
UNSUPPORTED_MEMBER(CopyLegacyRegion, UINTN, VOID *, VOID *)
UNSUPPORTED_MEMBER(BootUnconventionalDevice, UDC_ATTRIBUTES, UINTN, VOID *, VOID *)

#undef UNSUPPORTED_MEMBER

// ---- Legacy option ROMs ------------------------------------------------------------------------

// The ROM a call names: the one given (*RomImage with RomSize bytes), else the function's own.
bool RomOf(Machine &m, EFI_HANDLE pci, VOID **romImage, const UINTN *romSize, const uint8_t **rom, size_t *size) {
  if (romImage != nullptr && *romImage != nullptr) {
    // A ROM given by address cannot be walked without its size.
    if (romSize == nullptr) return false;
    *rom = static_cast<const uint8_t *>(*romImage);
    *size = *romSize;
    return true;
  }
  // With no ROM given, the one that PCI I/O exposes for the function is used; a function without
  // one gives false.
  PciIoDevice *d = PciIoDeviceOf(m, pci);
  if (d == nullptr || d->pciIo.RomImage == nullptr || d->pciIo.RomSize == 0) return false;
  *rom = static_cast<const uint8_t *>(d->pciIo.RomImage);
  *size = d->pciIo.RomSize;
  return true;
}

// The legacy image of the ROM that is for the function on `pci` (vendor and device as its
// configuration gives them) with a right checksum. *flags: 2 found, 1 legacy images but none for
// this device, 0 none at all.
std::optional<OptionRomImage> LegacyImageFor(Machine &m, EFI_HANDLE pci, const uint8_t *rom, size_t size,
                                             UINTN *flags) {
  *flags = 0;
  PciIoDevice *d = PciIoDeviceOf(m, pci);
  for (const OptionRomImage &img : WalkOptionRom(rom, size)) {
    if (!img.legacy) continue;
    // Any legacy image raises the flag to 1, even one whose checksum is wrong or that belongs to
    // another device.
    if (*flags == 0) *flags = 1;
    if (d == nullptr || d->def == nullptr || !img.checksumOk) continue;
    // Both IDs must match the function's configuration; the first image that does is returned, and
    // later ones are not looked at.
    if (img.vendorId != d->def->config.vendorId || img.deviceId != d->def->config.deviceId) continue;
    *flags = 2;
    return img;
  }
  return std::nullopt;
}

EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage, UINTN *RomSize,
                              UINTN *Flags) {
  Call call(TraceKind::kProtocol, "LegacyBios.CheckPciRom",
            Args({M().Sym(This), M().Sym(PciHandle), M().Sym(RomImage), M().Sym(RomSize), M().Sym(Flags)}));
  if (This == nullptr || Flags == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  LegacyBiosModel &d = Model(This);
  *Flags = 0;
  const uint8_t *rom = nullptr;
  size_t size = 0;
  // The flags were set to 0 before this, so a caller also reads "none" when there is no ROM at
  // all.
  if (!RomOf(*d.machine, PciHandle, RomImage, RomSize, &rom, &size))
    return call.Ret(Record(d, "CheckPciRom", EFI_UNSUPPORTED), "no ROM");
  auto img = LegacyImageFor(*d.machine, PciHandle, rom, size, Flags);
  // LegacyImageFor has filled in the flags by now, so a refusal still tells whether the ROM held
  // legacy images for other devices.
  return call.Ret(Record(d, "CheckPciRom", img ? EFI_SUCCESS : EFI_UNSUPPORTED), "flags " + std::to_string(*Flags));
}

// The whole-disk block devices behind the function at `function` (its path a prefix of theirs).
std::vector<std::pair<EFI_HANDLE, DevicePath>> DisksBehind(Machine &m, const DevicePath &function) {
  std::vector<std::pair<EFI_HANDLE, DevicePath>> disks;
  const DevicePath prefix(function.begin(), function.end() - 4);  // without the end node
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    ProtocolEntry *b = h->Find(gEfiBlockIoProtocolGuid);
    ProtocolEntry *p = h->Find(gEfiDevicePathProtocolGuid);
    if (b == nullptr || p == nullptr || b->iface == nullptr || p->iface == nullptr) continue;
    auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(b->iface);
    // Partitions share the disk's path prefix and would otherwise be counted as further disks.
    if (blockIo->Media == nullptr || blockIo->Media->LogicalPartition) continue;
    DevicePath path = DpCopy(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p->iface));
    // The extra 4 bytes are the end node. A longer path has at least one more node after the
    // function's, so the function's own handle is not taken for a disk.
    if (path.size() > prefix.size() + 4 && std::equal(prefix.begin(), prefix.end(), path.begin()))
      disks.emplace_back(reinterpret_cast<EFI_HANDLE>(h.get()), path);
  }
  return disks;
}

// A new BBS entry for a device an installed ROM serves, named by the ROM's product string.
EFI_STATUS AddRomEntry(LegacyBiosModel &d, const PciIoDevice &pci, uint16_t type, uint64_t shadow,
                       const OptionRomImage &img, EFI_HANDLE device, const DevicePath &path) {
  // Growing past the capacity would move the table and leave the pointer GetBbsInfo handed out
  // dangling, so a full table refuses the entry.
  if (d.table.size() >= d.table.capacity()) return EFI_OUT_OF_RESOURCES;
  BBS_TABLE t{};
  t.BootPriority = BBS_UNPRIORITIZED_ENTRY;
  t.Bus = pci.bus;
  t.Device = pci.device;
  t.Function = pci.function;
  t.Class = pci.def != nullptr ? pci.def->config.baseClass : 0;
  t.SubClass = pci.def != nullptr ? pci.def->config.subClass : 0;
  t.DeviceType = type;
  t.StatusFlags = BBS_STATUS_ENABLED;
  // Shadows start on a 2 KB boundary, so the shift by 4 loses no bits: 0xC8800 becomes segment
  // C880.
  if (!img.product.empty()) {
    // The string stays where the ROM was shadowed: segment of the shadow, offset into the image.
    t.DescStringSegment = static_cast<uint16_t>(shadow >> 4);
    t.DescStringOffset = static_cast<uint16_t>(img.productOffset);
  }
  const uint64_t h = reinterpret_cast<uint64_t>(device);
  // The device handle goes into the two IBV fields, low half first, as GetBbsInfo does for
  // configured entries.
  t.IBV1 = static_cast<uint32_t>(h);
  t.IBV2 = static_cast<uint32_t>(h >> 32);
  d.table.push_back(t);
  // The rom vector runs parallel to the table. The resize gives entries that came from the
  // configuration an empty path, which EntryDevice reads as "not from a ROM".
  d.rom.resize(d.table.size());
  d.rom.back() = path;
  return EFI_SUCCESS;
}

// Finds the function's legacy image, copies it to the next free shadow address and adds boot
// entries for what it serves. A function is installed only once: a repeated call returns the
// results kept from the first. The output pointers are optional, and apart from Flags they are
// written only on success.
EFI_STATUS InstallRom(LegacyBiosModel &d, EFI_HANDLE PciHandle, VOID **RomImage, UINTN *Flags, UINT8 *DiskStart,
                      UINT8 *DiskEnd, VOID **RomShadowAddress, UINT32 *ShadowedRomSize) {
  Machine &m = *d.machine;
  UINTN flags = 0;
  const uint8_t *rom = nullptr;
  size_t size = 0;
  UINTN romSize = 0;
  if (RomImage != nullptr && *RomImage != nullptr) {
    // A given image has no size of its own here: it must lie in the function's ROM.
    PciIoDevice *f = PciIoDeviceOf(m, PciHandle);
    const auto *given = static_cast<const uint8_t *>(*RomImage);
    const auto *own = f != nullptr ? static_cast<const uint8_t *>(f->pciIo.RomImage) : nullptr;
    // The given pointer must lie inside the function's own ROM, since that is the only source of a
    // size for it.
    if (own == nullptr || given < own || given >= own + f->pciIo.RomSize) return EFI_INVALID_PARAMETER;
    // What remains from the given image to the end of the ROM: an image 0x8000 into a 0x10000-byte
    // ROM leaves 0x8000.
    romSize = f->pciIo.RomSize - static_cast<size_t>(given - own);
  }
  if (!RomOf(m, PciHandle, RomImage, &romSize, &rom, &size)) return EFI_UNSUPPORTED;
  auto img = LegacyImageFor(m, PciHandle, rom, size, &flags);
  // Reported before the check for a missing image, so that the caller can see why the install was
  // refused.
  if (Flags != nullptr) *Flags = flags;
  if (!img) return EFI_UNSUPPORTED;
  PciIoDevice *pci = PciIoDeviceOf(m, PciHandle);
  if (pci == nullptr) return EFI_UNSUPPORTED;
  // Looks for an earlier install of the same handle, which would otherwise shadow the ROM twice
  // and add its entries again.
  auto done = std::find_if(d.installed.begin(), d.installed.end(),
                           [&](const LegacyBiosModel::InstalledRom &r) { return r.pci == PciHandle; });
  if (done == d.installed.end()) {
    // Rounds up to the next 2 KB boundary: 0xC8001 becomes 0xC8800, while 0xC8800 stays as it is.
    const uint64_t at = (d.nextShadow + 0x7FF) & ~uint64_t{0x7FF};
    // The area's end is its last usable address, hence the + 1. A ROM that does not fit changes
    // nothing, so a smaller one can still go in later.
    if (at + img->legacySize > kLegacyRomAreaEnd + 1) return EFI_OUT_OF_RESOURCES;
    std::memcpy(reinterpret_cast<void *>(at), rom + img->start, img->legacySize);
    d.nextShadow = at + img->legacySize;
    LegacyBiosModel::InstalledRom r;
    r.pci = PciHandle;
    r.path = pci->path;
    r.shadow = at;
    r.size = static_cast<uint32_t>(img->legacySize);
    r.product = img->product;
    // Taken before any entry is added, so that the difference below counts just this ROM's
    // entries.
    r.firstEntry = static_cast<uint16_t>(d.table.size());
    // Base class 0x03 is a display controller.
    if (img->baseClass == 0x03) d.legacyVideo = true;
    // A ROM with a bootstrap entry vector is itself one boot device. If the table is full the ROM
    // still counts as installed, only without its entry.
    if (img->bev != 0) AddRomEntry(d, *pci, BBS_BEV_DEVICE, at, *img, PciHandle, pci->path);
    // A ROM with a boot connection vector hooks disks, so each whole disk behind the function gets
    // an entry of its own.
    if (img->bcv != 0) {
      // BIOS hard disk numbers start at 0x80 and run on across ROMs. With one disk already counted
      // and two behind this function, the start is 0x81 and the end 0x83, one past the last.
      r.diskStart = static_cast<uint8_t>(0x80 + d.legacyDisks);
      // Only disks that got a table entry take a number.
      for (const auto &[disk, path] : DisksBehind(m, pci->path))
        if (!EFI_ERROR(AddRomEntry(d, *pci, BBS_HARDDISK, at, *img, disk, path))) d.legacyDisks++;
      r.diskEnd = static_cast<uint8_t>(0x80 + d.legacyDisks);
    }
    r.entriesAdded = static_cast<uint16_t>(d.table.size() - r.firstEntry);
    d.installed.push_back(r);
    // push_back may move the vector's storage, so the iterator is taken again before it is used
    // below.
    done = d.installed.end() - 1;
  }
  if (DiskStart != nullptr) *DiskStart = done->diskStart;
  if (DiskEnd != nullptr) *DiskEnd = done->diskEnd;
  if (RomShadowAddress != nullptr) *RomShadowAddress = reinterpret_cast<VOID *>(done->shadow);
  if (ShadowedRomSize != nullptr) *ShadowedRomSize = done->size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage, UINTN *Flags,
                                UINT8 *DiskStart, UINT8 *DiskEnd, VOID **RomShadowAddress, UINT32 *ShadowedRomSize) {
  Call call(TraceKind::kProtocol, "LegacyBios.InstallPciRom",
            Args({M().Sym(This), M().Sym(PciHandle), M().Sym(RomImage), M().Sym(Flags)}));
  if (This == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  LegacyBiosModel &d = Model(This);
  EFI_STATUS s = InstallRom(d, PciHandle, RomImage, Flags, DiskStart, DiskEnd, RomShadowAddress, ShadowedRomSize);
  return call.Ret(Record(d, "InstallPciRom", s));
}

EFI_STATUS EFIAPI ShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL *This) {
  Call call(TraceKind::kProtocol, "LegacyBios.ShadowAllLegacyOproms", Args({M().Sym(This)}));
  if (This == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  LegacyBiosModel &d = Model(This);
  // Every ROM the bus driver admitted that is not installed yet; one that does not fit or is not
  // for its device is left out, the others still go in.
  const std::vector<EFI_HANDLE> admitted = d.admitted;
  // A function already installed takes the early path in InstallRom and gives EFI_SUCCESS again,
  // without a second copy.
  for (EFI_HANDLE h : admitted) {
    EFI_STATUS s = InstallRom(d, h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The result for each ROM is kept here, since the call as a whole reports success even when
    // some ROMs were refused.
    d.shadowResults.emplace_back(h, s);
  }
  return call.Ret(Record(d, "ShadowAllLegacyOproms", EFI_SUCCESS));
}

// Sector 0 of the block device on `handle`, when it is readable and ends in the boot signature.
std::optional<std::vector<uint8_t>> BootSector(Machine &m, EFI_HANDLE handle) {
  HandleRec *h = m.Handles().Lookup(handle);
  ProtocolEntry *e = h != nullptr ? h->Find(gEfiBlockIoProtocolGuid) : nullptr;
  if (e == nullptr || e->iface == nullptr) return std::nullopt;
  auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(e->iface);
  // The block must hold at least 512 bytes, or reading the signature at 510 and 511 would run past
  // the buffer.
  if (blockIo->Media == nullptr || !blockIo->Media->MediaPresent || blockIo->Media->BlockSize < 512)
    return std::nullopt;
  // ReadBlocks transfers whole blocks, so the buffer has the size of the medium's block, not 512.
  std::vector<uint8_t> sector(blockIo->Media->BlockSize);
  if (EFI_ERROR(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, sector.size(), sector.data())))
    return std::nullopt;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return std::nullopt;
  // Media with larger blocks, such as 4096 bytes, still hand over just the first 512.
  sector.resize(512);
  return sector;
}

// Whether the boot server of the network card at `path` answers (a BEV device boots only then).
bool ServerAnswers(Machine &m, const DevicePath &path) {
  // The card is matched by its controller's path, byte for byte.
  for (const NetworkBootDevice *d : NetworkBootDevices(m))
    if (d->config.controllerPath == path && d->config.answer == EFI_SUCCESS) return true;
  return false;
}

std::string DescriptionOf(const BBS_TABLE &t) {
  std::string text;
  const uint64_t at = RealModeAddress(t.DescStringSegment, t.DescStringOffset);
  // Only legacy memory is mapped, so an address outside it must not be read. An entry with no
  // string has 0:0, which is address 0 and gives an empty text.
  if (at < kLegacyMemoryBase || at > kLegacyMemoryTop) return text;
  const char *p = reinterpret_cast<const char *>(at);
  // Stops at the NUL, at 256 characters or at the top of legacy memory. The address is tested
  // before the byte is read, because the caller can change the table and point it at text without
  // a NUL.
  for (uint64_t i = 0; at + i <= kLegacyMemoryTop && p[i] != 0 && i < 256; i++) text += p[i];
  return text;
}

// The device a table entry names: its configured path, else the handle its IBV fields hold.
DevicePath EntryDevice(LegacyBiosModel &d, uint16_t index, EFI_HANDLE *handle) {
  // The handle is looked up again on each call, so a device that has gone gives its path with a
  // null handle.
  const BbsEntryConfig *c = d.EntryConfig(index);
  DevicePath path;
  *handle = nullptr;
  // A configured path comes first, then the path AddRomEntry kept for an entry added by a ROM.
  // With neither, both the path and the handle stay empty.
  if (c != nullptr && c->devicePath) {
    path = *c->devicePath;
    *handle = HandleWithPath(*d.machine, path);
  } else if (index < d.rom.size() && !d.rom[index].empty()) {
    path = d.rom[index];
    *handle = HandleWithPath(*d.machine, path);
  }
  return path;
}

// The legacy hand-off of the first BBS entry, in priority order, that boots: a floppy, disk or
// USB device whose sector 0 ends in 55 AA, or a BEV device whose boot server answers.
std::optional<Outcome> FirstBootable(LegacyBiosModel &d) {
  Machine &m = *d.machine;
  // Indices are sorted instead of the table, because the hand-off reports the entry's position in
  // the table and the caller still holds a pointer to it.
  std::vector<uint16_t> order;
  for (uint16_t i = 0; i < d.table.size(); i++)
    if (d.table[i].BootPriority != BBS_IGNORE_ENTRY && d.table[i].BootPriority != BBS_DO_NOT_BOOT_FROM)
      order.push_back(i);
  // A lower number boots first, and the stable sort keeps table order among equals: priorities 2,
  // 1, 1 give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) {
    return d.table[a].BootPriority < d.table[b].BootPriority;
  });
  for (uint16_t index : order) {
    const BBS_TABLE &t = d.table[index];
    EFI_HANDLE handle = nullptr;
    DevicePath device = EntryDevice(d, index, &handle);
    Outcome::Legacy legacy;
    switch (t.DeviceType) {
      case BBS_FLOPPY:
      case BBS_HARDDISK:
      case BBS_USB: {
        auto sector = handle != nullptr ? BootSector(m, handle) : std::nullopt;
        // Inside the switch, continue moves on to the next entry of the loop, so a device that
        // cannot boot falls through to the next priority.
        if (!sector) continue;
        legacy.bootSector = std::move(*sector);
        break;
      }
      case BBS_BEV_DEVICE:
      case BBS_EMBED_NETWORK:
        // Network entries have no boot sector, so a path and an answering server decide.
        if (device.empty() || !ServerAnswers(m, device)) continue;
        break;
      // The other types, among them CD-ROM and PCMCIA, are passed over.
      default:
        continue;
    }
    legacy.bbsIndex = index;
    legacy.deviceType = t.DeviceType;
    legacy.description = DescriptionOf(t);
    // Copies the priorities of the whole table as they stood at the hand-off, ignored entries
    // included, in table order.
    for (const BBS_TABLE &e : d.table) legacy.priorities.push_back(static_cast<uint16_t>(e.BootPriority));
    Outcome o;
    o.kind = OutcomeKind::kHandoff;
    o.detail = "legacy hand-off to BBS entry " + std::to_string(index) +
               (device.empty() ? std::string() : " (" + DpText(device) + ")");
    // The path is copied here before the next line moves it away.
    o.handoffPath = device;
    legacy.device = std::move(device);
    o.legacy = std::move(legacy);
    return o;
  }
  return std::nullopt;
}

// The choice depends on the table's priorities alone; BootOption and LoadOptions are only traced.
EFI_STATUS EFIAPI LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption, UINT32 LoadOptionsSize,
                             VOID *LoadOptions) {
  Call call(TraceKind::kProtocol, "LegacyBios.LegacyBoot",
            Args({M().Sym(This), M().Sym(BootOption), std::to_string(LoadOptionsSize), M().Sym(LoadOptions)}));
  if (This == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  LegacyBiosModel &d = Model(This);
  Machine &m = *d.machine;
  // The legacy boot event group hears of it before the legacy side runs.
  m.Ev().SignalGroup(gEfiEventLegacyBootGuid);
  // Held by the machine: the run ends inside EndRun, which does not return here.
  Machine::Scratch<std::optional<Outcome>> outcome(m);
  *outcome = FirstBootable(d);
  // Nothing in the table could boot, so control goes back to the firmware with an error.
  if (!*outcome) return call.Ret(Record(d, "LegacyBoot", EFI_DEVICE_ERROR));
  // The call is recorded and its trace closed first, because EndRun does not come back while a run
  // is active.
  Record(d, "LegacyBoot", EFI_SUCCESS);
  call.Ret(EFI_SUCCESS, "legacy hand-off");
  m.EndRun(std::move(**outcome));
  return EFI_SUCCESS;  // only when no run is active
}

EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo, UINT16 *BbsCount,
                             BBS_TABLE **BbsTable) {
  Call call(TraceKind::kProtocol, "LegacyBios.GetBbsInfo",
            Args({M().Sym(This), M().Sym(HddCount), M().Sym(HddInfo), M().Sym(BbsCount), M().Sym(BbsTable)}));
  if (This == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  LegacyBiosModel &d = Model(This);
  // Counts each call with a valid This, including those refused below.
  d.bbsInfoCalls++;
  if (HddCount == nullptr || HddInfo == nullptr || BbsCount == nullptr || BbsTable == nullptr)
    return call.Ret(Record(d, "GetBbsInfo", EFI_INVALID_PARAMETER));
  // A configured error returns before any output is written.
  if (EFI_ERROR(d.config.status)) return call.Ret(Record(d, "GetBbsInfo", d.config.status));
  // The handles of the named devices as they are now.
  for (const BbsEntryConfig &e : d.config.bbs) {
    // Entries with a raw IBV value or no device keep what WriteTable put there.
    if (!e.devicePath) continue;
    // Handles can appear after the table was written, once drivers have connected, so they are
    // looked up on each call. A device not there yet gives 0 in both fields.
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

void AdmitLegacyRom(Machine &m, EFI_HANDLE pci) {
  LegacyBiosModel *d = FindLegacyBios(m);
  // Does nothing on a machine without a legacy BIOS. A repeated handle is ignored, so
  // ShadowAllLegacyOproms visits each function once, in the order of admission.
  if (d == nullptr || std::find(d->admitted.begin(), d->admitted.end(), pci) != d->admitted.end()) return;
  d->admitted.push_back(pci);
}

// Searches by table index, not by list position, as configured entries may leave gaps; an entry
// added by a ROM gives null.
const BbsEntryConfig *LegacyBiosModel::EntryConfig(uint16_t index) const {
  for (const BbsEntryConfig &e : config.bbs)
    if (e.index == index) return &e;
  return nullptr;
}

// Null until AddLegacyBios has run for this machine.
LegacyBiosModel *FindLegacyBios(Machine &m) { return m.Ext<LegacyBiosSlot>().model; }

LegacyBiosModel *AddLegacyBios(Machine &m, LegacyBiosConfig cfg) {
  auto &slot = m.Ext<LegacyBiosSlot>();
  if (slot.model != nullptr) throw std::logic_error("a machine has one legacy BIOS");
  size_t size = cfg.tableSize;
  // Without a given size the table ends at the highest index used: entries at 0 and 4 make 5
  // slots, of which 1 to 3 are ignored entries.
  if (size == 0)
    for (const BbsEntryConfig &e : cfg.bbs) size = std::max<size_t>(size, (size_t)e.index + 1);
  std::vector<bool> used(size, false);
  // Strings without an address go one after another from the model's own segment.
  uint32_t next = 0;
  for (BbsEntryConfig &e : cfg.bbs) {
    // WriteTable indexes the table without a check of its own, so bad indices must be stopped
    // here.
    if (e.index >= size) throw std::invalid_argument("BBS entry " + std::to_string(e.index) + " lies past the table");
    if (used[e.index]) throw std::invalid_argument("two BBS entries in slot " + std::to_string(e.index));
    used[e.index] = true;
    if (!e.description) continue;
    if (!e.descriptionAt) {
      // Offsets are 16 bits wide, so the strings placed this way must all fit in one segment.
      if (next + e.description->size() > 0xFFFF) throw std::invalid_argument("the BBS descriptions fill their segment");
      e.descriptionAt = std::make_pair(kLegacyStringSegment, (uint16_t)next);
      // The next string follows directly: after a 5-byte string at offset 0 it goes to offset 5.
      next += (uint32_t)e.description->size();
    }
    const uint64_t at = RealModeAddress(e.descriptionAt->first, e.descriptionAt->second);
    // The whole string must fit, not just its start: at FFFF:FFF0, which is 0x10FFE0, 16 bytes
    // reach the last address and 17 are refused.
    if (at < kLegacyMemoryBase || e.description->size() > kLegacyMemoryTop + 1 - at)
      throw std::invalid_argument("the description of BBS entry " + std::to_string(e.index) +
                                  " lies outside legacy memory (0x10000-0x10FFEF)");
  }
  // Must come before the model is filled, as WriteTable writes strings into this memory.
  m.Make<LegacyMemoryHold>();
  auto *d = m.Make<LegacyBiosModel>();
  d->machine = &m;
  d->config = std::move(cfg);
  // Room for the entries installed ROMs add, so that a table pointer handed out stays valid.
  d->table.reserve(std::max<size_t>(size + kRomEntryRoom, 256));
  // Resizing after the reserve keeps the storage in place when ROM entries are appended later.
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
  // From here on FindLegacyBios finds the model, so AdmitLegacyRom starts to collect ROMs.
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
  // Types without a name here can be given as a plain number.
  if (n.IsNumber()) return (uint16_t)n.Uint(0xFFFF);
  const std::string s = n.String();
  // A text that starts with a digit is read as a number; any other text must be one of the names
  // above.
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') return (uint16_t)n.Uint(0xFFFF);
  return Choose(n, types, "BBS device type");
}

// "SEG:OFF", both hexadecimal (an optional 0x each).
std::pair<uint16_t, uint16_t> ReadSegmentOffset(const Node &n) {
  const std::string s = n.String();
  const size_t colon = s.find(':');
  auto part = [&](const std::string &text) -> uint16_t {
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // At most four digits keep the value within 16 bits, so the cast below cuts nothing off.
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      n.Fail("a real-mode address is written SEGMENT:OFFSET in hexadecimal, such as \"F600:0010\"");
    return (uint16_t)std::stoul(digits, nullptr, 16);
  };
  // Without a colon the empty text fails the digit check above, which gives the same message as a
  // malformed number.
  if (colon == std::string::npos) part("");
  // "F600:0010" gives the pair 0xF600 and 0x0010.
  return {part(s.substr(0, colon)), part(s.substr(colon + 1))};
}

BbsEntryConfig ReadBbsEntry(const Node &n, size_t position, const std::string &dir) {
  n.OnlyFields({"index", "device_type", "bus", "device", "function", "class", "sub_class", "boot_priority",
                "status_flags", "description", "description_at", "device_path", "ibv"});
  BbsEntryConfig e;
  // An entry without an index takes its position in the list. The limit of 0xFFFE keeps the table
  // length, index + 1, within 16 bits.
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
      // The check covers what the string in memory cannot carry: an inner NUL would end it early.
      for (char c : text)
        if (c == 0 || (unsigned char)c >= 0x80) d.Fail("a BBS description is ASCII text without NUL characters");
      e.description = std::vector<uint8_t>(text.begin(), text.end());
      // The terminating NUL is part of the stored bytes, so the size checks count it.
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
    // AddLegacyBios makes the same test; making it here lets the error name the field in the
    // description.
    const uint64_t at = RealModeAddress(e.descriptionAt->first, e.descriptionAt->second);
    if (at < kLegacyMemoryBase || e.description->size() > kLegacyMemoryTop + 1 - at)
      n.Field("description_at").Fail("the string lies outside legacy memory (1000:0000 to FFFF:FFFF)");
  }
  // Both forms end up in the IBV fields, and GetBbsInfo would overwrite the raw value with the
  // handle.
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
    // A null bbs is not an empty list: it makes GetBbsInfo succeed with a null table and a count
    // of 0.
    if (bbs.Json().is_null()) {
      c.nullTable = true;
    } else {
      std::set<uint16_t> slots;
      const std::vector<Node> items = bbs.Items();
      for (size_t i = 0; i < items.size(); i++) {
        c.bbs.push_back(ReadBbsEntry(items[i], i, dir));
        // Default positions can collide with explicit indices: a first entry with index 1 and a
        // second without one both take slot 1.
        if (!slots.insert(c.bbs.back().index).second) items[i].Fail("two BBS entries cannot share an index");
      }
    }
  }
  c.tableSize = (uint16_t)n.UintOr("table_size", 0, 0xFFFF);
  // A size of 0 means that AddLegacyBios derives it from the entries, so there is no limit to test
  // against.
  if (c.tableSize != 0)
    for (size_t i = 0; i < c.bbs.size(); i++)
      if (c.bbs[i].index >= c.tableSize)
        n.Field("bbs").At(i).Fail("index " + std::to_string(c.bbs[i].index) + " lies past the table of " +
                                  std::to_string(c.tableSize) + " entries");
  if (n.Has("status")) c.status = ReadStatus(n.Field("status"));
  return c;
}

void ApplyLegacyBiosSection(const LegacyBiosConfig &c, Machine &m, const MachineDescription &) { AddLegacyBios(m, c); }

// The initializer registers the section at program start; nothing reads the variable itself.
[[maybe_unused]] const bool kLegacyBiosSection = RegisterModelSection<LegacyBiosConfig>(
    "platform.legacy_bios", SectionOrder::kPlatform, ReadLegacyBiosSection, ApplyLegacyBiosSection);

}  // namespace
}  // namespace desc

}  // namespace emu

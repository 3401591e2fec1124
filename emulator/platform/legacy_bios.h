// The CSM's legacy BIOS service (EFI_LEGACY_BIOS_PROTOCOL of the Compatibility Support Module
// specification 0.98), installed before the drivers are dispatched, with its BBS table.
//
// GetBbsInfo hands out the CSM's own table (firmware may write into it), an empty HDD info
// array, and the status the machine configures. The IBV1/IBV2 fields of an entry that names a
// device path are filled on every call with the EFI handle that carries exactly that path (0
// while none does); an entry may give the raw value instead. Description strings live in legacy
// memory: the real-mode range 0x10000-0x10FFEF is mapped at its own addresses, so a
// segment:offset pair read as segment * 16 + offset is a pointer to the string.
//
// Legacy option ROMs: CheckPciRom looks at the ROM given, else the function's own, for a legacy
// (code type 0) image of the function's vendor and device with a right checksum (Flags 2,
// EFI_SUCCESS; 1 when the ROM has legacy images for other devices, 0 when none; both
// EFI_UNSUPPORTED). InstallPciRom shadows that image into 0xC0000-0xDFFFF (2 KiB boundaries;
// EFI_OUT_OF_RESOURCES when it does not fit): a PnP bootstrap entry vector adds a BEV entry
// (type 0x80), a boot connection vector a hard disk entry per whole disk behind the function
// (DiskStart/DiskEnd their drive numbers from 0x80), each named by the PnP product string where
// the ROM was shadowed; a display ROM turns legacy video on. A ROM installed once adds nothing
// more. ShadowAllLegacyOproms installs every ROM the PCI bus driver admitted.
//
// LegacyBoot signals the legacy boot event group and tries the entries by BootPriority (0xFFFC
// and 0xFFFF never): a floppy, hard disk or USB device boots when sector 0 of its device ends in
// 55 AA, a BEV device when a network boot server of its card answers. The first that boots ends
// the run in a legacy hand-off; none gives EFI_DEVICE_ERROR. Members no model implements answer
// EFI_UNSUPPORTED (Int86 and FarCall86: TRUE, the BIOS error).
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/csm/legacy_bios.h"
#include "uefi/uefi.h"

namespace emu {

class Machine;

struct BbsEntryConfig {
  uint16_t index = 0;          // the entry's slot in the table
  uint16_t deviceType = BBS_HARDDISK;
  uint32_t bus = 0, device = 0, function = 0;
  uint8_t classCode = 0, subClass = 0;
  uint16_t bootPriority = BBS_UNPRIORITIZED_ENTRY;
  uint16_t statusFlags = 0;
  // The description string: the bytes placed in legacy memory as they are (a text carries its
  // NUL), or none (segment:offset 0:0).
  std::optional<std::vector<uint8_t>> description;
  // Where the string goes (real-mode segment and offset); the model picks a place when unset.
  std::optional<std::pair<uint16_t, uint16_t>> descriptionAt;
  std::optional<DevicePath> devicePath;  // IBV1/IBV2 = the handle with this path, per call
  std::optional<uint64_t> ibv;           // or these eight bytes as they are
};

struct LegacyBiosConfig {
  std::vector<BbsEntryConfig> bbs;
  uint16_t tableSize = 0;         // entries in the table; 0: up to the highest index
  bool nullTable = false;         // GetBbsInfo answers with no table at all
  EFI_STATUS status = EFI_SUCCESS;  // what GetBbsInfo answers
};

// Legacy memory at its real-mode addresses (the first 64 KiB cannot be mapped by a process).
inline constexpr uint64_t kLegacyMemoryBase = 0x10000;
inline constexpr uint64_t kLegacyMemoryTop = 0x10FFEF;  // FFFF:FFFF
// Where the model places descriptions that give no address: segment 0xF600 upwards.
inline constexpr uint16_t kLegacyStringSegment = 0xF600;
// The area legacy option ROMs are shadowed into, on 2 KiB boundaries.
inline constexpr uint64_t kLegacyRomAreaStart = 0xC0000;
inline constexpr uint64_t kLegacyRomAreaEnd = 0xDFFFF;
// Table entries kept free for the devices installed ROMs add.
inline constexpr size_t kRomEntryRoom = 64;

struct LegacyBiosModel {
  EFI_LEGACY_BIOS_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  LegacyBiosConfig config;
  std::vector<BBS_TABLE> table;  // the CSM's own table
  // By table index, for the entries installed ROMs added: the device the entry boots (the PCI
  // function of a BEV entry, the disk of a BCV entry).
  std::vector<DevicePath> rom;
  // Legacy ROMs: those the PCI bus driver admitted for shadowing (the ROM policy allowed them),
  // and those installed, in order.
  struct InstalledRom {
    EFI_HANDLE pci = nullptr;
    DevicePath path;
    uint64_t shadow = 0;  // where the image was copied
    uint32_t size = 0;
    std::string product;
    uint8_t diskStart = 0, diskEnd = 0;  // drive numbers of a BCV ROM's disks
    uint16_t firstEntry = 0, entriesAdded = 0;
  };
  std::vector<EFI_HANDLE> admitted;
  std::vector<InstalledRom> installed;
  std::vector<std::pair<EFI_HANDLE, EFI_STATUS>> shadowResults;  // ShadowAllLegacyOproms, per ROM
  uint64_t nextShadow = kLegacyRomAreaStart;
  uint8_t legacyDisks = 0;   // drive numbers given so far (0x80 upwards)
  bool legacyVideo = false;  // a video ROM was installed
  uint8_t hddInfo[1] = {};       // the empty HDD info array
  size_t bbsInfoCalls = 0;
  // Each member call, in order: the member's name and its status.
  std::vector<std::pair<std::string, EFI_STATUS>> calls;

  // The configured entry for a table index (nullptr when the slot is unused).
  const BbsEntryConfig *EntryConfig(uint16_t index) const;
};

// The real-mode address of segment:offset.
constexpr uint64_t RealModeAddress(uint16_t segment, uint16_t offset) { return (uint64_t)segment * 16 + offset; }

// Installs the service on a new handle and writes the table and its strings. Throws
// std::invalid_argument for two entries in one slot, a slot past the table, a string outside
// legacy memory, and std::runtime_error when legacy memory cannot be mapped.
LegacyBiosModel *AddLegacyBios(Machine &m, LegacyBiosConfig cfg);
// The machine's model, or nullptr.
LegacyBiosModel *FindLegacyBios(Machine &m);
// Notes that the PCI bus driver admitted the legacy ROM of the function on `pci` for shadowing
// (ShadowAllLegacyOproms installs it). Nothing without a legacy BIOS; once per function.
void AdmitLegacyRom(Machine &m, EFI_HANDLE pci);

}  // namespace emu
